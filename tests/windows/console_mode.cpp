// Not shipped: prints the input mode of the console on standard input, so that a case
// can see what a program left behind in the console that it shares with the shell.
#include <stdio.h>
#include <windows.h>

int main()
{
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        printf("no console\n");
        return 1;
    }
    printf("%lu\n", static_cast<unsigned long>(mode));
    return 0;
}
