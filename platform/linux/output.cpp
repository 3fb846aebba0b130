// The Linux form's outputs: standard output and error, written whole or within a bound
// on each wait for the output to take more.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"

namespace {

// The reason given for a write that took no byte and gave no error.
constexpr char NOTHING_TAKEN[] = "took no byte";

int descriptor_of(int output)
{
    return output == NATIVE_ERROR ? STDERR_FILENO : STDOUT_FILENO;
}

}  // namespace

void native_write(int output, const char* text)
{
    int descriptor = descriptor_of(output);
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // Standard error has nowhere to say that it failed.
            if (output == NATIVE_ERROR) {
                return;
            }
            if (written < 0 && errno == EPIPE) {
                native_output_gone();
            }
            native_stream_failed(NATIVE_OUTPUT, written < 0 ? strerror(errno) : NOTHING_TAKEN);
        }
        text += written;
        length -= size_t(written);
    }
}

void native_write_within(int output, const char* text, int milliseconds)
{
    int descriptor = descriptor_of(output);
    size_t length = strlen(text);
    while (length > 0) {
        pollfd ready = {descriptor, POLLOUT, 0};
        if (poll(&ready, 1, milliseconds) <= 0) {
            return;
        }
        ssize_t written = write(descriptor, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}
