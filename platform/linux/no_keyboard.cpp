// A program that reads no keys leaves the terminal as it is.
#include "platform/linux/linux.h"

bool keyboard_setup()
{
    return false;
}

void keyboard_restore()
{
}
