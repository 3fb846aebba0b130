// paneld: one program holds the panel's device and shares the panel among the clients of
// a Unix stream socket, and brings the panel back when the device or the panel itself
// comes back. Host-only: one event loop (poll) over the device, the socket, its clients,
// the ending signals (signalfd) and the device's folders (inotify).
//
// The device is held as every program here holds it (device_watch.cpp) and set up as the
// tty form of the serial layer sets it up. What differs is the waiting: where the programs
// end on a silent panel or a lost device, the daemon goes on, tells its clients and waits
// for it to come back. What goes over the line is the panel link's (link.cpp); who is told
// what, the clients' (clients.cpp); this file is the loop that joins them.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/common/words.h"
#include "daemon/paneld/clients.h"
#include "daemon/paneld/device_watch.h"
#include "daemon/paneld/link.h"
#include "daemon/paneld/listener.h"
#include "daemon/paneld/options.h"
#include "panel/panel.h"

namespace paneld {
namespace {

// The device as the link's port: what write takes, what TIOCOUTQ says it holds.
class DevicePort : public Port {
public:
    explicit DevicePort(const DeviceWatch& device) : device_(device) {}
    long take(const uint8_t* bytes, std::size_t size) override
    {
        ssize_t written = write(device_.fd(), bytes, size);
        if (written >= 0) {
            return long(written);
        }
        return errno == EAGAIN || errno == EINTR ? 0 : -long(errno);
    }
    int held() override
    {
        int queued = 0;
        if (ioctl(device_.fd(), TIOCOUTQ, &queued) != 0) {
            return 0;
        }
        return queued;
    }

private:
    const DeviceWatch& device_;
};

class MonotonicClock : public Clock {
public:
    int64_t now_ms() override { return monotonic_ms(); }
};

// The loop's descriptors, in this order, then one for each client.
enum Slot : std::size_t { SLOT_SIGNALS, SLOT_INOTIFY, SLOT_LISTENER, SLOT_DEVICE, SLOT_CLIENTS };

class Daemon : private Reports {
public:
    explicit Daemon(Options options)
        : options_(std::move(options)), device_(options_.device), port_(device_),
          link_(port_, clock_, *this, options_.check_ms), clients_(link_)
    {
    }
    int run();

private:
    void signals_take();
    [[noreturn]] void end_by(int number);
    [[noreturn]] void end_early(int status);
    bool device_try(bool at_start);
    void device_away(const char* what);
    void device_changed();
    void device_let_go();
    void device_read();
    void accept_clients();
    void manager_tell();
    int64_t next_wake();

    // What the link reports.
    void back(uint16_t) override
    {
        answered_since_open_ = true;
        gone_said_ = false;
        device_.answered();
        clients_.panel_back();
    }
    void answered(uint16_t id) override { clients_.answered(id); }
    void gone() override;
    void no_answer() override { clients_.no_answer(); }
    void switched(uint8_t state) override { clients_.switched(state); }
    void shows(uint64_t change) override { clients_.shows(change); }
    void port_failed(int error) override { device_away(strerror(error)); }

    Options options_;
    Listener listener_;
    int signals_ = -1;
    DeviceWatch device_;
    DevicePort port_;
    MonotonicClock clock_;
    Link link_;
    Clients clients_;
    int ending_signal_ = 0;

    // A device that never answered its readying since it was opened, nor sent a byte, is
    // let go, and tried again at retry_at_ (0: only when its path changes).
    bool answered_since_open_ = false;
    bool heard_since_open_ = false;  // any byte at all: something there speaks
    bool gone_said_ = false;
    bool let_go_due_ = false;
    int64_t retry_at_ = 0;

    // What the service manager was last told, and when its watchdog is fed next (0: it
    // asked for none).
    std::string status_told_;
    int64_t watchdog_every_ms_ = 0;
    int64_t watchdog_next_ = 0;
};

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

void Daemon::end_by(int number)
{
    sd_notify(0, "STOPPING=1");
    listener_.give_back();
    clients_.close_all();
    device_.end();
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);
}

// An end before the loop, for the device's sake: the socket is given back too.
void Daemon::end_early(int status)
{
    listener_.give_back();
    device_.end();
    _exit(status);
}

bool Daemon::device_try(bool at_start)
{
    retry_at_ = 0;
    if (!device_.open(at_start)) {
        return false;
    }
    answered_since_open_ = false;
    heard_since_open_ = false;
    link_.opened();
    return true;
}

// Something changed in a watched folder: the device, or a link on the way to it.
void Daemon::device_changed()
{
    device_.events_drain();
    if (ending_signal_ != 0) {
        return;
    }
    device_.watches_set();
    if (device_.fd() < 0) {
        device_try(false);
    } else if (device_.moved()) {
        // A link that now names another device is followed: the one held may be a
        // stranger's by now (a pty that took the name of the panel's while it was away).
        char* names = realpath(options_.device.c_str(), nullptr);
        std::string now = std::string("it names ") + (names ? message_escaped(names) : "another "
                                                      "device") + " now";
        free(names);
        device_away(now.c_str());
    }
}

void Daemon::device_let_go()
{
    let_go_due_ = false;
    device_.let_go(options_.check_ms > 0 ? "every " + seconds_text(options_.check_ms) +
                                               " and when its path changes"
                                         : std::string("when its path changes"));
    link_.closed();
    device_.watches_set();
    retry_at_ = options_.check_ms > 0 ? monotonic_ms() + options_.check_ms : 0;
}

void Daemon::device_away(const char* what)
{
    let_go_due_ = false;
    device_.give_back(what);
    link_.closed();
    clients_.panel_gone();
    device_.watches_set();
    // It may be back already, as another device (a link pointed elsewhere before the
    // folders were watched); the one that failed is waited for to come again. Not once
    // an ending signal has come: whatever took the path's name meanwhile is left alone.
    if (ending_signal_ == 0 && device_.moved()) {
        device_try(false);
    }
}

void Daemon::gone()
{
    clients_.panel_gone();
    if (!answered_since_open_ && !heard_since_open_) {
        let_go_due_ = true;  // once the link is out of its call
        return;
    }
    // Said once until it answers: a panel that speaks (a switch frame) and never answers
    // is readied and gone again each period.
    if (!gone_said_) {
        say(message_escaped(options_.device) + ": the panel did not answer; asking again " +
            (options_.check_ms > 0 ? "every " + seconds_text(options_.check_ms)
                                   : std::string("when a client asks")));
        gone_said_ = true;
    }
}

// The service manager's view: what the daemon is doing, once a change (STATUS=), and the
// watchdog fed from the loop when the manager asked for one.
void Daemon::manager_tell()
{
    std::string path = options_.device;
    std::string status;
    if (device_.fd() < 0) {
        status = "waiting for " + path;
    } else if (link_.state() == PanelState::present) {
        std::size_t count = clients_.size();
        status = (link_.id_known() && link_.id() != PANEL_NO_ID
                      ? "panel " + std::to_string(link_.id()) + " on " + path
                      : "panel on " + path + " (no identifier)") +
                 ", " + std::to_string(count) + (count == 1 ? " client" : " clients");
    } else if (link_.state() == PanelState::readying) {
        status = "readying the panel on " + path;
    } else {
        status = "no answer from the panel on " + path;
    }
    if (status != status_told_) {
        status_told_ = status;
        sd_notify(0, ("STATUS=" + status).c_str());
    }
    if (watchdog_every_ms_ > 0 && monotonic_ms() >= watchdog_next_) {
        sd_notify(0, "WATCHDOG=1");
        watchdog_next_ = monotonic_ms() + watchdog_every_ms_;
    }
}

int64_t Daemon::next_wake()
{
    int64_t wake = link_.next_wake();
    auto sooner = [&wake](int64_t at) {
        if (at > 0 && (wake < 0 || at < wake)) {
            wake = at;
        }
    };
    if (device_.fd() < 0) {
        sooner(retry_at_);
    }
    if (watchdog_every_ms_ > 0) {
        sooner(watchdog_next_);
    }
    return wake;
}

void Daemon::device_read()
{
    // The device is raw with no minimum: a read that finds nothing gives 0, which after
    // poll() said there was something is the end of the line, not a byte to come.
    uint8_t chunk[64];
    ssize_t got = read(device_.fd(), chunk, sizeof chunk);
    if (got == 0) {
        device_away("the line hung up");
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            device_away(strerror(errno));
        }
        return;
    }
    heard_since_open_ = true;
    link_.received(chunk, std::size_t(got));
}

void Daemon::accept_clients()
{
    for (;;) {
        int fd = listener_.accept_one();
        if (fd < 0) {
            return;
        }
        clients_.add(fd);
    }
}

int Daemon::run()
{
    signals_take();
    // The socket before the device: an end for the socket's sake leaves the device as it
    // was found, and a second daemon on the same socket never touches it.
    if (int signal = listener_.take(options_.socket, options_.socket_given, CLIENTS_MAX,
                                    signals_)) {
        end_by(signal);
    }
    device_.init();
    bool held = device_try(true);
    if (device_.refused_at_start() != 0) {
        end_early(device_.refused_at_start());
    }
    // Watched while held too: a link that moves is followed.
    device_.watches_set();
    if (!held) {
        device_try(false);
    }
    uint64_t watchdog_us = 0;
    if (sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0) {
        // Fed twice a period, so that a late turn of the loop is no missed one.
        watchdog_every_ms_ = std::max<int64_t>(1, int64_t(watchdog_us / 2000));
        watchdog_next_ = monotonic_ms();
    }
    sd_notify(0, "READY=1");

    std::vector<pollfd> looks;
    for (;;) {
        std::size_t clients_before = clients_.size();
        settle(link_, clients_);
        if (clients_.size() < clients_before) {
            listener_.room();
        }
        manager_tell();
        if (ending_signal_ != 0 && (link_.may_end() || device_.fd() < 0)) {
            end_by(ending_signal_);
        }

        looks.assign(SLOT_CLIENTS, pollfd{});
        looks[SLOT_SIGNALS] = {signals_, POLLIN, 0};
        looks[SLOT_INOTIFY] = {device_.inotify_fd(), POLLIN, 0};
        looks[SLOT_LISTENER] = {ending_signal_ == 0 ? listener_.fd() : -1, POLLIN, 0};
        looks[SLOT_DEVICE] = {device_.fd(), short(POLLIN | (link_.writing() ? POLLOUT : 0)), 0};
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            looks.push_back(clients_.look(i, ending_signal_ != 0));
        }
        uint64_t opened_before = device_.opened();
        int64_t wake = next_wake();
        int timeout = -1;
        if (wake >= 0) {
            timeout = int(std::max<int64_t>(0, wake - monotonic_ms()));
        }
        if (poll(looks.data(), looks.size(), timeout) < 0 && errno != EINTR) {
            say(std::string("cannot wait: ") + strerror(errno));
            end_by(SIGTERM);
        }

        if (looks[SLOT_SIGNALS].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals_, &info, sizeof info) == sizeof info) {
                if (ending_signal_ == 0) {
                    ending_signal_ = int(info.ssi_signo);
                    link_.ending();
                }
            }
        }
        if (looks[SLOT_INOTIFY].revents & POLLIN) {
            device_changed();
        }
        if (device_.fd() < 0 && retry_at_ != 0 && monotonic_ms() >= retry_at_ &&
            ending_signal_ == 0) {
            device_try(false);
        }
        const pollfd& device = looks[SLOT_DEVICE];
        if (device_.fd() >= 0 && device.fd == device_.fd() && device_.opened() == opened_before) {
            if (device.revents & POLLIN) {
                device_read();
            }
            // A hung-up tty reads as readable with nothing to read (once given back on
            // that read, it is not given back again).
            if (device_.fd() >= 0 && device_.opened() == opened_before &&
                (device.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                device_away("the line hung up");
            }
        }
        link_.tick();
        if (let_go_due_) {
            device_let_go();
        }
        if (looks[SLOT_LISTENER].fd >= 0 && (looks[SLOT_LISTENER].revents & POLLIN)) {
            accept_clients();
        }
        // The clients polled; the table may have grown meanwhile, not shrunk.
        for (std::size_t i = SLOT_CLIENTS; i < looks.size(); ++i) {
            clients_.serve(i - SLOT_CLIENTS, looks[i].revents);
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
