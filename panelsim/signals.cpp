/*
 * Notes the first stopping signal and wakes a poll through a pipe. The handler shares first_signal
 * and wake_fd with StopSignals, whose constructor sets both before it installs the handler;
 * caught() then reads the one and drain() empties the pipe.
 */
#include "panelsim/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace panelsim {

namespace {

// The first four end the run; SIGPIPE is ignored.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Splits SIGNALS by position, so a signal that ends the run must stand before SIGPIPE.
constexpr std::size_t STOPPING = 4;

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t wake_fd = -1;

void on_signal(int signal)
{
    int saved = errno;
    if (first_signal == 0) {
        first_signal = signal;
    }
    // The byte's value is of no interest. The pipe does not block, so a full one cannot hold up
    // the handler, and it is readable already.
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd, "", 1);
    // The interrupted code may be about to read errno, which write can change.
    errno = saved;
}

}  // namespace

StopSignals::StopSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end_ = Fd(ends[0]);
        write_end_ = Fd(ends[1]);
    }
    static_assert(std::size(SIGNALS) == sizeof saved_ / sizeof saved_[0]);
    first_signal = 0;
    wake_fd = write_end_.get();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and the signal is seen
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        action.sa_handler = i < STOPPING ? on_signal : SIG_IGN;
        ::sigaction(SIGNALS[i], &action, &saved_[i]);
    }
}

StopSignals::~StopSignals()
{
    // The handlers go before the pipe they write to.
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }
    wake_fd = -1;
}

void StopSignals::drain() const
{
    char buffer[16];
    // Ends when the empty non-blocking pipe makes read return -1.
    while (::read(fd(), buffer, sizeof buffer) > 0) {
    }
}

int StopSignals::caught() const
{
    // Draining does not clear it: it stays set until another StopSignals is made.
    return first_signal;
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    }
    return "a signal";
}

}  // namespace panelsim
