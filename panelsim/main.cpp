// panelsim: plays the panel's side of the protocol over TCP on the loopback address
// (for an emulator's null modem) or over a serial device, with a terminal view or a
// script, and logs every byte and frame.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <memory>
#include <sstream>

#include "panel_model/panel_model.h"
#include "panelsim/files.h"
#include "panelsim/link.h"
#include "panelsim/log.h"
#include "panelsim/options.h"
#include "panelsim/quote.h"
#include "panelsim/script.h"
#include "panelsim/view.h"
#include "serial_line/timing.h"

namespace {

using namespace panelsim;
using sim::Nanos;

constexpr Nanos IDLE_WAKE = 50 * sim::NANOS_PER_MILLI;

// A signal only notes itself and wakes the poll through the pipe; the run then ends
// where the PC is not left halfway through a frame.
volatile std::sig_atomic_t stop_signal = 0;
int stop_pipe[2] = {-1, -1};

void on_signal(int signal)
{
    int saved = errno;
    if (stop_signal == 0) {
        stop_signal = signal;
    }
    [[maybe_unused]] ssize_t ignored = ::write(stop_pipe[1], "", 1);
    errno = saved;
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void catch_signals()
{
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop_pipe[0] = stop_pipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and the signal is seen
    for (int signal : STOP_SIGNALS) {
        ::sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void drain_stop_pipe()
{
    char buffer[16];
    while (::read(stop_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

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

// With one of 0, 1 or 2 closed, the next file or socket would take its number and
// receive what is meant for standard output.
void keep_standard_files_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                ::close(opened);
            }
        }
    }
}

// One message line to standard error, in one write.
void say(const std::string& message)
{
    std::string line = "panelsim: " + message + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string seconds_text(double seconds)
{
    std::ostringstream out;
    out << seconds;
    return out.str() + " s";
}

Nanos to_nanos(double seconds)
{
    return Nanos(seconds * double(sim::NANOS_PER_SECOND));
}

int poll_timeout(Nanos now, Nanos wake)
{
    return wake > now ? int((wake - now + sim::NANOS_PER_MILLI - 1) / sim::NANOS_PER_MILLI) : 0;
}

class Clock {
public:
    Nanos now() const
    {
        return Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start_)
                         .count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// How a run ended: the status, and what to say once the view has given the terminal
// back. A negative status is the signal that ended it.
struct Outcome {
    int status = STATUS_OK;
    std::string message;
};

struct Run {
    const Options& options;
    sim::PanelModel& panel;
    Log& log;
    const Clock& clock;
    View* view;
    Nanos time_limit;  // from the start; 0: none

    bool time_is_up(Nanos now) const { return time_limit != 0 && now >= time_limit; }
    Outcome time_limit_outcome(Nanos now, const char* detail) const
    {
        log.event(now, "time limit");
        return {STATUS_TIME_LIMIT,
                "the time limit of " + seconds_text(options.time_limit) + " ran out" + detail};
    }
    Outcome signal_outcome(Nanos now, int signal, const char* detail) const
    {
        log.event(now, "signal", signal_name(signal));
        return {-signal, std::string("ended by ") + signal_name(signal) + detail};
    }
};

// Waits for DOSBox (or any PC) to connect, with the view's q and signals heard.
std::optional<Fd> wait_for_pc(TcpListener& listener, Run& run, Outcome& outcome)
{
    const std::string waiting = "waiting for the PC on 127.0.0.1:" +
                                std::to_string(listener.port());
    if (!run.view) {
        say(waiting);
    }
    const Nanos deadline = run.clock.now() + to_nanos(run.options.connect_limit);
    for (;;) {
        Nanos now = run.clock.now();
        if (stop_signal != 0) {
            outcome = run.signal_outcome(now, stop_signal, " while waiting for the PC");
            return std::nullopt;
        }
        if (run.time_is_up(now)) {
            outcome = run.time_limit_outcome(now, "; no PC had connected");
            return std::nullopt;
        }
        if (now >= deadline) {
            run.log.event(now, "no connection");
            outcome = {STATUS_NO_CONNECTION,
                       "no PC connected within " + seconds_text(run.options.connect_limit)};
            return std::nullopt;
        }
        if (run.view) {
            run.view->draw(run.panel, run.log, waiting + " (q quits)");
        }
        Nanos wake = run.time_limit != 0 ? std::min(deadline, run.time_limit) : deadline;
        pollfd fds[3] = {{listener.fd(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, run.view ? 3 : 2, poll_timeout(now, wake));
        drain_stop_pipe();
        if (fds[0].revents & POLLIN) {
            if (auto connection = listener.accept()) {
                return connection;
            }
        }
        // Only q counts before the PC is there: a switch pressed now would reach it late.
        for (int key = run.view ? run.view->key() : -1; key != -1; key = run.view->key()) {
            if (key == 'q' || key == 'Q') {
                run.log.event(run.clock.now(), "quit", "before a PC connected");
                outcome = {STATUS_OK, ""};
                return std::nullopt;
            }
        }
    }
}

// One connection's run: bytes both ways at the line's pace, the script, the view.
Outcome serve(int fd, Run& run, std::vector<Step> steps, bool scripted)
{
    const Nanos character = sim::character_nanos(sim::PANEL_LINE);
    sim::PanelModel& panel = run.panel;
    Log& log = run.log;
    ScriptRunner script(std::move(steps), panel);
    std::string status = "connected";
    Nanos line_free = 0;
    std::optional<std::uint8_t> held;  // taken from the panel, not yet taken by the line
    log.event(run.clock.now(), "connected");
    bool script_done = !scripted;  // no script at all: nothing to tell
    bool quitting = false;

    auto gone = [&](Nanos now, const std::string& detail) -> Outcome {
        log.new_frames(panel);
        if (!scripted || !script.done()) {
            log.event(now, "peer gone", scripted ? "before the script ended" : detail);
            return {STATUS_PEER_GONE,
                    std::string("the PC went away") + (scripted ? " before the script ended" : "")};
        }
        log.event(now, "peer gone");
        return {STATUS_OK, "the PC closed the line"};
    };

    for (;;) {
        Nanos now = run.clock.now();
        script.poll(now);
        log.new_frames(panel);
        if (!script.failure().empty()) {
            log.event(now, "script failed", script.failure());
            return {STATUS_SCRIPT_FAILED, script.failure()};
        }
        if (script.done() && !script_done) {
            script_done = true;
            log.event(now, "script done");
            status = "script done";
        }
        // A PC left halfway through a frame would wait for the rest and time out: on
        // quit, what is queued goes out first; on a signal, the frame on its way.
        if (script.quit() && !quitting) {
            quitting = true;
            status = "quitting once what is queued is sent";
        }
        const int signal = stop_signal;
        if (!held && ((quitting && panel.idle()) || (signal != 0 && !panel.in_frame()))) {
            if (signal != 0) {
                return run.signal_outcome(now, signal, "");
            }
            log.event(now, "quit");
            return {STATUS_OK, ""};
        }
        if (run.time_is_up(now)) {
            return run.time_limit_outcome(now, "");
        }
        // One byte a character time, as the panel's own UART would send them.
        if (!held && now >= line_free && (signal == 0 || panel.in_frame())) {
            held = panel.take_byte(now);
        }
        if (held) {
            ssize_t written = ::write(fd, &*held, 1);
            if (written == 1) {
                log.byte(now, sim::Direction::FromPanel, *held);
                line_free = now + character;
                held.reset();
                log.new_frames(panel);
            } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
                return gone(now, "write failed");
            }
        }

        Nanos wake = now + IDLE_WAKE;
        if (auto next = panel.next_send_time()) {
            wake = std::min(wake, std::max(*next, line_free));
        }
        if (auto next = script.wake_time()) {
            wake = std::min(wake, *next);
        }
        if (run.time_limit != 0) {
            wake = std::min(wake, run.time_limit);
        }
        pollfd fds[3] = {{fd, short(POLLIN | (held ? POLLOUT : 0)), 0}, {stop_pipe[0], POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, run.view ? 3 : 2, poll_timeout(now, wake));
        drain_stop_pipe();
        if (stop_signal != 0) {
            continue;  // the signal wins over a PC that went away with it (a Ctrl-C)
        }

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buffer[256];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            now = run.clock.now();
            if (got > 0) {
                for (ssize_t i = 0; i < got; ++i) {
                    log.byte(now, sim::Direction::FromPc, buffer[i]);
                    panel.receive(buffer[i], now);
                }
                log.new_frames(panel);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                return gone(now, "");
            }
        }
        if (run.view) {
            for (int key = run.view->key(); key != -1; key = run.view->key()) {
                now = run.clock.now();
                if (key == 'q' || key == 'Q') {
                    quitting = true;
                    status = "quitting once what is queued is sent";
                } else if (quitting) {
                    continue;  // nothing more is queued once q is pressed
                } else if (key == '0' || key == '1') {
                    int which = key - '0';
                    panel.set_switch(which, !panel.switch_pressed(which), now);
                } else if (key == 'r' || key == 'R') {
                    panel.release_switches(now);
                }
            }
            run.view->draw(panel, log, status);
        }
    }
}

Outcome run_panel(const Options& options, const Clock& clock)
{
    std::vector<Step> steps;
    if (!options.script.empty()) {
        std::istringstream in(read_file(options.script, "the script", SCRIPT_BYTES_MAX + 1));
        try {
            steps = parse_script(in);
        } catch (const ScriptError& e) {
            return {STATUS_BAD_SCRIPT, mention(options.script) + ": " + e.what()};
        }
    }
    Log log(options.json_log, options.text_log, options.headless);
    std::unique_ptr<View> view;
    if (!options.headless) {
        try {
            view = std::make_unique<View>();
        } catch (const ViewError& e) {
            return {STATUS_TERMINAL, e.what()};
        }
    }
    sim::PanelModel panel(options.panel);
    Run run{options, panel, log, clock, view.get(),
            options.time_limit > 0 ? to_nanos(options.time_limit) : 0};
    const bool scripted = !options.script.empty();
    Outcome outcome;
    if (!options.device.empty()) {
        Fd device = open_serial_device(options.device);
        log.event(clock.now(), "device", options.device);
        if (!view) {
            say("on " + mention(options.device));
        }
        outcome = serve(device.get(), run, std::move(steps), scripted);
    } else {
        auto listener = std::make_unique<TcpListener>(options.port);
        if (!options.port_file.empty()) {
            write_port_file(options.port_file, listener->port());
        }
        log.event(clock.now(), "listening", "127.0.0.1:" + std::to_string(listener->port()));
        std::optional<Fd> connection = wait_for_pc(*listener, run, outcome);
        if (!connection) {
            return outcome;
        }
        // DOSBox connects once; anyone else is turned away rather than left waiting.
        listener.reset();
        outcome = serve(connection->get(), run, std::move(steps), scripted);
    }
    for (int line = 0; line < 2; ++line) {
        log.event(clock.now(), "line " + std::to_string(line),
                  "\"" + sim::printable(panel.line(line)) + "\"");
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_files_open();
    std::setlocale(LC_ALL, "");
    std::optional<Options> options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        say(std::string(e.what()) + " (see --help)");
        return STATUS_USAGE;
    }
    if (!options) {
        return STATUS_OK;
    }
    Clock clock;
    catch_signals();
    Outcome outcome;
    try {
        outcome = run_panel(*options, clock);
    } catch (const LinkError& e) {
        outcome = {STATUS_LINK, e.what()};
    } catch (const FileError& e) {
        outcome = {STATUS_FILE, e.what()};
    }
    if (!outcome.message.empty()) {
        say(outcome.message);
    }
    if (outcome.status < 0) {
        // Ended as the signal would have ended it, for the shell and whoever waits.
        int signal = -outcome.status;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 128 + signal;
    }
    return outcome.status;
}
