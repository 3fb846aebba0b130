/*
 * Runs a session over a descriptor in a poll loop until there is an Outcome. Each round passes on
 * a caught signal, lets session.step decide what is due, writes at most one held byte, and then
 * sleeps until input, a signal, a key or the session's wake time. Bytes read go back through
 * received() and keys through act().
 */
#include "panelsim/serve.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "panelsim/poll_timeout.h"

namespace panelsim {

Outcome serve(int fd, Session& session, Run& run)
{
    for (;;) {
        if (int signal = run.signals.caught()) {
            session.stop(signal);
        }
        sim::Nanos now = run.clock.now();
        if (auto end = session.step(now)) {
            return *end;
        }
        const auto held = session.byte_to_send();
        if (held) {
            ssize_t written = ::write(fd, &*held, 1);
            // Only a byte the line took is reported as sent. On EAGAIN or EINTR the session still
            // holds it, and the next round tries again.
            if (written == 1) {
                session.sent(now);
            } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
                return session.gone(now, written == 0 ? "the line took no byte"
                                                      : std::strerror(errno));
            }
        }

        // Asks for the byte anew, since sent() has cleared it. POLLOUT on a writable line with
        // nothing to send would make poll return at once, over and over.
        pollfd fds[3] = {{fd, short(POLLIN | (session.byte_to_send() ? POLLOUT : 0)), 0},
                         {run.signals.fd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, run.view ? 3 : 2, poll_timeout(now, session.wake_time(now)));
        run.signals.drain();
        if (run.signals.caught() != 0) {
            continue;  // the signal wins over a PC that went away with it (a Ctrl-C)
        }

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buffer[256];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            // Saved before the clock is read, which might change errno.
            const int error = errno;
            now = run.clock.now();
            if (got > 0) {
                session.received(buffer, std::size_t(got), now);
            } else if (got == 0) {
                return session.gone(now, "");
            } else if (error != EAGAIN && error != EINTR) {
                return session.gone(now, std::strerror(error));
            }
        }
        if (run.view) {
            for (int key = run.view->key(); key != -1; key = run.view->key()) {
                if (auto action = key_action(key)) {
                    session.act(*action, run.clock.now());
                }
            }
            run.view->draw(run.panel, run.log, session.status());
        }
    }
}

}  // namespace panelsim
