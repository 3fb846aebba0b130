// panelmenu: a menu on the panel's two switches, from a menu file, as a client of paneld.
// Host-only: one event loop (poll) over the daemon's socket, the running command's pipe
// and the signals (signalfd), with the time each part waits for.
//
// Idle, the menu has written no line: the daemon shows the other clients' lines, and the
// menu hears every switch event (events all). The first press brings it to the front
// (its priority above theirs, its lines written); after the idle time it goes behind
// again by leaving and coming back on a fresh connection, with no line written, so that
// the daemon draws the next client's lines at once.
//
// The parts: the screens and keys (screens.h, on the clock handed in), the commands
// (commands.h), the connection (connection.h), the options (options.h), the menu file
// (menu_load.h, menu_file.h) and --device's own paneld (own_daemon.h).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "daemon/common/words.h"
#include "daemon/panelmenu/commands.h"
#include "daemon/panelmenu/connection.h"
#include "daemon/panelmenu/menu_load.h"
#include "daemon/panelmenu/options.h"
#include "daemon/panelmenu/own_daemon.h"
#include "daemon/panelmenu/screens.h"

namespace panelmenu {
namespace {

// The loop waits at most this long, whatever waits for the time.
constexpr int64_t WAIT_MOST_MS = 60'000;

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

class MenuProgram {
public:
    MenuProgram(const Options& options, std::unique_ptr<Menu> top, OwnDaemon daemon)
        : top_(std::move(top)),
          screens_(*top_, options.long_ms, int64_t(options.idle_seconds) * 1000),
          daemon_(std::move(daemon)),
          link_(daemon_.pid > 0 ? daemon_.socket : options.socket, options.priority,
                daemon_.pid > 0)
    {
    }

    int run();

private:
    void heard(const paneld_protocol::Heard& line, int64_t now);
    void settle(int64_t now);
    void command_ended(int64_t now);
    void own_daemon_check();
    [[noreturn]] void end_on(int signal_number);

    std::unique_ptr<Menu> top_;
    Screens screens_;
    Command command_;
    OwnDaemon daemon_;
    DaemonLink link_;
};

void MenuProgram::heard(const paneld_protocol::Heard& line, int64_t now)
{
    using Kind = paneld_protocol::Heard::Kind;
    if (line.kind == Kind::pressed && (line.number == 0 || line.number == 1)) {
        screens_.pressed(int(line.number), now);
    } else if (line.kind == Kind::released) {
        screens_.released(now);
    }
    // id, panel gone and back: the daemon redraws the lines itself.
    settle(now);
}

// What the screens asked for is done: a command started, the lines sent, behind.
void MenuProgram::settle(int64_t now)
{
    for (const Item* item = screens_.take_start(); item != nullptr;
         item = screens_.take_start()) {
        std::string why;
        if (!command_.start(*item, now, why)) {
            screens_.not_started(why, now);
        }
    }
    if (screens_.take_behind()) {
        link_.behind(now);
    }
    if (screens_.in_front()) {
        link_.front(screens_.lines(), now);
    }
}

void MenuProgram::command_ended(int64_t now)
{
    Ending ending;
    const Item* item = command_.item();
    if (command_.reap(ending)) {
        screens_.ended(ending_line(ending, item->kind), now);
        settle(now);
    }
}

// A paneld of our own that has ended leaves nothing to show the menu on.
void MenuProgram::own_daemon_check()
{
    int status = 0;
    if (daemon_.pid <= 0 || waitpid(daemon_.pid, &status, WNOHANG) != daemon_.pid) {
        return;
    }
    say("the paneld of --device ended");
    command_.end_now();
    link_.close();
    own_daemon_leave(daemon_);
    _exit(STATUS_NO_DAEMON);
}

[[noreturn]] void MenuProgram::end_on(int signal_number)
{
    command_.end_now();
    link_.close();
    if (daemon_.pid > 0) {
        kill(daemon_.pid, SIGTERM);
        int status;
        while (waitpid(daemon_.pid, &status, 0) < 0 && errno == EINTR) {
        }
        own_daemon_leave(daemon_);
    }
    signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// The signals the loop takes through its signalfd, blocked from the start (before a
// paneld of our own is started, so that an end on one ends it too).
sigset_t handled_signals()
{
    sigset_t handled;
    sigemptyset(&handled);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&handled, number);
    }
    return handled;
}

int MenuProgram::run()
{
    sigset_t handled = handled_signals();
    int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    own_daemon_check();
    link_.tick(monotonic_ms());
    while (true) {
        pollfd looks[3];
        int count = 0;
        looks[count++] = {signals, POLLIN, 0};
        int sock_at = -1, child_at = -1;
        if (link_.connected()) {
            sock_at = count;
            looks[count++] = {link_.fd(), link_.poll_events(), 0};
        }
        if (command_.output_fd() >= 0) {
            child_at = count;
            looks[count++] = {command_.output_fd(), POLLIN, 0};
        }
        int64_t next = std::min({screens_.next_at(), command_.next_at(), link_.next_at()});
        int wait = -1;
        if (next != INT64_MAX) {
            wait = int(std::clamp<int64_t>(next - monotonic_ms(), 0, WAIT_MOST_MS));
        }
        int ready = poll(looks, nfds_t(count), wait);
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll: ") + strerror(errno));
            return 1;
        }
        // The daemon's lines first: a press it told of before a command ended is taken
        // while the command still runs.
        if (sock_at >= 0 && looks[sock_at].revents != 0) {
            link_.service(looks[sock_at].revents, monotonic_ms(),
                          [&](const paneld_protocol::Heard& line) {
                              heard(line, monotonic_ms());
                          });
        }
        if (ready > 0 && (looks[0].revents & POLLIN)) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    own_daemon_check();
                    command_.output_ready();
                    command_ended(monotonic_ms());
                } else {
                    end_on(int(info.ssi_signo));
                }
            }
        }
        if (child_at >= 0 && looks[child_at].revents != 0) {
            command_.output_ready();
            command_ended(monotonic_ms());
        }
        int64_t now = monotonic_ms();
        link_.tick(now);
        command_.tick(now);
        screens_.tick(now);
        settle(now);
    }
}

}  // namespace
}  // namespace panelmenu

int main(int argc, char** argv)
{
    using namespace panelmenu;
    Reading reading = options_read(argc, argv);
    switch (reading.ask) {
    case Reading::Ask::help:
        fputs(HELP, stdout);
        fflush(stdout);
        return 0;
    case Reading::Ask::version:
        printf("%s %s\n", PROGRAM, PANELMENU_VERSION);
        fflush(stdout);
        return 0;
    case Reading::Ask::usage:
        say(reading.error + " (see --help)");
        return STATUS_USAGE;
    case Reading::Ask::run:
        break;
    }
    const Options& options = reading.options;
    std::string message;
    auto menu = menu_load(options.file, geteuid(), message);
    if (!menu) {
        say(message);
        return STATUS_MENU_FILE;
    }
    sigset_t handled = handled_signals();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    OwnDaemon daemon;
    if (!options.device.empty()) {
        daemon = own_daemon_start(options.device, handled);
    }
    MenuProgram program(options, std::move(menu), std::move(daemon));
    return program.run();
}
