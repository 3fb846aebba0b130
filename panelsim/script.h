// Scripts of timed panel events, for tests and demos. One step a line; a '#' outside
// a quoted text starts a comment:
//   sleep MS                       wait that long (0 to 86400000)
//   switch STATE [DATA]            send a switch event frame (0x53 0x05 DATA STATE),
//                                  STATE and DATA 0 to 255
//   press N | release N            change switch N (0 or 1) and send the new state
//   raw HEX...                     send 1 to 4096 bytes as they are, e.g. raw 53 05
//   wait write LINE ["TEXT"] [MS]  wait until the PC writes LINE (0 or 1), with TEXT if
//                                  given (at most 255 bytes; \" is a quote, \\ a
//                                  backslash, any other \ a mistake), at most MS
//                                  milliseconds (1 to 86400000; 10000 if not given)
//   wait ready [MS]                wait until the PC has readied the panel: its
//                                  identifier request, and the panel's answer sent
//   unplug | plug                  pull the adapter out, put it back (the line's owner
//                                  carries these out; only a line of its own has them)
//   power off | power on           cut the panel's power, give it back
//   quit                           end the run
// A wait after an unplug, plug or power step takes only what the PC sends once that
// step has played. A line may hold at most 65536 bytes, a script at most 16 MiB.
#ifndef PANELSIM_SCRIPT_H
#define PANELSIM_SCRIPT_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/panel/panel_model.h"

namespace panelsim {

using sim::Nanos;

constexpr std::size_t LINE_BYTES_MAX = 65536;
constexpr std::size_t SCRIPT_BYTES_MAX = 16 << 20;

struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class StepKind : std::uint8_t {
    Sleep,
    Switch,
    Press,
    Release,
    Raw,
    WaitWrite,
    WaitReady,
    Unplug,
    Plug,
    PowerOff,
    PowerOn,
    Quit,
};

// One step in 16 bytes, whatever it sends: a script of its shortest lines ("quit" and
// its line feed, five bytes) takes about three times its size in steps. The bytes of a
// raw step and the text of a wait are kept in the script's payload.
struct Step {
    static constexpr std::uint32_t NO_PAYLOAD = UINT32_MAX;

    StepKind kind = StepKind::Quit;
    std::uint8_t state = 0;
    std::uint8_t data = 0;
    std::uint8_t number = 0;  // switch for Press and Release, line for WaitWrite
    std::uint32_t source_line = 0;
    std::uint32_t duration_ms = 0;  // Sleep; the limit of WaitWrite and WaitReady
    // Where Raw's bytes or WaitWrite's text begin in the payload, after their length in
    // two bytes (low first); NO_PAYLOAD for a wait that takes any text.
    std::uint32_t payload = NO_PAYLOAD;

    Nanos duration() const { return Nanos(duration_ms) * sim::NANOS_PER_MILLI; }
};
static_assert(sizeof(Step) == 16);

// The steps of a script, and the bytes and texts they send and wait for.
struct Script {
    std::vector<Step> steps;
    std::string payload;

    // What a Raw step sends.
    sim::Bytes bytes(const Step& step) const;
    // The text a WaitWrite step waits for, if it names one.
    std::optional<std::string_view> text(const Step& step) const;
    // The first step that pulls the adapter out or puts it back, if any.
    const Step* first_adapter_step() const;
};

// Throws ScriptError naming the line for anything it cannot read.
Script parse_script(std::string_view text);

// Plays the steps against the panel model as time goes on. A wait takes the first
// matching write after the one the wait before it took, even one that came before
// the wait began.
class ScriptRunner {
public:
    // It reads the panel's frames from the first of the run on: none may be discarded yet.
    ScriptRunner(Script script, sim::PanelModel& panel);

    // Carries out every step that is due at `now`; reads the panel's new frames first.
    void poll(Nanos now);
    // Reads the frames the panel has had since, so that its owner may discard them.
    void read_frames();
    // When poll should be called again at the latest, if the runner waits on time. A
    // ready wait whose request came waits on the line instead: poll again once the
    // line is free after the answer's last byte.
    std::optional<Nanos> wake_time() const;
    bool waits_for_answer() const;

    bool done() const { return next_ == script_.steps.size(); }
    bool quit() const { return quit_; }
    // An unplug (false) or plug (true) step that has played and that the line's owner
    // has yet to carry out; the steps after it wait until it has been taken.
    std::optional<bool> take_adapter_change()
    {
        auto change = adapter_change_;
        adapter_change_.reset();
        return change;
    }
    // Why a wait failed; empty while all is well.
    const std::string& failure() const { return failure_; }

private:
    bool matches(const sim::Frame& frame, const Step& step) const;
    std::size_t next_wait(std::size_t from) const;
    std::size_t next_line_change(std::size_t from) const;
    std::string missed(const Step& step) const;

    Script script_;
    sim::PanelModel& panel_;
    std::size_t next_ = 0;
    std::size_t frames_read_ = 0;
    // The first wait that has not seen its write yet; the waits before it have.
    std::size_t open_wait_ = 0;
    // The first unplug, plug or power step not yet played: what the PC sent before it
    // counts for no wait after it.
    std::size_t line_change_ = 0;
    std::optional<Nanos> step_started_;
    std::optional<bool> adapter_change_;
    bool quit_ = false;
    std::string failure_;
};

}  // namespace panelsim

#endif
