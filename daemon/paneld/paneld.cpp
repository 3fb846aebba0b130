// paneld: one program holds the panel's device and shares the panel among the clients of
// a Unix stream socket, and brings the panel back when the device or the panel itself
// comes back. Host-only: one event loop (poll) over the device, the socket, its clients,
// the ending signals (signalfd) and the device's folders (inotify).
//
// The device is held as every program here holds it (platform/linux/device.cpp: locked,
// exclusive, its settings saved and put back) and set up as the tty form of the serial
// layer sets it up. What differs is the waiting: where the programs end on a silent panel
// or a lost device, the daemon goes on, tells its clients and waits for it to come back.
//
// On the line, a frame once begun is written whole before anything else: before the next
// frame, before the device is given back on an ending signal. The next frame is begun only
// once the device's queue has drained, so a client's new text waits for one frame at most
// and a text that several commands changed meanwhile goes out once, as it stands.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/common/words.h"
#include "daemon/paneld/commands.h"
#include "daemon/statuses.h"
#include "panel/panel.h"
#include "platform/linux/linux.h"
#include "platform/linux/tty_settings.h"
#include "serial/serial.h"

namespace paneld {
namespace {

constexpr char PROGRAM[] = "paneld";
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

constexpr int CHECK_DEFAULT_SECONDS = 5;
constexpr int CHECK_MAX_SECONDS = 3600;
constexpr int CLIENTS_MAX = 16;
// Events waiting for a client that does not read them; one more and it is dropped.
constexpr std::size_t CLIENT_PENDING_MAX = 4096;
// What a client's socket buffers in the kernel before the daemon's own buffer fills.
constexpr int CLIENT_SEND_BUFFER = 4096;
// sync lines waiting for one client.
constexpr std::size_t SYNCS_MAX = 64;
constexpr std::size_t READ_CHUNK = 4096;
// The front client's texts wait in order for the line, as panelctl's go out one by one.
// Once this many wait, nothing more is read from that client until the line has taken
// some: it waits as a writer to a device waits, and the others are read meanwhile. (One
// read's commands may go past it: READ_CHUNK bounds them.)
constexpr std::size_t QUEUED_MAX = 16;

// The panel's answer, or the rest of a frame, is waited for as the programs wait for a
// byte: RECEIVE_TIMEOUT_HUNDREDTHS and the one that is under way.
constexpr int64_t ANSWER_LIMIT_MS = (RECEIVE_TIMEOUT_HUNDREDTHS + 1) * 10;
constexpr int64_t READY_PAUSE_MS = 100;  // between PANEL_CMD_28 and PANEL_CMD_0D
// One byte's time on the line, rounded down.
constexpr int64_t BYTE_MICROS = serial_byte_time(1'000'000);
// A frame in progress on an ending signal is finished, unless the device takes nothing
// for this long.
constexpr int64_t STALL_LIMIT_MS = ANSWER_LIMIT_MS;

constexpr uint32_t WATCH_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// A standard error nobody reads must not hold the panel: the line is lost then.
void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

std::string id_event(uint16_t id)
{
    if (id == PANEL_NO_ID) {
        return "id none\n";
    }
    return "id " + std::to_string(id) + "\n";
}

const char* switch_event(uint8_t state)
{
    switch (state) {
    case SWITCH_SW0:
        return "pressed 0\n";
    case SWITCH_SW1:
        return "pressed 1\n";
    case SWITCH_NONE:
        return "released\n";
    default:
        return nullptr;
    }
}

// --- Options ---

struct Options {
    std::string device = DEFAULT_DEVICE;
    std::string socket;
    int check = CHECK_DEFAULT_SECONDS;
};

const char HELP[] =
    "usage: paneld [--device PATH] [--socket PATH] [--check SECONDS]\n"
    "Holds the panel for the clients of a Unix socket, each with its own two lines, and\n"
    "brings the panel back after a replug or a power cycle.\n"
    "  --device PATH    the panel's serial device (default /dev/ttyS0)\n"
    "  --socket PATH    the socket (default /run/paneld/NAME.sock, NAME the device's)\n"
    "  --check SECONDS  asks the panel's identifier this often, 0 never (default 5)\n"
    "  --help           this text\n"
    "  --version        shows the program's name and version\n"
    "The device is taken for this program alone and set to %s.\n"
    PANELD_HELP_STATUSES
    "An ending signal ends it as it ends any program.\n";

[[noreturn]] void usage_error(const std::string& text)
{
    say(text + " (see --help)");
    _exit(STATUS_USAGE);
}

Options options_take(int argc, char** argv)
{
    Options options;
    bool socket_given = false;
    for (int at = 1; at < argc; ++at) {
        std::string argument = argv[at];
        auto value = [&](const std::string& name) {
            return option_value(argc, argv, at, name, usage_error);
        };
        if (argument == "--help") {
            printf(HELP, SERIAL_LINE_TEXT);
            fflush(stdout);
            _exit(0);
        }
        if (argument == "--version") {
            printf("%s %s\n", PROGRAM, PANELD_VERSION);
            fflush(stdout);
            _exit(0);
        }
        if (auto device = value("--device")) {
            options.device = *device;
        } else if (auto socket = value("--socket")) {
            options.socket = *socket;
            socket_given = true;
        } else if (auto check = value("--check")) {
            int seconds = -1;
            auto [end, failed] = std::from_chars(check->data(), check->data() + check->size(),
                                                 seconds);
            if (failed != std::errc() || end != check->data() + check->size() || seconds < 0 ||
                seconds > CHECK_MAX_SECONDS) {
                usage_error("--check takes a whole number of seconds from 0 to 3600, not " +
                            message_escaped(*check));
            }
            options.check = seconds;
        } else {
            usage_error(argument.rfind('-', 0) == 0 ? "unknown option " + message_escaped(argument)
                                                    : "no operands are taken: " +
                                                          message_escaped(argument));
        }
    }
    if (!socket_given) {
        options.socket = daemon_socket_for(options.device);
    }
    return options;
}

// --- Clients ---

enum class Told { nothing, gone, id };

struct Client {
    int fd = -1;
    uint64_t order = 0;  // later connections have higher numbers
    int priority = PRIORITY_DEFAULT;
    bool wrote = false;  // has written a line: takes part in who is in front
    bool all_events = false;
    std::array<std::string, 2> lines;
    CommandReader reader;
    std::string pending;  // events not yet taken by the socket
    Told told = Told::nothing;
    std::deque<uint64_t> syncs;  // the changes count each sync waits for
    bool asked_id = false;
    bool input_ended = false;
    bool gone = false;  // to be closed and removed
};

// --- The daemon ---

enum class FrameKind { plain, ready_lead, request, line };
enum class Purpose { ready, check, asked };
enum class PanelState { absent, readying, present, silent };

struct Frame {
    FrameKind kind = FrameKind::plain;
    std::vector<uint8_t> bytes;
    int line = 0;
    std::string text;
    uint64_t changes = 0;
    Purpose purpose = Purpose::check;
};

class Daemon {
public:
    explicit Daemon(Options options) : options_(std::move(options)) {}
    int run();

private:
    // Start and end.
    void signals_take();
    void socket_take();
    void socket_give_back();
    [[noreturn]] void end_by(int number);

    // The device.
    bool device_try(bool at_start);
    void device_setup();
    void device_lost(const char* what);
    void watches_set();
    void watches_clear();
    void watch_folder_of(const std::string& path);

    // The panel.
    void readying_begin();
    void request(Purpose purpose);
    void answered(uint16_t id);
    void unanswered();
    void panel_gone();
    void byte_received(uint8_t byte);
    void device_read();
    void writer_pump();
    void frame_begin(Frame frame);
    void frame_done();
    bool line_free();
    int64_t line_time_ms(int queued) const;

    // Clients.
    void accept_client();
    void client_read(Client& client);
    void client_command(Client& client, const Command& command);
    void client_flush(Client& client);
    void tell(Client& client, const std::string& text);
    void greet(Client& client);
    void clients_reap();
    void front_update();
    void queue_text(int line, const std::string& text);
    Client* front_writer();
    Client* events_front();
    void syncs_answer();
    bool line_clean(std::size_t line) const
    {
        return shown_[line] == wanted_[line] || (!drawn_[line] && wanted_[line].empty());
    }

    int64_t next_wake() const;

    Options options_;
    int listener_ = -1;
    bool socket_handed_ = false;
    bool socket_ours_ = false;
    int signals_ = -1;
    int inotify_ = -1;
    std::vector<int> watches_;
    int device_ = -1;
    uint64_t device_opened_ = 0;
    dev_t device_number_ = 0;  // counts the opens: a descriptor's number comes again
    int last_refusal_ = 0;

    PanelState state_ = PanelState::absent;
    uint16_t id_ = PANEL_NO_ID;
    bool id_known_ = false;
    uint8_t switches_ = SWITCH_NONE;

    // The writer: the frame on its way, the frames waiting, the device's queue.
    std::optional<Frame> frame_;
    std::size_t frame_sent_ = 0;
    int64_t frame_progress_at_ = 0;
    std::deque<Frame> control_;
    int64_t hold_until_ = 0;  // nothing new begins before (a pause, the queue draining)
    bool ready_pause_then_rest_ = false;

    // The identifier's request that waits for its answer.
    bool awaiting_ = false;
    Purpose awaiting_purpose_ = Purpose::check;
    int64_t answer_deadline_ = 0;
    int64_t next_check_ = 0;  // 0: none planned

    // The reader: a reply frame in part.
    std::array<uint8_t, 4> reply_{};
    std::size_t reply_got_ = 0;
    int64_t reply_begun_at_ = 0;

    // What the panel should show (the front client's lines) and what it shows.
    std::array<std::string, 2> wanted_;
    std::array<std::optional<std::string>, 2> shown_;
    uint64_t changes_ = 0;
    std::deque<Frame> queued_;      // the front client's texts, in order
    const Client* front_ = nullptr;  // whose texts are queued
    bool drawn_by_someone_ = false;
    // A line nothing has been written to since the start is left as readied while the
    // front wants it empty: a client that writes only line 0 sends nothing to line 1.
    std::array<bool, 2> drawn_{};  // until a client writes, the panel is left as readied
    std::array<uint64_t, 2> reflects_{};

    std::vector<std::unique_ptr<Client>> clients_;
    uint64_t next_order_ = 0;

    int ending_signal_ = 0;
};

// --- Start and end ---

void Daemon::signals_take()
{
    sigset_t endings;
    sigemptyset(&endings);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // One ignored when the daemon starts stays ignored.
        struct sigaction was;
        if (sigaction(number, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&endings, number);
    }
    sigprocmask(SIG_BLOCK, &endings, nullptr);
    signals_ = signalfd(-1, &endings, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
}

void Daemon::socket_take()
{
    int handed = sd_listen_fds(1);
    if (handed > 1) {
        say("more than one socket handed over; one is taken");
        _exit(STATUS_SOCKET);
    }
    if (handed == 1) {
        listener_ = SD_LISTEN_FDS_START;
        if (sd_is_socket_unix(listener_, SOCK_STREAM, 1, nullptr, 0) <= 0) {
            say("the socket handed over is no listening Unix stream socket");
            _exit(STATUS_SOCKET);
        }
        fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
        socket_handed_ = true;
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options_.socket.size() >= sizeof address.sun_path) {
        say(message_escaped(options_.socket) + ": the socket's path is too long");
        _exit(STATUS_SOCKET);
    }
    memcpy(address.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        say(std::string("cannot make a socket: ") + strerror(errno));
        _exit(STATUS_SOCKET);
    }
    // A socket left by a daemon that did not end cleanly is taken over; one that answers
    // belongs to a daemon that runs.
    struct stat found;
    if (lstat(options_.socket.c_str(), &found) == 0 && S_ISSOCK(found.st_mode)) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answers = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (answers) {
            say(message_escaped(options_.socket) + ": in use by another daemon");
            _exit(STATUS_SOCKET);
        }
        unlink(options_.socket.c_str());
    }
    // Never world-writable, not even for a moment: the mode is set before the name exists.
    mode_t was = umask(0117);
    int bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    umask(was);
    if (bound != 0) {
        say(message_escaped(options_.socket) + ": " + strerror(error));
        _exit(STATUS_SOCKET);
    }
    socket_ours_ = true;
    if (chmod(options_.socket.c_str(), 0660) != 0 || listen(listener_, CLIENTS_MAX) != 0) {
        error = errno;
        unlink(options_.socket.c_str());
        say(message_escaped(options_.socket) + ": " + strerror(error));
        _exit(STATUS_SOCKET);
    }
}

void Daemon::socket_give_back()
{
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
    // A socket the service manager handed over is its to remove.
    if (socket_ours_) {
        unlink(options_.socket.c_str());
        socket_ours_ = false;
    }
}

void Daemon::end_by(int number)
{
    sd_notify(0, "STOPPING=1");
    socket_give_back();
    for (auto& client : clients_) {
        close(client->fd);
    }
    clients_.clear();
    if (device_ >= 0) {
        device_restore(true);
        device_ = -1;
    }
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);
}

// --- The device ---

// Tries the device: true once it is this program's. At the start, a device that is there
// but refused ends the program with the refusal's status; one not there yet is waited for.
bool Daemon::device_try(bool at_start)
{
    char reason[400];
    sigset_t all, was;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &was);
    int status = device_open(options_.device.c_str(), reason, sizeof reason);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (status != 0) {
        if (at_start && status != STATUS_NO_DEVICE) {
            say(message_escaped(options_.device) + ": " + reason);
            _exit(status);
        }
        if (status != last_refusal_) {
            say(message_escaped(options_.device) + ": " + reason + "; waiting for it");
            last_refusal_ = status;
        }
        return false;
    }
    last_refusal_ = 0;
    device_ = device_descriptor();
    ++device_opened_;
    struct stat opened;
    device_number_ = fstat(device_, &opened) == 0 ? opened.st_rdev : 0;
    device_setup();
    if (device_ < 0) {
        return false;
    }
    watches_clear();
    readying_begin();
    return true;
}

void Daemon::device_setup()
{
    // The Linux programs' own setup: the line's rate, 8N1, raw, no flow control, no wait
    // for the modem lines.
    if (int error = tty_set_line(device_); error != 0) {
        say(message_escaped(options_.device) + ": cannot set " + SERIAL_LINE_TEXT + ": " +
            strerror(error));
        device_restore(false);
        device_ = -1;
        return;
    }
    // What waited from before is no answer to anything of ours.
    tcflush(device_, TCIFLUSH);
}

void Daemon::device_lost(const char* what)
{
    say(message_escaped(options_.device) + ": " + what + "; waiting for it to come back");
    device_restore(false);
    device_ = -1;
    frame_.reset();
    control_.clear();
    queued_.clear();
    awaiting_ = false;
    reply_got_ = 0;
    hold_until_ = 0;
    next_check_ = 0;
    ready_pause_then_rest_ = false;
    state_ = PanelState::absent;
    panel_gone();
    watches_set();
    // It may be back already, as another device (a link pointed elsewhere before the
    // folders were watched); the one that failed is waited for to come again.
    struct stat now;
    if (stat(options_.device.c_str(), &now) == 0 && now.st_rdev != device_number_) {
        device_try(false);
    }
}

// The folder a path names its file in, with its last slash ("." for a bare name).
std::string folder_part(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

void Daemon::watch_folder_of(const std::string& path)
{
    std::string folder = folder_part(path);
    // A folder that is not there yet (udev's /dev/serial/by-id/ with no adapter) is
    // waited for in the nearest one that is.
    for (;;) {
        int watch = inotify_add_watch(inotify_, folder.c_str(), WATCH_EVENTS | IN_ONLYDIR);
        if (watch >= 0) {
            watches_.push_back(watch);
            return;
        }
        if (folder == "/" || folder == "." || folder.empty()) {
            return;
        }
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        folder = folder_part(folder);
    }
}

void Daemon::watches_set()
{
    watches_clear();
    // The path's folder, and the folder of every link on the way to the device.
    std::string path = options_.device;
    watch_folder_of(path);
    for (int links = 0; links < 8; ++links) {
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            break;
        }
        std::string next(target, std::size_t(length));
        if (next[0] != '/') {
            next = path.substr(0, path.find_last_of('/') + 1) + next;
        }
        path = next;
        watch_folder_of(path);
    }
}

void Daemon::watches_clear()
{
    for (int watch : watches_) {
        inotify_rm_watch(inotify_, watch);
    }
    watches_.clear();
}

// --- The panel ---

void Daemon::readying_begin()
{
    state_ = PanelState::readying;
    next_check_ = 0;
    queued_.clear();  // both lines are drawn as they stand once it answers
    shown_ = {std::nullopt, std::nullopt};
    reply_got_ = 0;
    Frame lead;
    lead.kind = FrameKind::ready_lead;
    lead.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_28};
    control_.push_back(lead);
}

void Daemon::request(Purpose purpose)
{
    Frame frame;
    frame.kind = FrameKind::request;
    frame.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_GET_ID};
    frame.purpose = purpose;
    control_.push_back(frame);
}

void Daemon::answered(uint16_t id)
{
    awaiting_ = false;
    Purpose purpose = awaiting_purpose_;
    if (state_ == PanelState::silent) {
        // The panel speaks again (its power back): readied as at the start.
        readying_begin();
        return;
    }
    next_check_ = options_.check > 0 ? monotonic_ms() + int64_t(options_.check) * 1000 : 0;
    id_ = id;
    id_known_ = true;
    if (purpose == Purpose::ready) {
        state_ = PanelState::present;
        for (auto& client : clients_) {
            if (client->told == Told::gone) {
                tell(*client, "panel back\n");
            }
            if (client->told != Told::id) {
                greet(*client);
            }
        }
    }
    for (auto& client : clients_) {
        if (client->asked_id) {
            client->asked_id = false;
            tell(*client, id_event(id_));
        }
    }
}

void Daemon::unanswered()
{
    awaiting_ = false;
    next_check_ = options_.check > 0 ? monotonic_ms() + int64_t(options_.check) * 1000 : 0;
    if (state_ != PanelState::silent) {
        say(message_escaped(options_.device) + ": the panel did not answer; asking again " +
            (options_.check > 0 ? "every " + std::to_string(options_.check) + " s"
                                : std::string("when a client asks")));
        state_ = PanelState::silent;
        shown_ = {std::nullopt, std::nullopt};
        queued_.clear();
        panel_gone();
    }
}

void Daemon::panel_gone()
{
    for (auto& client : clients_) {
        if (client->told != Told::gone) {
            tell(*client, "panel gone\n");
            client->told = Told::gone;
        }
        if (client->asked_id) {
            client->asked_id = false;
        }
    }
}

void Daemon::byte_received(uint8_t byte)
{
    int64_t now = monotonic_ms();
    if (reply_got_ > 0 && now - reply_begun_at_ > ANSWER_LIMIT_MS) {
        reply_got_ = 0;  // a frame cut short: what came of it is dropped
    }
    if (reply_got_ == 0) {
        if (byte != PANEL_REPLY_LEAD) {
            return;
        }
        reply_begun_at_ = now;
    }
    reply_[reply_got_++] = byte;
    if (reply_got_ == 2 && byte != PANEL_REPLY_ID && byte != PANEL_REPLY_SWITCH) {
        reply_got_ = 0;
        // An answer of another kind: the panel speaks, with no identifier.
        if (awaiting_) {
            answered(PANEL_NO_ID);
        }
        return;
    }
    if (reply_got_ < reply_.size()) {
        return;
    }
    reply_got_ = 0;
    if (reply_[1] == PANEL_REPLY_ID) {
        if (awaiting_) {
            answered(uint16_t(reply_[2] << 8 | reply_[3]));
        }
        return;
    }
    if (awaiting_ && awaiting_purpose_ == Purpose::ready) {
        // The readying's answer is whatever comes first, as the programs read it: a
        // switch frame in its place is no identifier.
        answered(PANEL_NO_ID);
        return;
    }
    const char* event = switch_event(reply_[3]);
    if (event == nullptr || state_ != PanelState::present) {
        return;
    }
    switches_ = reply_[3];
    Client* front = events_front();
    for (auto& client : clients_) {
        if (client.get() == front || client->all_events) {
            tell(*client, event);
        }
    }
}

void Daemon::device_read()
{
    // The device is raw with no minimum: a read that finds nothing gives 0, which after
    // poll() said there was something is the end of the line, not a byte to come.
    uint8_t chunk[64];
    ssize_t got = read(device_, chunk, sizeof chunk);
    if (got == 0) {
        device_lost("the line hung up");
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            device_lost(strerror(errno));
        }
        return;
    }
    uint64_t opened = device_opened_;
    for (ssize_t i = 0; i < got && device_opened_ == opened; ++i) {
        byte_received(chunk[i]);
    }
}

int64_t Daemon::line_time_ms(int queued) const
{
    return (int64_t(queued) * BYTE_MICROS + 999) / 1000 + 1;
}

// True when no frame is on its way and the device's queue is empty; else the writer
// looks again once the queue should have left.
bool Daemon::line_free()
{
    if (frame_ || device_ < 0) {
        return false;
    }
    int queued = 0;
    if (ioctl(device_, TIOCOUTQ, &queued) == 0 && queued > 0) {
        hold_until_ = monotonic_ms() + line_time_ms(queued);
        return false;
    }
    return true;
}

void Daemon::frame_begin(Frame frame)
{
    frame_ = std::move(frame);
    frame_sent_ = 0;
    frame_progress_at_ = monotonic_ms();
}

void Daemon::frame_done()
{
    Frame frame = std::move(*frame_);
    frame_.reset();
    int64_t now = monotonic_ms();
    int queued = 0;
    ioctl(device_, TIOCOUTQ, &queued);
    switch (frame.kind) {
    case FrameKind::plain:
        break;
    case FrameKind::ready_lead: {
        // The pause counts from when the command has left the line.
        hold_until_ = now + line_time_ms(queued) + READY_PAUSE_MS;
        Frame ready;
        ready.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_0D};
        control_.push_front(ready);
        Frame ask;
        ask.kind = FrameKind::request;
        ask.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_GET_ID};
        ask.purpose = Purpose::ready;
        control_.insert(control_.begin() + 1, ask);
        break;
    }
    case FrameKind::request:
        awaiting_ = true;
        awaiting_purpose_ = frame.purpose;
        answer_deadline_ = now + line_time_ms(queued) + ANSWER_LIMIT_MS;
        reply_got_ = 0;
        break;
    case FrameKind::line:
        drawn_[std::size_t(frame.line)] = true;
        shown_[std::size_t(frame.line)] = frame.text;
        reflects_[std::size_t(frame.line)] =
            std::max(reflects_[std::size_t(frame.line)], frame.changes);
        break;
    }
}

void Daemon::writer_pump()
{
    while (device_ >= 0) {
        if (frame_) {
            const auto& bytes = frame_->bytes;
            ssize_t written = write(device_, bytes.data() + frame_sent_, bytes.size() - frame_sent_);
            if (written > 0) {
                frame_sent_ += std::size_t(written);
                frame_progress_at_ = monotonic_ms();
                if (frame_sent_ == bytes.size()) {
                    frame_done();
                }
                continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                device_lost(strerror(errno));
            }
            return;  // the device's POLLOUT brings the rest
        }
        if (ending_signal_ != 0 || monotonic_ms() < hold_until_ || !line_free()) {
            return;
        }
        syncs_answer();
        if (awaiting_) {
            return;
        }
        if (!control_.empty()) {
            Frame next = std::move(control_.front());
            control_.pop_front();
            frame_begin(std::move(next));
            continue;
        }
        if (state_ == PanelState::present && !queued_.empty()) {
            Frame next = std::move(queued_.front());
            queued_.pop_front();
            frame_begin(std::move(next));
            continue;
        }
        if (state_ == PanelState::present && drawn_by_someone_) {
            bool begun = false;
            for (int line = 0; line < 2 && !begun; ++line) {
                const std::string& text = wanted_[std::size_t(line)];
                if (line_clean(std::size_t(line))) {
                    continue;
                }
                Frame frame;
                frame.kind = FrameKind::line;
                frame.line = line;
                frame.text = text;
                frame.changes = changes_;
                frame.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_WRITE_LINE, uint8_t(line),
                               uint8_t(text.size())};
                frame.bytes.insert(frame.bytes.end(), text.begin(), text.end());
                frame_begin(std::move(frame));
                begun = true;
            }
            if (begun) {
                continue;
            }
        }
        if (next_check_ != 0 && monotonic_ms() >= next_check_ &&
            (state_ == PanelState::present || state_ == PanelState::silent)) {
            next_check_ = 0;
            request(Purpose::check);
            continue;
        }
        return;
    }
}

// --- Clients ---

void Daemon::tell(Client& client, const std::string& text)
{
    if (client.gone) {
        return;
    }
    if (client.pending.size() + text.size() > CLIENT_PENDING_MAX) {
        // It reads nothing: it must not hold the others.
        say("a client that reads none of its events was dropped");
        client.gone = true;
        return;
    }
    client.pending += text;
    client_flush(client);
}

void Daemon::client_flush(Client& client)
{
    while (!client.pending.empty() && !client.gone) {
        ssize_t sent = send(client.fd, client.pending.data(), client.pending.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.pending.erase(0, std::size_t(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        client.gone = true;
    }
    if (client.pending.empty() && client.input_ended && client.syncs.empty()) {
        client.gone = true;
    }
}

void Daemon::greet(Client& client)
{
    if (state_ == PanelState::present && id_known_) {
        tell(client, id_event(id_));
        client.told = Told::id;
        if (const char* event = switch_event(switches_); event && switches_ != SWITCH_NONE) {
            tell(client, event);
        }
    } else if (state_ == PanelState::absent || state_ == PanelState::silent) {
        tell(client, "panel gone\n");
        client.told = Told::gone;
    }
    // Readying: the identifier follows as soon as the panel answers.
}

void Daemon::accept_client()
{
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (clients_.size() >= std::size_t(CLIENTS_MAX)) {
            static const std::string REFUSED =
                "error too many clients (at most " + std::to_string(CLIENTS_MAX) + ")\n";
            ssize_t sent = send(fd, REFUSED.data(), REFUSED.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            close(fd);
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &CLIENT_SEND_BUFFER, sizeof CLIENT_SEND_BUFFER);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->order = next_order_++;
        clients_.push_back(std::move(client));
        greet(*clients_.back());
    }
}

void Daemon::client_command(Client& client, const Command& command)
{
    switch (command.kind) {
    case CommandKind::text:
        client.lines[std::size_t(command.line)] = command.text;
        client.wrote = true;
        front_update();
        if (front_ == &client) {
            queue_text(command.line, command.text);
        }
        break;
    case CommandKind::priority:
        client.priority = command.number;
        front_update();
        break;
    case CommandKind::events_all:
        client.all_events = true;
        break;
    case CommandKind::events_front:
        client.all_events = false;
        break;
    case CommandKind::id:
        if (state_ == PanelState::present) {
            bool asked = std::any_of(clients_.begin(), clients_.end(),
                                     [](const auto& c) { return c->asked_id; });
            client.asked_id = true;
            if (!asked && !(awaiting_ && awaiting_purpose_ == Purpose::asked)) {
                request(Purpose::asked);
            }
        } else if (state_ == PanelState::readying) {
            client.asked_id = true;  // the readying's answer is told
        } else {
            tell(client, "panel gone\n");
        }
        break;
    case CommandKind::sync:
        if (client.syncs.size() >= SYNCS_MAX) {
            tell(client, "error line " + std::to_string(command.line_number) +
                             ": too many syncs waiting, nothing done\n");
        } else {
            client.syncs.push_back(changes_);
        }
        break;
    case CommandKind::bad:
        tell(client, "error line " + std::to_string(command.line_number) + ": " + command.error +
                         "\n");
        break;
    }
}

void Daemon::client_read(Client& client)
{
    char chunk[READ_CHUNK];
    ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            client.gone = true;
        }
        return;
    }
    Command command;
    if (got == 0) {
        if (client.reader.finish(&command)) {
            client_command(client, command);
        }
        client.input_ended = true;
        client_flush(client);
        return;
    }
    for (ssize_t i = 0; i < got && !client.gone; ++i) {
        if (client.reader.take(chunk[i], &command)) {
            client_command(client, command);
        }
    }
}

Client* Daemon::front_writer()
{
    Client* front = nullptr;
    for (auto& client : clients_) {
        if (!client->wrote || client->gone) {
            continue;
        }
        if (front == nullptr || client->priority > front->priority ||
            (client->priority == front->priority && client->order > front->order)) {
            front = client.get();
        }
    }
    return front;
}

Client* Daemon::events_front()
{
    if (Client* front = front_writer()) {
        return front;
    }
    Client* front = nullptr;
    for (auto& client : clients_) {
        if (client->gone) {
            continue;
        }
        if (front == nullptr || client->priority > front->priority ||
            (client->priority == front->priority && client->order > front->order)) {
            front = client.get();
        }
    }
    return front;
}

void Daemon::front_update()
{
    // With nobody in front the panel keeps what it shows.
    Client* front = front_writer();
    if (front == nullptr) {
        return;
    }
    drawn_by_someone_ = true;
    if (front != front_) {
        // Another client in front: its lines as they stand, not the last one's queue.
        queued_.clear();
        front_ = front;
    }
    for (std::size_t line = 0; line < 2; ++line) {
        if (wanted_[line] != front->lines[line]) {
            wanted_[line] = front->lines[line];
            ++changes_;
        }
    }
}

void Daemon::queue_text(int line, const std::string& text)
{
    Frame frame;
    frame.kind = FrameKind::line;
    frame.line = line;
    frame.text = text;
    frame.changes = changes_;
    frame.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_WRITE_LINE, uint8_t(line), uint8_t(text.size())};
    frame.bytes.insert(frame.bytes.end(), text.begin(), text.end());
    queued_.push_back(std::move(frame));
}

void Daemon::syncs_answer()
{
    // Called with the line free: a line that shows what is wanted shows every change so
    // far.
    if (state_ != PanelState::present) {
        return;
    }
    for (std::size_t line = 0; line < 2; ++line) {
        if (line_clean(line)) {
            reflects_[line] = changes_;
        }
    }
    uint64_t reflected = std::min(reflects_[0], reflects_[1]);
    for (auto& client : clients_) {
        while (!client->syncs.empty() && client->syncs.front() <= reflected) {
            client->syncs.pop_front();
            tell(*client, "synced\n");
        }
        if (client->syncs.empty() && client->input_ended) {
            client_flush(*client);
        }
    }
}

void Daemon::clients_reap()
{
    bool removed = false;
    for (auto& client : clients_) {
        if (client->gone) {
            close(client->fd);
            removed = true;
        }
    }
    if (!removed) {
        return;
    }
    if (front_ != nullptr && front_->gone) {
        front_ = nullptr;
        queued_.clear();
    }
    std::erase_if(clients_, [](const auto& client) { return client->gone; });
    front_update();
}

int64_t Daemon::next_wake() const
{
    int64_t wake = -1;
    auto sooner = [&wake](int64_t at) {
        if (at > 0 && (wake < 0 || at < wake)) {
            wake = at;
        }
    };
    if (device_ >= 0) {
        // Only what the writer can act on once it is due: a frame on its way waits for
        // the device alone.
        if (!frame_ && hold_until_ > monotonic_ms()) {
            sooner(hold_until_);
        } else if (!frame_ && next_check_ != 0 && !awaiting_) {
            sooner(next_check_);
        }
        if (awaiting_) {
            sooner(answer_deadline_);
        }
        if (reply_got_ > 0) {
            sooner(reply_begun_at_ + ANSWER_LIMIT_MS + 1);
        }
        if (ending_signal_ != 0 && frame_) {
            sooner(frame_progress_at_ + STALL_LIMIT_MS);
        }
    }
    return wake;
}

int Daemon::run()
{
    signals_take();
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!device_try(true)) {
        watches_set();
        if (device_try(false)) {
            watches_clear();
        }
    }
    socket_take();
    sd_notify(0, "READY=1");

    std::vector<pollfd> looks;
    for (;;) {
        writer_pump();
        clients_reap();
        if (ending_signal_ != 0 && (!frame_ || device_ < 0)) {
            end_by(ending_signal_);
        }

        looks.clear();
        looks.push_back({signals_, POLLIN, 0});
        looks.push_back({inotify_, POLLIN, 0});
        looks.push_back({ending_signal_ == 0 ? listener_ : -1, POLLIN, 0});
        looks.push_back({device_, short(POLLIN | (frame_ ? POLLOUT : 0)), 0});
        for (auto& client : clients_) {
            short events = 0;
            bool held_back = client.get() == front_ && queued_.size() >= QUEUED_MAX;
            if (!client->input_ended && ending_signal_ == 0 && !held_back) {
                events |= POLLIN;
            }
            if (!client->pending.empty()) {
                events |= POLLOUT;
            }
            looks.push_back({client->fd, events, 0});
        }
        uint64_t opened_before = device_opened_;
        int64_t wake = next_wake();
        int timeout = -1;
        if (wake >= 0) {
            timeout = int(std::max<int64_t>(0, wake - monotonic_ms()));
        }
        if (poll(looks.data(), looks.size(), timeout) < 0 && errno != EINTR) {
            say(std::string("cannot wait: ") + strerror(errno));
            end_by(SIGTERM);
        }
        int64_t now = monotonic_ms();

        if (looks[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals_, &info, sizeof info) == sizeof info) {
                if (ending_signal_ == 0) {
                    ending_signal_ = int(info.ssi_signo);
                    // The device's time to take the rest of the frame counts from now,
                    // however long it has taken nothing before.
                    frame_progress_at_ = monotonic_ms();
                }
            }
        }
        if (looks[1].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            while (read(inotify_, events, sizeof events) > 0) {
            }
            if (device_ < 0 && ending_signal_ == 0) {
                watches_set();
                device_try(false);
            }
        }
        if (device_ >= 0 && looks[3].fd == device_ && device_opened_ == opened_before) {
            short got = looks[3].revents;
            if (got & POLLIN) {
                device_read();
            }
            // A hung-up tty reads as readable with nothing to read.
            if (device_opened_ == opened_before && (got & (POLLERR | POLLHUP | POLLNVAL))) {
                device_lost("the line hung up");
            }
        }
        if (ending_signal_ != 0 && frame_ && now - frame_progress_at_ > STALL_LIMIT_MS) {
            // The device takes nothing: what it holds is dropped as it is given back.
            frame_.reset();
        }
        if (device_ >= 0 && awaiting_ && now >= answer_deadline_) {
            unanswered();
        }
        if (reply_got_ > 0 && now - reply_begun_at_ > ANSWER_LIMIT_MS) {
            reply_got_ = 0;
        }
        if (looks[2].fd >= 0 && (looks[2].revents & POLLIN)) {
            accept_client();
        }
        // Clients by their descriptors: the list may have grown meanwhile.
        for (std::size_t i = 4; i < looks.size(); ++i) {
            short got = looks[i].revents;
            if (got == 0) {
                continue;
            }
            for (auto& client : clients_) {
                if (client->fd != looks[i].fd || client->gone) {
                    continue;
                }
                if (got & POLLOUT) {
                    client_flush(*client);
                }
                if (client->input_ended) {
                    // Both ways closed: nobody waits for the answers any more.
                    if (got & (POLLHUP | POLLERR)) {
                        client->gone = true;
                    }
                } else if (got & (POLLIN | POLLHUP | POLLERR)) {
                    client_read(*client);
                }
            }
        }
    }
}

}  // namespace
}  // namespace paneld

int main(int argc, char** argv)
{
    paneld::Daemon daemon(paneld::options_take(argc, argv));
    return daemon.run();
}
