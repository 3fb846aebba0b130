// Not shipped: runs a command line that holds an unpaired surrogate, which no shell or
// batch file can hand a program (each reads text, and a lone half is none). Every "<D800>"
// in the command line becomes that one UTF-16 unit; the command has this program's
// standard streams, and its status is this program's.
//
//     lone_surrogate.exe "COMMAND LINE"
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include <shellapi.h>

namespace {

constexpr wchar_t MARK[] = L"<D800>";
constexpr wchar_t LONE_HALF = 0xD800;
constexpr size_t LINE_SIZE = 32768;

wchar_t line[LINE_SIZE];

}  // namespace

int main()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 2 || wcslen(arguments[1]) >= LINE_SIZE) {
        fprintf(stderr, "usage: lone_surrogate \"COMMAND LINE\"\n");
        return 2;
    }
    size_t used = 0;
    for (const wchar_t* at = arguments[1]; *at != 0;) {
        if (wcsncmp(at, MARK, wcslen(MARK)) == 0) {
            line[used++] = LONE_HALF;
            at += wcslen(MARK);
        } else {
            line[used++] = *at++;
        }
    }
    line[used] = 0;
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    PROCESS_INFORMATION command = {};
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &command)) {
        fprintf(stderr, "lone_surrogate: cannot run it (error %lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(command.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(command.hProcess, &status);
    return int(status);
}
