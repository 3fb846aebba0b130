// The commands the menu runs, and their limits.
#include "daemon/panelmenu/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace panelmenu {
namespace {

// Runs a menu item's command in a forked child and turns its end into a line of text.
// Command::start forks and arms the Limit; output_ready then drains the pipe into Output, tick
// sends the signals that are due, and reap collects the exit status, exec's error and the first
// line into an Ending. result_text and ending_line word that Ending. Times are milliseconds handed
// in by the caller, so start and tick must be given the same clock.
constexpr std::size_t READ_CHUNK = 4096;

}  // namespace

void Limit::start(int64_t now, int limit_seconds)
{
    // Widened before the multiplication, so a large limit cannot overflow int. Started at 1000
    // with a limit of 5, the deadline is 6000; a tick at 6100 returns terminate and sets the kill
    // for 8100.
    deadline_ = now + int64_t(limit_seconds) * 1000;
    kill_at_ = INT64_MAX;
    terminated_ = false;
    killed_ = false;
}

Limit::Due Limit::tick(int64_t now)
{
    if (!terminated_ && now >= deadline_) {
        terminated_ = true;
        kill_at_ = now + GRACE_MS;
        return Due::terminate;
    }
    // The grace counts from the tick that returned terminate, not from the deadline, so a late
    // tick still leaves the command its full grace.
    if (terminated_ && !killed_ && now >= kill_at_) {
        killed_ = true;
        return Due::kill;
    }
    return Due::nothing;
}

int64_t Limit::next_at() const
{
    if (!terminated_) {
        return deadline_;
    }
    return killed_ ? INT64_MAX : kill_at_;
}

void Output::take(const char* data, std::size_t size)
{
    // Bytes past LABEL_MAX are dropped, but the scan goes on to the line feed, so a later line
    // never joins the first.
    for (std::size_t at = 0; at < size && !first_done_; ++at) {
        if (data[at] == '\n') {
            first_done_ = true;
        } else if (first_.size() < LABEL_MAX) {
            first_ += data[at];
        }
    }
}

std::string Output::line() const
{
    std::string out = first_;
    if (!out.empty() && out.back() == '\r') {
        out.pop_back();
    }
    return out;
}

std::string result_text(const Ending& ending)
{
    // Checked first because a child that failed to exec also exits with 127, which would otherwise
    // read as "status 127".
    if (ending.exec_errno != 0) {
        return std::string("cannot run: ") + strerror(ending.exec_errno);
    }
    int status = ending.wait_status;
    std::string head;
    // Comes before the exit status: a command that answers SIGTERM by exiting 0 still reads as
    // over its limit, not "ok".
    if (ending.over_limit) {
        head = "over " + std::to_string(ending.limit_seconds) + " s, ended";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        head = "ok";
    } else if (WIFEXITED(status)) {
        head = "status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        head = "signal " + std::to_string(WTERMSIG(status));
    }
    const std::string& line = ending.first_line;
    std::string text = line.empty() ? head : head + ": " + line;
    return text.substr(0, LABEL_MAX);
}

std::string ending_line(const Ending& ending, ItemKind kind)
{
    bool clean = ending.exec_errno == 0 && !ending.over_limit &&
                 WIFEXITED(ending.wait_status) && WEXITSTATUS(ending.wait_status) == 0;
    // A show item that ends well without printing gives an empty line, not "ok".
    return kind == ItemKind::show && clean ? ending.first_line : result_text(ending);
}

void child_signals_reset()
{
    // A blocked mask and ignored signals survive exec, so both are undone before it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        signal(number, SIG_DFL);
    }
}

Command::~Command()
{
    close_fds();
}

void Command::close_fds()
{
    for (int* fd : {&output_, &failure_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// In a process group of its own, standard input /dev/null, its output and errors into
// a pipe.
bool Command::start(const Item& item, int64_t now, std::string& why)
{
    int out[2], failure[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = strerror(errno);
        return false;
    }
    if (pipe2(failure, O_CLOEXEC) != 0) {
        why = strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& word : item.command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        why = strerror(errno);
        for (int fd : {out[0], out[1], failure[0], failure[1]}) {
            close(fd);
        }
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        child_signals_reset();
        int none = open("/dev/null", O_RDONLY);
        if (none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0) {
            int error = errno;
            ssize_t written = write(failure[1], &error, sizeof error);
            (void)written;
            _exit(127);
        }
        // Returns only on failure. On success close-on-exec shuts the failure pipe, and reap reads
        // end of file there instead of an errno.
        execvp(argv[0], argv.data());
        int error = errno;
        ssize_t written = write(failure[1], &error, sizeof error);
        (void)written;
        _exit(127);
    }
    // Both sides set the group, so that it is there before either goes on.
    setpgid(pid, pid);
    // The parent must drop its write ends, or neither pipe would ever reach its end.
    close(out[1]);
    close(failure[1]);
    // Lets output_ready stop at an empty pipe instead of blocking the caller.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    close_fds();
    pid_ = pid;
    output_ = out[0];
    failure_ = failure[0];
    limit_.start(now, item.limit_seconds);
    out_ = Output();
    // Only the pointer is kept, and reap reads the limit through it: the item must outlive the
    // run.
    item_ = &item;
    return true;
}

void Command::output_ready()
{
    if (output_ < 0) {
        return;
    }
    char chunk[READ_CHUNK];
    while (true) {
        ssize_t got = read(output_, chunk, sizeof chunk);
        if (got > 0) {
            out_.take(chunk, std::size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        close(output_);
        output_ = -1;
        return;
    }
}

bool Command::reap(Ending& ending)
{
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so this can be polled.
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return false;
    }
    // What it left in the pipe is read; a process it left behind holding the pipe is
    // not waited for.
    output_ready();
    ending = Ending();
    int error = 0;
    if (failure_ >= 0 && read(failure_, &error, sizeof error) == ssize_t(sizeof error)) {
        ending.exec_errno = error;
    }
    close_fds();
    pid_ = -1;
    ending.over_limit = limit_.over();
    ending.limit_seconds = item_->limit_seconds;
    ending.wait_status = status;
    ending.first_line = out_.line();
    return true;
}

void Command::tick(int64_t now)
{
    if (pid_ <= 0) {
        return;
    }
    switch (limit_.tick(now)) {
    case Limit::Due::nothing:
        return;
    case Limit::Due::terminate:
        end_now();
        return;
    case Limit::Due::kill:
        kill(-pid_, SIGKILL);
        return;
    }
}

void Command::end_now()
{
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        // A stopped process acts on SIGTERM only once it is continued.
        kill(-pid_, SIGCONT);
    }
}

}  // namespace panelmenu
