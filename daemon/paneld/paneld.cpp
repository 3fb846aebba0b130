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
          link_(port_, clock_, *this, options_.check), clients_(link_)
    {
    }
    int run();

private:
    void signals_take();
    [[noreturn]] void end_by(int number);
    bool device_try(bool at_start);
    void device_away(const char* what);
    void device_read();
    void accept_clients();

    // What the link reports.
    void back(uint16_t) override { clients_.panel_back(); }
    void answered(uint16_t id) override { clients_.answered(id); }
    void gone() override;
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

bool Daemon::device_try(bool at_start)
{
    if (!device_.open(at_start)) {
        return false;
    }
    link_.opened();
    return true;
}

void Daemon::device_away(const char* what)
{
    device_.give_back(what);
    link_.closed();
    clients_.panel_gone();
    device_.watches_set();
    // It may be back already, as another device (a link pointed elsewhere before the
    // folders were watched); the one that failed is waited for to come again.
    if (device_.moved()) {
        device_try(false);
    }
}

void Daemon::gone()
{
    say(message_escaped(options_.device) + ": the panel did not answer; asking again " +
        (options_.check > 0 ? "every " + std::to_string(options_.check) + " s"
                            : std::string("when a client asks")));
    clients_.panel_gone();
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
    device_.init();
    if (!device_try(true)) {
        device_.watches_set();
        if (device_try(false)) {
            device_.watches_clear();
        }
    }
    listener_.take(options_.socket, CLIENTS_MAX);
    sd_notify(0, "READY=1");

    std::vector<pollfd> looks;
    for (;;) {
        link_.pump();
        clients_.reap();
        if (ending_signal_ != 0 && (link_.may_end() || device_.fd() < 0)) {
            end_by(ending_signal_);
        }

        looks.assign(SLOT_CLIENTS, pollfd{});
        looks[SLOT_SIGNALS] = {signals_, POLLIN, 0};
        looks[SLOT_INOTIFY] = {device_.inotify_fd(), POLLIN, 0};
        looks[SLOT_LISTENER] = {ending_signal_ == 0 ? listener_.fd() : -1, POLLIN, 0};
        looks[SLOT_DEVICE] = {device_.fd(), short(POLLIN | (link_.writing() ? POLLOUT : 0)), 0};
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            looks.push_back({clients_.fd(i), clients_.looks_for(i, ending_signal_ != 0), 0});
        }
        uint64_t opened_before = device_.opened();
        int64_t wake = link_.next_wake();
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
            device_.events_drain();
            if (device_.fd() < 0 && ending_signal_ == 0) {
                device_.watches_set();
                device_try(false);
            }
        }
        const pollfd& device = looks[SLOT_DEVICE];
        if (device_.fd() >= 0 && device.fd == device_.fd() && device_.opened() == opened_before) {
            if (device.revents & POLLIN) {
                device_read();
            }
            // A hung-up tty reads as readable with nothing to read.
            if (device_.opened() == opened_before &&
                (device.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                device_away("the line hung up");
            }
        }
        link_.tick();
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
