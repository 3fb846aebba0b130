// panelmqtt: the panel on an MQTT broker, as a client of paneld, with Home Assistant's
// discovery. Host-only: one event loop (poll) over paneld's socket (the client library),
// the broker's socket (libmosquitto's read, write and misc steps, never its own loop or
// thread) and the signals (signalfd).
//
// What the topics hold is kept here and published once per broker connection (and again
// when it changes), so that a reconnect sends every retained state once and nothing
// twice. A text from the broker waits here, the newest for each line, until paneld has
// drawn the one before it (sync), so that a burst draws its last text at once rather than
// every one at the line's pace; while paneld is away the newest waits for it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "client/client.h"
#include "client/protocol.h"
#include "daemon/common/words.h"
#include "daemon/panelmqtt/bridge.h"

namespace panelmqtt {
namespace {

constexpr char PROGRAM[] = "panelmqtt";
constexpr char DEFAULT_DEVICE[] = "/dev/ttyS0";
constexpr int QOS = 1;
// paneld gone: again at once, then after a wait that doubles up to 2 s.
constexpr int64_t PANELD_FIRST_MS = 100;
constexpr int64_t PANELD_MOST_MS = 2000;
// The broker gone: again at once, then after 1 s, doubling up to 10 s.
constexpr int64_t BROKER_FIRST_MS = 1000;
constexpr int64_t BROKER_MOST_MS = 10000;
// A broker's name not resolved within this long is said, once; the lookup goes on (it
// cannot be called back) until the resolver's own timeouts end it.
constexpr int64_t RESOLVE_SAY_MS = 5000;
// A connection the broker has not accepted within this long is given up and tried again.
constexpr int64_t CONNECT_LIMIT_MS = 10000;
// libmosquitto's keepalive wants a look now and then: an eighth of the keepalive, so
// that its ping goes at most an eighth late (the broker waits one and a half) and an
// idle bridge wakes eight times a keepalive.
int64_t misc_every_ms(int keepalive_s)
{
    return std::max<int64_t>(1000, int64_t(keepalive_s) * 1000 / 8);
}
// A broker that has sent nothing for one and a half keepalives has not answered the
// ping that went after one (libmosquitto's own rule would wait for a second
// keepalive): the connection is given up and tried again.
int64_t silence_most_ms(int keepalive_s)
{
    return int64_t(keepalive_s) * 1500;
}
// At the end: how long the last availability and the disconnection may take.
constexpr int64_t END_LIMIT_MS = 2000;
constexpr std::size_t PASSWORD_MAX = 4096;

void say(const std::string& text)
{
    message_say(PROGRAM, text);
}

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

// The first line of the password file, once its mode is checked.
std::string password_read(const std::string& path)
{
    std::string shown = message_escaped(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat about {};
    if (fd < 0 || fstat(fd, &about) != 0) {
        say("--password-file " + shown + ": cannot be read: " + strerror(errno));
        _exit(STATUS_PASSWORD_FILE);
    }
    if (!S_ISREG(about.st_mode)) {
        say("--password-file " + shown + ": not a plain file");
        _exit(STATUS_PASSWORD_FILE);
    }
    if ((about.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(about.st_mode & 07777));
        say("--password-file " + shown + ": group or others may read it (mode " + mode +
            "): refused; chmod 600 it");
        _exit(STATUS_PASSWORD_FILE);
    }
    std::string text;
    char chunk[512];
    while (text.size() <= PASSWORD_MAX) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            say("--password-file " + shown + ": cannot be read: " + strerror(errno));
            _exit(STATUS_PASSWORD_FILE);
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    close(fd);
    std::size_t end = text.find('\n');
    if (end == std::string::npos && text.size() > PASSWORD_MAX) {
        say("--password-file " + shown + ": its first line is over 4096 bytes");
        _exit(STATUS_PASSWORD_FILE);
    }
    text.resize(std::min(end, text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

void tls_file_check(const char* option, const std::string& path)
{
    if (access(path.c_str(), R_OK) != 0) {
        say(std::string(option) + " " + message_escaped(path) + ": cannot be read: " +
            strerror(errno));
        _exit(STATUS_TLS);
    }
}

// resolving: libmosquitto's connect, which looks the broker's name up and blocks for as
// long as that takes, runs on a thread of its own, and nothing else touches the client
// until it is done.
enum class Broker { idle, resolving, connecting, connected };

bool host_is_numeric(const std::string& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

class Bridge {
public:
    explicit Bridge(Options options)
        : options_(std::move(options)),
          topics_(topics_for(options_)),
          paneld_(options_.socket),
          paneld_backoff_(PANELD_FIRST_MS, PANELD_MOST_MS),
          broker_backoff_(BROKER_FIRST_MS, BROKER_MOST_MS)
    {
        bool v6 = options_.host.find(':') != std::string::npos;
        broker_name_ = "broker " + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
                       std::to_string(options_.port);
    }
    ~Bridge();

    void setup(const std::string& password);
    void client_configure();
    [[noreturn]] void run();

private:
    // The broker.
    void broker_try(int64_t now);
    void broker_begun(int rc, int error, int64_t now);
    void broker_resolved(int64_t now);
    bool broker_socket_live() const
    {
        return broker_ == Broker::connecting || broker_ == Broker::connected;
    }
    void client_destroy();
    void broker_service(short revents, int64_t now);
    void broker_failed(const std::string& reason, int64_t now);
    void broker_lost(int rc, int64_t now);
    void broker_lost_said(const std::string& reason, int64_t now);
    void broker_accepted();
    void publish_retained(const std::string& topic, const std::string& payload, bool again = false);
    void publish_event(const std::string& topic, std::string_view payload);
    void discovery_update(bool again = false);
    void removal_send();
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_log(mosquitto*, void* self, int level, const char* text);
    void message(const mosquitto_message& message);

    // paneld.
    void paneld_try(int64_t now);
    void paneld_lost(int64_t now);
    void paneld_check(int64_t now);
    void heard(const paneld_protocol::Heard& line);
    void texts_send();
    void availability_update();
    void switches(const std::vector<SwitchOut>& out);

    [[noreturn]] void end_on(int signal_number);
    [[noreturn]] void end_with(int status);

    Options options_;
    Topics topics_;
    std::string broker_name_;
    mosquitto* mosq_ = nullptr;
    Broker broker_ = Broker::idle;
    int64_t connect_started_ = 0;
    int64_t misc_at_ = 0;
    int64_t heard_at_ = 0;            // when the broker's socket last gave something
    std::thread resolver_;            // the connect, while resolving
    int resolved_ = -1;               // an eventfd: the connect is done
    int resolved_rc_ = 0;             // its result and errno, once done
    int resolved_errno_ = 0;
    int64_t resolve_started_ = 0;
    bool waiting_said_ = false;       // "waiting for it" said for this outage
    // Set by libmosquitto's callbacks, seen after its read step.
    std::optional<int> connack_;
    std::optional<int> disconnected_;
    std::string password_;            // the broker's, for each client made anew
    bool client_used_ = false;        // this client has been connected
    std::string tls_error_;           // OpenSSL's first word on this connection's TLS
    std::map<std::string, std::string> retained_;   // what each retained topic holds
    std::map<std::string, std::string> published_;  // what this connection has sent of it
    std::vector<int> awaited_;                      // the mids the end waits for

    paneld_client::Connection paneld_;
    paneld_client::Backoff paneld_backoff_;
    paneld_client::Backoff broker_backoff_;
    bool paneld_waiting_said_ = false;
    bool paneld_connected_ = false;   // connect() succeeded and its loss not handled yet
    bool paneld_greeted_ = false;
    bool paneld_refusal_said_ = false;  // a refusal said, until paneld takes us
    bool panel_there_ = false;
    std::optional<long> identifier_;
    Presses presses_{options_.long_ms};
    std::optional<std::string> wanted_[2];   // the newest text from the broker
    std::optional<std::string> sent_[2];     // what this paneld connection was sent
    std::optional<std::string> in_flight_[2];  // sent, and its sync not answered yet
    bool sync_waiting_ = false;
    int signals_ = -1;
};

Bridge::~Bridge()
{
    if (resolver_.joinable()) {
        resolver_.join();
    }
    client_destroy();
}

void Bridge::setup(const std::string& password)
{
    mosquitto_lib_init();
    mosq_ = mosquitto_new(options_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        say(std::string("the MQTT client cannot be made: ") + strerror(errno));
        end_with(1);
    }
    password_ = password;
    client_configure();
    resolved_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (resolved_ < 0) {
        say(std::string("eventfd: ") + strerror(errno));
        end_with(1);
    }
    signals_ = [] {
        sigset_t set = handled_signals();
        return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }();
}

// The client's options, callbacks, will, user and TLS: at the start, and again each
// time it is made anew (broker_try).
void Bridge::client_configure()
{
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_log_callback_set(mosq_, on_log);
    if (!options_.remove) {
        // The broker says offline for us when we go without a word (killed, the
        // machine gone, the network cut).
        int rc = mosquitto_will_set(mosq_, topics_.availability.c_str(), int(OFFLINE.size()),
                                    OFFLINE.data(), QOS, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            say("the last will on " + topics_.availability + " refused: " +
                mosquitto_strerror(rc));
            end_with(STATUS_USAGE);
        }
    }
    if (!options_.username.empty()) {
        int rc = mosquitto_username_pw_set(
            mosq_, options_.username.c_str(),
            options_.password_file.empty() ? nullptr : password_.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            say("--username " + message_escaped(options_.username) + " refused: " +
                mosquitto_strerror(rc));
            end_with(STATUS_USAGE);
        }
    }
    if (options_.tls()) {
        tls_file_check("--tls-ca", options_.tls_ca);
        if (!options_.tls_cert.empty()) {
            tls_file_check("--tls-cert", options_.tls_cert);
            tls_file_check("--tls-key", options_.tls_key);
        }
        int rc = mosquitto_tls_set(mosq_, options_.tls_ca.c_str(), nullptr,
                                   options_.tls_cert.empty() ? nullptr : options_.tls_cert.c_str(),
                                   options_.tls_key.empty() ? nullptr : options_.tls_key.c_str(),
                                   nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            // The certificate checked against the CA (SSL_VERIFY_PEER), its name
            // against the host.
            rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_tls_insecure_set(mosq_, false);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            say("TLS cannot be set up with --tls-ca " + message_escaped(options_.tls_ca) + ": " +
                mosquitto_strerror(rc));
            end_with(STATUS_TLS);
        }
    }
}

// --- The broker ---

void Bridge::broker_try(int64_t now)
{
    connack_.reset();
    disconnected_.reset();
    tls_error_.clear();
    // A client that has been connected is made anew: libmosquitto would send its
    // unacknowledged messages again on the next connection, a press seconds late and
    // the states that go again anyway twice.
    if (client_used_) {
        if (mosquitto_reinitialise(mosq_, options_.client_id.c_str(), true, this) !=
            MOSQ_ERR_SUCCESS) {
            say(std::string("the MQTT client cannot be made again: ") + strerror(errno));
            end_with(1);
        }
        client_configure();
        client_used_ = false;
    }
    if (host_is_numeric(options_.host)) {
        errno = 0;
        int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                         options_.keepalive_s);
        broker_begun(rc, errno, now);
        return;
    }
    // The signals stay blocked on the thread too (it inherits the mask): they are the
    // loop's, through signalfd.
    broker_ = Broker::resolving;
    resolve_started_ = now;
    resolver_ = std::thread([this] {
        errno = 0;
        resolved_rc_ = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                               options_.keepalive_s);
        resolved_errno_ = errno;
        uint64_t one = 1;
        while (write(resolved_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    });
}

// The connect's thread is done: its result taken as a connect's on the loop.
void Bridge::broker_resolved(int64_t now)
{
    uint64_t count = 0;
    if (read(resolved_, &count, sizeof count) != ssize_t(sizeof count)) {
        return;
    }
    resolver_.join();
    broker_begun(resolved_rc_, resolved_errno_, now);
}

void Bridge::broker_begun(int rc, int error, int64_t now)
{
    if (rc == MOSQ_ERR_SUCCESS) {
        broker_ = Broker::connecting;
        connect_started_ = now;
        misc_at_ = now + misc_every_ms(options_.keepalive_s);
        heard_at_ = now;
        return;
    }
    if (rc == MOSQ_ERR_TLS) {
        // The files are OpenSSL's at the first connect: a CA, certificate or key it
        // cannot take, or a key that is not the certificate's.
        std::string files = "--tls-ca " + message_escaped(options_.tls_ca);
        if (!options_.tls_cert.empty()) {
            files += ", --tls-cert " + message_escaped(options_.tls_cert) + ", --tls-key " +
                     message_escaped(options_.tls_key);
        }
        say(broker_name_ + ": TLS cannot be set up with " + files + " (" +
            (tls_error_.empty() ? std::string("a file refused") : tls_error_) + ")");
        end_with(STATUS_TLS);
    }
    std::string reason = rc == MOSQ_ERR_ERRNO ? std::string(strerror(error))
                         : rc == MOSQ_ERR_EAI ? std::string("the name cannot be resolved")
                                              : std::string(mosquitto_strerror(rc));
    broker_failed(reason, now);
}

void Bridge::broker_failed(const std::string& reason, int64_t now)
{
    broker_ = Broker::idle;
    if (!waiting_said_) {
        say(broker_name_ + ": not reachable (" + reason + "): waiting for it");
        waiting_said_ = true;
    }
    broker_backoff_.failed(now);
}

void Bridge::broker_lost(int rc, int64_t now)
{
    Broker was = broker_;
    broker_ = Broker::idle;
    published_.clear();
    std::string reason = rc == MOSQ_ERR_ERRNO && errno != 0 ? std::string(strerror(errno))
                                                            : std::string(mosquitto_strerror(rc));
    if (was == Broker::connecting) {
        if (rc == MOSQ_ERR_TLS) {
            say(broker_name_ + ": the TLS handshake failed: its certificate is not trusted by "
                "--tls-ca or not for " + options_.host + ", or it speaks no TLS");
            end_with(STATUS_TLS);
        }
        // An alert from the broker in the handshake: it refuses this client's
        // certificate, or that there is none. Trying again would not help.
        if (tls_error_.find("alert") != std::string::npos) {
            say(broker_name_ + ": the TLS handshake was refused by the broker (" + tls_error_ +
                (options_.tls_cert.empty()
                     ? "): it may want a client certificate (--tls-cert, --tls-key)"
                     : "): it may not trust --tls-cert " + message_escaped(options_.tls_cert)));
            end_with(STATUS_TLS);
        }
        broker_failed(reason, now);
        return;
    }
    broker_lost_said(reason, now);
}

void Bridge::broker_lost_said(const std::string& reason, int64_t now)
{
    broker_ = Broker::idle;
    published_.clear();
    say(broker_name_ + ": connection lost (" + reason + "): connecting again");
    waiting_said_ = true;
    broker_backoff_.lost(now);
}

void Bridge::broker_service(short revents, int64_t now)
{
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            heard_at_ = now;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) != 0) {
        rc = mosquitto_loop_write(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && now >= misc_at_) {
        misc_at_ = now + misc_every_ms(options_.keepalive_s);
        mosquitto_loop_misc(mosq_);
    }
    if (rc == MOSQ_ERR_SUCCESS && broker_ == Broker::connected &&
        now - heard_at_ >= silence_most_ms(options_.keepalive_s)) {
        // A DISCONNECT for a broker that is only slow (it then sends no last will); the
        // next connect closes this socket.
        mosquitto_disconnect(mosq_);
        disconnected_.reset();
        int64_t most = silence_most_ms(options_.keepalive_s);
        std::string seconds = std::to_string(most / 1000) +
                              (most % 1000 == 0 ? "" : "." + std::to_string(most % 1000 / 100));
        broker_lost_said("no answer to its keepalive within " + seconds + " s", now);
        return;
    }
    if (connack_) {
        int answer = *connack_;
        connack_.reset();
        if (answer == 0) {
            broker_accepted();
        } else if (answer == 3) {
            // The server unavailable for now.
            mosquitto_disconnect(mosq_);
            broker_failed(mosquitto_connack_string(answer), now);
            return;
        } else {
            say(broker_name_ + ": refused the connection: " + mosquitto_connack_string(answer) +
                (options_.username.empty() ? "" : " (user " + message_escaped(options_.username) + ")"));
            end_with(STATUS_REFUSED);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        broker_lost(rc, now);
    } else if (disconnected_ || mosquitto_socket(mosq_) < 0) {
        int why = disconnected_.value_or(MOSQ_ERR_CONN_LOST);
        broker_lost(why == 0 ? MOSQ_ERR_CONN_LOST : why, now);
    }
    disconnected_.reset();
}

void Bridge::broker_accepted()
{
    broker_ = Broker::connected;
    broker_backoff_.succeeded(monotonic_ms());
    say(broker_name_ + ": connected");
    client_used_ = true;
    waiting_said_ = false;
    published_.clear();
    awaited_.clear();  // the mids of a connection before: never acknowledged now
    if (options_.remove) {
        removal_send();
        return;
    }
    for (int n = 0; n < 2; ++n) {
        mosquitto_subscribe(mosq_, nullptr, topics_.line_set[n].c_str(), QOS);
    }
    if (options_.discovery) {
        mosquitto_subscribe(mosq_, nullptr, topics_.ha_status.c_str(), QOS);
    }
    // The device first, then what it shows, its availability last.
    discovery_update();
    std::vector<std::string> order = {topics_.id};
    for (int n = 0; n < 2; ++n) {
        order.push_back(topics_.line_state[n]);
        order.push_back(topics_.switch_state[n]);
    }
    for (const std::string& topic : order) {
        auto held = retained_.find(topic);
        if (held != retained_.end()) {
            publish_retained(topic, held->second);
        }
    }
    availability_update();
}

void Bridge::publish_retained(const std::string& topic, const std::string& payload, bool again)
{
    retained_[topic] = payload;
    if (broker_ != Broker::connected) {
        return;
    }
    auto sent = published_.find(topic);
    if (!again && sent != published_.end() && sent->second == payload) {
        return;
    }
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), int(payload.size()), payload.data(), QOS,
                          true) == MOSQ_ERR_SUCCESS) {
        published_[topic] = payload;
        awaited_.push_back(mid);
    }
}

void Bridge::publish_event(const std::string& topic, std::string_view payload)
{
    // An event while the broker is away is not kept: a press is for now.
    if (broker_ == Broker::connected) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), QOS,
                          false);
    }
}

void Bridge::discovery_update(bool again)
{
    if (!options_.discovery) {
        return;
    }
    Device device{options_.id, PANELMQTT_VERSION, PANELMQTT_SUPPORT_URL, identifier_};
    publish_retained(topics_.discovery, discovery_message(topics_, device), again);
}

// --remove: the empty retained messages that take the device and its states away.
void Bridge::removal_send()
{
    std::vector<std::string> topics = {topics_.discovery, topics_.availability, topics_.id};
    for (int n = 0; n < 2; ++n) {
        topics.push_back(topics_.line_state[n]);
        topics.push_back(topics_.switch_state[n]);
    }
    awaited_.clear();
    for (const std::string& topic : topics) {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), 0, nullptr, QOS, true) ==
            MOSQ_ERR_SUCCESS) {
            awaited_.push_back(mid);
        }
    }
}

void Bridge::on_connect(mosquitto*, void* self, int rc)
{
    static_cast<Bridge*>(self)->connack_ = rc;
}

void Bridge::on_disconnect(mosquitto*, void* self, int rc)
{
    static_cast<Bridge*>(self)->disconnected_ = rc;
}

void Bridge::on_publish(mosquitto*, void* self, int mid)
{
    auto& awaited = static_cast<Bridge*>(self)->awaited_;
    std::erase(awaited, mid);
}

// libmosquitto says OpenSSL's reason for a failed handshake only in its log.
void Bridge::on_log(mosquitto*, void* self, int level, const char* text)
{
    std::string& first = static_cast<Bridge*>(self)->tls_error_;
    std::string_view line = text;
    constexpr std::string_view OPENSSL = "OpenSSL Error[0]: ";
    if (level == MOSQ_LOG_ERR && first.empty() && line.substr(0, OPENSSL.size()) == OPENSSL) {
        first = line.substr(OPENSSL.size());
    }
}

void Bridge::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<Bridge*>(self)->message(*message);
}

void Bridge::message(const mosquitto_message& message)
{
    std::string_view topic = message.topic;
    std::string_view payload(static_cast<const char*>(message.payload),
                             std::size_t(std::max(message.payloadlen, 0)));
    if (options_.discovery && topic == topics_.ha_status) {
        // Home Assistant (re)started: its birth message. The device again, at once. A
        // birth message kept by the broker comes with every subscription: the device
        // went with the connection already.
        if (payload == ONLINE && !message.retain) {
            discovery_update(true);
        }
        return;
    }
    int line = line_of_set_topic(topics_, topic);
    if (line < 0) {
        return;
    }
    bool cut = false;
    std::string text = text_of_payload(payload, cut);
    if (cut) {
        say(std::string(topic) + ": a text of " + std::to_string(payload.size()) +
            " bytes, cut to " + std::to_string(text.size()) +
            " (a line holds 255 bytes, up to a line feed)");
    }
    wanted_[line] = text;
    texts_send();
}

// --- paneld ---

void Bridge::paneld_try(int64_t now)
{
    paneld_client::Attempt attempt = paneld_.connect();
    using paneld_client::Connect;
    switch (attempt.result) {
    case Connect::connected:
        paneld_connected_ = true;
        paneld_waiting_said_ = false;
        paneld_greeted_ = false;
        for (int n = 0; n < 2; ++n) {
            sent_[n].reset();
            in_flight_[n].reset();
        }
        sync_waiting_ = false;
        paneld_.send(options_.events_all ? "events all\n" : "events front\n");
        texts_send();
        return;
    case Connect::busy:
    case Connect::no_daemon:
        if (!paneld_waiting_said_) {
            say(message_escaped(attempt.reason) + ": waiting for paneld");
            paneld_waiting_said_ = true;
        }
        paneld_backoff_.failed(now);
        return;
    default:
        say(message_escaped(attempt.reason));
        end_with(paneld_client::exit_status(attempt.result));
    }
}

// The connection closed by the library (lost, or a send refused): told once.
void Bridge::paneld_check(int64_t now)
{
    if (paneld_connected_ && !paneld_.open()) {
        paneld_connected_ = false;
        paneld_lost(now);
    }
}

void Bridge::paneld_lost(int64_t now)
{
    paneld_.close();
    if (paneld_greeted_) {
        say(message_escaped(options_.socket) + ": paneld gone: connecting again");
        paneld_backoff_.lost(now);
    } else {
        paneld_backoff_.failed(now);
    }
    paneld_greeted_ = false;
    panel_there_ = false;
    sync_waiting_ = false;
    switches(presses_.lost());
    availability_update();
}

void Bridge::heard(const paneld_protocol::Heard& line)
{
    using Kind = paneld_protocol::Heard::Kind;
    int64_t now = monotonic_ms();
    switch (line.kind) {
    case Kind::id:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        panel_there_ = true;
        if (identifier_ != line.number) {
            identifier_ = line.number;
            publish_retained(topics_.id, std::to_string(line.number));
            discovery_update();
        }
        availability_update();
        texts_send();
        break;
    case Kind::id_none:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        break;
    case Kind::panel_gone:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        panel_there_ = false;
        switches(presses_.lost());
        availability_update();
        break;
    case Kind::panel_back:
        panel_there_ = true;
        availability_update();
        texts_send();
        break;
    case Kind::pressed:
        switches(presses_.pressed(int(line.number), now));
        break;
    case Kind::released:
        switches(presses_.released(now));
        break;
    case Kind::synced:
        sync_waiting_ = false;
        for (int n = 0; n < 2; ++n) {
            if (in_flight_[n]) {
                publish_retained(topics_.line_state[n], *in_flight_[n]);
                in_flight_[n].reset();
            }
        }
        texts_send();
        break;
    case Kind::error_line:
        say("paneld refused line " + std::to_string(line.number) + ": " +
            message_escaped(line.text));
        break;
    case Kind::refused:
        // Tried again (paneld full is for a while): said once until it takes us.
        if (!paneld_refusal_said_) {
            say("paneld refused the connection: " + message_escaped(line.text) +
                ": trying again");
            paneld_refusal_said_ = true;
        }
        break;
    case Kind::front:   // the bridge never asks whether it is in front
    case Kind::behind:
    case Kind::other:
        break;
    }
}

// The newest text of each line that paneld has not been sent, and a sync after them;
// nothing more until that sync is answered.
void Bridge::texts_send()
{
    // While the panel is away paneld would keep every text and draw the one it holds
    // when the panel is back, before the newer ones: they wait here instead.
    if (!paneld_.open() || sync_waiting_ || !panel_there_) {
        return;
    }
    bool any = false;
    for (int n = 0; n < 2; ++n) {
        if (wanted_[n] && wanted_[n] != sent_[n]) {
            if (!paneld_.send(paneld_protocol::text_line(n, *wanted_[n]))) {
                return;  // closed: the loop sees it (paneld_check)
            }
            sent_[n] = wanted_[n];
            in_flight_[n] = wanted_[n];
            any = true;
        }
    }
    if (any) {
        if (!paneld_.sync()) {
            return;
        }
        sync_waiting_ = true;
    }
}

void Bridge::availability_update()
{
    bool online = paneld_.open() && panel_there_;
    publish_retained(topics_.availability, std::string(online ? ONLINE : OFFLINE));
}

void Bridge::switches(const std::vector<SwitchOut>& out)
{
    for (const SwitchOut& change : out) {
        switch (change.kind) {
        case SwitchOut::Kind::held:
            publish_retained(topics_.switch_state[change.sw], std::string(STATE_ON));
            break;
        case SwitchOut::Kind::let_go:
            publish_retained(topics_.switch_state[change.sw], std::string(STATE_OFF));
            break;
        case SwitchOut::Kind::press:
            publish_event(topics_.switch_event[change.sw], EVENT_PRESS);
            break;
        case SwitchOut::Kind::long_press:
            publish_event(topics_.switch_event[change.sw], EVENT_LONG_PRESS);
            break;
        }
    }
}

// --- The loop and the end ---

void Bridge::run()
{
    if (!options_.remove) {
        for (int n = 0; n < 2; ++n) {
            retained_[topics_.switch_state[n]] = std::string(STATE_OFF);
        }
    }
    while (true) {
        int64_t now = monotonic_ms();
        // A send refused in a callback of the broker's closed the connection.
        paneld_check(now);
        if (!options_.remove && !paneld_.open() && paneld_backoff_.due(now)) {
            paneld_try(now);
        }
        if (broker_ == Broker::idle && broker_backoff_.due(now)) {
            broker_try(now);
        }
        if (broker_ == Broker::connecting && now - connect_started_ >= CONNECT_LIMIT_MS) {
            broker_failed("no answer within 10 s", now);
        }
        if (options_.remove && broker_ == Broker::connected && awaited_.empty()) {
            mosquitto_disconnect(mosq_);
            say("the device is taken away from " + topics_.discovery);
            end_with(0);
        }
        if (broker_ == Broker::resolving && !waiting_said_ &&
            now - resolve_started_ >= RESOLVE_SAY_MS) {
            say(broker_name_ + ": its name has not resolved within 5 s: waiting for it");
            waiting_said_ = true;
        }
        pollfd looks[4] = {{signals_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (broker_ == Broker::resolving) {
            looks[3] = {resolved_, POLLIN, 0};
        }
        if (paneld_.open()) {
            looks[1] = {paneld_.fd(), paneld_.poll_events(), 0};
        }
        int broker_fd = broker_socket_live() ? mosquitto_socket(mosq_) : -1;
        if (broker_fd >= 0) {
            short events = POLLIN;
            if (broker_ == Broker::connecting || mosquitto_want_write(mosq_)) {
                events |= POLLOUT;
            }
            looks[2] = {broker_fd, events, 0};
        }
        int64_t wake = now + 60000;
        if (!options_.remove && !paneld_.open()) {
            wake = std::min(wake, paneld_backoff_.next_at());
        }
        if (broker_ == Broker::idle) {
            wake = std::min(wake, broker_backoff_.next_at());
        } else if (broker_ == Broker::resolving) {
            if (!waiting_said_) {
                wake = std::min(wake, resolve_started_ + RESOLVE_SAY_MS);
            }
        } else {
            wake = std::min(wake, misc_at_);
            if (broker_ == Broker::connected) {
                wake = std::min(wake, heard_at_ + silence_most_ms(options_.keepalive_s));
            }
        }
        if (broker_ == Broker::connecting) {
            wake = std::min(wake, connect_started_ + CONNECT_LIMIT_MS);
        }
        int timeout = int(std::max<int64_t>(0, wake - now));
        int ready = poll(looks, 4, timeout);
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll: ") + strerror(errno));
            end_with(1);
        }
        now = monotonic_ms();
        if (ready > 0 && (looks[0].revents & POLLIN) != 0) {
            signalfd_siginfo info {};
            if (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
                end_on(int(info.ssi_signo));
            }
        }
        if (paneld_.open() && looks[1].fd >= 0 && looks[1].revents != 0) {
            paneld_.service(looks[1].revents,
                            [this](const paneld_protocol::Heard& line) { heard(line); });
        }
        paneld_check(now);
        if (broker_ == Broker::resolving && (looks[3].revents & POLLIN) != 0) {
            broker_resolved(now);
        } else if (broker_socket_live()) {
            short revents = looks[2].fd >= 0 ? looks[2].revents : 0;
            // A socket closed by libmosquitto in a step of its own (a keepalive missed).
            if (broker_fd < 0) {
                broker_lost(disconnected_.value_or(MOSQ_ERR_CONN_LOST), now);
                disconnected_.reset();
            } else {
                broker_service(revents, now);
            }
        }
    }
}

// An ending signal: offline published and the connection closed with a DISCONNECT (so
// the will is not sent), paneld's connection closed, and the end the signal gives.
void Bridge::end_on(int signal_number)
{
    if (broker_ == Broker::connected && !options_.remove) {
        awaited_.clear();
        publish_retained(topics_.availability, std::string(OFFLINE));
        int64_t until = monotonic_ms() + END_LIMIT_MS;
        bool disconnecting = false;
        while (monotonic_ms() < until && mosquitto_socket(mosq_) >= 0) {
            if (!disconnecting && awaited_.empty()) {
                mosquitto_disconnect(mosq_);
                disconnecting = true;
            }
            pollfd look{mosquitto_socket(mosq_), short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
            if (poll(&look, 1, 50) > 0) {
                if ((look.revents & POLLOUT) != 0 && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) {
                    break;
                }
                if ((look.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
                    mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) {
                    break;
                }
            }
            if (disconnecting && disconnected_) {
                break;
            }
        }
        if (!disconnecting) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_write(mosq_, 1);
        }
    }
    paneld_.close();
    client_destroy();
    signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void Bridge::end_with(int status)
{
    paneld_.close();
    client_destroy();
    _exit(status);
}

// The client, unless the connect's thread still has it: then the end takes both.
void Bridge::client_destroy()
{
    if (resolver_.joinable() || mosq_ == nullptr) {
        return;
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
}

}  // namespace
}  // namespace panelmqtt

int main(int argc, char** argv)
{
    using namespace panelmqtt;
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
    sigset_t handled = handled_signals();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Bridge bridge(parsed.options);
    bridge.setup(password);
    // The password is the bridge's and the client library's now.
    std::fill(password.begin(), password.end(), '\0');
    bridge.run();
}
