// One connection's run, apart from the line it runs on: the panel's bytes at the
// line's pace, the script, the keys, and when and how the run ends. Whoever owns the
// line calls step() and carries out what it decided. Here too how any run ends: its
// status and message, the time limit, a signal.
#ifndef PANELSIM_SESSION_H
#define PANELSIM_SESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/panel/panel_model.h"
#include "panelsim/log.h"
#include "panelsim/options.h"
#include "panelsim/script.h"

namespace panelsim {

// How a run ends: the status, and what to say once the view has restored the terminal.
// A negative status is the signal that ended the run.
struct Outcome {
    int status = STATUS_OK;
    std::string message;
};

// --time-limit: from the start, reading the script and waiting for the PC included; 0
// seconds is none.
struct TimeLimit {
    double seconds = 0;

    // When it runs out, or 0 for never.
    sim::Nanos end() const;
    bool is_up(sim::Nanos now) const { return end() != 0 && now >= end(); }
    // `detail` goes after the message.
    Outcome ran_out(const std::string& detail) const;
    // The same, logged.
    Outcome ran_out(Log& log, sim::Nanos now, const std::string& detail) const;
};

// The end by SIGINT, SIGTERM, SIGHUP or SIGQUIT; `detail` goes after the message.
Outcome ended_by(int signal, const std::string& detail);
// The same, logged.
Outcome ended_by(int signal, Log& log, sim::Nanos now, const std::string& detail);

sim::Nanos to_nanos(double seconds);

// What a key of the view does: the one table of them is key_action's.
enum class KeyAction {
    FlipSw0,      // press Sw0, or let it go
    FlipSw1,
    ReleaseBoth,  // let go of both with one event
    Power,        // cut the panel's power, or give it back
    Adapter,      // pull the adapter out, or put it back (a line of panelsim's own only)
    Quit,         // once what is queued is sent
};

// What the view shows of the table, without the adapter's key and with it; each fits
// 80 columns.
constexpr const char* KEYS_HELP =
    "keys: 0 / 1 press or release a switch, r release both, p power off/on, q quit";
constexpr const char* KEYS_HELP_ADAPTER =
    "keys: 0 / 1 a switch, r release both, p power off/on, u unplug/plug, q quit";

// The action of a key the view read, or nothing for a key without one.
std::optional<KeyAction> key_action(int key);

class Session {
public:
    // No script at all, or its steps (perhaps none). With `adapter`, the line is one
    // whose adapter can be pulled out and put back.
    Session(sim::PanelModel& panel, Log& log, std::optional<Script> script,
            TimeLimit time_limit, bool adapter = false);

    // What is due at `now`: the script's steps, the end of the run, or the next byte for
    // the line once it is free.
    std::optional<Outcome> step(Nanos now);
    // The byte step() took from the panel, until it has gone.
    std::optional<std::uint8_t> byte_to_send() const { return held_; }
    // The byte has gone: onto the line, or, with the adapter out, nowhere.
    void sent(Nanos now);
    // The adapter pulled out (false) or put back (true), by a step or a key, for the
    // line's owner to carry out; taken once.
    std::optional<bool> take_adapter_change();
    bool plugged_in() const { return plugged_; }
    void received(const std::uint8_t* bytes, std::size_t count, Nanos now);
    // The line has ended: the PC closed it (no `reason`), or it failed for `reason`.
    Outcome gone(Nanos now, const std::string& reason);

    void act(KeyAction action, Nanos now);
    // The run ends at a step where the PC is not left halfway through a frame.
    void stop(int signal) { signal_ = signal; }

    // When step() is due again at the latest.
    Nanos wake_time(Nanos now) const;
    // For the view.
    const std::string& status() const { return status_; }

private:
    void quit();
    void pass_on_frames();
    void change_adapter(bool in);
    void tell_power(Nanos now);

    sim::PanelModel& panel_;
    Log& log_;
    const bool scripted_;
    ScriptRunner script_;
    const TimeLimit time_limit_;
    std::string status_ = "connected";
    // The line's schedule: byte k of a run of bytes goes k character times after the
    // first, however late each write woke.
    Nanos line_free_ = 0;  // when the next byte is due
    Nanos slot_ = 0;       // when the byte held was due
    std::optional<std::uint8_t> held_;  // taken from the panel, not yet taken by the line
    bool held_begins_frame_ = false;
    bool script_told_;  // its end is logged (or there is no script to tell of)
    bool quitting_ = false;
    int signal_ = 0;
    const bool adapter_;
    bool plugged_ = true;
    std::optional<bool> adapter_change_;  // for the line's owner
    bool powered_ = true;                 // as last told
};

}  // namespace panelsim

#endif
