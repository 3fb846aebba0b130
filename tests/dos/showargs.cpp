// A DOS test program, not shipped: prints its argument list, one entry a line in
// brackets, so the end-to-end tests can see what the start-up made of the command tail.
#include "platform/dos/console.h"
#include "platform/platform.h"

int program_main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        dos_print("[");
        dos_print(argv[i]);
        dos_print("]\n");
    }
    return argc;
}
