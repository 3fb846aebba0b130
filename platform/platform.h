// What the programs take from the PC and DOS. The DOS build links platform/dos/,
// the host tests link the simulated PC in its place, the native Linux programs
// platform/linux/ (with the tty form of the serial layer in place of the 8250 form,
// tty.cpp), the Windows programs platform/windows/ (with its COM form, comm.cpp).
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stdint.h>

// One 8-bit I/O port, and only that one.
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint16_t port, uint8_t value);

// Hundredths field of the time of day, 0..99; it moves in steps of 5 or 6
// because DOS derives it from the 18.2 Hz timer tick.
uint8_t clock_hundredths();
// Called in a wait on the clock: may sleep, but returns by the first moment at which
// clock_hundredths gives at least elapsed hundredths after the reading start. Where
// the clock is polled (DOS, the simulated PC) it does nothing.
void clock_idle_until(uint8_t start, uint8_t elapsed);

// True while a keystroke waits on standard input; consumes nothing.
bool key_waiting();
// Next character code from standard input, waited for, not echoed. A key without
// a character code gives 0x00 and its second code on the next call.
uint8_t key_read();

// Ends the process with the low 8 bits of status as its exit status.
[[noreturn]] void program_exit(int status);

// The program's last words: writes the text (the time-out's message, a missing port's),
// each line feed as the system ends a line (on DOS carriage return and line feed), and
// ends the process as program_exit does. Nothing prints mid-run: on the native forms the
// device and the terminal or console are given back before the text goes out, so that
// an output nobody reads cannot keep them, and the line is cut there. The native forms
// write it to standard output, or to standard error where standard output carries the
// program's own stream.
[[noreturn]] void program_exit_with_message(const char* text, int status);

// The program's main flow. The platform calls it with the argument list (entry 0 is
// the program's own path) and ends the process with the status it returns.
int program_main(int argc, char** argv);

// Defined by the 8250 form of the serial layer, for the DOS start-up, which calls it
// once program_main has returned and before it ends the process: DOS ends a program at
// once, while the UART goes on sending the last bytes it was given, and a batch file's
// next command (or the next program to set up the port) would cut them. It returns
// when the transmitter is empty; one that never empties ends the program with the
// time-out. The native forms drain the device where they give it back.
void serial_drain();

#endif
