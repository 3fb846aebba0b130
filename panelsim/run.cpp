#include "panelsim/run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "panelsim/line.h"
#include "panelsim/log.h"
#include "panelsim/messages.h"
#include "panelsim/script.h"
#include "panelsim/view.h"
#include "serial/serial.h"

namespace panelsim {

namespace {

// The first four end the run; SIGPIPE is ignored.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr std::size_t STOPPING = 4;

// How the line is set, after the name of the PC's end in the message that names it.
std::string line_words()
{
    return " at " + std::to_string(SERIAL_BITS_PER_SECOND) + " bit/s, 8N1";
}

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t wake_fd = -1;

void on_signal(int signal)
{
    int saved = errno;
    if (first_signal == 0) {
        first_signal = signal;
    }
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd, "", 1);
    errno = saved;
}

// poll()'s time-out for a wake-up at `wake`: whole milliseconds, rounded up, so that
// the wake-up never comes early.
int poll_timeout(sim::Nanos now, sim::Nanos wake)
{
    return wake > now ? int((wake - now + sim::NANOS_PER_MILLI - 1) / sim::NANOS_PER_MILLI) : 0;
}

// What the parts of a run share.
struct Run {
    sim::PanelModel& panel;
    Log& log;
    View* view;  // none when headless
    PtyAdapter* adapter;  // with --pty
    const Clock& clock;
    const StopSignals& signals;
    TimeLimit time_limit;
    bool connected = false;  // a session was played
};

// The script, read under the time limit and the signals as the rest of the run is: a
// pipe that nobody writes holds the run no longer than anything else would. Nothing is
// logged yet: the logs are opened once the script is known to be good.
std::variant<Script, Outcome> read_script(const Options& options, const Clock& clock,
                                          const StopSignals& signals)
{
    const TimeLimit time_limit{options.time_limit};
    auto wait = [&](int fd) {
        for (;;) {
            const sim::Nanos now = clock.now();
            if (signals.caught() != 0 || time_limit.is_up(now)) {
                return false;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
            ::poll(fds, 2, time_limit.end() != 0 ? poll_timeout(now, time_limit.end()) : -1);
            signals.drain();
            if (fds[0].revents != 0 && signals.caught() == 0) {
                return true;
            }
        }
    };
    auto text = read_file(options.script, "the script", SCRIPT_BYTES_MAX + 1, wait);
    if (!text) {
        const std::string detail = " while reading the script " + quote(options.script);
        if (int signal = signals.caught()) {
            return ended_by(signal, detail);
        }
        return time_limit.ran_out(detail);
    }
    try {
        return parse_script(*text);
    } catch (const ScriptError& e) {
        return Outcome{STATUS_BAD_SCRIPT, quote(options.script) + ": " + e.what()};
    }
}

// The byte the session holds, onto the line if it takes it now; an end if the line
// has failed. With the adapter out, the byte goes nowhere.
std::optional<Outcome> send(int line, Session& session, sim::Nanos now)
{
    const auto held = session.byte_to_send();
    if (!held) {
        return std::nullopt;
    }
    if (!session.plugged_in()) {
        session.sent(now);
        return std::nullopt;
    }
    ssize_t written = ::write(line, &*held, 1);
    if (written == 1) {
        session.sent(now);
    } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
        return session.gone(now, written == 0 ? "the line took no byte" : std::strerror(errno));
    }
    return std::nullopt;
}

// What the PC sent, to the session; an end if the line has ended.
std::optional<Outcome> receive(int line, Session& session, const Clock& clock)
{
    std::uint8_t buffer[256];
    ssize_t got = ::read(line, buffer, sizeof buffer);
    const int error = errno;
    const sim::Nanos now = clock.now();
    if (got > 0) {
        session.received(buffer, std::size_t(got), now);
    } else if (got == 0) {
        return session.gone(now, "");
    } else if (error != EAGAIN && error != EINTR) {
        return session.gone(now, std::strerror(error));
    }
    return std::nullopt;
}

// The adapter pulled out or put back, as the session asked, and logged with the PC's
// end it took away or made.
void change_adapter(Run& run, bool in)
{
    if (in) {
        run.adapter->put_back();
        run.log.event(run.clock.now(), "plugged in",
                      run.adapter->link() + " -> " + run.adapter->device());
    } else {
        run.adapter->pull_out();
        run.log.event(run.clock.now(), "unplugged", run.adapter->device());
    }
}

// The run's one loop, in two phases. Waiting for the PC (with a listener, until the PC
// connects): the listener is polled, and only q counts, since a switch pressed now would
// reach the PC late. Playing (on a serial device from the start): the session on the
// line, its bytes both ways. Each turn sees to what is due (the signals, the limits, the
// session's step and the byte it holds), draws the view, waits in poll for the line, the
// signals and the keys, and hands on what came. Without a listener, `line` is the line;
// with one, the PC's connection is closed as the loop ends.
Outcome loop(Run& run, std::unique_ptr<TcpListener> listener, int line,
             std::optional<Script> script, double connect_limit)
{
    Fd connection;
    std::optional<Session> session;
    auto play = [&](int fd) {
        line = fd;
        run.connected = true;
        run.log.event(run.clock.now(), "connected");
        session.emplace(run.panel, run.log, std::move(script), run.time_limit,
                        run.adapter != nullptr);
    };
    std::string waiting;
    sim::Nanos deadline = 0;
    if (listener) {
        waiting = "waiting for the PC on 127.0.0.1:" + std::to_string(listener->port());
        if (!run.view) {
            say(waiting);
        }
        deadline = run.clock.now() + to_nanos(connect_limit);
    } else {
        play(line);
    }
    for (;;) {
        const sim::Nanos now = run.clock.now();
        sim::Nanos wake = 0;
        short line_events = POLLIN;
        if (!session) {
            if (int signal = run.signals.caught()) {
                return ended_by(signal, run.log, now, " while waiting for the PC");
            }
            if (run.time_limit.is_up(now)) {
                return run.time_limit.ran_out(run.log, now, "; no PC had connected");
            }
            if (now >= deadline) {
                run.log.event(now, "no connection");
                return Outcome{STATUS_NO_CONNECTION,
                               "no PC connected within " + seconds_text(connect_limit) + " s"};
            }
            const sim::Nanos limit = run.time_limit.end();
            wake = limit != 0 ? std::min(deadline, limit) : deadline;
        } else {
            if (int signal = run.signals.caught()) {
                session->stop(signal);
            }
            if (auto end = session->step(now)) {
                return *end;
            }
            if (auto change = session->take_adapter_change()) {
                change_adapter(run, *change);
                line = run.adapter->fd();
                continue;  // the steps after it play at once
            }
            if (auto end = send(line, *session, now)) {
                return *end;
            }
            if (session->byte_to_send()) {
                line_events |= POLLOUT;
            }
            wake = session->wake_time(now);
        }
        if (run.view) {
            run.view->draw(run.panel, run.log,
                           session ? session->status() : waiting + " (q quits)",
                           run.adapter != nullptr);
        }

        pollfd fds[3] = {{session ? line : listener->fd(), line_events, 0},
                         {run.signals.fd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, run.view ? 3 : 2, poll_timeout(now, wake));
        run.signals.drain();
        if (run.signals.caught() != 0) {
            continue;  // the signal wins over a PC that came or went away with it (a Ctrl-C)
        }

        if (!session && (fds[0].revents & POLLIN)) {
            if (auto accepted = listener->accept()) {
                connection = std::move(*accepted);
                // DOSBox connects once; anyone else is turned away rather than left waiting.
                listener.reset();
                play(connection.get());
                continue;
            }
        }
        if (session && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (auto end = receive(line, *session, run.clock)) {
                return *end;
            }
        }
        for (int key = run.view ? run.view->key() : -1; key != -1; key = run.view->key()) {
            const auto action = key_action(key);
            if (action && session) {
                session->act(*action, run.clock.now());
                if (auto change = session->take_adapter_change()) {
                    change_adapter(run, *change);
                    line = run.adapter->fd();
                }
            } else if (action == KeyAction::Quit) {
                run.log.event(run.clock.now(), "quit", "before a PC connected");
                return Outcome{STATUS_OK, ""};
            }
        }
    }
}

}  // namespace

StopSignals::StopSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end_ = Fd(ends[0]);
        write_end_ = Fd(ends[1]);
    }
    static_assert(std::size(SIGNALS) == sizeof saved_ / sizeof saved_[0]);
    first_signal = 0;
    wake_fd = write_end_.get();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and the signal is seen
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        action.sa_handler = i < STOPPING ? on_signal : SIG_IGN;
        ::sigaction(SIGNALS[i], &action, &saved_[i]);
    }
}

StopSignals::~StopSignals()
{
    // The handlers go before the pipe they write to.
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }
    wake_fd = -1;
}

void StopSignals::drain() const
{
    char buffer[16];
    while (::read(fd(), buffer, sizeof buffer) > 0) {
    }
}

int StopSignals::caught() const
{
    return first_signal;
}

Outcome run_panel(const Options& options, const Clock& clock, const StopSignals& signals)
{
    std::optional<Script> script;
    if (!options.script.empty()) {
        auto read = read_script(options, clock, signals);
        if (auto* ended = std::get_if<Outcome>(&read)) {
            return *ended;
        }
        script = std::move(std::get<Script>(read));
        const Step* step = script->first_adapter_step();
        if (step && options.pty_link.empty()) {
            return {STATUS_BAD_SCRIPT,
                    quote(options.script) + ": script line " + std::to_string(step->source_line) +
                        ": " + (step->kind == StepKind::Unplug ? "'unplug'" : "'plug'") +
                        " needs a line of panelsim's own, an adapter to pull out: give --pty LINK"};
        }
    }
    Log log(options.json_log, options.text_log, options.headless, options.capture);
    std::unique_ptr<View> view;
    if (!options.headless) {
        try {
            view = std::make_unique<View>();
        } catch (const ViewError& e) {
            return {STATUS_TERMINAL, e.what()};
        }
    }
    sim::PanelModel panel(options.panel);
    Run run{panel, log, view.get(), nullptr, clock, signals, TimeLimit{options.time_limit}};
    Outcome outcome;
    if (!options.pty_link.empty()) {
        PtyAdapter adapter(options.pty_link);
        run.adapter = &adapter;
        log.event(clock.now(), "pty", adapter.link() + " -> " + adapter.device());
        if (!view) {
            say("the panel answers on " + quote(adapter.link()) + " (" + adapter.device() +
                ")" + line_words());
        }
        outcome = loop(run, nullptr, adapter.fd(), std::move(script), options.connect_limit);
    } else if (!options.device.empty()) {
        SerialDevice device(options.device);
        log.event(clock.now(), "device", options.device);
        if (!view) {
            say("the panel answers on " + quote(options.device) + line_words());
        }
        outcome = loop(run, nullptr, device.fd(), std::move(script), options.connect_limit);
    } else {
        auto listener = std::make_unique<TcpListener>(options.port);
        if (!options.port_file.empty()) {
            write_port_file(options.port_file, listener->port());
        }
        log.event(clock.now(), "listening", "127.0.0.1:" + std::to_string(listener->port()));
        outcome = loop(run, std::move(listener), -1, std::move(script), options.connect_limit);
    }
    if (!run.connected) {
        log.finish(clock.now());
        return outcome;  // no session, no lines to tell of
    }
    for (int line = 0; line < 2; ++line) {
        // Appended, not "\"" + ...: g++ 12 at -O3 warns falsely of overlap (-Wrestrict)
        // in operator+(const char*, std::string&&).
        std::string quoted(1, '"');
        quoted.append(sim::escape_bytes(panel.line(line))).push_back('"');
        log.event(clock.now(), "line " + std::to_string(line), quoted);
    }
    log.finish(clock.now());
    return outcome;
}

}  // namespace panelsim
