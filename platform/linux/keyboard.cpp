// Standard input as the monitor's keyboard. A terminal is put in non-canonical mode
// without echo and without output flow control, so that one key is there at once and
// unseen, as a key is on DOS, Ctrl-S and Ctrl-Q too (Ctrl-C stays the interrupt); when
// standard input is no terminal, a byte arriving on it is the key, and its end is none.
//
// A terminal belongs to the job in its foreground. A monitor in the background leaves
// it alone and reads no keys from it, so that it runs on (and nothing stops it while it
// holds the device); it takes the terminal for keys once it is in the foreground, and
// again when continued after a stop (SIGCONT), since the shell has put its own
// settings back meanwhile.
#include <atomic>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace {

// How often a monitor in the background looks whether it has come to the foreground.
constexpr timespec BACKGROUND_LOOK = {0, 100'000'000};

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;
volatile sig_atomic_t continued = 0;  // SIGCONT came: the job may have changed places
bool terminal_taken = false;          // set for keys by this job since it last was away

bool keys_from_terminal = false;
sigset_t wait_mask;  // the signal mask while the keys are waited for: SIGCONT let in

bool input_open = true;  // false once standard input has ended: no key can come
bool key_held = false;   // a byte read from standard input that key_read has not given
uint8_t key_code = 0;

void on_continue(int)
{
    continued = 1;
}

// Whether this job may use the terminal: it is in its foreground, or the terminal is not
// this process's controlling one, and no job control stands between. Async-signal-safe.
bool in_foreground()
{
    int error = errno;
    pid_t group = tcgetpgrp(STDIN_FILENO);
    bool foreground = group == getpgrp() || (group < 0 && errno == ENOTTY);
    errno = error;
    return foreground;
}

void set_for_keys(termios& mode)
{
    mode.c_lflag &= ~(ICANON | ECHO);
    mode.c_iflag &= ~IXON;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
}

bool set_for_keys_already(const termios& mode)
{
    return !(mode.c_lflag & (ICANON | ECHO)) && !(mode.c_iflag & IXON) &&
           mode.c_cc[VMIN] == 1 && mode.c_cc[VTIME] == 0;
}

// Saves the terminal and sets it for keys, when this job is in its foreground; again
// after the job has been away from it, when the shell has put its own settings back
// (those are then the ones to put back at the end).
void terminal_take()
{
    termios found;
    if (!in_foreground() || tcgetattr(STDIN_FILENO, &found) != 0) {
        return;
    }
    terminal_taken = true;
    if (terminal_changed && set_for_keys_already(found)) {
        return;
    }
    // Cleared while the saved settings change; set before the terminal does: putting
    // back a terminal that was not changed does no harm.
    terminal_changed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    saved_terminal = found;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminal_changed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    set_for_keys(found);
    tcsetattr(STDIN_FILENO, TCSANOW, &found);
}

// Reads the byte that poll() saw, or learns that standard input has ended.
void take_input()
{
    uint8_t value;
    ssize_t got = read(STDIN_FILENO, &value, 1);
    if (got == 1) {
        key_code = value;
        key_held = true;
    } else if (got == 0) {
        input_open = false;
    } else if (errno == EIO && keys_from_terminal && !in_foreground()) {
        // Sent to the background between the look and the read: no key for now.
    } else if (errno != EINTR && errno != EAGAIN) {
        // A failed read (a folder as standard input) is neither a key nor the end.
        native_stream_failed(NATIVE_INPUT, strerror(errno));
    }
}

// Sleeps until a byte comes on standard input (while it may be read) or, when watched,
// from the device, or the job is continued; takes a byte from standard input. True when
// the device woke it with no key taken.
bool input_wait(bool watch_device)
{
    bool foreground = !keys_from_terminal || in_foreground();
    if (continued || !foreground) {
        continued = 0;
        terminal_taken = false;
    }
    if (keys_from_terminal && foreground && !terminal_taken) {
        terminal_take();
    }
    // poll() passes over a negative descriptor: an input that has ended, or one that is
    // not this job's to read, drops out of the wait. A job brought to the foreground
    // with fg while it ran is not told (no signal comes): in the background the wait
    // looks again now and then.
    bool keys = input_open && foreground;
    pollfd waits[2] = {{keys ? STDIN_FILENO : -1, POLLIN, 0},
                       {watch_device ? device_descriptor() : -1, POLLIN, 0}};
    const timespec* limit = input_open && !foreground ? &BACKGROUND_LOOK : nullptr;
    if (ppoll(waits, 2, limit, &wait_mask) <= 0) {
        return false;
    }
    if (waits[0].revents != 0) {
        take_input();
    }
    return !key_held && waits[1].revents != 0;
}

}  // namespace

bool keyboard_setup()
{
    sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    keys_from_terminal = isatty(STDIN_FILENO);
    if (!keys_from_terminal) {
        return false;
    }
    // SIGCONT comes in only while the keys are waited for, so that it cannot slip in
    // between the look at the flag and the sleep.
    sigset_t continue_signal;
    sigemptyset(&continue_signal);
    sigaddset(&continue_signal, SIGCONT);
    sigprocmask(SIG_BLOCK, &continue_signal, nullptr);
    sigdelset(&wait_mask, SIGCONT);
    struct sigaction action = {};
    action.sa_handler = on_continue;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCONT, &action, nullptr);
    terminal_take();
    return true;
}

void keyboard_restore()
{
    // In the background the terminal is another job's, and its shell has put its own
    // settings back when this one stopped.
    if (terminal_changed && in_foreground()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    }
    terminal_changed = 0;
}

bool key_waiting()
{
    // The monitor asks for a key and then whether a byte has come from the panel, back
    // to back and nothing else in between. So this question sleeps on both at once and
    // answers when either can be read; a byte from the panel is then serial_ready's to
    // see.
    while (!key_held) {
        if (input_wait(true)) {
            return false;
        }
    }
    return true;
}

uint8_t key_read()
{
    // After the end of standard input nothing is watched and this sleeps for ever, as
    // DOS waits for a key that never comes.
    while (!key_held) {
        input_wait(false);
    }
    key_held = false;
    return key_code;
}
