// The console's control events: Ctrl-C, Ctrl-Break, the console window closed, log-off
// and shut-down. Each comes on a thread of its own, which restores everything as the
// program's own end does and then ends the process as Ctrl-C ends any program.
#include "platform/windows/windows_form.h"

namespace {

// Who is restoring everything: the main thread or a control event's thread.
volatile LONG giving_back = 0;
volatile DWORD giver = 0;
// Held by the main thread while the port is being opened and while a frame goes out: a
// control event waits for it, so that it finds the port either this program's, to
// restore, or not changed at all, and the frame whole. The event keeps it: the main
// thread cannot begin the next frame while the event drains and restores.
SRWLOCK held_off = SRWLOCK_INIT;
// The main thread's pairs not yet ended (an SRW lock is not taken twice by one thread).
LONG hold_depth = 0;

BOOL WINAPI on_control(DWORD)
{
    AcquireSRWLockExclusive(&held_off);
    // Drained as at the end, so that the panel is not left in the middle of a frame that
    // would swallow the next program's first bytes.
    native_restore(true);
    native_exit(int(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void native_catch_endings()
{
    SetConsoleCtrlHandler(on_control, TRUE);
}

// A control event comes on a thread of its own, so it cannot be held back as a signal
// is: it waits for the port's opening, or the frame, to end instead. Only the main
// thread takes these pairs; they may nest.
void native_block_endings()
{
    if (hold_depth++ == 0) {
        AcquireSRWLockExclusive(&held_off);
    }
}

void native_unblock_endings()
{
    if (hold_depth > 0 && --hold_depth == 0) {
        ReleaseSRWLockExclusive(&held_off);
    }
}

void native_restore(bool drain)
{
    // Once: the thread that comes second (the main thread while a control event
    // restores, or a control event while the main thread does) waits here for the first
    // to end the process.
    DWORD self = GetCurrentThreadId();
    if (InterlockedCompareExchange(&giving_back, 1, 0) != 0) {
        if (giver == self) {
            return;
        }
        for (;;) {
            Sleep(INFINITE);
        }
    }
    giver = self;
    keyboard_restore();
    device_restore(drain);
}
