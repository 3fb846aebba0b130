// The monitor's benchmark runs, set up on a simulated PC and a panel. The benchmark
// reads its figures from them; the pace test runs the same at both paces.
#ifndef TESTBENCH_MONITOR_CASES_H
#define TESTBENCH_MONITOR_CASES_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/serial.h"
#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"

namespace bench {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

constexpr Nanos IN_THE_LOOP = 2 * NANOS_PER_SECOND;
// Long enough that the receive queue cannot hide a rate the monitor does not keep up with.
constexpr int STREAM_EVENTS = 100;
// Writing line 1 for one event: 15 bytes at the line's rate.
constexpr Nanos LINE1_WRITE = 15 * NANOS_PER_SECOND / SERIAL_BYTES_PER_SECOND;

// One switch event while the monitor waits in its loop, `shift` after the usual moment.
inline void set_up_reaction(sim::SimPc& pc, sim::PanelModel& panel, Nanos shift = 0)
{
    panel.send_switch(1, IN_THE_LOOP + shift);
    pc.type_key(IN_THE_LOOP + NANOS_PER_SECOND, 'x');
}

// A panel that answers at once, and a key once the monitor is in its loop.
inline sim::PanelConfig start_up_panel()
{
    sim::PanelConfig config;
    config.reply_delay = 0;
    return config;
}

inline void set_up_start_up(sim::SimPc& pc, sim::PanelModel&)
{
    pc.type_key(IN_THE_LOOP, 'x');
}

// Events that alternate Sw0 and release, one every period. The key comes a second after
// the last write would be out, however far the writes fall behind the events, so that
// what is still queued then counts as lag, not as loss.
inline void set_up_stream(sim::SimPc& pc, sim::PanelModel& panel, Nanos period,
                          int events = STREAM_EVENTS)
{
    for (int i = 0; i < events; ++i) {
        panel.send_switch(std::uint8_t(i % 2 == 0 ? 1 : 0), IN_THE_LOOP + Nanos(i) * period);
    }
    Nanos writes_done = IN_THE_LOOP + Nanos(events) * std::max(period, LINE1_WRITE);
    pc.type_key(writes_done + NANOS_PER_SECOND, 'x');
}

// A press of Sw0 and its release gap later, and a key well after.
inline void set_up_tap(sim::SimPc& pc, sim::PanelModel& panel, Nanos gap)
{
    panel.set_switch(0, true, IN_THE_LOOP);
    panel.set_switch(0, false, IN_THE_LOOP + gap);
    pc.type_key(IN_THE_LOOP + 2 * NANOS_PER_SECOND, 'x');
}

// n frames back to back, the states going round 1, 2, 0; gives the texts due.
inline std::vector<std::string> set_up_burst(sim::SimPc& pc, sim::PanelModel& panel, int n)
{
    std::vector<std::string> wanted;
    const char* texts[] = {"Sw  Release", "Sw0 Pressed", "Sw1 Pressed"};
    for (int i = 0; i < n; ++i) {
        panel.send_switch(std::uint8_t((i + 1) % 3), IN_THE_LOOP);
        wanted.push_back(texts[(i + 1) % 3]);
    }
    pc.type_key(IN_THE_LOOP + Nanos(n) * 200 * NANOS_PER_MILLI, 'x');
    return wanted;
}

}  // namespace bench

#endif
