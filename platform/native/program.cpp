// The program's own words, built into each native program with its name, default device,
// usage, purpose and version (NATIVE_PROGRAM_NAME, NATIVE_DEFAULT_DEVICE, NATIVE_USAGE,
// NATIVE_PURPOSE, NATIVE_VERSION).
#include "platform/native/native.h"

#if !defined(NATIVE_PROGRAM_NAME) || !defined(NATIVE_DEFAULT_DEVICE) || \
    !defined(NATIVE_USAGE) || !defined(NATIVE_PURPOSE) || !defined(NATIVE_VERSION)
#error "the build gives each program its name, default device, usage, purpose and version"
#endif

extern const NativeProgram native_program = {NATIVE_PROGRAM_NAME, NATIVE_DEFAULT_DEVICE,
                                             NATIVE_USAGE, NATIVE_PURPOSE, NATIVE_VERSION};
