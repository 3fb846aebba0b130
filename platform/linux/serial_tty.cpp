// The serial layer on a tty. The kernel's driver holds what arrives, so no byte is lost
// while a frame goes out and there is no queue of our own; every wait sleeps in poll()
// on the device rather than spinning on a status as the 8250 form does.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"
#include "serial/clock.h"
#include "serial/serial.h"

namespace {

constexpr timespec LOOK_ONLY = {0, 0};

// True once the device can do what events asks; waits no longer than timeout (null:
// without limit). A device that has gone (a USB adapter pulled out) ends the program.
bool device_poll(short events, const timespec* timeout)
{
    pollfd device = {device_descriptor(), events, 0};
    if (ppoll(&device, 1, timeout, nullptr) < 0) {
        if (errno == EINTR) {
            return false;
        }
        device_lost("cannot wait for the line");
    }
    // A hung-up tty reads as readable for ever, with nothing to read: tested first, or
    // every wait would return at once.
    if (device.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        errno = 0;
        device_lost("the line hung up");
    }
    return (device.revents & events) != 0;
}

}  // namespace

void serial_setup()
{
    // Nothing to program: the device was set to 1200 bit/s 8N1 when it was opened, so
    // that a device that cannot be set fails before anything is sent.
}

void serial_send(uint8_t value)
{
    for (;;) {
        ssize_t written = write(device_descriptor(), &value, 1);
        if (written == 1) {
            return;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            device_lost("cannot send");
        }
        // The driver's buffer is full; as on the 8250, sending waits without a limit.
        device_poll(POLLOUT, nullptr);
    }
}

uint8_t serial_ready()
{
    return device_poll(POLLIN, &LOOK_ONLY) ? 1 : 0;
}

uint8_t serial_receive()
{
    bool timed_out = false;
    uint8_t start = clock_hundredths();
    for (;;) {
        bool ready = device_poll(POLLIN, &LOOK_ONLY);
        // A time-out, once seen, wins even over a byte found in this same look.
        if (timed_out) {
            serial_time_out();
        }
        // Data ready is tested before the time, as on the 8250.
        if (ready) {
            uint8_t value;
            ssize_t got = read(device_descriptor(), &value, 1);
            if (got == 1) {
                return value;
            }
            // Readable with nothing to read is the end of the line, not a byte to come.
            if (got == 0) {
                errno = 0;
                device_lost("the line hung up");
            }
            if (errno != EAGAIN && errno != EINTR) {
                device_lost("cannot receive");
            }
            continue;
        }
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            timed_out = true;
            continue;
        }
        // Sleeps until a byte comes or the clock will first read past the limit. Only
        // the device is watched: a key waiting must not wake this wait again and again.
        timespec wait = clock_time_until(start, RECEIVE_TIMEOUT_HUNDREDTHS + 1);
        device_poll(POLLIN, &wait);
    }
}
