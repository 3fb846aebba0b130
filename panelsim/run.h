// A run of panelsim from its options to its end: the script read, the logs and the
// view opened, the line (a serial device, or the PC's connection once it is made),
// the connection's session played on it, and the panel's lines logged at the end.
#ifndef PANELSIM_RUN_H
#define PANELSIM_RUN_H

#include "sim/panel/panel_model.h"
#include "panelsim/clock.h"
#include "panelsim/log.h"
#include "panelsim/options.h"
#include "panelsim/outcome.h"
#include "panelsim/signals.h"
#include "panelsim/view.h"

namespace panelsim {

// What the parts of a run share.
struct Run {
    sim::PanelModel& panel;
    Log& log;
    View* view;  // none when headless
    const Clock& clock;
    const StopSignals& signals;
    TimeLimit time_limit;
};

// Throws LinkError and FileError.
Outcome run_panel(const Options& options, const Clock& clock, const StopSignals& signals);

}  // namespace panelsim

#endif
