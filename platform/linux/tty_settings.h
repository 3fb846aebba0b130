// The panel's line on a Linux tty, as the 8250 form programs divisor and LCR: at the
// line's rate (serial/serial.h), 8N1, raw, with no flow control (neither XON/XOFF nor
// RTS/CTS) and no wait for the modem lines (CLOCAL), the receiver on (CREAD), and reads
// that return what is there without waiting (VMIN = VTIME = 0). The one setup of the
// Linux programs, panelsim's line and paneld alike; each reports a failure its own way.
#ifndef PLATFORM_LINUX_TTY_SETTINGS_H
#define PLATFORM_LINUX_TTY_SETTINGS_H

// Sets the tty on descriptor so. Returns 0, or errno's value when the settings could
// not be read or written (the tty is then left as it was, or as the system left it).
int tty_set_line(int descriptor);

#endif
