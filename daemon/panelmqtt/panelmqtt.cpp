// panelmqtt: the panel on an MQTT broker, as a client of paneld, with Home Assistant's
// discovery. Host-only: one event loop (poll) over paneld's socket (paneld_side, on the
// client library), the broker's socket (broker, on libmosquitto's read, write and misc
// steps, never its own loop or thread) and the signals (signalfd).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "daemon/common/words.h"
#include "daemon/panelmqtt/bridge.h"
#include "daemon/panelmqtt/broker.h"
#include "daemon/panelmqtt/paneld_side.h"
#include "daemon/panelmqtt/password_file.h"
#include "daemon/panelmqtt/program.h"

namespace panelmqtt {
namespace {

// Turns the arguments into options, reads the password, blocks the ending signals and hands over
// to a Bridge, whose loop does not return. The Bridge owns both sides and joins them: what the
// broker brings reaches paneld_ through callbacks, while paneld_ publishes straight to broker_. In
// each turn both sides first act on their timers, then give their sockets and deadlines to one
// poll, then deal with what it found. setup has to come before run, and the loop is left through
// end_on for a signal or end_with for a failure.
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";

// The poll's slots.
enum Slot { SIGNALS, PANELD, BROKER_SOCKET, BROKER_RESOLVED, SLOTS };

// Defaults, limits and exit statuses stand here as plain text, so a change to the option parsing
// or to a status has to be repeated here.
const char HELP[] =
    "usage: panelmqtt --broker HOST[:PORT] [--socket PATH] [--id NAME] [--topic BASE]\n"
    "                 [--discovery-prefix P] [--no-discovery | --remove]\n"
    "                 [--username U [--password-file F]] [--tls-ca FILE\n"
    "                 [--tls-cert FILE --tls-key FILE]] [--insecure] [--client-id ID]\n"
    "                 [--keepalive S] [--long MS] [--events all|front]\n"
    "The panel on an MQTT broker, as a client of paneld: its lines, switches and\n"
    "identifier as topics under BASE, and the device in Home Assistant's discovery.\n"
    "  --broker HOST[:PORT]   the broker (port 1883, or 8883 with TLS; [V6]:PORT)\n"
    "  --socket PATH          paneld's socket (default /run/paneld/ttyS0.sock)\n"
    "  --id NAME              the panel's name in topics, A-Z a-z 0-9 _ - (default the\n"
    "                         socket's name: ttyS0)\n"
    "  --topic BASE           the topics' root (default paneltools/NAME)\n"
    "  --discovery-prefix P   Home Assistant's discovery prefix (default homeassistant)\n"
    "  --no-discovery         no discovery message\n"
    "  --remove               takes the device away from Home Assistant and ends\n"
    "  --username U           the broker's user\n"
    "  --password-file F      the password, the first line of F (no group or other read)\n"
    "  --tls-ca FILE          TLS, the broker's certificate checked against this CA and\n"
    "                         its name against HOST\n"
    "  --tls-cert FILE, --tls-key FILE  a client certificate and its key\n"
    "  --insecure             allows a password in clear to a broker not on this machine\n"
    "  --client-id ID         the MQTT client identifier (default panelmqtt-NAME)\n"
    "  --keepalive S          the broker's keepalive, 5 to 3600 seconds (default 60)\n"
    "  --long MS              a press this long is long_press, 100 to 10000 (default 1000)\n"
    "  --events all|front     every switch event, or only those paneld gives its front\n"
    "                         client (default all)\n"
    "  --help                 this text\n"
    "  --version              shows the program's name and version\n"
    "Exit status: 3 a bad option, 20 refused by the broker (a wrong user or password, no\n"
    "permission), 21 the password file unreadable or open to others, 22 the TLS set-up\n"
    "refused (a file, the broker's certificate not trusted or not for HOST, or the\n"
    "client certificate refused by the broker);\n"
    "for paneld's socket: 5 not a socket, 7 no permission, 8 another failure (one not\n"
    "there is waited for).\n"
    "An ending signal publishes offline, disconnects and ends it as it ends any program.\n";

// Called twice, for main's signal mask and for the signalfd. Both calls must see the same
// dispositions, since a signalfd only delivers signals that are blocked.
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        // A signal ignored when the program starts stays ignored.
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&set, number);
    }
    return set;
}

class Bridge {
public:
    // The lambdas name paneld_ before it is constructed. They only capture this, so that holds as
    // long as BrokerLink calls none of them from its constructor.
    explicit Bridge(Options options)
        : options_(std::move(options)),
          topics_(topics_for(options_)),
          broker_(options_, topics_,
                  BrokerEvents{
                      [this] { paneld_.broker_connected(); },
                      [this](int line, std::string text) {
                          paneld_.text_wanted(line, std::move(text));
                      },
                      [this] { paneld_.ha_birth(); },
                      [this](int status) { end_with(status); },
                  }),
          paneld_(options_, topics_, broker_, [this](int status) { end_with(status); })
    {
    }

    void setup(const std::string& password);
    [[noreturn]] void run();

private:
    [[noreturn]] void end_on(int signal_number);
    [[noreturn]] void end_with(int status);

    // The order of these members matters: both sides keep references to options_ and topics_, and
    // paneld_ keeps one to broker_, so each is constructed after what it refers to.
    Options options_;
    Topics topics_;
    BrokerLink broker_;
    PaneldSide paneld_;
    // The signalfd; -1 until setup.
    int signals_ = -1;
};

void Bridge::setup(const std::string& password)
{
    broker_.setup(password);
    signals_ = [] {
        sigset_t set = handled_signals();
        return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }();
}

void Bridge::run()
{
    while (true) {
        int64_t now = monotonic_ms();
        // The ticks come before the looks are gathered, because a tick may open or drop a
        // connection and so change the descriptor to poll.
        paneld_.tick(now);
        broker_.tick(now);
        pollfd looks[SLOTS];
        looks[SIGNALS] = {signals_, POLLIN, 0};
        looks[PANELD] = paneld_.look();
        looks[BROKER_SOCKET] = broker_.socket_look();
        looks[BROKER_RESOLVED] = broker_.resolved_look();
        // Each side can only bring the wake forward, so an idle turn lasts 60 s at most. With now
        // at 5000 and paneld's next connect due at 5100, the timeout is 100 ms.
        int64_t wake = broker_.wake(paneld_.wake(now + 60000));
        // A deadline already past gives 0, a poll that returns at once; a negative timeout would
        // make it wait without limit.
        int timeout = int(std::max<int64_t>(0, wake - now));
        int ready = poll(looks, SLOTS, timeout);
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll: ") + strerror(errno));
            end_with(1);
        }
        // The poll may have slept for up to a minute, so the time is read again before the
        // services use it for back-offs and press lengths.
        now = monotonic_ms();
        // Looked at before the sockets, so that an ending signal does not wait behind their
        // traffic.
        if (ready > 0 && (looks[SIGNALS].revents & POLLIN) != 0) {
            signalfd_siginfo info {};
            if (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
                end_on(int(info.ssi_signo));
            }
        }
        paneld_.service(looks[PANELD], now);
        broker_.service(looks[BROKER_RESOLVED], looks[BROKER_SOCKET], now);
    }
}

// An ending signal: offline published and the connection closed with a DISCONNECT (so
// the will is not sent), paneld's connection closed, and the end the signal gives.
void Bridge::end_on(int signal_number)
{
    broker_.farewell();
    paneld_.close();
    broker_.client_destroy();
    // The default action is restored and the signal unblocked before it is raised, so that the
    // parent sees a death by that signal. The _exit is for a raise that comes back: SIGTERM, 15,
    // would then give 143.
    signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// Also reached from inside either side's own methods, through the callbacks, so it must not return
// to them. Unlike end_on it sends no farewell. _exit runs no destructors, hence the closing by
// hand.
void Bridge::end_with(int status)
{
    paneld_.close();
    broker_.client_destroy();
    _exit(status);
}

}  // namespace
}  // namespace panelmqtt

int main(int argc, char** argv)
{
    using namespace panelmqtt;
    // Skips the program's name; with argc 0 both ends are argv and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    Parsed parsed = options_parse(args, daemon_socket_for(DEFAULT_DEVICE));
    switch (parsed.ask) {
    case Parsed::Ask::help:
        fputs(HELP, stdout);
        fflush(stdout);
        return 0;
    case Parsed::Ask::version:
        printf("%s %s\n", PROGRAM, PANELMQTT_VERSION);
        fflush(stdout);
        return 0;
    case Parsed::Ask::error:
        say(parsed.error + " (see --help)");
        return STATUS_USAGE;
    case Parsed::Ask::run:
        break;
    }
    std::string password;
    if (!parsed.options.password_file.empty()) {
        password = password_read(parsed.options.password_file);
    }
    // Blocked before the Bridge exists, because a thread inherits the mask of the one that starts
    // it. Otherwise a signal could land on the broker's connect thread and end the program without
    // its farewell.
    sigset_t handled = handled_signals();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    // A write to a socket the other end has closed then fails with EPIPE instead of killing the
    // program.
    signal(SIGPIPE, SIG_IGN);
    Bridge bridge(parsed.options);
    bridge.setup(password);
    // The password is the bridge's and the client library's now.
    std::fill(password.begin(), password.end(), '\0');
    bridge.run();
}
