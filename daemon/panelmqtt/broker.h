// panelmqtt's connection to the broker, on libmosquitto's read, write and misc steps
// (never its own loop or thread): the connect, on a thread of its own while the broker's
// name is looked up; the reconnects on a back-off; the keepalive watched; what each
// retained topic holds, published once per connection (and again when it changes), so
// that a reconnect sends every retained state once and nothing twice. Host-only.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "client/client.h"
#include "daemon/panelmqtt/bridge.h"

namespace panelmqtt {

// What the broker brings to the rest of the program.
struct BrokerEvents {
    std::function<void()> connected;                     // accepted: the topics' states due
    std::function<void(int line, std::string text)> text;  // a line's set topic
    std::function<void()> ha_birth;                      // Home Assistant (re)started
    std::function<void(int status)> end;                 // the program ends with this
};

class BrokerLink {
public:
    BrokerLink(const Options& options, const Topics& topics, BrokerEvents events);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // The client made, with the broker's password; a failure ends the program.
    void setup(const std::string& password);

    // Before the poll: a connect when the back-off says so, one not accepted in time
    // given up, the --remove done, a slow name lookup said.
    void tick(int64_t now);
    // The poll's looks: the connect's thread done, and the broker's socket.
    pollfd resolved_look() const;
    pollfd socket_look() const;
    // The earliest of wake and what the broker waits for.
    int64_t wake(int64_t wake) const;
    // After the poll, with the looks as tick's turn gave them.
    void service(const pollfd& resolved, const pollfd& socket, int64_t now);

    // A retained topic's state (published at once while connected, again with again),
    // and an event (not kept while the broker is away).
    void publish_retained(const std::string& topic, const std::string& payload,
                          bool again = false);
    void publish_event(const std::string& topic, std::string_view payload);
    // The states held for the device's topics, again to a new connection.
    void publish_held();

    // At an ending signal: offline published and a DISCONNECT (so the will is not
    // sent), within END_LIMIT_MS.
    void farewell();
    // The client, unless the connect's thread still has it: then the end takes both.
    void client_destroy();

private:
    enum class State { idle, resolving, connecting, connected };

    void client_configure();
    void broker_try(int64_t now);
    void broker_begun(int rc, int error, int64_t now);
    void broker_resolved(int64_t now);
    bool socket_live() const
    {
        return state_ == State::connecting || state_ == State::connected;
    }
    void broker_service(short revents, int64_t now);
    void tls_handshake_failed();
    void broker_failed(const std::string& reason, int64_t now);
    void broker_lost(int rc, int64_t now);
    void broker_lost_said(const std::string& reason, int64_t now);
    void broker_accepted();
    void removal_send();
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_log(mosquitto*, void* self, int level, const char* text);
    void message(const mosquitto_message& message);
    [[noreturn]] void end_with(int status);

    const Options& options_;
    const Topics& topics_;
    BrokerEvents events_;
    std::string broker_name_;
    mosquitto* mosq_ = nullptr;
    // resolving: libmosquitto's connect, which looks the broker's name up and blocks for
    // as long as that takes, runs on a thread of its own, and nothing else touches the
    // client until it is done.
    State state_ = State::idle;
    paneld_client::Backoff backoff_;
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
};

}  // namespace panelmqtt
