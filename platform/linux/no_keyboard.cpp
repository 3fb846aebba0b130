// A program that reads no keys leaves the terminal as it is.
#include "platform/linux/linux.h"

void keyboard_setup()
{
}

void keyboard_restore()
{
}
