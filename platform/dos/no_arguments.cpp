/*
 * Serves one static, ready-made argument list that outlives the call.
 */
#include "platform/dos/arguments.h"

namespace {

char no_path[1];
char* entries[] = {no_path, nullptr};

}  // namespace

int dos_arguments(char*** list)
{
    *list = entries;
    return 1;
}
