// --device's own paneld.
#include "daemon/panelmenu/own_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "daemon/common/words.h"
#include "daemon/panelmenu/commands.h"
#include "daemon/panelmenu/options.h"

namespace panelmenu {
namespace {

// A paneld of --device's own is waited for this long to listen.
constexpr int64_t DAEMON_START_MS = 10000;
// Begins with a slash because it is appended directly to the folder's name.
constexpr char SOCKET_NAME[] = "/paneld.sock";

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

// The path of a paneld in this program's own folder, or "" when there is none that can be run:
// /usr/bin/panelmenu gives /usr/bin/paneld.
std::string paneld_beside()
{
    char self[4096];
    ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0) {
        return "";
    }
    // readlink writes no ending null, which is why it was offered one byte less than the buffer
    // holds.
    self[size] = 0;
    std::string path = self;
    std::string beside = path.substr(0, path.find_last_of('/') + 1) + "paneld";
    return access(beside.c_str(), X_OK) == 0 ? beside : "";
}

}  // namespace

void own_daemon_leave(const OwnDaemon& daemon)
{
    if (daemon.folder.empty()) {
        return;
    }
    // The socket goes first, as rmdir removes only an empty folder. It may never have been made,
    // so a failure here is passed over.
    unlink(daemon.socket.c_str());
    rmdir(daemon.folder.c_str());
}

OwnDaemon own_daemon_start(const std::string& device, const sigset_t& handled)
{
    OwnDaemon daemon;
    // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
    // X's. The folder it makes is open to this user alone.
    char folder[] = "/tmp/panelmenu-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        say(std::string("no folder for paneld's socket: ") + strerror(errno));
        _exit(STATUS_NO_DAEMON);
    }
    daemon.folder = folder;
    daemon.socket = daemon.folder + SOCKET_NAME;
    std::string beside = paneld_beside();
    // A bare name makes execlp search PATH; one with a slash is run as it is.
    std::string program = beside.empty() ? "paneld" : beside;
    pid_t pid = fork();
    if (pid < 0) {
        say(std::string("paneld cannot be started: ") + strerror(errno));
        own_daemon_leave(daemon);
        _exit(STATUS_NO_DAEMON);
    }
    if (pid == 0) {
        // Done before the exec, because the blocked signals inherited from the menu would
        // otherwise stay blocked in paneld.
        child_signals_reset();
        // Standard error is left alone, so that paneld's own message about a refused device is
        // still seen.
        int none = open("/dev/null", O_RDWR);
        dup2(none, STDIN_FILENO);
        dup2(none, STDOUT_FILENO);
        execlp(program.c_str(), program.c_str(), "--device", device.c_str(), "--socket",
               daemon.socket.c_str(), static_cast<char*>(nullptr));
        say("paneld cannot be started: " + program + ": " + strerror(errno));
        // 127 tells the parent that the exec failed; the wait below turns it into
        // STATUS_NO_DAEMON.
        _exit(127);
    }
    daemon.pid = pid;
    // Until it listens: its end (a device refused) is ours, and an ending signal meanwhile
    // ends it first.
    const timespec tick{0, 10'000'000};
    int64_t until = monotonic_ms() + DAEMON_START_MS;
    int ending = 0;
    while (monotonic_ms() < until) {
        int status = 0;
        // An ordinary exit status is passed on as the menu's own. 127 or a death by signal becomes
        // STATUS_NO_DAEMON.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            own_daemon_leave(daemon);
            _exit(WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status)
                                                                  : STATUS_NO_DAEMON);
        }
        if (access(daemon.socket.c_str(), F_OK) == 0) {
            return daemon;
        }
        // Also the pause between two looks, 10 ms at most. The signals must be blocked for it to
        // take them. SIGCHLD only cuts the pause short, and the next waitpid finds out what ended.
        int got = sigtimedwait(&handled, nullptr, &tick);
        if (got > 0 && got != SIGCHLD) {
            ending = got;
            break;
        }
    }
    if (ending == 0) {
        say("paneld did not listen within 10 s");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    own_daemon_leave(daemon);
    if (ending != 0) {
        // The signal gets its default action back, is unblocked and raised again, so that whoever
        // started the menu sees it ended by that signal.
        signal(ending, SIG_DFL);
        sigset_t just;
        sigemptyset(&just);
        sigaddset(&just, ending);
        sigprocmask(SIG_UNBLOCK, &just, nullptr);
        raise(ending);
    }
    _exit(STATUS_NO_DAEMON);
}

}  // namespace panelmenu
