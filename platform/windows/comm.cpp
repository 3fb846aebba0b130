// The serial layer's COM form, over the port that the Windows form holds for the program
// (device.cpp). The driver holds what arrives, so no byte is lost while a frame goes out
// and there is no queue of our own. One overlapped read is kept in flight and every wait
// sleeps on its event, or on a write's, with the receive's time limit counted here: the
// port's own time-outs are not used, so that the monitor can sleep on the port and the
// keyboard at once.
#include <stdio.h>

#include "platform/platform.h"
#include "platform/windows/windows_form.h"
#include "serial/clock.h"
#include "serial/serial.h"

namespace {

// Waits until done() is true, under the receive's time limit from the reading start,
// sleeping on the port's event meanwhile.
template <typename Done>
void wait_timed(Done done, HANDLE event, uint8_t start)
{
    serial_wait_timed(done,
                      [event](uint8_t from) {
                          WaitForSingleObject(
                              event, clock_millis_until(from, RECEIVE_TIMEOUT_HUNDREDTHS + 1));
                      },
                      start);
}

// "cannot set " and the line's rate and format.
constexpr size_t SETUP_FAILED_SIZE = sizeof "cannot set " + sizeof SERIAL_LINE_TEXT;

[[noreturn]] void setup_failed(DWORD error)
{
    char what[SETUP_FAILED_SIZE];
    snprintf(what, sizeof what, "cannot set %s", SERIAL_LINE_TEXT);
    device_failed(what, STATUS_DEVICE_SETUP, error);
}

}  // namespace

void serial_setup()
{
    // What the 8250 form programs into divisor and LCR: the line's rate, 8N1, with no
    // flow control. Every field is set: SetCommState keeps what it is not told, and a port
    // left with flow control by another program would hold every byte back. The
    // settings the port had are put back when it is given back.
    HANDLE port = device_handle();
    DCB line = {};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) {
        setup_failed(GetLastError());
    }
    // Windows takes the rate as its number of bits a second.
    line.BaudRate = SERIAL_BITS_PER_SECOND;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = FALSE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;
    line.fTXContinueOnXoff = TRUE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fAbortOnError = FALSE;
    if (!SetCommState(port, &line)) {
        setup_failed(GetLastError());
    }
}

void serial_send(uint8_t value)
{
    // Sending waits no longer than a receive: a port that takes nothing within the
    // time-out window (a stalled adapter) ends the program with the time-out, as a
    // silent panel does.
    uint8_t start = clock_hundredths();
    if (device_write_begin(value)) {
        return;
    }
    wait_timed(device_byte_written, device_write_event(), start);
}

void serial_frame_begin()
{
    native_block_endings();
}

void serial_frame_end()
{
    // A control event that came meanwhile goes on from here: the frame is whole on the
    // line before it drains and gives the port back.
    native_unblock_endings();
}

uint8_t serial_ready()
{
    return device_byte_arrived() ? 1 : 0;
}

uint8_t serial_receive()
{
    uint8_t start = clock_hundredths();
    wait_timed(device_byte_arrived, device_arrival_event(), start);
    return device_take_byte();
}
