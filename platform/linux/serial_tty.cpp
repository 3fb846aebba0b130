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

// Waits until the device can do what events asks, under the receive's time limit from
// the reading start, keeping the 8250 form's order of rules: the device is looked at
// before the time, and a time-out once seen wins even over a device found ready in
// that same look.
void device_wait_timed(short events, uint8_t start)
{
    bool timed_out = false;
    for (;;) {
        bool ready = device_poll(events, &LOOK_ONLY);
        if (timed_out) {
            serial_time_out();
        }
        if (ready) {
            return;
        }
        if (serial_hundredths_since(start) > RECEIVE_TIMEOUT_HUNDREDTHS) {
            timed_out = true;
            continue;
        }
        // Sleeps until the device is ready or the clock will first read past the limit.
        // Only the device is watched: a key waiting must not wake this wait again and
        // again.
        timespec wait = clock_time_until(start, RECEIVE_TIMEOUT_HUNDREDTHS + 1);
        device_poll(events, &wait);
    }
}

}  // namespace

void serial_setup()
{
    // Nothing to program: the device was set to 1200 bit/s 8N1 when it was opened, so
    // that a device that cannot be set fails before anything is sent.
}

void serial_send(uint8_t value)
{
    // Sending waits no longer than a receive: a device that takes nothing within the
    // time-out window (a stalled adapter) ends the program with the time-out, as a
    // silent panel does.
    uint8_t start = clock_hundredths();
    for (;;) {
        device_wait_timed(POLLOUT, start);
        ssize_t written = write(device_descriptor(), &value, 1);
        if (written == 1) {
            return;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            device_lost("cannot send");
        }
    }
}

uint8_t serial_ready()
{
    return device_poll(POLLIN, &LOOK_ONLY) ? 1 : 0;
}

uint8_t serial_receive()
{
    uint8_t start = clock_hundredths();
    for (;;) {
        device_wait_timed(POLLIN, start);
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
    }
}
