// A program that reads no keys leaves the console as it is.
#include "platform/windows/windows_form.h"

bool keyboard_setup()
{
    return false;
}

void keyboard_restore()
{
}
