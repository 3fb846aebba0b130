// Standard output on DOS, for a program that prints as it runs (the test program that
// shows its argument list); the shipped programs print only their last words, through
// program_exit_with_message.
#ifndef PLATFORM_DOS_CONSOLE_H
#define PLATFORM_DOS_CONSOLE_H

// Writes the text to standard output, each line feed as carriage return and line feed.
void dos_print(const char* text);

#endif
