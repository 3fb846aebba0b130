// The broker's connection: the connect and its thread, the reconnects, the keepalive
// watched, the retained topics and the end's farewell.
#include "daemon/panelmqtt/broker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "daemon/common/words.h"
#include "daemon/panelmqtt/program.h"

namespace panelmqtt {
namespace {

constexpr int QOS = 1;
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

void tls_file_check(const char* option, const std::string& path)
{
    if (access(path.c_str(), R_OK) != 0) {
        say(std::string(option) + " " + message_escaped(path) + ": cannot be read: " +
            strerror(errno));
        _exit(STATUS_TLS);
    }
}

bool host_is_numeric(const std::string& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

BrokerLink::BrokerLink(const Options& options, const Topics& topics, BrokerEvents events)
    : options_(options),
      topics_(topics),
      events_(std::move(events)),
      backoff_(BROKER_FIRST_MS, BROKER_MOST_MS)
{
    bool v6 = options_.host.find(':') != std::string::npos;
    broker_name_ = "broker " + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
                   std::to_string(options_.port);
    if (!options_.remove) {
        for (int n = 0; n < 2; ++n) {
            retained_[topics_.switch_state[n]] = std::string(STATE_OFF);
        }
    }
}

BrokerLink::~BrokerLink()
{
    if (resolver_.joinable()) {
        resolver_.join();
    }
    client_destroy();
}

void BrokerLink::setup(const std::string& password)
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
}

// The client's options, callbacks, will, user and TLS: at the start, and again each
// time it is made anew (broker_try).
void BrokerLink::client_configure()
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

// --- The loop's turn ---

void BrokerLink::tick(int64_t now)
{
    if (state_ == State::idle && backoff_.due(now)) {
        broker_try(now);
    }
    if (state_ == State::connecting && now - connect_started_ >= CONNECT_LIMIT_MS) {
        broker_failed("no answer within 10 s", now);
    }
    if (options_.remove && state_ == State::connected && awaited_.empty()) {
        mosquitto_disconnect(mosq_);
        say("the device is taken away from " + topics_.discovery);
        end_with(0);
    }
    if (state_ == State::resolving && !waiting_said_ &&
        now - resolve_started_ >= RESOLVE_SAY_MS) {
        say(broker_name_ + ": its name has not resolved within 5 s: waiting for it");
        waiting_said_ = true;
    }
}

pollfd BrokerLink::resolved_look() const
{
    if (state_ == State::resolving) {
        return {resolved_, POLLIN, 0};
    }
    return {-1, 0, 0};
}

pollfd BrokerLink::socket_look() const
{
    int fd = socket_live() ? mosquitto_socket(mosq_) : -1;
    if (fd < 0) {
        return {-1, 0, 0};
    }
    short events = POLLIN;
    if (state_ == State::connecting || mosquitto_want_write(mosq_)) {
        events |= POLLOUT;
    }
    return {fd, events, 0};
}

int64_t BrokerLink::wake(int64_t wake) const
{
    if (state_ == State::idle) {
        wake = std::min(wake, backoff_.next_at());
    } else if (state_ == State::resolving) {
        if (!waiting_said_) {
            wake = std::min(wake, resolve_started_ + RESOLVE_SAY_MS);
        }
    } else {
        wake = std::min(wake, misc_at_);
        if (state_ == State::connected) {
            wake = std::min(wake, heard_at_ + silence_most_ms(options_.keepalive_s));
        }
    }
    if (state_ == State::connecting) {
        wake = std::min(wake, connect_started_ + CONNECT_LIMIT_MS);
    }
    return wake;
}

void BrokerLink::service(const pollfd& resolved, const pollfd& socket, int64_t now)
{
    if (state_ == State::resolving && (resolved.revents & POLLIN) != 0) {
        broker_resolved(now);
    } else if (socket_live()) {
        // A socket closed by libmosquitto in a step of its own (a keepalive missed).
        if (socket.fd < 0) {
            broker_lost(disconnected_.value_or(MOSQ_ERR_CONN_LOST), now);
            disconnected_.reset();
        } else {
            broker_service(socket.revents, now);
        }
    }
}
void BrokerLink::broker_try(int64_t now)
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
    state_ = State::resolving;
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
void BrokerLink::broker_resolved(int64_t now)
{
    uint64_t count = 0;
    if (read(resolved_, &count, sizeof count) != ssize_t(sizeof count)) {
        return;
    }
    resolver_.join();
    broker_begun(resolved_rc_, resolved_errno_, now);
}

void BrokerLink::broker_begun(int rc, int error, int64_t now)
{
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = State::connecting;
        connect_started_ = now;
        misc_at_ = now + misc_every_ms(options_.keepalive_s);
        heard_at_ = now;
        return;
    }
    if (rc == MOSQ_ERR_TLS) {
        // On a quick line the handshake may be over within the connect: its failure is
        // told as a failed handshake is.
        tls_handshake_failed();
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

// What OpenSSL said of a failed handshake, where it says enough to end: the broker's
// certificate not trusted, or an alert from the broker that refuses this client's
// certificate, or that there is none. Trying again would not help either.
void BrokerLink::tls_handshake_failed()
{
    if (tls_error_.find("certificate verify failed") != std::string::npos) {
        say(broker_name_ + ": the TLS handshake failed: its certificate is not trusted by "
            "--tls-ca or not for " + options_.host + " (" + tls_error_ + ")");
        end_with(STATUS_TLS);
    }
    if (tls_error_.find("alert") != std::string::npos) {
        say(broker_name_ + ": the TLS handshake was refused by the broker (" + tls_error_ +
            (options_.tls_cert.empty()
                 ? "): it may want a client certificate (--tls-cert, --tls-key)"
                 : "): it may not trust --tls-cert " + message_escaped(options_.tls_cert)));
        end_with(STATUS_TLS);
    }
}

void BrokerLink::broker_failed(const std::string& reason, int64_t now)
{
    state_ = State::idle;
    if (!waiting_said_) {
        say(broker_name_ + ": not reachable (" + reason + "): waiting for it");
        waiting_said_ = true;
    }
    backoff_.failed(now);
}

void BrokerLink::broker_lost(int rc, int64_t now)
{
    State was = state_;
    state_ = State::idle;
    published_.clear();
    std::string reason = rc == MOSQ_ERR_ERRNO && errno != 0 ? std::string(strerror(errno))
                                                            : std::string(mosquitto_strerror(rc));
    if (was == State::connecting) {
        tls_handshake_failed();
        if (rc == MOSQ_ERR_TLS) {
            say(broker_name_ + ": the TLS handshake failed: its certificate is not trusted by "
                "--tls-ca or not for " + options_.host + ", or it speaks no TLS");
            end_with(STATUS_TLS);
        }
        broker_failed(reason, now);
        return;
    }
    broker_lost_said(reason, now);
}

void BrokerLink::broker_lost_said(const std::string& reason, int64_t now)
{
    state_ = State::idle;
    published_.clear();
    say(broker_name_ + ": connection lost (" + reason + "): connecting again");
    waiting_said_ = true;
    backoff_.lost(now);
}

void BrokerLink::broker_service(short revents, int64_t now)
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
    if (rc == MOSQ_ERR_SUCCESS && state_ == State::connected &&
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

void BrokerLink::broker_accepted()
{
    state_ = State::connected;
    backoff_.succeeded(monotonic_ms());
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
    events_.connected();
}

void BrokerLink::publish_held()
{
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
}

void BrokerLink::publish_retained(const std::string& topic, const std::string& payload, bool again)
{
    retained_[topic] = payload;
    if (state_ != State::connected) {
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

void BrokerLink::publish_event(const std::string& topic, std::string_view payload)
{
    // An event while the broker is away is not kept: a press is for now.
    if (state_ == State::connected) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), QOS,
                          false);
    }
}

// --remove: the empty retained messages that take the device and its states away.
void BrokerLink::removal_send()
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

void BrokerLink::on_connect(mosquitto*, void* self, int rc)
{
    static_cast<BrokerLink*>(self)->connack_ = rc;
}

void BrokerLink::on_disconnect(mosquitto*, void* self, int rc)
{
    static_cast<BrokerLink*>(self)->disconnected_ = rc;
}

void BrokerLink::on_publish(mosquitto*, void* self, int mid)
{
    auto& awaited = static_cast<BrokerLink*>(self)->awaited_;
    std::erase(awaited, mid);
}

// libmosquitto says OpenSSL's reason for a failed handshake only in its log.
void BrokerLink::on_log(mosquitto*, void* self, int level, const char* text)
{
    std::string& first = static_cast<BrokerLink*>(self)->tls_error_;
    std::string_view line = text;
    constexpr std::string_view OPENSSL = "OpenSSL Error[0]: ";
    if (level == MOSQ_LOG_ERR && first.empty() && line.substr(0, OPENSSL.size()) == OPENSSL) {
        first = line.substr(OPENSSL.size());
    }
}

void BrokerLink::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<BrokerLink*>(self)->message(*message);
}

void BrokerLink::message(const mosquitto_message& message)
{
    std::string_view topic = message.topic;
    std::string_view payload(static_cast<const char*>(message.payload),
                             std::size_t(std::max(message.payloadlen, 0)));
    if (options_.discovery && topic == topics_.ha_status) {
        // Home Assistant (re)started: its birth message. The device again, at once. A
        // birth message kept by the broker comes with every subscription: the device
        // went with the connection already.
        if (payload == ONLINE && !message.retain) {
            events_.ha_birth();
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
    events_.text(line, std::move(text));
}

void BrokerLink::farewell()
{
    if (state_ == State::connected && !options_.remove) {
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
}

// The client, unless the connect's thread still has it: then the end takes both.
void BrokerLink::client_destroy()
{
    if (resolver_.joinable() || mosq_ == nullptr) {
        return;
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
}

void BrokerLink::end_with(int status)
{
    events_.end(status);
    _exit(status);
}

}  // namespace panelmqtt
