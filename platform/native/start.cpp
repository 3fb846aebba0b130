// The start and the end of a native program: a real main() (the form's) hands the
// argument list here, which takes the options, catches the ways out, has the device
// opened for this program alone and runs program_main with the rest of the list;
// program_exit, a failed device and every way out from outside restore the terminal or
// console and the device before the process ends.
#include <string.h>

#include "platform/native/native.h"
#include "platform/platform.h"

namespace {

// Room for the system's words for why the device was refused.
constexpr size_t REASON_SIZE = 400;

}  // namespace

void native_start(int argc, char** argv)
{
    native_device_name = native_program.default_device;
    int count = options_take(argc, argv);
    native_catch_endings();
    // Blocked until the device is either this program's or refused untouched.
    native_block_endings();
    char reason[REASON_SIZE];
    int status = device_open(native_device_name, reason, sizeof reason);
    if (status != 0) {
        report("%s: %s", report_escaped(native_device_name), reason);
        native_exit(status);
    }
    native_unblock_endings();
    if (keyboard_setup()) {
        report("on %s; any key ends it", report_escaped(native_device_name));
    }
    program_exit(program_main(count, argv));
}

void native_device_failed(const char* what, const char* reason, int status)
{
    native_restore(false);
    if (reason != nullptr) {
        report("%s: %s: %s", report_escaped(native_device_name), what, reason);
    } else {
        report("%s: %s", report_escaped(native_device_name), what);
    }
    native_exit(status);
}

void native_stream_failed(int stream, const char* reason)
{
    native_restore(true);
    bool input = stream == NATIVE_INPUT;
    report("standard %s: %s", input ? "input" : "output", reason);
    native_exit(input ? STATUS_INPUT_FAILED : STATUS_OUTPUT_FAILED);
}

void program_exit(int status)
{
    // The last bytes leave the line before the program is gone.
    native_restore(true);
    native_exit(status & 0xFF);
}

void program_exit_with_message(const char* text, int status)
{
    // The time-out's message: the terminal or console and the device are restored first
    // (what was sent is on the line), so that an output nobody reads (a full pipe) can
    // neither keep them nor keep the program from ending.
    native_restore(true);
    native_write_within(native_program.output_is_stream ? NATIVE_ERROR : NATIVE_OUTPUT, text,
                        MESSAGE_WAIT_MS);
    native_exit(status & 0xFF);
}
