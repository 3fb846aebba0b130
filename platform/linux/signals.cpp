// The signals: every one whose default action ends the process restores the terminal and
// the device first and then ends the process as it would have; one ignored at start
// (nohup, trap '' HUP) stays ignored. The terminal never stops the program while it
// holds the device.
#include <signal.h>

#include "platform/linux/linux.h"

namespace {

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

sigset_t end_signals;
sigset_t before_block;  // the mask that the outermost native_unblock_endings puts back
int block_depth = 0;    // native_block_endings not yet matched by native_unblock_endings

void on_end_signal(int number)
{
    // Drained as at the end, so that the panel is not left in the middle of a frame
    // that would swallow the next program's first bytes.
    native_restore(true);
    // Then the signal's own default action ends the process, as it would have at once.
    signals_end_by(number);
}

}  // namespace

void native_catch_endings()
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
        if (!sigismember(&end_signals, number) || sigaction(number, nullptr, &found) != 0 ||
            (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN)) {
            continue;
        }
        sigaction(number, &action, nullptr);
    }
    // Standard output closed early (a pipe into a program that has quit) must not end
    // the program past the way out that restores everything: the write fails instead,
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

// Held while the device is opened and while a frame goes out. Pairs may nest: only the
// outermost saves the mask and puts it back, so an inner pair cannot let a signal in
// halfway through the outer one.
void native_block_endings()
{
    if (block_depth++ == 0) {
        sigprocmask(SIG_BLOCK, &end_signals, &before_block);
    }
}

void native_unblock_endings()
{
    if (block_depth > 0 && --block_depth == 0) {
        sigprocmask(SIG_SETMASK, &before_block, nullptr);
    }
}

void native_restore(bool drain)
{
    // The ending signals are blocked, so that no signal's way out starts it again
    // halfway.
    sigprocmask(SIG_BLOCK, &end_signals, nullptr);
    keyboard_restore();
    device_restore(drain);
}

void signals_end_by(int number)
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    // Raised while it is blocked (in its own handler, or with the ending signals held
    // off), it waits for the unblocking; otherwise it ends the process at once.
    raise(number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}
