#include "panelsim/run.h"

#include <poll.h>

#include <memory>
#include <optional>
#include <variant>

#include "panelsim/device.h"
#include "panelsim/files.h"
#include "panelsim/poll_timeout.h"
#include "panelsim/quote.h"
#include "panelsim/say.h"
#include "panelsim/script.h"
#include "panelsim/serve.h"
#include "panelsim/session.h"
#include "panelsim/wait_for_pc.h"

namespace panelsim {

namespace {

Outcome play(int fd, Run& run, std::optional<Script> script)
{
    run.log.event(run.clock.now(), "connected");
    Session session(run.panel, run.log, std::move(script), run.time_limit);
    return serve(fd, session, run);
}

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
        const std::string detail = " while reading the script " + mention(options.script);
        if (int signal = signals.caught()) {
            return ended_by(signal, detail);
        }
        return time_limit.ran_out(detail);
    }
    try {
        return parse_script(*text);
    } catch (const ScriptError& e) {
        return Outcome{STATUS_BAD_SCRIPT, mention(options.script) + ": " + e.what()};
    }
}

}  // namespace

Outcome run_panel(const Options& options, const Clock& clock, const StopSignals& signals)
{
    std::optional<Script> script;
    if (!options.script.empty()) {
        auto read = read_script(options, clock, signals);
        if (auto* ended = std::get_if<Outcome>(&read)) {
            return *ended;
        }
        script = std::move(std::get<Script>(read));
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
    Run run{panel, log, view.get(), clock, signals, TimeLimit{options.time_limit}};
    Outcome outcome;
    if (!options.device.empty()) {
        SerialDevice device(options.device);
        log.event(clock.now(), "device", options.device);
        if (!view) {
            say("the panel answers on " + mention(options.device) + " at 1200 bit/s, 8N1");
        }
        outcome = play(device.fd(), run, std::move(script));
    } else {
        auto listener = std::make_unique<TcpListener>(options.port);
        if (!options.port_file.empty()) {
            write_port_file(options.port_file, listener->port());
        }
        log.event(clock.now(), "listening", "127.0.0.1:" + std::to_string(listener->port()));
        auto waited = wait_for_pc(*listener, run, options.connect_limit);
        if (auto* ended = std::get_if<Outcome>(&waited)) {
            return *ended;
        }
        Fd connection = std::move(std::get<Fd>(waited));
        // DOSBox connects once; anyone else is turned away rather than left waiting.
        listener.reset();
        outcome = play(connection.get(), run, std::move(script));
    }
    for (int line = 0; line < 2; ++line) {
        // Appended, not "\"" + ...: g++ 12 at -O3 warns falsely of overlap (-Wrestrict)
        // in operator+(const char*, std::string&&).
        std::string quoted(1, '"');
        quoted.append(sim::printable(panel.line(line))).push_back('"');
        log.event(clock.now(), "line " + std::to_string(line), quoted);
    }
    return outcome;
}

}  // namespace panelsim
