// The serial layer's tty form, over the device that the Linux form holds for the program
// (device.cpp), set up by the Linux programs' one line setup (tty_settings.cpp). The
// kernel's driver holds what arrives, so no byte is lost while a frame goes out and there
// is no queue of our own; every wait sleeps in poll() on the device rather than spinning
// on a status as the 8250 form does.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/linux/tty_settings.h"
#include "platform/platform.h"
#include "serial/clock.h"
#include "serial/serial.h"

namespace {

constexpr timespec LOOK_ONLY = {0, 0};
// "cannot set " and the line's rate and format.
constexpr size_t SETUP_FAILED_SIZE = sizeof "cannot set " + sizeof SERIAL_LINE_TEXT;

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
// the reading start.
void device_wait_timed(short events, uint8_t start)
{
    serial_wait_timed([events] { return device_poll(events, &LOOK_ONLY); },
                      [events](uint8_t from) {
                          // Only the device is watched: a key waiting must not wake this
                          // wait again and again.
                          timespec wait = clock_time_until(from, RECEIVE_TIMEOUT_HUNDREDTHS + 1);
                          device_poll(events, &wait);
                      },
                      start);
}

}  // namespace

void serial_setup()
{
    // What the 8250 form programs into divisor and LCR: the line's rate, 8N1; raw, with
    // no flow control and no wait for the modem lines. The settings the device had are
    // put back when it is given back.
    int error = tty_set_line(device_descriptor());
    if (error != 0) {
        char what[SETUP_FAILED_SIZE];
        snprintf(what, sizeof what, "cannot set %s", SERIAL_LINE_TEXT);
        errno = error;
        device_failed(what, STATUS_DEVICE_SETUP);
    }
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

void serial_frame_begin()
{
    native_block_endings();
}

void serial_frame_end()
{
    // An ending signal that came meanwhile is taken here: its way out drains the line
    // and gives the device back, the frame whole on it.
    native_unblock_endings();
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
