// The argument list handed to program_main. A program links one of two forms:
// arguments.cpp makes it from the command tail, no_arguments.cpp, for a program that
// reads no arguments, gives only an empty entry 0 and leaves the tail alone.
#ifndef PLATFORM_DOS_ARGUMENTS_H
#define PLATFORM_DOS_ARGUMENTS_H

// Points *list at the entries, followed by a null pointer; returns their count.
int dos_arguments(char*** list);

#endif
