// The Linux form of the platform, for a panel on a serial device: a USB serial adapter
// or a built-in port.
//
// The seam is the serial layer (serial/serial.h), not the port operations: a tty has no
// registers to poll, and a line status register made up over it would keep a core busy
// for as long as a program waits. So this folder gives serial_setup, serial_send,
// serial_ready and serial_receive over the tty, keeping the 8250 form's order of rules,
// and the platform operations the main flows use; the main flows, the protocol and the
// time rules (serial/clock.cpp) are the shared ones. Every wait sleeps in the kernel.
//
// This file is the start and the end: a real main() that takes the options, has the
// device opened for this program alone (device.cpp) and hands the rest of the argument
// list to program_main; program_exit and every ending signal give the terminal and the
// device back.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

#if !defined(LINUX_PROGRAM_NAME) || !defined(LINUX_DEFAULT_DEVICE) || !defined(LINUX_USAGE) || \
    !defined(LINUX_PURPOSE) || !defined(LINUX_VERSION)
#error "the build gives each program its name, default device, usage, purpose and version"
#endif

namespace {

constexpr char OPTION_DEVICE[] = "--device";
constexpr char OPTION_DEVICE_IS[] = "--device=";
constexpr char OPTION_HELP[] = "--help";
constexpr char OPTION_VERSION[] = "--version";
constexpr char OPTIONS_END[] = "--";
constexpr char NULL_DEVICE[] = "/dev/null";

// The signals whose default action ends the process, but SIGKILL (no program can catch
// it) and SIGPIPE (ignored: a failed write is a failed write); the real-time ones are
// added at start.
constexpr int END_SIGNALS[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// A text from outside (a path, an option) is shown cut after this many bytes.
constexpr size_t SHOWN_MAX = 120;
constexpr size_t REASON_SIZE = 160;
// The time-out's message waits no longer than this for an output that takes nothing.
constexpr int MESSAGE_WAIT_MS = 1000;

constexpr char HELP_TEXT[] =
    "usage: " LINUX_PROGRAM_NAME " " LINUX_USAGE "\n" LINUX_PURPOSE "\n"
    "  --device PATH  the panel's serial device (default " LINUX_DEFAULT_DEVICE ")\n"
    "  --help         this text\n"
    "  --version      the program's name and version\n"
    "  --             ends the options: what follows is given on as it is\n"
    "The device is taken for this program alone and set to 1200 bit/s 8N1.\n"
    "Exit status: 0 done, 1 the panel did not answer, 3 a bad option; the device:\n"
    "4 not there, 5 no serial device, 6 in use, 7 no permission, 8 cannot be set up,\n"
    "9 failed while in use.\n";
constexpr char VERSION_TEXT[] = LINUX_PROGRAM_NAME " " LINUX_VERSION "\n";

const char* device_path = LINUX_DEFAULT_DEVICE;
sigset_t end_signals;

// Standard input, output or error closed at start would be the next descriptor opened
// (the device): the panel's bytes read as keys, a message sent down the line.
void open_standard_descriptors()
{
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
            int opened = open(NULL_DEVICE, standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != standard) {
                // Nothing to stand in for it: better not to start than to mix them up.
                _exit(STATUS_DEVICE_SETUP);
            }
        }
    }
}

void write_all(int descriptor, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

// The same with a bound on each wait for the output to take more; a failed or timed
// out write is not reported.
void write_within(int descriptor, const char* text, size_t length, int milliseconds)
{
    while (length > 0) {
        pollfd output = {descriptor, POLLOUT, 0};
        if (poll(&output, 1, milliseconds) <= 0) {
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

// A text from outside as a message shows it: printable ASCII as it is, a backslash
// doubled, any other byte as \xNN, and a long one cut with "..." and its size, so that
// the message stays one line, sends nothing to the terminal and keeps its reason.
const char* shown(const char* text)
{
    static char out[SHOWN_MAX + 32];
    size_t used = 0;
    const char* at = text;
    for (; *at != 0 && used < SHOWN_MAX; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte == '\\') {
            used += size_t(snprintf(out + used, sizeof out - used, "\\\\"));
        } else if (byte >= 0x20 && byte < 0x7F) {
            out[used++] = char(byte);
        } else {
            used += size_t(snprintf(out + used, sizeof out - used, "\\x%02X", byte));
        }
    }
    out[used] = 0;
    if (*at != 0) {
        snprintf(out + used, sizeof out - used, "... (%zu bytes)", strlen(text));
    }
    return out;
}

// One line on standard error, after the program's name.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...)
{
    char line[512];
    int length = snprintf(line, sizeof line, "%s: ", LINUX_PROGRAM_NAME);
    va_list parts;
    va_start(parts, format);
    vsnprintf(line + length, sizeof line - size_t(length) - 1, format, parts);
    va_end(parts);
    strcat(line, "\n");
    write_all(STDERR_FILENO, line, strlen(line));
}

[[noreturn]] void usage_error(const char* what, const char* option)
{
    report("%s%s (see --help)", what, option);
    exit(STATUS_USAGE);
}

// Takes the options out of the list; what is left, argv[0] first, stays in order.
int take_options(int argc, char** argv)
{
    int kept = 1;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (strcmp(argument, OPTIONS_END) == 0) {
            ++at;
            break;
        }
        if (strcmp(argument, OPTION_HELP) == 0) {
            write_all(STDOUT_FILENO, HELP_TEXT, sizeof HELP_TEXT - 1);
            exit(0);
        }
        if (strcmp(argument, OPTION_VERSION) == 0) {
            write_all(STDOUT_FILENO, VERSION_TEXT, sizeof VERSION_TEXT - 1);
            exit(0);
        }
        if (strcmp(argument, OPTION_DEVICE) == 0) {
            if (at + 1 == argc || argv[at + 1][0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            device_path = argv[++at];
            continue;
        }
        if (strncmp(argument, OPTION_DEVICE_IS, sizeof OPTION_DEVICE_IS - 1) == 0) {
            device_path = argument + sizeof OPTION_DEVICE_IS - 1;
            if (device_path[0] == 0) {
                usage_error("--device needs the path of a serial device", "");
            }
            continue;
        }
        // A lone "-" is no option, by the usual convention.
        if (argument[0] == '-' && argument[1] != 0) {
            usage_error("unknown option ", shown(argument));
        }
        argv[kept++] = argv[at];
    }
    for (; at < argc; ++at) {
        argv[kept++] = argv[at];
    }
    argv[kept] = nullptr;
    return kept;
}

// Gives the terminal and the device back, with the ending signals held off so that no
// signal's way out starts it again halfway. Async-signal-safe; every way out comes here.
void give_back(bool drain)
{
    sigprocmask(SIG_BLOCK, &end_signals, nullptr);
    keyboard_restore();
    device_give_back(drain);
}

void on_end_signal(int number)
{
    // Drained as at the end, so that the panel is not left in the middle of a frame
    // that would swallow the next program's first bytes.
    give_back(true);
    // Then the signal's own default action ends the process, as it would have at once.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void catch_signals()
{
    sigemptyset(&end_signals);
    for (int number : END_SIGNALS) {
        sigaddset(&end_signals, number);
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        sigaddset(&end_signals, number);
    }
    struct sigaction action = {};
    action.sa_handler = on_end_signal;
    action.sa_mask = end_signals;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction found;
        // One ignored at start (nohup, trap '' HUP) stays ignored.
        if (!sigismember(&end_signals, number) || sigaction(number, nullptr, &found) != 0 ||
            (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN)) {
            continue;
        }
        sigaction(number, &action, nullptr);
    }
    // Standard output closed early (a pipe into a program that has quit) must not end
    // the program past the way out that gives everything back: the write fails instead,
    // unreported as on DOS.
    signal(SIGPIPE, SIG_IGN);
    // The terminal never stops the program while it holds the device: not a background
    // job's write with stty tostop, nor a read or a change of settings that slipped
    // through (the terminal is changed only in the foreground, see keyboard.cpp).
    sigset_t terminal_stops;
    sigemptyset(&terminal_stops);
    sigaddset(&terminal_stops, SIGTTOU);
    sigaddset(&terminal_stops, SIGTTIN);
    sigprocmask(SIG_BLOCK, &terminal_stops, nullptr);
}

[[noreturn]] void program_end(int status, bool drain)
{
    // The last bytes leave the line before the program is gone.
    give_back(drain);
    exit(status & 0xFF);
}

}  // namespace

void device_lost(const char* what)
{
    int error = errno;
    give_back(false);
    if (error != 0) {
        report("%s: %s: %s", shown(device_path), what, strerror(error));
    } else {
        report("%s: %s", shown(device_path), what);
    }
    exit(STATUS_DEVICE_LOST);
}

void console_print(const char* text)
{
    // What the programs print is the time-out's message, on their way out (program_exit
    // follows): the terminal and the device are given back first, so that an output
    // nobody reads (a full pipe) can neither keep them nor keep the program from ending.
    give_back(true);
    // A line feed ends a line here as it is; a failed write is not reported.
    write_within(STDOUT_FILENO, text, strlen(text), MESSAGE_WAIT_MS);
}

void program_exit(int status)
{
    program_end(status, true);
}

int main(int argc, char** argv)
{
    open_standard_descriptors();
    int count = take_options(argc, argv);
    catch_signals();
    // Held off until the device is either this program's or refused untouched.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &end_signals, &before);
    char reason[REASON_SIZE];
    int status = device_open(device_path, reason, sizeof reason);
    if (status != 0) {
        report("%s: %s", shown(device_path), reason);
        exit(status);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (keyboard_setup()) {
        report("on %s; any key ends it", shown(device_path));
    }
    program_exit(program_main(count, argv));
}
