// panelmenu: a menu on the panel's two switches, from a menu file, as a client of paneld.
// Host-only: one event loop (poll) over the daemon's socket, the running command's pipe,
// the signals (signalfd) and the timers of the keys, the idle time and the command.
//
// Idle, the menu has written no line: the daemon shows the other clients' lines, and the
// menu hears every switch event (events all). The first press brings it to the front
// (its priority above theirs, its lines written); after the idle time it goes behind
// again by leaving and coming back on a fresh connection, with no line written, so that
// the daemon draws the next client's lines at once.
//
// With --device, a paneld of its own holds the device, on a socket in a private folder.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/common/words.h"
#include "daemon/panelmenu/menu_file.h"
#include "daemon/statuses.h"

namespace panelmenu {
namespace {

constexpr char PROGRAM[] = "panelmenu";
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

// The statuses (daemon/statuses.h): STATUS_USAGE, STATUS_MENU_FILE, and STATUS_NO_DAEMON
// when paneld for --device cannot be started (its own status, 5 to 8 and 12, is passed on).

constexpr int LONG_DEFAULT_MS = 1000;
constexpr int LONG_MIN_MS = 100;
constexpr int LONG_MAX_MS = 10000;
constexpr int IDLE_DEFAULT_SECONDS = 30;
constexpr int IDLE_MAX_SECONDS = 3600;
constexpr int PRIORITY_DEFAULT = 50;
constexpr int PRIORITY_MAX = 99;
// A command over its limit is sent SIGTERM, and SIGKILL this long after.
constexpr int64_t GRACE_MS = 2000;
// Reconnecting to a daemon gone: the first try at once, then after a wait that doubles
// up to a second.
constexpr int64_t RECONNECT_FIRST_MS = 50;
constexpr int64_t RECONNECT_MAX_MS = 1000;
// The daemon's lines are short; a longer one is no line of its protocol and is dropped.
constexpr std::size_t INCOMING_MAX = 4096;
// What waits to go to the daemon; more and the connection is taken for stuck.
constexpr std::size_t OUTGOING_MAX = 65536;
constexpr std::size_t READ_CHUNK = 4096;
constexpr int64_t MENU_FILE_MAX = 1 << 20;
// A paneld of --device's own is waited for this long to listen.
constexpr int64_t DAEMON_START_MS = 10000;

constexpr char SURE_TEXT[] = "Sure? Sw1 yes";
constexpr char RUNNING_TEXT[] = "running...";

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

// --- Options ---

struct Options {
    std::string file;
    std::string socket;
    std::string device;  // --device: a paneld of its own
    int long_ms = LONG_DEFAULT_MS;
    int idle_seconds = IDLE_DEFAULT_SECONDS;
    int priority = PRIORITY_DEFAULT;
};

const char HELP[] =
    "usage: panelmenu [--socket PATH | --device PATH] [--long MS] [--idle SECONDS]\n"
    "                 [--priority N] FILE\n"
    "A menu on the panel's two switches, from the menu file FILE, shown in front of\n"
    "paneld's other clients from the first press until the idle time.\n"
    "Sw0 next item, Sw1 select, a long press back.\n"
    "  --socket PATH     paneld's socket (default /run/paneld/ttyS0.sock)\n"
    "  --device PATH     runs a paneld of its own on this device instead\n"
    "  --long MS         a press this long goes back, 100 to 10000 (default 1000)\n"
    "  --idle SECONDS    behind again after this long without a press, 1 to 3600\n"
    "                    (default 30)\n"
    "  --priority N      the priority in front, 1 to 99 (default 50)\n"
    "  --help            this text\n"
    "  --version         shows the program's name and version\n"
    PANELMENU_HELP_STATUSES
    "An ending signal ends it as it ends any program.\n";

[[noreturn]] void usage_error(const std::string& text)
{
    say(text + " (see --help)");
    _exit(STATUS_USAGE);
}

int number_of(const std::string& name, const std::string& text, int low, int high,
              const char* what)
{
    int value = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failed != std::errc() || end != text.data() + text.size() ||
        value < low || value > high) {
        usage_error(name + " takes " + what + " from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not " + message_escaped(text));
    }
    return value;
}

Options options_take(int argc, char** argv)
{
    Options options;
    bool options_end = false;
    for (int at = 1; at < argc; ++at) {
        std::string argument = argv[at];
        auto value = [&](const std::string& name) {
            return option_value(argc, argv, at, name, usage_error);
        };
        if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
            if (!options.file.empty()) {
                usage_error("one menu file is taken, not also " + message_escaped(argument));
            }
            if (argument.empty()) {
                usage_error("the menu file's name is empty");
            }
            options.file = argument;
            continue;
        }
        if (argument == "--") {
            options_end = true;
        } else if (argument == "--help") {
            fputs(HELP, stdout);
            fflush(stdout);
            _exit(0);
        } else if (argument == "--version") {
            printf("%s %s\n", PROGRAM, PANELMENU_VERSION);
            fflush(stdout);
            _exit(0);
        } else if (auto socket = value("--socket")) {
            options.socket = *socket;
        } else if (auto device = value("--device")) {
            options.device = *device;
        } else if (auto long_ms = value("--long")) {
            options.long_ms = number_of("--long", *long_ms, LONG_MIN_MS, LONG_MAX_MS,
                                        "milliseconds");
        } else if (auto idle = value("--idle")) {
            options.idle_seconds = number_of("--idle", *idle, 1, IDLE_MAX_SECONDS, "seconds");
        } else if (auto priority = value("--priority")) {
            options.priority = number_of("--priority", *priority, 1, PRIORITY_MAX,
                                         "a priority");
        } else {
            usage_error("unknown option " + message_escaped(argument));
        }
    }
    if (options.file.empty()) {
        usage_error("no menu file given");
    }
    if (!options.socket.empty() && !options.device.empty()) {
        usage_error("--socket and --device exclude each other");
    }
    if (options.socket.empty() && options.device.empty()) {
        options.socket = daemon_socket_for(DEFAULT_DEVICE);
    }
    if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        usage_error("--socket takes a path of at most " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes, not " +
                    std::to_string(options.socket.size()));
    }
    return options;
}

std::unique_ptr<Menu> menu_load(const std::string& path)
{
    std::string shown = message_escaped(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat about {};
    if (fd < 0 || fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) ||
        about.st_size > MENU_FILE_MAX) {
        int why = errno;
        std::string reason = fd < 0 ? strerror(why)
                             : !S_ISREG(about.st_mode)
                                 ? "not a plain file"
                                 : "over 1 MiB, more than a menu holds";
        say(shown + ": cannot be read: " + reason);
        _exit(STATUS_MENU_FILE);
    }
    std::string text;
    char chunk[READ_CHUNK];
    while (true) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            say(shown + ": cannot be read: " + strerror(errno));
            _exit(STATUS_MENU_FILE);
        }
        if (got == 0 || int64_t(text.size()) + got > MENU_FILE_MAX) {
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    close(fd);
    MenuError error;
    auto menu = menu_parse(text, error);
    if (!menu) {
        std::string where = error.line > 0 ? ":" + std::to_string(error.line) + ":" +
                                                 std::to_string(error.column)
                                           : "";
        say(shown + where + ": " + error.why);
        _exit(STATUS_MENU_FILE);
    }
    return menu;
}

// --- The running command ---

// What a command's output leaves: its first line (at most a label's length), the rest
// read and dropped.
struct Output {
    std::string first;
    bool first_done = false;

    void take(const char* data, std::size_t size)
    {
        for (std::size_t at = 0; at < size && !first_done; ++at) {
            if (data[at] == '\n') {
                first_done = true;
            } else if (first.size() < LABEL_MAX) {
                first += data[at];
            }
        }
    }

    std::string line() const
    {
        std::string out = first;
        if (!out.empty() && out.back() == '\r') {
            out.pop_back();
        }
        return out;
    }
};

struct Child {
    pid_t pid = -1;
    int output = -1;  // the read end of its standard output and error
    int failure = -1;  // the read end of exec's failure, closed on exec
    int64_t deadline = 0;
    int64_t kill_at = 0;  // SIGKILL's time once SIGTERM went
    bool terminated = false;
    Output out;
    const Item* item = nullptr;
    int exec_errno = 0;
};

void unblock_all_in_child()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        signal(number, SIG_DFL);
    }
}

// Starts the item's command in a process group of its own, standard input /dev/null,
// its output and errors into a pipe. False and why when it could not be started.
bool child_start(Child& child, const Item& item, std::string& why)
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
        unblock_all_in_child();
        int none = open("/dev/null", O_RDONLY);
        if (none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0) {
            int error = errno;
            ssize_t written = write(failure[1], &error, sizeof error);
            (void)written;
            _exit(127);
        }
        execvp(argv[0], argv.data());
        int error = errno;
        ssize_t written = write(failure[1], &error, sizeof error);
        (void)written;
        _exit(127);
    }
    // Both sides set the group, so that it is there before either goes on.
    setpgid(pid, pid);
    close(out[1]);
    close(failure[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.output = out[0];
    child.failure = failure[0];
    child.deadline = monotonic_ms() + int64_t(item.limit_seconds) * 1000;
    child.kill_at = 0;
    child.terminated = false;
    child.out = Output();
    child.item = &item;
    child.exec_errno = 0;
    return true;
}

// Reads what the pipe holds now; false once it has ended.
bool child_read(Child& child)
{
    char chunk[READ_CHUNK];
    while (true) {
        ssize_t got = read(child.output, chunk, sizeof chunk);
        if (got > 0) {
            child.out.take(chunk, std::size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The result line of a command that ended with status (waitpid's).
std::string result_text(const Child& child, int status)
{
    if (child.exec_errno != 0) {
        return std::string("cannot run: ") + strerror(child.exec_errno);
    }
    std::string line = child.out.line();
    std::string head;
    if (child.terminated) {
        head = "over " + std::to_string(child.item->limit_seconds) + " s, ended";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        head = "ok";
    } else if (WIFEXITED(status)) {
        head = "status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        head = "signal " + std::to_string(WTERMSIG(status));
    }
    std::string text = line.empty() ? head : head + ": " + line;
    return text.substr(0, LABEL_MAX);
}

// --- The menu ---

enum class Screen { behind, browse, confirm, running, result, show };

class MenuProgram {
public:
    MenuProgram(Options options, std::unique_ptr<Menu> top)
        : options_(std::move(options)), top_(std::move(top)), menu_(top_.get())
    {
    }

    int run();

private:
    // The daemon's connection.
    void connect_now();
    void retry_later();
    void lost();
    void disconnect();
    void send(const std::string& text);
    void flush();
    void take_lines();
    void heard(const std::string& line);

    // The screens.
    void draw();
    void draw_empty();
    void front();
    void behind();
    void activity() { idle_at_ = monotonic_ms() + int64_t(options_.idle_seconds) * 1000; }

    // The keys.
    void pressed(int key);
    void released();
    void short_press(int key);
    void long_press();
    void select();
    void go_back();

    // The command.
    void start(const Item& item);
    void child_events();
    void child_finished(int status);
    void child_end_now();

    int64_t next_timer() const;
    void timers();
    [[noreturn]] void end_on(int signal_number);
    void own_daemon_check();

    Options options_;
    std::unique_ptr<Menu> top_;
    Menu* menu_;
    std::size_t index_ = 0;
    Screen screen_ = Screen::behind;
    std::string lines_[2];
    std::string shown_[2];  // what this connection has sent of each line
    bool sent_priority_ = false;

    int sock_ = -1;
    bool connected_ = false;
    bool greeted_ = false;  // the daemon's first line (id, or panel gone) has come
    int64_t reconnect_at_ = 0;
    int64_t reconnect_wait_ = RECONNECT_FIRST_MS;
    std::string incoming_;
    bool dropping_ = false;  // within a line over INCOMING_MAX
    std::string outgoing_;

    // The press under way: its switch, when it came, whether it is spent.
    int down_ = -1;
    int64_t down_at_ = 0;
    bool press_spent_ = false;

    int64_t idle_at_ = 0;
    Child child_;
    std::string result_;
    int64_t show_again_at_ = 0;
    const Item* shown_item_ = nullptr;
    int signals_ = -1;

public:
    pid_t own_daemon = -1;
};

void MenuProgram::connect_now()
{
    sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) {
        retry_later();
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t size = std::min(options_.socket.size(), sizeof address.sun_path - 1);
    memcpy(address.sun_path, options_.socket.data(), size);
    if (connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock_);
        sock_ = -1;
        retry_later();
        return;
    }
    connected_ = true;
    greeted_ = false;
    incoming_.clear();
    dropping_ = false;
    outgoing_.clear();
    shown_[0] = shown_[1] = std::string(1, '\n');  // nothing sent yet
    sent_priority_ = false;
    send("events all\n");
    if (screen_ != Screen::behind) {
        draw();
    } else if (own_daemon > 0) {
        draw_empty();
    }
}

void MenuProgram::retry_later()
{
    reconnect_at_ = monotonic_ms() + reconnect_wait_;
    reconnect_wait_ = std::min(reconnect_wait_ * 2, RECONNECT_MAX_MS);
}

// The connection lost: at once after one the daemon had greeted (it ended, or was
// restarted), later and later after one it closed unasked (too many clients, say), so
// that a daemon that refuses is not asked again and again.
void MenuProgram::lost()
{
    disconnect();
    if (greeted_) {
        reconnect_wait_ = RECONNECT_FIRST_MS;
        reconnect_at_ = monotonic_ms();
    } else {
        retry_later();
    }
}

void MenuProgram::disconnect()
{
    if (sock_ >= 0) {
        close(sock_);
    }
    sock_ = -1;
    connected_ = false;
}

void MenuProgram::send(const std::string& text)
{
    if (!connected_) {
        return;
    }
    outgoing_ += text;
    if (outgoing_.size() > OUTGOING_MAX) {
        say("the daemon takes nothing: connecting again");
        disconnect();
        reconnect_at_ = monotonic_ms();
        return;
    }
    flush();
}

void MenuProgram::flush()
{
    while (connected_ && !outgoing_.empty()) {
        ssize_t sent = ::send(sock_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            outgoing_.erase(0, std::size_t(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            lost();
        }
    }
}

void MenuProgram::take_lines()
{
    char chunk[READ_CHUNK];
    while (connected_) {
        ssize_t got = recv(sock_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got <= 0) {
            // The daemon gone (ended, restarted): come back as soon as it listens.
            lost();
            return;
        }
        for (ssize_t at = 0; at < got; ++at) {
            char c = chunk[at];
            if (c == '\n') {
                if (!dropping_) {
                    heard(incoming_);
                }
                incoming_.clear();
                dropping_ = false;
            } else if (!dropping_) {
                incoming_ += c;
                if (incoming_.size() > INCOMING_MAX) {
                    incoming_.clear();
                    dropping_ = true;
                }
            }
        }
    }
}

void MenuProgram::heard(const std::string& line)
{
    if (line.rfind("id ", 0) == 0 || line == "panel gone") {
        greeted_ = true;
    }
    if (line == "pressed 0") {
        pressed(0);
    } else if (line == "pressed 1") {
        pressed(1);
    } else if (line == "released") {
        released();
    }
    // id, panel gone and back: the daemon redraws the lines itself.
}

void MenuProgram::draw()
{
    switch (screen_) {
    case Screen::behind:
        return;
    case Screen::browse:
        lines_[0] = menu_->title;
        lines_[1] = menu_->items[index_].label;
        break;
    case Screen::confirm:
        lines_[0] = menu_->items[index_].label;
        lines_[1] = SURE_TEXT;
        break;
    case Screen::running:
        lines_[0] = menu_->items[index_].label;
        lines_[1] = RUNNING_TEXT;
        break;
    case Screen::result:
    case Screen::show:
        lines_[0] = menu_->items[index_].label;
        lines_[1] = result_;
        break;
    }
    std::string text;
    if (!sent_priority_) {
        text += "priority " + std::to_string(options_.priority) + "\n";
        sent_priority_ = true;
    }
    // Line 1 first: it is the one a press changes, and the one waited for.
    for (int line : {1, 0}) {
        if (shown_[line] != lines_[line]) {
            text += std::to_string(line) + " " + lines_[line] + "\n";
            shown_[line] = lines_[line];
        }
    }
    if (!text.empty()) {
        send(text);
    }
}

void MenuProgram::draw_empty()
{
    std::string text;
    for (int line : {0, 1}) {
        if (!shown_[line].empty()) {
            text += std::to_string(line) + " \n";
            shown_[line].clear();
        }
    }
    if (!text.empty()) {
        send(text);
    }
}

void MenuProgram::front()
{
    menu_ = top_.get();
    index_ = 0;
    screen_ = Screen::browse;
    activity();
    draw();
}

void MenuProgram::behind()
{
    screen_ = Screen::behind;
    menu_ = top_.get();
    index_ = 0;
    shown_item_ = nullptr;
    // A paneld of our own has no other client to show: the lines are emptied.
    if (own_daemon > 0) {
        draw_empty();
        return;
    }
    // A connection that has written lines keeps them in the daemon: a fresh one has none.
    if (connected_) {
        disconnect();
        connect_now();
    }
}

void MenuProgram::pressed(int key)
{
    if (down_ >= 0) {
        // The other switch came down while this one was held: the panel tells one state
        // at a time, so neither press does anything.
        press_spent_ = true;
        down_ = key;
        return;
    }
    down_ = key;
    down_at_ = monotonic_ms();
    press_spent_ = false;
    if (screen_ == Screen::behind) {
        press_spent_ = true;  // it brings the menu to the front, and does nothing else
        front();
        return;
    }
    if (child_.pid > 0) {
        press_spent_ = true;  // dropped, never queued for what comes after
        return;
    }
    activity();
}

void MenuProgram::released()
{
    int key = down_;
    bool spent = press_spent_;
    down_ = -1;
    press_spent_ = false;
    if (key < 0 || spent) {
        return;
    }
    if (monotonic_ms() - down_at_ >= options_.long_ms) {
        long_press();
    } else {
        short_press(key);
    }
}

void MenuProgram::short_press(int key)
{
    activity();
    switch (screen_) {
    case Screen::behind:
    case Screen::running:
        return;
    case Screen::browse:
        if (key == 0) {
            index_ = (index_ + 1) % menu_->items.size();
            draw();
        } else {
            select();
        }
        return;
    case Screen::confirm:
        if (key == 1) {
            start(menu_->items[index_]);
        } else {
            screen_ = Screen::browse;
            draw();
        }
        return;
    case Screen::result:
        screen_ = Screen::browse;
        draw();
        return;
    case Screen::show:
        if (key == 1) {
            start(menu_->items[index_]);
        } else {
            shown_item_ = nullptr;
            screen_ = Screen::browse;
            draw();
        }
        return;
    }
}

void MenuProgram::long_press()
{
    activity();
    switch (screen_) {
    case Screen::behind:
    case Screen::running:
        return;
    case Screen::browse:
        go_back();
        return;
    case Screen::confirm:
    case Screen::result:
    case Screen::show:
        shown_item_ = nullptr;
        screen_ = Screen::browse;
        draw();
        return;
    }
}

void MenuProgram::go_back()
{
    if (menu_->parent == nullptr) {
        behind();
        return;
    }
    Menu* from = menu_;
    menu_ = menu_->parent;
    index_ = 0;
    for (std::size_t at = 0; at < menu_->items.size(); ++at) {
        if (menu_->items[at].submenu.get() == from) {
            index_ = at;
        }
    }
    screen_ = Screen::browse;
    draw();
}

void MenuProgram::select()
{
    const Item& item = menu_->items[index_];
    switch (item.kind) {
    case ItemKind::submenu:
        menu_ = item.submenu.get();
        index_ = 0;
        draw();
        return;
    case ItemKind::back:
        go_back();
        return;
    case ItemKind::confirm:
        screen_ = Screen::confirm;
        draw();
        return;
    case ItemKind::run:
    case ItemKind::show:
        start(item);
        return;
    }
}

void MenuProgram::start(const Item& item)
{
    std::string why;
    if (!child_start(child_, item, why)) {
        result_ = ("cannot run: " + why).substr(0, LABEL_MAX);
        screen_ = Screen::result;
        draw();
        return;
    }
    if (item.kind == ItemKind::show && shown_item_ == &item) {
        return;  // the shown line stays until the new one is there
    }
    shown_item_ = nullptr;
    screen_ = Screen::running;
    draw();
}

void MenuProgram::child_events()
{
    if (child_.pid < 0) {
        return;
    }
    if (child_.output >= 0 && !child_read(child_)) {
        close(child_.output);
        child_.output = -1;
    }
    int status = 0;
    pid_t ended = waitpid(child_.pid, &status, WNOHANG);
    if (ended == child_.pid) {
        child_finished(status);
    }
}

void MenuProgram::child_finished(int status)
{
    if (child_.output >= 0) {
        // What it left in the pipe is read; a process it left behind holding the pipe
        // is not waited for.
        child_read(child_);
        close(child_.output);
        child_.output = -1;
    }
    int error = 0;
    if (read(child_.failure, &error, sizeof error) == ssize_t(sizeof error)) {
        child_.exec_errno = error;
    }
    close(child_.failure);
    child_.failure = -1;
    child_.pid = -1;
    const Item* item = child_.item;
    std::string text = result_text(child_, status);
    // Presses made while it ran are spent: the one still down does nothing at its release.
    if (down_ >= 0) {
        press_spent_ = true;
    }
    if (screen_ == Screen::behind) {
        return;
    }
    // A command that a press started counts as a press when it ends: its result is shown
    // for the idle time. A shown item's refresh does not, or it would never go behind.
    if (screen_ == Screen::running) {
        activity();
    }
    if (item->kind == ItemKind::show) {
        bool clean = child_.exec_errno == 0 && !child_.terminated && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
        result_ = clean ? child_.out.line() : text;
        screen_ = Screen::show;
        shown_item_ = item;
        show_again_at_ = monotonic_ms() + int64_t(item->every_seconds) * 1000;
    } else {
        result_ = text;
        screen_ = Screen::result;
    }
    draw();
}

void MenuProgram::child_end_now()
{
    if (child_.pid > 0) {
        kill(-child_.pid, SIGTERM);
        kill(-child_.pid, SIGCONT);
    }
}

int64_t MenuProgram::next_timer() const
{
    int64_t next = INT64_MAX;
    if (!connected_) {
        next = std::min(next, reconnect_at_);
    }
    if (screen_ != Screen::behind && screen_ != Screen::running) {
        next = std::min(next, idle_at_);
    }
    if (down_ >= 0 && !press_spent_) {
        next = std::min(next, down_at_ + options_.long_ms);
    }
    if (child_.pid > 0) {
        next = std::min(next, child_.terminated ? child_.kill_at : child_.deadline);
    }
    if (screen_ == Screen::show && child_.pid < 0) {
        next = std::min(next, show_again_at_);
    }
    return next;
}

void MenuProgram::timers()
{
    int64_t now = monotonic_ms();
    if (!connected_ && now >= reconnect_at_) {
        connect_now();
    }
    if (child_.pid > 0) {
        if (!child_.terminated && now >= child_.deadline) {
            child_.terminated = true;
            child_.kill_at = now + GRACE_MS;
            kill(-child_.pid, SIGTERM);
            kill(-child_.pid, SIGCONT);
        } else if (child_.terminated && now >= child_.kill_at) {
            kill(-child_.pid, SIGKILL);
            child_.kill_at = INT64_MAX;
        }
    }
    if (down_ >= 0 && !press_spent_ && now >= down_at_ + options_.long_ms) {
        // A long press acts once it is long, before the switch is let go.
        press_spent_ = true;
        long_press();
    }
    if (screen_ == Screen::show && child_.pid < 0 && shown_item_ != nullptr &&
        now >= show_again_at_) {
        start(*shown_item_);
    }
    if (screen_ != Screen::behind && screen_ != Screen::running && now >= idle_at_) {
        // A question left open is answered "no": nothing runs.
        behind();
    }
}

// A paneld of our own that has ended leaves nothing to show the menu on.
void MenuProgram::own_daemon_check()
{
    int status = 0;
    if (own_daemon <= 0 || waitpid(own_daemon, &status, WNOHANG) != own_daemon) {
        return;
    }
    say("the paneld of --device ended");
    child_end_now();
    disconnect();
    rmdir(options_.socket.substr(0, options_.socket.find_last_of('/')).c_str());
    _exit(STATUS_NO_DAEMON);
}

[[noreturn]] void MenuProgram::end_on(int signal_number)
{
    child_end_now();
    if (connected_) {
        flush();
        disconnect();
    }
    if (own_daemon > 0) {
        kill(own_daemon, SIGTERM);
        int status;
        while (waitpid(own_daemon, &status, 0) < 0 && errno == EINTR) {
        }
        rmdir(options_.socket.substr(0, options_.socket.find_last_of('/')).c_str());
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
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    own_daemon_check();
    connect_now();
    while (true) {
        pollfd looks[3];
        int count = 0;
        looks[count++] = {signals_, POLLIN, 0};
        int sock_at = -1, child_at = -1;
        if (connected_) {
            sock_at = count;
            looks[count++] = {sock_, short(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0};
        }
        if (child_.output >= 0) {
            child_at = count;
            looks[count++] = {child_.output, POLLIN, 0};
        }
        int64_t next = next_timer();
        int wait = -1;
        if (next != INT64_MAX) {
            wait = int(std::clamp<int64_t>(next - monotonic_ms(), 0, 60'000));
        }
        int ready = poll(looks, nfds_t(count), wait);
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll: ") + strerror(errno));
            return 1;
        }
        // The daemon's lines first: a press it told of before a command ended is taken
        // while the command still runs.
        if (sock_at >= 0 && connected_ && looks[sock_at].revents != 0) {
            if (looks[sock_at].revents & POLLOUT) {
                flush();
            }
            if (looks[sock_at].revents & (POLLIN | POLLHUP | POLLERR)) {
                take_lines();
            }
        }
        if (ready > 0 && (looks[0].revents & POLLIN)) {
            signalfd_siginfo info;
            while (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    own_daemon_check();
                    child_events();
                } else {
                    end_on(int(info.ssi_signo));
                }
            }
        }
        if (child_at >= 0 && looks[child_at].revents != 0) {
            child_events();
        }
        timers();
    }
}

// --device: a paneld of its own on a socket in a private folder; its refusal (the
// device not a tty, in use, no permission) is its status, its message said.
pid_t own_daemon_start(Options& options)
{
    char folder[] = "/tmp/panelmenu-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        say(std::string("no folder for paneld's socket: ") + strerror(errno));
        _exit(STATUS_NO_DAEMON);
    }
    options.socket = std::string(folder) + "/paneld.sock";
    std::string beside;
    char self[4096];
    ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    if (size > 0) {
        self[size] = 0;
        std::string path = self;
        beside = path.substr(0, path.find_last_of('/') + 1) + "paneld";
    }
    std::string program = !beside.empty() && access(beside.c_str(), X_OK) == 0 ? beside
                                                                               : "paneld";
    pid_t pid = fork();
    if (pid < 0) {
        say(std::string("paneld cannot be started: ") + strerror(errno));
        _exit(STATUS_NO_DAEMON);
    }
    if (pid == 0) {
        unblock_all_in_child();
        int none = open("/dev/null", O_RDWR);
        dup2(none, STDIN_FILENO);
        dup2(none, STDOUT_FILENO);
        execlp(program.c_str(), program.c_str(), "--device", options.device.c_str(),
               "--socket", options.socket.c_str(), static_cast<char*>(nullptr));
        say("paneld cannot be started: " + program + ": " + strerror(errno));
        _exit(127);
    }
    // Until it listens: its end (a device refused) is ours, and an ending signal meanwhile
    // ends it first.
    sigset_t handled = handled_signals();
    const timespec tick{0, 10'000'000};
    int64_t until = monotonic_ms() + DAEMON_START_MS;
    int ending = 0;
    while (monotonic_ms() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            rmdir(folder);
            _exit(WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status)
                                                                  : STATUS_NO_DAEMON);
        }
        if (access(options.socket.c_str(), F_OK) == 0) {
            return pid;
        }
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
    rmdir(folder);
    if (ending != 0) {
        signal(ending, SIG_DFL);
        sigset_t just;
        sigemptyset(&just);
        sigaddset(&just, ending);
        sigprocmask(SIG_UNBLOCK, &just, nullptr);
        raise(ending);
    }
    _exit(STATUS_NO_DAEMON);
}

}  // namespace
}  // namespace panelmenu

int main(int argc, char** argv)
{
    using namespace panelmenu;
    Options options = options_take(argc, argv);
    auto menu = menu_load(options.file);
    sigset_t handled = handled_signals();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    pid_t daemon = -1;
    if (!options.device.empty()) {
        daemon = own_daemon_start(options);
    }
    MenuProgram program(options, std::move(menu));
    program.own_daemon = daemon;
    return program.run();
}
