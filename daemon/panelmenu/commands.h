// The commands the menu runs: a child process each, in a process group of its own, its
// output into a pipe of which the first line is kept, its time limit with SIGTERM and,
// a grace later, SIGKILL. The limit's clock and the result's words are pure, for the
// tests; Command holds the process. Host-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "daemon/panelmenu/menu_file.h"

namespace panelmenu {

// A command over its limit is sent SIGTERM, and SIGKILL this long after.
constexpr int64_t GRACE_MS = 2000;

// The limit of a command started at a time: what is due when.
class Limit {
public:
    enum class Due { nothing, terminate, kill };

    void start(int64_t now, int limit_seconds);
    // What is due at now, each once: SIGTERM at the limit, SIGKILL GRACE_MS after it.
    Due tick(int64_t now);
    int64_t next_at() const;  // INT64_MAX once both went
    bool over() const { return terminated_; }

private:
    int64_t deadline_ = INT64_MAX;
    int64_t kill_at_ = INT64_MAX;
    bool terminated_ = false;
    bool killed_ = false;
};

// What a command's output leaves: its first line (at most a label's length), the rest
// read and dropped.
class Output {
public:
    void take(const char* data, std::size_t size);
    std::string line() const;  // without a carriage return at its end

private:
    std::string first_;
    bool first_done_ = false;
};

// How a command ended, and the line the menu shows for it.
struct Ending {
    int exec_errno = 0;       // it could not be run: exec's error
    bool over_limit = false;  // SIGTERM went at its limit
    int limit_seconds = 0;
    int wait_status = 0;      // waitpid's
    std::string first_line;   // of what it printed
};
std::string result_text(const Ending& ending);
// A show item shows the line its command printed when it ended well, the result else.
std::string ending_line(const Ending& ending, ItemKind kind);

// One command running, or none.
class Command {
public:
    Command() = default;
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Starts the item's command: false and why when it could not be started.
    bool start(const Item& item, int64_t now, std::string& why);
    bool running() const { return pid_ > 0; }
    const Item* item() const { return item_; }
    int output_fd() const { return output_; }  // -1 once the pipe has ended

    // Reads what the pipe holds now, and closes it once it has ended.
    void output_ready();
    // True, with how it ended, once the process has ended (it is reaped then).
    bool reap(Ending& ending);
    // The limit's signals, when due.
    void tick(int64_t now);
    int64_t next_at() const { return running() ? limit_.next_at() : INT64_MAX; }
    // SIGTERM to its group at once (the menu ends), no wait.
    void end_now();

private:
    void close_fds();

    pid_t pid_ = -1;
    int output_ = -1;   // the read end of its standard output and error
    int failure_ = -1;  // the read end of exec's failure, closed on exec
    Limit limit_;
    Output out_;
    const Item* item_ = nullptr;
};

// The signals a child takes as they come, whatever the menu blocked or ignored.
void child_signals_reset();

}  // namespace panelmenu
