// panelmon on the simulated PC: start-up against the protocol's floor, reaction to a
// switch event, the quickest tap and the longest burst it follows to the last state, and
// the fastest steady stream of events it follows without a loss.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"
#include "testbench/figures.h"
#include "testbench/monitor_cases.h"
#include "testbench/monitor_frames.h"

namespace {

using namespace bench;

const Nanos CHARACTER = sim::character_nanos(sim::PANEL_LINE);

struct Reaction {
    double micros;
    int port_accesses;
    int loop_passes;
};

Reaction reaction_to_an_event(Nanos shift = 0)
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    set_up_reaction(pc, panel, shift);
    pc.run({"PANELMON"});
    Nanos landed = pc.uart().received().back().landed;  // the state byte
    const auto& accesses = pc.uart().accesses();
    auto first = std::find_if(accesses.begin(), accesses.end(), [&](const sim::UartAccess& a) {
        return a.time >= landed;
    });
    auto thr = std::find_if(first, accesses.end(), [&](const sim::UartAccess& a) {
        return a.write && a.address == SERIAL_BASE && a.value == 0x4D;
    });
    std::uint64_t port_accesses = 0;
    for (auto a = first; a != thr + 1; ++a) {
        port_accesses += a->count;
    }
    int passes = int(pc.key_checks_between(landed, thr->time));
    return {double(thr->time - landed) / 1e3, int(port_accesses), passes};
}

struct StartUp {
    double millis;
    double pause_millis;
    double floor_millis;
};

StartUp start_up()
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel(start_up_panel());
    pc.connect(panel);
    set_up_start_up(pc, panel);
    pc.run({"PANELMON"});
    pc.advance(NANOS_PER_SECOND);
    // 0x28, 0x0D and the request (6 bytes), the identifier line (20), "Sw  Release" (15).
    const Nanos done = pc.sent().at(6 + 20 + 15 - 1).end;
    // The pause runs from 0x28 entering THR to the lead of 0x0D entering it; 0x28 goes
    // out during it. What follows it is 0x0D, the request, the reply and the two lines.
    std::vector<Nanos> thr_writes;
    for (const sim::UartAccess& a : pc.uart().accesses()) {
        if (a.write && a.address == SERIAL_BASE) {
            thr_writes.push_back(a.time);
        }
    }
    // Writes at the base: the divisor's low byte, 0x4D 0x28, then 0x0D's lead.
    const Nanos pause = thr_writes.at(3) - thr_writes.at(2);
    const Nanos floor = pause + (2 + 2 + 4 + 20 + 15) * CHARACTER;
    return {double(done) / 1e6, double(pause) / 1e6, double(floor) / 1e6};
}

struct Stream {
    int events;
    int written;
    int wrong;  // texts that were not the event's
    Nanos lag;  // longest from an event's last byte to its line-1 write's last
};

// Events that alternate Sw0 and release, one every period.
Stream stream_of_events(Nanos period, int events)
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    set_up_stream(pc, panel, period, events);
    Stream result{events, 0, 0, 0};
    pc.run({"PANELMON"});
    auto frames = panel.frames_from_pc();
    for (const std::string& text : monitor_frames::loop_writes(panel).line1_texts) {
        std::string wanted = result.written % 2 == 0 ? "Sw0 Pressed" : "Sw  Release";
        result.wrong += text != wanted;
        Nanos event_end = IN_THE_LOOP + Nanos(result.written) * period + 4 * CHARACTER;
        Nanos written = frames[monitor_frames::START_UP_FRAMES + result.written].time;
        result.lag = std::max(result.lag, written - event_end);
        ++result.written;
    }
    return result;
}

// Texts written to line 1 after the start-up, and whether a byte was lost on the way.
struct Followed {
    std::vector<std::string> texts;
    bool overrun;
};

Followed follow(sim::SimPc& pc, sim::PanelModel& panel)
{
    pc.run({"PANELMON"});
    return {monitor_frames::loop_writes(panel).line1_texts, pc.uart().overruns() > 0};
}

// A press of Sw0 and its release gap later: both written, line 1 left on the release.
bool tap_followed(Nanos gap)
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    set_up_tap(pc, panel, gap);
    Followed f = follow(pc, panel);
    return !f.overrun && f.texts == std::vector<std::string>{"Sw0 Pressed", "Sw  Release"};
}

// n frames back to back, the states going round 1, 2, 0: every one written in order.
bool burst_followed(int n)
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    std::vector<std::string> wanted = set_up_burst(pc, panel, n);
    Followed f = follow(pc, panel);
    return !f.overrun && f.texts == wanted;
}

// The reaction depends on where in a pass of the receive's loop (a status read and a
// clock reading, 21 us) the state byte lands: the same event at REACTION_PHASES moments
// 1 us apart, sorted.
constexpr int REACTION_PHASES = 200;

std::vector<double> reactions_over_the_phases()
{
    std::vector<double> micros;
    for (int i = 0; i < REACTION_PHASES; ++i) {
        micros.push_back(reaction_to_an_event(Nanos(i) * sim::NANOS_PER_MICRO).micros);
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    Reaction reaction = reaction_to_an_event();
    std::vector<double> phases = reactions_over_the_phases();
    StartUp start = start_up();

    Nanos tap = 0;
    while (tap < 200 * NANOS_PER_MILLI && !tap_followed(tap)) {
        tap += NANOS_PER_MILLI;
    }
    int burst = 1;
    while (burst < 100 && burst_followed(burst + 1)) {
        ++burst;
    }

    constexpr int EVENTS = STREAM_EVENTS;
    // Down in steps of 10 ms to the first loss, then in steps of 1 ms above it.
    auto lossless = [&](Nanos period) {
        Stream s = stream_of_events(period, EVENTS);
        return s.written == s.events && s.wrong == 0;
    };
    Nanos steady = 250 * NANOS_PER_MILLI;
    while (steady > 10 * NANOS_PER_MILLI && lossless(steady - 10 * NANOS_PER_MILLI)) {
        steady -= 10 * NANOS_PER_MILLI;
    }
    while (lossless(steady - NANOS_PER_MILLI)) {
        steady -= NANOS_PER_MILLI;
    }
    Stream lagging = stream_of_events(steady, EVENTS);
    Stream faster = stream_of_events(steady * 3 / 4, EVENTS);
    Stream fastest = stream_of_events(40 * NANOS_PER_MILLI, EVENTS);

    bench::print(
        {
            {"monitor reaction: state byte in RBR to 0x4D in THR", reaction.micros, "us", ""},
            {"monitor reaction: port accesses in it", double(reaction.port_accesses), "accesses",
             ""},
            {"monitor reaction: loop passes between", double(reaction.loop_passes), "passes",
             "<= 1 pass", reaction.loop_passes <= 1},
            {"monitor reaction over 200 landing moments: median", phases[phases.size() / 2],
             "us", ""},
            {"monitor reaction over 200 landing moments: worst", phases.back(), "us", ""},
            {"monitor start-up: start to last stop bit of line 1", start.millis, "ms", ""},
            {"monitor start-up: the pause, as the DOS clock made it", start.pause_millis, "ms",
             ""},
            {"monitor start-up: floor (the pause and 43 bytes after it)", start.floor_millis, "ms",
             ""},
            {"monitor start-up: over the floor", start.millis - start.floor_millis, "ms", ""},
            {"tap: shortest press-to-release gap that leaves the release", double(tap) / 1e6,
             "ms", "0 ms: frames back to back", tap == 0},
            {"burst: most frames back to back written in full", double(burst), "frames", ""},
            {"events: shortest period, 100 events none lost", double(steady) / 1e6, "ms", ""},
            {"events: highest rate, 100 events none lost", 1e9 / double(steady), "events/s", ""},
            {"events: at that period, line 1 behind the last event by up to",
             double(lagging.lag) / 1e9, "s", ""},
            {"events: at 3/4 of that period, line-1 writes per event",
             double(faster.written) / faster.events, "", ""},
            {"events: at 3/4 of that period, writes of the wrong text", double(faster.wrong), "",
             ""},
            {"events: one every 40 ms, line-1 writes per event",
             double(fastest.written) / fastest.events, "", ""},
        },
        argc, argv);
}
