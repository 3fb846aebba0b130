// panelsim: plays the panel's side of the protocol over TCP on the loopback address
// (for an emulator's null modem) or over a serial device, with a terminal view or a
// script, and logs every byte and frame.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <clocale>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "panel_model/panel_model.h"
#include "panelsim/link.h"
#include "panelsim/log.h"
#include "panelsim/script.h"
#include "panelsim/view.h"
#include "serial_line/timing.h"

namespace {

using namespace panelsim;
using sim::Nanos;

enum Status {
    STATUS_OK = 0,
    STATUS_BAD_SCRIPT = 2,
    STATUS_SCRIPT_FAILED = 3,
    STATUS_PEER_GONE = 4,
    STATUS_LINK = 5,
    STATUS_NO_CONNECTION = 6,
    STATUS_TIME_LIMIT = 7,
};

struct Options {
    int port = 5555;
    std::string device;
    std::string port_file;
    unsigned id = 42;
    std::string answer = "identifier";
    int cut_after = 2;
    std::string wrong_reply = "53 05 00 00";
    std::string script;
    std::string json_log;
    std::string text_log;
    bool headless = false;
    double connect_limit = 60;
    double time_limit = 0;
};

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int signal)
{
    stop_signal = signal;
}

sim::Bytes hex_bytes(const std::string& text)
{
    sim::Bytes bytes;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        std::size_t used = 0;
        unsigned long value = std::stoul(word, &used, 16);
        if (used != word.size() || value > 0xFF) {
            throw CLI::ValidationError("--wrong-reply", "'" + word + "' is no hex byte");
        }
        bytes.push_back(std::uint8_t(value));
    }
    return bytes;
}

sim::PanelConfig panel_config(const Options& options)
{
    sim::PanelConfig config;
    config.id = std::uint16_t(options.id);
    config.cut_after = options.cut_after;
    config.wrong_reply = hex_bytes(options.wrong_reply);
    if (options.answer == "wrong") {
        config.answer = sim::IdAnswer::WrongKind;
    } else if (options.answer == "silent") {
        config.answer = sim::IdAnswer::Silent;
    } else if (options.answer == "cut") {
        config.answer = sim::IdAnswer::CutOff;
    }
    return config;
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

// One connection's run: bytes both ways at the line's pace, the script, the view.
int serve(int fd, const Options& options, sim::PanelModel& panel, std::vector<Step> steps,
          Log& log, const Clock& clock)
{
    const Nanos character = sim::character_nanos(sim::PANEL_LINE);
    // With a script, the PC closing the line once it is played is the expected end.
    const bool scripted = !steps.empty();
    ScriptRunner script(std::move(steps), panel);
    std::unique_ptr<View> view;
    if (!options.headless) {
        view = std::make_unique<View>();
    }
    std::string status = "connected";
    Nanos line_free = 0;
    Nanos limit = options.time_limit > 0 ? Nanos(options.time_limit * 1e9) : 0;
    log.event(clock.now(), "connected");
    bool script_done = !scripted;  // no script at all: nothing to tell
    bool quitting = false;

    for (;;) {
        Nanos now = clock.now();
        script.poll(now);
        log.new_frames(panel);
        if (!script.failure().empty()) {
            log.event(now, "script failed", script.failure());
            std::cerr << "panelsim: " << script.failure() << '\n';
            return STATUS_SCRIPT_FAILED;
        }
        if (script.done() && !script_done) {
            script_done = true;
            log.event(now, "script done");
            status = "script done";
        }
        // A PC left halfway through a frame would wait for the rest and time out: on
        // quit, what is queued goes out first; on a signal, the frame on its way.
        quitting = quitting || script.quit();
        bool stopping = stop_signal != 0;
        if ((quitting && panel.idle()) || (stopping && !panel.in_frame())) {
            log.event(now, "quit");
            return STATUS_OK;
        }
        if (limit != 0 && now > limit) {
            log.event(now, "time limit");
            std::cerr << "panelsim: the time limit of " << options.time_limit << " s ran out\n";
            return STATUS_TIME_LIMIT;
        }
        // One byte a character time, as the panel's own UART would send them.
        if (now >= line_free && (!stopping || panel.in_frame())) {
            if (auto byte = panel.take_byte(now)) {
                if (::write(fd, &*byte, 1) != 1) {
                    log.event(now, "peer gone", "write failed");
                    std::cerr << "panelsim: the PC went away\n";
                    return STATUS_PEER_GONE;
                }
                log.byte(now, sim::Direction::FromPanel, *byte);
                line_free = now + character;
                log.new_frames(panel);
            }
        }

        Nanos wake = now + 50 * sim::NANOS_PER_MILLI;
        if (auto next = panel.next_send_time()) {
            wake = std::min(wake, std::max(*next, line_free));
        }
        if (auto next = script.wake_time()) {
            wake = std::min(wake, *next);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int timeout_ms = int((wake > now ? wake - now : 0) / sim::NANOS_PER_MILLI);
        ::poll(fds, view ? 2 : 1, timeout_ms);

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buffer[256];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                now = clock.now();
                log.new_frames(panel);
                if (!scripted || !script.done()) {
                    log.event(now, "peer gone", scripted ? "before the script ended" : "");
                    view.reset();
                    std::cerr << "panelsim: the PC went away"
                              << (scripted ? " before the script ended\n" : "\n");
                    return STATUS_PEER_GONE;
                }
                log.event(now, "peer gone");
                view.reset();
                std::cerr << "panelsim: the PC closed the line\n";
                return STATUS_OK;
            }
            now = clock.now();
            for (ssize_t i = 0; i < got; ++i) {
                log.byte(now, sim::Direction::FromPc, buffer[i]);
                panel.receive(buffer[i], now);
            }
            log.new_frames(panel);
        }
        if (view) {
            for (int key = view->key(); key != -1; key = view->key()) {
                now = clock.now();
                if (key == 'q' || key == 'Q') {
                    quitting = true;
                    continue;
                }
                if (key == '0' || key == '1') {
                    int which = key - '0';
                    panel.set_switch(which, !panel.switch_pressed(which), now);
                } else if (key == 'r' || key == 'R') {
                    panel.set_switch(0, false, now);
                    panel.set_switch(1, false, now);
                }
            }
            view->draw(panel, log, status);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    Options options;
    CLI::App app{"panelsim: a simulated panel on the far end of the PC's serial line"};
    auto port = app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: any free one)")
                    ->check(CLI::Range(0, 65535));
    app.add_option("--device", options.device, "serial device or pty instead of TCP")
        ->excludes(port);
    app.add_option("--port-file", options.port_file, "write the TCP port taken to this file");
    app.add_option("--id", options.id, "the identifier the panel answers with")
        ->check(CLI::Range(0, 65535));
    app.add_option("--answer", options.answer, "how to answer the identifier request")
        ->check(CLI::IsMember({"identifier", "wrong", "silent", "cut"}));
    app.add_option("--cut-after", options.cut_after, "with --answer cut: bytes sent of the reply")
        ->check(CLI::Range(0, 3));
    app.add_option("--wrong-reply", options.wrong_reply, "with --answer wrong: the hex bytes sent");
    app.add_option("--script", options.script, "steps to play (see panelsim/script.h)")
        ->check(CLI::ExistingFile);
    app.add_option("--log", options.json_log, "every byte and frame as JSON lines");
    app.add_option("--frames", options.text_log, "the decoded frames as text");
    app.add_flag("--headless", options.headless, "no terminal view; frames go to standard output");
    app.add_option("--connect-limit", options.connect_limit, "seconds to wait for the PC")
        ->check(CLI::PositiveNumber);
    app.add_option("--time-limit", options.time_limit, "seconds after which to give up (0: never)")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
        hex_bytes(options.wrong_reply);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (options.headless && options.text_log.empty()) {
        options.text_log = "/dev/stdout";
    }
    if (!options.headless && !::isatty(STDIN_FILENO)) {
        std::cerr << "panelsim: the view needs a terminal; give --headless to run without one\n";
        return STATUS_LINK;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<Step> steps;
    if (!options.script.empty()) {
        std::ifstream in(options.script);
        try {
            steps = parse_script(in);
        } catch (const ScriptError& e) {
            std::cerr << "panelsim: " << options.script << ": " << e.what() << '\n';
            return STATUS_BAD_SCRIPT;
        }
    }

    try {
        Log log(options.json_log, options.text_log);
        sim::PanelModel panel(panel_config(options));
        Clock clock;
        auto serve_and_tell = [&](int fd) {
            int status = serve(fd, options, panel, std::move(steps), log, clock);
            for (int line = 0; line < 2; ++line) {
                log.event(clock.now(), "line " + std::to_string(line),
                          "\"" + sim::printable(panel.line(line)) + "\"");
            }
            return status;
        };
        if (!options.device.empty()) {
            Fd device = open_serial_device(options.device);
            std::cerr << "panelsim: on " << options.device << '\n';
            return serve_and_tell(device.get());
        }
        TcpListener listener(options.port);
        if (!options.port_file.empty()) {
            std::ofstream(options.port_file) << listener.port() << '\n';
        }
        std::cerr << "panelsim: waiting for the PC on 127.0.0.1:" << listener.port() << '\n';
        auto connection =
            listener.accept_within(std::chrono::milliseconds(long(options.connect_limit * 1000)));
        if (!connection) {
            std::cerr << "panelsim: no PC connected within " << options.connect_limit << " s\n";
            return STATUS_NO_CONNECTION;
        }
        return serve_and_tell(connection->get());
    } catch (const LinkError& e) {
        std::cerr << "panelsim: " << e.what() << '\n';
        return STATUS_LINK;
    } catch (const std::runtime_error& e) {
        std::cerr << "panelsim: " << e.what() << '\n';
        return STATUS_LINK;
    }
}
