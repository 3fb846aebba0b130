#include "panelsim/run.h"

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "panelsim/device.h"
#include "panelsim/files.h"
#include "panelsim/quote.h"
#include "panelsim/say.h"
#include "panelsim/script.h"
#include "panelsim/serve.h"
#include "panelsim/session.h"
#include "panelsim/wait_for_pc.h"

namespace panelsim {

namespace {

Outcome play(int fd, Run& run, std::optional<std::vector<Step>> script)
{
    run.log.event(run.clock.now(), "connected");
    Session session(run.panel, run.log, std::move(script), run.time_limit);
    return serve(fd, session, run);
}

}  // namespace

Outcome run_panel(const Options& options, const Clock& clock, const StopSignals& signals)
{
    std::optional<std::vector<Step>> script;
    if (!options.script.empty()) {
        std::istringstream in(read_file(options.script, "the script", SCRIPT_BYTES_MAX + 1));
        try {
            script = parse_script(in);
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
