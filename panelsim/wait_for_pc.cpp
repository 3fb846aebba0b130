/*
 * Sleeps until a PC connects, unless a signal, a limit or q ends the run first. Each pass checks
 * the signals and limits, redraws the view if there is one, then polls for the next thing to
 * happen. A wake that settles nothing starts another pass.
 */
#include "panelsim/wait_for_pc.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "panelsim/keys.h"
#include "panelsim/poll_timeout.h"
#include "panelsim/say.h"

namespace panelsim {

std::variant<Fd, Outcome> wait_for_pc(TcpListener& listener, Run& run, double connect_limit)
{
    const std::string waiting = "waiting for the PC on 127.0.0.1:" +
                                std::to_string(listener.port());
    if (!run.view) {
        say(waiting);
    }
    const sim::Nanos deadline = run.clock.now() + to_nanos(connect_limit);
    const sim::Nanos time_limit = run.time_limit.end();
    for (;;) {
        sim::Nanos now = run.clock.now();
        if (int signal = run.signals.caught()) {
            return ended_by(signal, run.log, now, " while waiting for the PC");
        }
        // Asked before the connect deadline, so when both are up the time limit is the one
        // reported.
        if (run.time_limit.is_up(now)) {
            return run.time_limit.ran_out(run.log, now, "; no PC had connected");
        }
        if (now >= deadline) {
            run.log.event(now, "no connection");
            return Outcome{STATUS_NO_CONNECTION,
                           "no PC connected within " + seconds_text(connect_limit)};
        }
        if (run.view) {
            run.view->draw(run.panel, run.log, waiting + " (q quits)");
        }
        // An end of 0 means no time limit; std::min would take it as a wake time long past.
        sim::Nanos wake = time_limit != 0 ? std::min(deadline, time_limit) : deadline;
        // Standard input stands last, so that a count of 2 leaves it out when there is no view.
        pollfd fds[3] = {{listener.fd(), POLLIN, 0}, {run.signals.fd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, run.view ? 3 : 2, poll_timeout(now, wake));
        run.signals.drain();
        // accept may come back empty; the loop then waits again.
        if (fds[0].revents & POLLIN) {
            if (auto connection = listener.accept()) {
                return std::move(*connection);
            }
        }
        // Only q counts before the PC is there: a switch pressed now would reach it late.
        for (int key = run.view ? run.view->key() : -1; key != -1; key = run.view->key()) {
            if (key_action(key) == KeyAction::Quit) {
                run.log.event(run.clock.now(), "quit", "before a PC connected");
                return Outcome{STATUS_OK, ""};
            }
        }
    }
}

}  // namespace panelsim
