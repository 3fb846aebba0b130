// The console's control events: Ctrl-C, Ctrl-Break, the console window closed, log-off
// and shut-down. Each comes on a thread of its own, which gives everything back as the
// program's own end does and then ends the process as Ctrl-C ends any program.
#include "platform/windows/windows_form.h"

namespace {

// Who is giving everything back: the main thread or a control event's thread.
volatile LONG giving_back = 0;
volatile DWORD giver = 0;

BOOL WINAPI on_control(DWORD)
{
    // Drained as at the end, so that the panel is not left in the middle of a frame that
    // would swallow the next program's first bytes.
    control_give_back(true);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void control_catch()
{
    SetConsoleCtrlHandler(on_control, TRUE);
}

void control_give_back(bool drain)
{
    // Once: the thread that comes second (the main thread while a control event gives
    // back, or a control event while the main thread does) waits here for the first to
    // end the process.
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
    device_give_back(drain);
}
