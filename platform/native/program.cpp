// The program's own words, built into each native program with its name, default device,
// usage, purpose and version (NATIVE_PROGRAM_NAME, NATIVE_DEFAULT_DEVICE, NATIVE_USAGE,
// NATIVE_PURPOSE, NATIVE_VERSION).
#include "platform/native/native.h"

// A program without an option of its own, whose standard output is no stream of its own,
// or that takes no operands, says nothing of them.
#ifndef NATIVE_OPTION
#define NATIVE_OPTION nullptr
#define NATIVE_OPTION_MEANING nullptr
#endif
#ifndef NATIVE_OUTPUT_IS_STREAM
#define NATIVE_OUTPUT_IS_STREAM false
#endif
#ifndef NATIVE_TAKES_OPERANDS
#define NATIVE_TAKES_OPERANDS false
#endif

#if !defined(NATIVE_PROGRAM_NAME) || !defined(NATIVE_DEFAULT_DEVICE) || \
    !defined(NATIVE_USAGE) || !defined(NATIVE_PURPOSE) || !defined(NATIVE_VERSION)
#error "the build gives each program its name, default device, usage, purpose and version"
#endif

extern const NativeProgram native_program = {NATIVE_PROGRAM_NAME, NATIVE_DEFAULT_DEVICE,
                                             NATIVE_USAGE, NATIVE_PURPOSE, NATIVE_VERSION,
                                             NATIVE_OPTION, NATIVE_OPTION_MEANING,
                                             NATIVE_OUTPUT_IS_STREAM, NATIVE_TAKES_OPERANDS};
