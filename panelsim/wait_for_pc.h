// Before the session: waiting for DOSBox (or any PC) to connect, with the view's q
// and the signals heard.
#ifndef PANELSIM_WAIT_FOR_PC_H
#define PANELSIM_WAIT_FOR_PC_H

#include <variant>

#include "panelsim/link.h"
#include "panelsim/run.h"

namespace panelsim {

// The PC's connection, or how the run ended without one.
std::variant<Fd, Outcome> wait_for_pc(TcpListener& listener, Run& run, double connect_limit);

}  // namespace panelsim

#endif
