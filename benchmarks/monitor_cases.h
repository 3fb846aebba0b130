// The monitor's benchmark runs, set up on a simulated PC and a panel. The benchmark
// reads its figures from them; the pace test runs the same at both paces.
#ifndef BENCHMARKS_MONITOR_CASES_H
#define BENCHMARKS_MONITOR_CASES_H

#include <cstdint>

#include "panel_model/panel_model.h"
#include "sim_pc/sim_pc.h"

namespace bench {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

constexpr Nanos IN_THE_LOOP = 2 * NANOS_PER_SECOND;
constexpr int STREAM_EVENTS = 50;

// One switch event while the monitor waits in its loop.
inline void set_up_reaction(sim::SimPc& pc, sim::PanelModel& panel)
{
    panel.send_switch(1, IN_THE_LOOP);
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

// Events that alternate Sw0 and release, one every period.
inline void set_up_stream(sim::SimPc& pc, sim::PanelModel& panel, Nanos period,
                          int events = STREAM_EVENTS)
{
    for (int i = 0; i < events; ++i) {
        panel.send_switch(std::uint8_t(i % 2 == 0 ? 1 : 0), IN_THE_LOOP + Nanos(i) * period);
    }
    pc.type_key(IN_THE_LOOP + Nanos(events) * period + NANOS_PER_SECOND, 'x');
}

}  // namespace bench

#endif
