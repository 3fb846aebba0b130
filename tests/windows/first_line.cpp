// Not shipped: a script's reader of events as a Windows program is one. Runs a command
// line with this program's standard input and its standard output a Windows pipe, reads lines
// from the pipe until one is the line wanted, prints it, and closes its end of the pipe,
// as a script's "find the first press and stop" does. Then it waits for the command to
// end and prints how long that took and its status, so that a case can see that the
// command noticed its reader gone on its own, with nothing more to write.
//
//     first_line.exe WANTED "COMMAND LINE"
#include <stdio.h>
#include <string.h>
#include <windows.h>

namespace {

constexpr DWORD END_LIMIT_MS = 20000;
constexpr size_t LINE_SIZE = 256;

// Reads one line (without its CR LF) into line; false at the pipe's end.
bool read_line(HANDLE pipe, char* line)
{
    size_t length = 0;
    for (;;) {
        char byte = 0;
        DWORD got = 0;
        if (!ReadFile(pipe, &byte, 1, &got, nullptr) || got == 0) {
            return false;
        }
        if (byte == '\n') {
            if (length > 0 && line[length - 1] == '\r') {
                --length;
            }
            line[length] = 0;
            return true;
        }
        if (length + 1 < LINE_SIZE) {
            line[length++] = byte;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: first_line WANTED \"COMMAND LINE\"\n");
        return 2;
    }
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherited, 0) ||
        !SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0)) {
        fprintf(stderr, "first_line: no pipe (error %lu)\n", GetLastError());
        return 2;
    }
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = writer;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION command = {};
    if (!CreateProcessA(nullptr, argv[2], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &command)) {
        fprintf(stderr, "first_line: cannot run %s (error %lu)\n", argv[2], GetLastError());
        return 2;
    }
    CloseHandle(writer);
    char line[LINE_SIZE];
    bool found = false;
    while (!found && read_line(reader, line)) {
        found = strcmp(line, argv[1]) == 0;
    }
    CloseHandle(reader);
    DWORD closed = GetTickCount();
    printf("%s\n", found ? line : "(not found)");
    fflush(stdout);
    if (WaitForSingleObject(command.hProcess, END_LIMIT_MS) != WAIT_OBJECT_0) {
        printf("still running after %lu ms\n", END_LIMIT_MS);
        TerminateProcess(command.hProcess, 1);
        return 1;
    }
    DWORD status = 0;
    GetExitCodeProcess(command.hProcess, &status);
    printf("ended %lu ms after the pipe was closed, status %lu\n", GetTickCount() - closed,
           status);
    return found ? 0 : 1;
}
