// Everything a run on the simulated PC left behind, to hold two runs of the same
// program against each other: the pace test runs each case stepping and at event
// speed and wants the same trace from both.
#ifndef TESTS_TRACE_H
#define TESTS_TRACE_H

#include <optional>
#include <string>
#include <vector>

#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"

namespace trace {

struct Trace {
    std::optional<sim::RunResult> result;  // none: the run got stuck
    sim::Nanos ended = 0;
    std::vector<sim::SentByte> sent;
    std::vector<sim::UartAccess> accesses;
    std::vector<sim::ReceivedByte> received;
    std::vector<sim::Run> key_checks;
    int clock_reads = 0;
    int key_reads = 0;
    std::string console;
    std::vector<std::string> violations;
    std::vector<std::string> frames;  // both directions, with their times
    bool operator==(const Trace&) const = default;
};

// Runs the program on a PC at the given pace with a panel on its line, after set_up;
// then lets the UART send its last bytes.
template <class SetUp>
Trace run(sim::Pace pace, sim::PanelConfig config, const std::vector<std::string>& args,
          SetUp set_up)
{
    sim::SimPc pc(SERIAL_BASE, pace);
    sim::PanelModel panel(config);
    pc.connect(panel);
    set_up(pc, panel);
    Trace out;
    try {
        out.result = pc.run(args);
    } catch (const sim::Stuck&) {
    }
    out.ended = pc.now();
    pc.advance(sim::NANOS_PER_SECOND);
    out.sent = pc.sent();
    out.accesses = pc.uart().accesses();
    out.received = pc.uart().received();
    out.key_checks = pc.key_checks();
    out.clock_reads = pc.clock_reads();
    out.key_reads = pc.key_reads();
    out.console = pc.console();
    out.violations = pc.violations();
    for (const sim::Frame& frame : panel.frames()) {
        out.frames.push_back(std::to_string(frame.time) + " " + sim::describe(frame));
    }
    return out;
}

inline std::string text(const sim::SentByte& b)
{
    return "byte " + std::to_string(b.value) + " from " + std::to_string(b.start) + " to " +
           std::to_string(b.end);
}

inline std::string text(const sim::UartAccess& a)
{
    return std::string(a.write ? "write " : "read ") + std::to_string(a.address) + " value " +
           std::to_string(a.value) + " at " + std::to_string(a.time) + ", " +
           std::to_string(a.count) + " times " + std::to_string(a.spacing) + " apart";
}

inline std::string text(const sim::ReceivedByte& b)
{
    return "byte " + std::to_string(b.value) + " landed at " + std::to_string(b.landed) +
           ", fate " + std::to_string(int(b.fate)) + " at " + std::to_string(b.read_at);
}

inline std::string text(const sim::Run& r)
{
    return std::to_string(r.count) + " from " + std::to_string(r.time) + " " +
           std::to_string(r.spacing) + " apart";
}

inline std::string text(const std::string& s)
{
    return s;
}

template <class T>
std::string first_difference(const char* what, const std::vector<T>& a, const std::vector<T>& b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    if (i == a.size() && i == b.size()) {
        return "";
    }
    return std::string(what) + " differ from entry " + std::to_string(i) + " on (" +
           std::to_string(a.size()) + " against " + std::to_string(b.size()) + " entries): " +
           (i < a.size() ? text(a[i]) : "none") + " against " +
           (i < b.size() ? text(b[i]) : "none");
}

// Says where two traces part, or nothing when they are the same.
inline std::string difference(const Trace& a, const Trace& b)
{
    if (a.result != b.result) {
        return "results differ";
    }
    for (const std::string& d : {first_difference("UART accesses", a.accesses, b.accesses),
                                 first_difference("sent bytes", a.sent, b.sent),
                                 first_difference("received bytes", a.received, b.received),
                                 first_difference("key checks", a.key_checks, b.key_checks),
                                 first_difference("violations", a.violations, b.violations),
                                 first_difference("frames", a.frames, b.frames)}) {
        if (!d.empty()) {
            return d;
        }
    }
    if (a.ended != b.ended) {
        return "ended at " + std::to_string(a.ended) + " against " + std::to_string(b.ended);
    }
    if (a.clock_reads != b.clock_reads || a.key_reads != b.key_reads) {
        return "clock or key reads differ";
    }
    if (a.console != b.console) {
        return "consoles differ";
    }
    return a == b ? "" : "traces differ";
}

}  // namespace trace

#endif
