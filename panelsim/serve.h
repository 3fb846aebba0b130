// A session played on a line: its bytes both ways over the descriptor, the signals,
// and the view's keys and drawing.
#ifndef PANELSIM_SERVE_H
#define PANELSIM_SERVE_H

#include "panelsim/run.h"
#include "panelsim/session.h"

namespace panelsim {

// Until the session ends; `fd` is the line, non-blocking.
Outcome serve(int fd, Session& session, Run& run);

}  // namespace panelsim

#endif
