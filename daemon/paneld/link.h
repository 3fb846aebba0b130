// The panel link: readying the panel, asking its identifier, the checks, gone and back,
// the frames on their way and the replies read. No system call and no client inside:
// the port and the clock are handed in, the bytes the panel sends are handed in as they
// come, and what happens is reported upward (Reports). The daemon's loop owns the device
// and the clients; the link owns what goes over the line.
//
// On the line, a frame once begun is written whole before anything else: before the next
// frame, before the device is given back on an ending signal. The next frame is begun only
// once the port's queue has drained, so a client's new text waits for one frame at most
// and a text that several commands changed meanwhile goes out once, as it stands.
#ifndef DAEMON_PANELD_LINK_H
#define DAEMON_PANELD_LINK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "serial/serial.h"

namespace paneld {

// The panel's answer, or the rest of a frame, is waited for as the programs wait for a
// byte: RECEIVE_TIMEOUT_HUNDREDTHS and the one that is under way.
constexpr int64_t ANSWER_LIMIT_MS = (RECEIVE_TIMEOUT_HUNDREDTHS + 1) * 10;
constexpr int64_t READY_PAUSE_MS = 100;  // between PANEL_CMD_28 and PANEL_CMD_0D
// One byte's time on the line, rounded down.
constexpr int64_t BYTE_MICROS = serial_byte_time(1'000'000);
// A frame in progress on an ending signal is finished, unless the port takes nothing
// for this long.
constexpr int64_t STALL_LIMIT_MS = ANSWER_LIMIT_MS;

// Where the frames go: the device, or a test's fake.
class Port {
public:
    virtual ~Port() = default;
    // Takes what it can of size bytes: how many it took (0 when it is full for now), or
    // an errno's negative value when the device failed.
    virtual long take(const uint8_t* bytes, std::size_t size) = 0;
    // The bytes it has taken that are not on the line yet (0 when it cannot say).
    virtual int held() = 0;
};

// Milliseconds on a monotonic clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now_ms() = 0;
};

// What the link tells the daemon.
class Reports {
public:
    virtual ~Reports() = default;
    // The panel answered the readying: it is there, its identifier id (PANEL_NO_ID: an
    // answer that held none). answered follows.
    virtual void back(uint16_t id) = 0;
    // An answer to a request of the identifier (the readying's, a check's, one asked).
    virtual void answered(uint16_t id) = 0;
    // The panel did not answer: it is silent until an answer readies it again.
    virtual void gone() = 0;
    // A request of the identifier had no answer within the time-out (after gone, when
    // it went silent just now).
    virtual void no_answer() = 0;
    // A switch frame while the panel is there: SWITCH_SW0, SWITCH_SW1 or SWITCH_NONE.
    virtual void switched(uint8_t state) = 0;
    // With the line free: the panel shows every text change up to change.
    virtual void shows(uint64_t change) = 0;
    // The port failed with errno's error; the link has stopped writing to it.
    virtual void port_failed(int error) = 0;
};

enum class PanelState { absent, readying, present, silent };

class Link {
public:
    // check_ms: how often the identifier is asked, 0 never unasked.
    Link(Port& port, Clock& clock, Reports& reports, int64_t check_ms)
        : port_(port), clock_(clock), reports_(reports), check_ms_(check_ms)
    {
    }

    // The port is there (opened): the panel is readied.
    void opened();
    // The port is gone: everything on its way is dropped.
    void closed();
    // An ending signal came: no new frame is begun, the one on its way is finished
    // unless the port takes nothing for STALL_LIMIT_MS.
    void ending();

    // Bytes from the panel, as they come.
    void received(const uint8_t* bytes, std::size_t size);
    // Writes what is due, as far as the port takes it.
    void pump();
    // The timers: the answer's time-out, a reply cut short, a stalled frame.
    void tick();
    // When tick or pump has something to do next (the clock's milliseconds), -1 never.
    int64_t next_wake();

    // The front client's lines as they stand; another_front drops the last one's queue.
    void front(const std::array<std::string, 2>& lines, bool another_front);
    // The front client's texts, one frame each in order.
    void queue_text(int line, const std::string& text);
    void queue_clear() { queued_.clear(); }
    std::size_t queued() const { return queued_.size(); }
    // The identifier asked by a client: answered by Reports::answered, or
    // Reports::no_answer. Asked also of a silent panel, which an answer readies again.
    void ask_id();

    PanelState state() const { return state_; }
    bool id_known() const { return id_known_; }
    uint16_t id() const { return id_; }
    uint8_t switches() const { return switches_; }
    uint64_t changes() const { return changes_; }
    // A frame is on its way: the port is to be written when it takes more.
    bool writing() const { return frame_.has_value(); }
    // Nothing of a frame is on its way: the port may be given back.
    bool may_end() const { return !frame_.has_value(); }

private:
    enum class FrameKind { plain, ready_lead, request, line };
    enum class Purpose { ready, check, asked };

    struct Frame {
        FrameKind kind = FrameKind::plain;
        std::vector<uint8_t> bytes;
        int line = 0;
        std::string text;
        uint64_t changes = 0;
        Purpose purpose = Purpose::check;
    };

    static Frame frame_line(int line, const std::string& text, uint64_t changes);
    static Frame frame_request(Purpose purpose);

    void readying_begin();
    void answer(uint16_t id);
    void unanswered();
    void byte_received(uint8_t byte);
    void switch_frame(uint8_t state);
    void frame_begin(Frame frame);
    void frame_done();
    bool line_free();
    void syncs_answer();
    bool line_clean(std::size_t line) const
    {
        return shown_[line] == wanted_[line] || (!drawn_[line] && wanted_[line].empty());
    }
    int64_t next_check_from(int64_t now) const
    {
        return check_ms_ > 0 ? now + check_ms_ : 0;
    }

    Port& port_;
    Clock& clock_;
    Reports& reports_;
    int64_t check_ms_;
    bool open_ = false;
    bool ending_ = false;

    PanelState state_ = PanelState::absent;
    uint16_t id_ = PANEL_NO_ID;
    bool id_known_ = false;
    uint8_t switches_ = SWITCH_NONE;

    // The writer: the frame on its way, the frames waiting, the port's queue.
    std::optional<Frame> frame_;
    std::size_t frame_sent_ = 0;
    int64_t frame_progress_at_ = 0;
    std::deque<Frame> control_;
    int64_t hold_until_ = 0;  // nothing new begins before (a pause, the queue draining)

    // The identifier's request that waits for its answer.
    bool awaiting_ = false;
    Purpose awaiting_purpose_ = Purpose::check;
    int64_t answer_deadline_ = 0;
    int64_t request_left_at_ = 0;  // when its last byte has left the line
    int64_t next_check_ = 0;  // 0: none planned

    // The reader: a reply frame in part.
    std::array<uint8_t, 4> reply_{};
    std::size_t reply_got_ = 0;
    int64_t reply_begun_at_ = 0;
    bool reply_answers_ = false;  // begun once the request had left: its answer
    // The switch states the panel sent while it was readied, told once it is back (a
    // readying's time of switch frames, and more).
    static constexpr std::size_t HELD_MAX = 64;
    std::vector<uint8_t> held_;

    // What the panel should show (the front client's lines) and what it shows.
    std::array<std::string, 2> wanted_;
    std::array<std::optional<std::string>, 2> shown_;
    uint64_t changes_ = 0;
    std::deque<Frame> queued_;  // the front client's texts, in order
    bool drawn_by_someone_ = false;
    // A line nothing has been written to since the start is left as readied while the
    // front wants it empty: a client that writes only line 0 sends nothing to line 1.
    std::array<bool, 2> drawn_{};
    std::array<uint64_t, 2> reflects_{};
};

}  // namespace paneld

#endif
