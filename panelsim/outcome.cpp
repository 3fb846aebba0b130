/*
 * Builds the outcomes for a run stopped by its time limit or by a signal, and converts seconds to
 * text and to nanoseconds. The overloads that take a Log record the event, then leave the wording
 * to the plain ones.
 */
#include "panelsim/outcome.h"

#include <sstream>

#include "panelsim/signals.h"

namespace panelsim {

sim::Nanos TimeLimit::end() const
{
    return seconds > 0 ? to_nanos(seconds) : 0;
}

Outcome TimeLimit::ran_out(const std::string& detail) const
{
    // Asked for with the run: said as a planned end, with a status of its own.
    return {STATUS_TIME_LIMIT, "stopped at the time limit of " + seconds_text(seconds) + detail};
}

Outcome TimeLimit::ran_out(Log& log, sim::Nanos now, const std::string& detail) const
{
    log.event(now, "time limit");
    return ran_out(detail);
}

Outcome ended_by(int signal, const std::string& detail)
{
    // The minus sign keeps signals apart from Status: SIGINT, 2, becomes -2, while 2 is a bad
    // script.
    return {-signal, std::string("ended by ") + signal_name(signal) + detail};
}

Outcome ended_by(int signal, Log& log, sim::Nanos now, const std::string& detail)
{
    log.event(now, "signal", signal_name(signal));
    return ended_by(signal, detail);
}

std::string seconds_text(double seconds)
{
    std::ostringstream out;
    out << seconds;
    return out.str() + " s";
}

sim::Nanos to_nanos(double seconds)
{
    return sim::Nanos(seconds * double(sim::NANOS_PER_SECOND));
}

}  // namespace panelsim
