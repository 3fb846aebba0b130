#include "panelsim/session.h"

#include <algorithm>
#include <csignal>

#include "sim/line/timing.h"
#include "panelsim/messages.h"

namespace panelsim {

namespace {

struct Binding {
    int key;
    KeyAction action;
};

constexpr Binding KEYS[] = {
    {'0', KeyAction::FlipSw0},     {'1', KeyAction::FlipSw1},
    {'r', KeyAction::ReleaseBoth}, {'R', KeyAction::ReleaseBoth},
    {'p', KeyAction::Power},       {'P', KeyAction::Power},
    {'u', KeyAction::Adapter},     {'U', KeyAction::Adapter},
    {'q', KeyAction::Quit},        {'Q', KeyAction::Quit},
};

// "SIGTERM" and the like.
const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    }
    return "a signal";
}

// With nothing due, the line owner still wakes now and then to draw the view.
constexpr Nanos IDLE_WAKE = 50 * sim::NANOS_PER_MILLI;
const char* const QUITTING = "quitting once what is queued is sent";
const Nanos CHARACTER = sim::character_nanos(sim::PANEL_LINE);
// The line keeps its schedule through wake-ups this late; a run stopped for longer
// (Ctrl-Z, a stalled machine) starts a new one instead of sending what it missed at once.
constexpr Nanos SCHEDULE_SLIP_MAX = 100 * sim::NANOS_PER_MILLI;

}  // namespace

sim::Nanos TimeLimit::end() const
{
    return seconds > 0 ? to_nanos(seconds) : 0;
}

Outcome TimeLimit::ran_out(const std::string& detail) const
{
    // Asked for with the run: said as a planned end, with a status of its own.
    return {STATUS_TIME_LIMIT,
            "stopped at the time limit of " + seconds_text(seconds) + " s" + detail};
}

Outcome TimeLimit::ran_out(Log& log, sim::Nanos now, const std::string& detail) const
{
    log.event(now, "time limit");
    return ran_out(detail);
}

Outcome ended_by(int signal, const std::string& detail)
{
    return {-signal, std::string("ended by ") + signal_name(signal) + detail};
}

Outcome ended_by(int signal, Log& log, sim::Nanos now, const std::string& detail)
{
    log.event(now, "signal", signal_name(signal));
    return ended_by(signal, detail);
}

sim::Nanos to_nanos(double seconds)
{
    return sim::Nanos(seconds * double(sim::NANOS_PER_SECOND));
}

std::optional<KeyAction> key_action(int key)
{
    for (const Binding& binding : KEYS) {
        if (binding.key == key) {
            return binding.action;
        }
    }
    return std::nullopt;
}

Session::Session(sim::PanelModel& panel, Log& log, std::optional<Script> script,
                 TimeLimit time_limit, bool adapter)
    : panel_(panel),
      log_(log),
      scripted_(script.has_value()),
      script_(script ? std::move(*script) : Script{}, panel),
      time_limit_(time_limit),
      script_told_(!scripted_),
      adapter_(adapter),
      powered_(panel.powered())
{
}

std::optional<Outcome> Session::step(Nanos now)
{
    script_.poll(now);
    pass_on_frames();
    tell_power(now);
    if (auto change = script_.take_adapter_change()) {
        change_adapter(*change);
    }
    if (!script_.failure().empty()) {
        log_.event(now, "script failed", script_.failure());
        return Outcome{STATUS_SCRIPT_FAILED, script_.failure()};
    }
    if (script_.done() && !script_told_) {
        script_told_ = true;
        log_.event(now, "script done");
        status_ = "script done";
    }
    if (script_.quit() && !quitting_) {
        quit();
    }
    // A PC left halfway through a frame would wait for the rest and time out: on
    // quit, what is queued goes out first; on a signal, the frame on its way.
    if (!held_ && ((quitting_ && panel_.idle()) || (signal_ != 0 && !panel_.in_frame()))) {
        if (signal_ != 0) {
            return ended_by(signal_, log_, now, "");
        }
        log_.event(now, "quit");
        return Outcome{STATUS_OK, ""};
    }
    if (time_limit_.is_up(now)) {
        return time_limit_.ran_out(log_, now, "");
    }
    // One byte a character time, as the panel's own UART would send them.
    if (!held_ && now >= line_free_ && (signal_ == 0 || panel_.in_frame())) {
        const auto due = panel_.next_send_time();
        held_begins_frame_ = !panel_.in_frame();
        held_ = panel_.take_byte(now);
        if (held_) {
            slot_ = std::max(line_free_, *due);
        }
    }
    return std::nullopt;
}

void Session::sent(Nanos now)
{
    if (plugged_) {
        log_.byte(now, sim::Direction::FromPanel, *held_, held_begins_frame_);
    }
    // The next byte's time follows from this one's place on the schedule, not from when
    // the write woke: a late wake-up does not hold back every byte after it.
    line_free_ = (now - slot_ <= SCHEDULE_SLIP_MAX ? slot_ : now) + CHARACTER;
    held_.reset();
    pass_on_frames();
}

void Session::received(const std::uint8_t* bytes, std::size_t count, Nanos now)
{
    for (std::size_t i = 0; i < count; ++i) {
        log_.byte(now, sim::Direction::FromPc, bytes[i], !panel_.receiving_frame());
        panel_.receive(bytes[i], now);
    }
    pass_on_frames();
}

Outcome Session::gone(Nanos now, const std::string& reason)
{
    pass_on_frames();
    // A PC that closes the line ends a run by hand: said as it happened, with the
    // status of a run that had no script to finish.
    const std::string because = reason.empty() ? "" : ": " + reason;
    if (scripted_ && !script_.done()) {
        log_.event(now, "peer gone", "before the script ended" + because);
        return {STATUS_PEER_GONE, "the PC went away before the script ended" + because};
    }
    log_.event(now, "peer gone", reason.empty() ? "closed the line" : reason);
    const int status = scripted_ ? STATUS_OK : STATUS_PEER_GONE;
    if (reason.empty()) {
        return {status, "the PC closed the line"};
    }
    return {status, "the PC went away" + because};
}

void Session::act(KeyAction action, Nanos now)
{
    if (action == KeyAction::Quit) {
        quit();
        return;
    }
    if (quitting_) {
        return;  // nothing more is queued once q is pressed
    }
    if (action == KeyAction::ReleaseBoth) {
        panel_.release_switches(now);
        return;
    }
    if (action == KeyAction::Power) {
        panel_.set_power(!panel_.powered());
        tell_power(now);
        return;
    }
    if (action == KeyAction::Adapter) {
        if (adapter_) {
            change_adapter(!plugged_);
        }
        return;
    }
    int which = action == KeyAction::FlipSw0 ? 0 : 1;
    panel_.set_switch(which, !panel_.switch_pressed(which), now);
}

Nanos Session::wake_time(Nanos now) const
{
    Nanos wake = now + IDLE_WAKE;
    if (auto next = panel_.next_send_time()) {
        wake = std::min(wake, std::max(*next, line_free_));
    }
    if (auto next = script_.wake_time()) {
        wake = std::min(wake, *next);
    }
    if (script_.waits_for_answer()) {
        wake = std::min(wake, std::max(line_free_, now));
    }
    if (time_limit_.end() != 0) {
        wake = std::min(wake, time_limit_.end());
    }
    return wake;
}

std::optional<bool> Session::take_adapter_change()
{
    auto change = adapter_change_;
    adapter_change_.reset();
    return change;
}

// What the panel sends while the adapter is out goes nowhere, at the line's pace still.
void Session::change_adapter(bool in)
{
    if (in == plugged_ || !adapter_) {
        return;
    }
    plugged_ = in;
    adapter_change_ = in;
    status_ = in ? "the adapter is back" : "the adapter is out";
}

void Session::tell_power(Nanos now)
{
    if (panel_.powered() != powered_) {
        powered_ = panel_.powered();
        status_ = powered_ ? "the panel's power is back" : "the panel's power is off";
        log_.event(now, powered_ ? "power on" : "power off");
    }
}

void Session::quit()
{
    quitting_ = true;
    status_ = QUITTING;
}

// The new frames go to the log and to the script's waits, and the model discards
// them: a run of days keeps no more frames than one step makes.
void Session::pass_on_frames()
{
    log_.new_frames(panel_);
    script_.read_frames();
    panel_.discard_frames();
}

}  // namespace panelsim
