// The line stream of the Linux form: commands read from standard input as they come and
// events written to standard output at once, while the device is held. One poll() sleeps
// on standard input, the device and standard output together: a pipe's write end reports
// POLLERR once its reader has gone (a terminal POLLHUP once it has hung up) without being
// asked, so a reader that goes is noticed at once, not at the next event.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"

namespace {

// A job in the background that reads its terminal gets EIO (SIGTTIN is blocked for good):
// standard input drops out of the wait for this long, then is looked at again.
constexpr int BACKGROUND_LOOK_MS = 100;

bool input_resting = false;

// The reason given for a write that took no byte and gave no error.
constexpr char NOTHING_TAKEN[] = "took no byte";

}  // namespace

int native_stream_wait(bool watch_input, bool sleep)
{
    for (;;) {
        bool input = watch_input && !input_resting;
        pollfd waits[3] = {{input ? STDIN_FILENO : -1, POLLIN, 0},
                           {device_descriptor(), POLLIN, 0},
                           {STDOUT_FILENO, 0, 0}};
        int ready = poll(waits, 3, !sleep ? 0 : input_resting ? BACKGROUND_LOOK_MS : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            device_lost("cannot wait for the line");
        }
        if (waits[2].revents & (POLLERR | POLLHUP)) {
            native_output_gone();
        }
        if (ready == 0 && !sleep) {
            return 0;
        }
        if (ready == 0) {
            input_resting = false;
            continue;
        }
        int woke = 0;
        if (waits[0].revents != 0) {
            woke |= NATIVE_WOKE_INPUT;
        }
        // A device that has failed wakes this too: the serial layer's look at it tells.
        if (waits[1].revents != 0) {
            woke |= NATIVE_WOKE_DEVICE;
        }
        if (woke != 0) {
            return woke;
        }
    }
}

int native_stream_read(char* buffer, int size)
{
    ssize_t got = read(STDIN_FILENO, buffer, size_t(size));
    if (got >= 0) {
        return int(got);
    }
    if (errno == EINTR || errno == EAGAIN) {
        return -1;
    }
    if (errno == EIO && isatty(STDIN_FILENO)) {
        // In the background: no commands for now.
        input_resting = true;
        return -1;
    }
    // Any other failure is no end of the commands: the program cannot go on without
    // them, nor take the failure for their end.
    native_stream_failed(NATIVE_INPUT, strerror(errno));
}

void native_stream_write(const char* text)
{
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            // Standard output made non-blocking by whoever shares it: waited for.
            pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        // EPIPE (SIGPIPE is ignored): nobody gets the events. Any other failure (a full
        // disk) is said, not taken for a reader gone.
        if (written < 0 && errno == EPIPE) {
            native_output_gone();
        }
        if (written <= 0) {
            native_stream_failed(NATIVE_OUTPUT, written < 0 ? strerror(errno) : NOTHING_TAKEN);
        }
        text += written;
        length -= size_t(written);
    }
}

void native_output_gone()
{
    native_restore(true);
    // Then ends as a writer into a pipe without a reader ends by default.
    signals_end_by(SIGPIPE);
    native_exit(128 + SIGPIPE);
}
