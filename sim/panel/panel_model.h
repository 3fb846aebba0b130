// The panel's side of the protocol, independent of any transport: it parses the
// command frames the PC sends, keeps the two text lines, answers the identifier
// request as configured, and queues switch events and raw bytes to send. Whoever
// carries the bytes (the simulated PC's line, a TCP socket, a serial device) feeds
// it received bytes and takes the ones to send when the line is free.
#ifndef PANEL_MODEL_PANEL_MODEL_H
#define PANEL_MODEL_PANEL_MODEL_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/line/line_end.h"
#include "sim/line/timing.h"

namespace sim {

enum class IdAnswer {
    Identifier,  // 0x53 0x01 high low
    WrongKind,   // PanelConfig::wrong_reply
    Silent,      // nothing at all
    CutOff,      // the first cut_after bytes of the identifier reply
};

struct PanelConfig {
    std::uint16_t id = 42;
    IdAnswer answer = IdAnswer::Identifier;
    int cut_after = 2;
    Bytes wrong_reply = {0x53, 0x05, 0x00, 0x00};
    Nanos reply_delay = 2 * NANOS_PER_MILLI;  // after the request's last byte
};

enum class Direction { FromPc, FromPanel };

enum class FrameKind {
    Command,     // 0x4D and a code without parameters
    GetId,       // 0x4D 0x00
    WriteLine,   // 0x4D 0x0C line length text
    Stray,       // a byte from the PC that begins no frame
    IdReply,     // from the panel: 0x53 0x01 high low
    Switch,      // from the panel: 0x53 0x05 data state
    Raw,         // from the panel: bytes that were asked for as they are
};

struct Frame {
    Nanos time;  // PC side: when its last byte arrived; panel side: when its first left
    Direction direction;
    FrameKind kind;
    Bytes bytes;
};

// One line of the decoded log, e.g. PC → write line 1 "Sw0 Pressed".
std::string describe(const Frame& frame);
// A line for each frame, in order.
std::vector<std::string> describe(const std::vector<Frame>& frames);
// The text with each byte outside printable ASCII escaped as \xNN.
std::string escape_bytes(const std::string& text);

class PanelModel : public LineEnd {
public:
    explicit PanelModel(PanelConfig config = {});

    // A byte from the PC, received whole at `at`.
    void receive(std::uint8_t byte, Nanos at) override;

    // Queues a frame to send from `at` on; frames go out whole, in time order.
    void send_switch(std::uint8_t state, Nanos at, std::uint8_t data = 0);
    void send_raw(Bytes bytes, Nanos at);
    // The front panel's switches: each change sends the state they make together.
    void set_switch(int which, bool pressed, Nanos at);
    // Lets go of both with one event; sends nothing when neither was pressed.
    void release_switches(Nanos at);

    // The panel's power. Off, it takes no part in the protocol: it sends nothing but the
    // rest of a frame already on its way, drops what it gets, and queues nothing (its
    // switches still move, unheard). On again, it starts as a panel starts: both lines
    // blank, reading the next byte as the start of a frame.
    void set_power(bool on);
    bool powered() const { return powered_; }
    bool switch_pressed(int which) const { return pressed_[which & 1]; }
    std::uint8_t switch_state() const;

    // The next byte to put on the line if it may go at `now`.
    std::optional<std::uint8_t> take_byte(Nanos now) override;
    // When the next byte may go, if any is queued.
    std::optional<Nanos> next_send_time() const override;
    bool idle() const { return outbox_.empty(); }
    // True while an answer to an identifier request has bytes still to go.
    bool answering() const;
    // True while a frame has gone out in part; of raw bytes, a frame the PC can tell in
    // them (frame_end in panel_model.cpp).
    bool in_frame() const
    {
        return !outbox_.empty() && outbox_.front().sent > 0 &&
               outbox_.front().sent < outbox_.front().frame_end;
    }

    // True while a frame from the PC has come in part.
    bool receiving_frame() const { return parse_ != Parse::Lead; }

    const std::string& line(int number) const { return lines_[number & 1]; }
    // The frames kept, oldest first: every frame of the run, unless the owner lets go of
    // those it has dealt with (panelsim does, so that a run of days keeps none).
    const std::vector<Frame>& frames() const { return frames_; }
    // Frames from the PC only, in order.
    std::vector<Frame> frames_from_pc() const;
    // The frames of the run, kept or discarded, are numbered from 0 in the order they
    // happened; this is the number the next one will have.
    std::size_t frame_count() const { return discarded_ + frames_.size(); }
    // Frame `number`, which must still be kept (std::out_of_range if not).
    const Frame& frame(std::size_t number) const;
    // Discards every frame kept so far; the numbers go on.
    void discard_frames();
    const PanelConfig& config() const { return config_; }
    PanelConfig& config() { return config_; }

private:
    enum class Parse { Lead, Code, Line, Length, Text };
    struct Outgoing {
        Nanos at;
        FrameKind kind;
        Bytes bytes;
        std::size_t sent = 0;
        std::size_t frame_end = 0;  // of the frame the last byte sent is part of
        bool answer = false;        // to an identifier request
    };

    void queue(FrameKind kind, Bytes bytes, Nanos at, bool answer = false);
    void complete(FrameKind kind, Nanos at);
    void answer_id_request(Nanos at);

    PanelConfig config_;
    bool powered_ = true;
    std::string lines_[2];
    bool pressed_[2] = {false, false};
    Parse parse_ = Parse::Lead;
    Bytes frame_;
    std::size_t text_left_ = 0;
    std::deque<Outgoing> outbox_;
    std::vector<Frame> frames_;
    std::size_t discarded_ = 0;  // frames no longer kept, all before frames_
};

}  // namespace sim

#endif
