// A program that reads no keys leaves the terminal or console as it is.
#include "platform/native/native.h"

bool keyboard_setup()
{
    return false;
}

void keyboard_restore()
{
}
