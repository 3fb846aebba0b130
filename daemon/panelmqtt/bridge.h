// panelmqtt's rules, apart from its loop: its command line, its topics, Home Assistant's
// discovery message, the press and long-press rule and the texts taken from the broker.
// Pure functions and a small state machine, on no clock and no socket of their own, so
// that the tests hold them to their tables. Host-only C++.
#ifndef DAEMON_PANELMQTT_BRIDGE_H
#define DAEMON_PANELMQTT_BRIDGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelmqtt {

constexpr int STATUS_USAGE = 3;
// The broker refused the connection for good: a wrong user name or password, no
// permission, the client's identifier refused. Trying again would not help.
constexpr int STATUS_REFUSED = 20;
// The password file cannot be read, is no plain file, or group or others may read it.
constexpr int STATUS_PASSWORD_FILE = 21;
// TLS cannot be used: a CA, certificate or key file refused, or the broker's
// certificate not trusted by the CA or not for the broker's name.
constexpr int STATUS_TLS = 22;

constexpr int PORT_PLAIN = 1883;
constexpr int PORT_TLS = 8883;
constexpr int LONG_DEFAULT_MS = 1000;
constexpr int LONG_MIN_MS = 100;
constexpr int LONG_MAX_MS = 10000;
constexpr int KEEPALIVE_DEFAULT_S = 60;
constexpr int KEEPALIVE_MIN_S = 5;
constexpr int KEEPALIVE_MAX_S = 3600;
constexpr std::size_t ID_MAX = 64;
constexpr std::size_t CLIENT_ID_MAX = 128;
constexpr std::size_t TOPIC_MAX = 1024;
constexpr std::size_t USERNAME_MAX = 1024;
// A line's text, as paneld keeps it.
constexpr std::size_t TEXT_MAX = 255;

struct Options {
    std::string socket;        // paneld's socket
    std::string host;          // the broker, without brackets for IPv6
    int port = PORT_PLAIN;
    std::string id;            // NAME: [A-Za-z0-9_-]
    std::string base;          // BASE: the topics' root
    std::string prefix = "homeassistant";
    bool discovery = true;
    bool remove = false;       // --remove: take the device away and end
    std::string username;
    std::string password_file;
    std::string tls_ca, tls_cert, tls_key;
    bool insecure = false;     // a password in clear over the network allowed
    std::string client_id;
    int keepalive_s = KEEPALIVE_DEFAULT_S;
    int long_ms = LONG_DEFAULT_MS;
    bool events_all = true;    // --events all|front
    bool tls() const { return !tls_ca.empty(); }
};

// What the command line asks: run with options, show --help or --version, or a usage
// error (its text, for "panelmqtt: TEXT (see --help)").
struct Parsed {
    enum class Ask { run, help, version, error } ask = Ask::run;
    Options options;
    std::string error;
};
// args without the program's name. default_socket is paneld's socket when none is given.
Parsed options_parse(const std::vector<std::string>& args, const std::string& default_socket);

// An identifier that makes no wildcard and no new level in a topic: 1 to ID_MAX of
// [A-Za-z0-9_-].
bool id_valid(std::string_view id);
// The id a socket's path gives: its last part without ".sock" (/run/paneld/ttyUSB0.sock
// gives ttyUSB0).
std::string id_from_socket(std::string_view path);
// Text that MQTT and libmosquitto take as a topic or a user name: UTF-8 (no overlong
// form, no surrogate) without control characters (U+0000 to U+001F, U+007F to U+009F).
bool utf8_clean(std::string_view text);
// A topic to publish under: no wildcard (+ #), clean UTF-8, not empty, no empty level,
// no / at either end, not the broker's own ($ first), at most TOPIC_MAX bytes.
bool topic_valid(std::string_view topic);
// HOST, HOST:PORT, [V6] or [V6]:PORT; port 1 to 65535 (default_port without one).
// False and why for another form.
bool broker_parse(std::string_view text, int default_port, std::string& host, int& port,
                  std::string& why);
// True for a host that is this machine alone: localhost, 127.0.0.0/8, ::1.
bool host_is_loopback(std::string_view host);

// The topics of one panel.
struct Topics {
    std::string availability;
    std::string line_set[2];
    std::string line_state[2];
    std::string switch_state[2];
    std::string switch_event[2];
    std::string id;
    std::string discovery;  // PREFIX/device/paneltools_NAME/config
    std::string ha_status;  // PREFIX/status, Home Assistant's birth and last will
};
Topics topics_for(const Options& options);
// 0 or 1 for the line whose BASE/line/N/set the topic is, else -1.
int line_of_set_topic(const Topics& topics, std::string_view topic);

// The payloads.
constexpr std::string_view ONLINE = "online";
constexpr std::string_view OFFLINE = "offline";
constexpr std::string_view STATE_ON = "ON";
constexpr std::string_view STATE_OFF = "OFF";
constexpr std::string_view EVENT_PRESS = "{\"event_type\": \"press\"}";
constexpr std::string_view EVENT_LONG_PRESS = "{\"event_type\": \"long_press\"}";

// What the device's discovery message says beyond its topics.
struct Device {
    std::string id;                     // NAME
    std::string version;                // the program's
    std::string support_url;
    std::optional<long> identifier;     // the panel's, once known
};
// Home Assistant's device discovery message (retained on topics.discovery): the device,
// the origin, the availability and the components, as compact JSON.
std::string discovery_message(const Topics& topics, const Device& device);

// A payload from the broker as a line's text: up to its first line feed (a carriage
// return before it dropped), at most TEXT_MAX bytes. cut says that something was left.
std::string text_of_payload(std::string_view payload, bool& cut);

// The press and long-press rule. paneld tells one state for both switches (pressed 0,
// pressed 1, released): a press of the other switch while one is held is that one's
// release. What comes out, in order, for the topics: at a release the event, then the
// state.
struct SwitchOut {
    enum class Kind { held, let_go, press, long_press } kind;
    int sw;
    bool operator==(const SwitchOut&) const = default;
};
class Presses {
public:
    explicit Presses(int64_t long_ms) : long_ms_(long_ms) {}
    std::vector<SwitchOut> pressed(int sw, int64_t now_ms);
    std::vector<SwitchOut> released(int64_t now_ms);
    // The panel or paneld gone: a switch held is let go with no event (its press
    // never ended where it could be timed).
    std::vector<SwitchOut> lost();
    int down() const { return down_; }

private:
    void release_into(std::vector<SwitchOut>& out, int64_t now_ms);
    int64_t long_ms_;
    int down_ = -1;
    int64_t down_at_ = 0;
};

}  // namespace panelmqtt

#endif
