// Standard input as the monitor's keyboard. A terminal is put in non-canonical mode
// without echo, so that one key is there at once and unseen, as a key is on DOS; when
// standard input is no terminal, a byte arriving on it is the key, and its end is none.
#include <atomic>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace {

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

bool input_open = true;  // false once standard input has ended: no key can come
bool key_held = false;   // a byte read from standard input that key_read has not given
uint8_t key_code = 0;

// Reads the byte that poll() saw, or learns that standard input has ended.
void take_input()
{
    uint8_t value;
    ssize_t got = read(STDIN_FILENO, &value, 1);
    if (got == 1) {
        key_code = value;
        key_held = true;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;
    }
}

int input_descriptor()
{
    // poll() passes over a negative descriptor: an ended input drops out of the wait.
    return input_open ? STDIN_FILENO : -1;
}

}  // namespace

void keyboard_setup()
{
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        return;
    }
    termios keys = saved_terminal;
    keys.c_lflag &= ~(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // Set before the change: putting back a terminal that was not changed does no harm.
    terminal_changed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tcsetattr(STDIN_FILENO, TCSANOW, &keys);
}

void keyboard_restore()
{
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    }
}

bool key_waiting()
{
    // The monitor asks for a key and then whether a byte has come from the panel, back
    // to back and nothing else in between. So this question sleeps in poll() on both at
    // once and answers when either can be read; a byte from the panel is then
    // serial_ready's to see.
    while (!key_held) {
        pollfd waits[2] = {{device_descriptor(), POLLIN, 0}, {input_descriptor(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            continue;
        }
        if (waits[1].revents != 0) {
            take_input();
        }
        if (!key_held && waits[0].revents != 0) {
            return false;
        }
    }
    return true;
}

uint8_t key_read()
{
    while (!key_held) {
        // After the end of standard input nothing is watched and this sleeps for ever,
        // as DOS waits for a key that never comes.
        pollfd input = {input_descriptor(), POLLIN, 0};
        if (poll(&input, 1, -1) > 0) {
            take_input();
        }
    }
    key_held = false;
    return key_code;
}
