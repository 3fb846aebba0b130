/*
 * Turns the bridge's command line into checked options, derives the MQTT topics and the discovery
 * JSON from them, and turns switch states into press events. options_parse leans on the small
 * checkers above it, and topics_for expects its result, since the id, base and prefix go into
 * topic names as they stand. The topics then feed line_of_set_topic, which routes an incoming
 * message, and discovery_message, which announces the same names. Most functions here are pure;
 * Presses alone keeps state between calls, the switch that is down and since when. Nothing here
 * opens a connection or reads a clock: times come in as arguments.
 */
#include "daemon/panelmqtt/bridge.h"

#include <sys/un.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "daemon/common/words.h"

namespace panelmqtt {
namespace {

// The end pointer must reach the end of the text, so "12x", " 12" and "+12" are refused, while
// "012" gives 12. An out-of-range number is still written to value before false comes back:
// "70000" against 1 to 65535 leaves 70000 there, so callers must drop value on failure.
bool number_in(const std::string& text, int low, int high, int& value)
{
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && failed == std::errc() && end == text.data() + text.size() &&
           value >= low && value <= high;
}

std::string range_error(const std::string& name, const std::string& text, int low, int high,
                        const char* what)
{
    return name + " takes " + what + " from " + std::to_string(low) + " to " +
           std::to_string(high) + ", not " + message_escaped(text);
}

// Bytes are compared as unsigned, otherwise those from 0x80 up would be negative where char is
// signed. The space is refused too, and an empty text passes, so the caller has to deal with
// emptiness itself.
bool printable(std::string_view text)
{
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Decodes each character by hand, to refuse control characters as well as malformed UTF-8. An
// empty text passes.
bool utf8_clean(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[at]);
        // The count of continuation bytes comes from the lead byte's high bits; 4 marks a byte
        // that cannot lead, such as a stray 0x80.
        std::size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                            : (lead & 0xF8) == 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text stops here, before the loop below would read
        // past it.
        if (extra == 4 || at + extra >= text.size()) {
            return false;
        }
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three extra
        // bytes. For C3 A9 that is 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t n = 1; n <= extra; ++n) {
            unsigned char next = static_cast<unsigned char>(text[at + n]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3F);
        }
        // The least code point that needs each length. C0 80 decodes to 0, below 0x80, so this
        // overlong form of NUL is refused; surrogates, DEL and both control ranges go by the same
        // test.
        static constexpr uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
        if (code < LEAST[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            return false;
        }
        at += extra + 1;
    }
    return true;
}

// These characters need no escaping in a topic level, and the id is put into the base topic, the
// discovery topic and the client identifier. A slash would add a level, so it has no place here.
bool id_valid(std::string_view id)
{
    if (id.empty() || id.size() > ID_MAX) {
        return false;
    }
    for (char c : id) {
        bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (!fits) {
            return false;
        }
    }
    return true;
}

// "/run/panel.sock" gives "panel". A path ending in a slash gives an empty name; nothing is
// checked here, the caller passes the result to id_valid.
std::string id_from_socket(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view SUFFIX = ".sock";
    // The name must be longer than the suffix, so a file called just ".sock" keeps its name
    // instead of becoming empty.
    if (name.size() > SUFFIX.size() && name.substr(name.size() - SUFFIX.size()) == SUFFIX) {
        name.remove_suffix(SUFFIX.size());
    }
    return std::string(name);
}

// Holds for a topic to publish to or build on, not for a filter: + and # are MQTT wildcards, and a
// leading $ is set aside for the broker's own topics. The emptiness test has to stay first,
// because front() and back() need a character.
bool topic_valid(std::string_view topic)
{
    if (topic.empty() || topic.size() > TOPIC_MAX || topic.front() == '/' ||
        topic.back() == '/' || topic.front() == '$' || !utf8_clean(topic)) {
        return false;
    }
    for (char c : topic) {
        if (c == '+' || c == '#' || c == '\0') {
            return false;
        }
    }
    return topic.find("//") == std::string_view::npos;
}

// Splits "HOST", "HOST:PORT" or "[IPV6]:PORT". On failure why is set, but host and port may
// already have been written, so they count only when true comes back.
bool broker_parse(std::string_view text, int default_port, std::string& host, int& port,
                  std::string& why)
{
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) {
            why = "an IPv6 address goes in brackets, as [::1]:1883";
            return false;
        }
        // "[::1]:8883" leaves "::1" as the host and ":8883" as the rest. Only the characters are
        // checked below, not whether they form a real address.
        host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
        for (char c : host) {
            bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                        (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            if (!fits) {
                why = "no IPv6 address in the brackets";
                return false;
            }
        }
    } else {
        std::size_t colon = text.find(':');
        // Two colons without brackets are ambiguous: the last group of an IPv6 address could as
        // well be a port.
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
            why = "an IPv6 address goes in brackets, as [::1]:1883";
            return false;
        }
        host = std::string(text.substr(0, colon));
        // The rest keeps its colon, so "host:" is not taken for a host without a port: it gets
        // past the empty test below and fails on its empty digits.
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty() || host.size() > 253) {
            why = "no host name";
            return false;
        }
        for (char c : host) {
            bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
            if (!fits) {
                why = "a host is a name or an address, of letters, digits, - _ and .";
                return false;
            }
        }
    }
    port = default_port;
    if (rest.empty()) {
        return true;
    }
    if (rest.front() != ':') {
        why = "a port follows the host after a colon";
        return false;
    }
    std::string digits(rest.substr(1));
    if (!number_in(digits, 1, 65535, port)) {
        why = "a port is a number from 1 to 65535";
        return false;
    }
    return true;
}

// Judges the text alone, without resolving a name. A spelling it does not know, such as "127.1",
// counts as not loopback, which makes options_parse stricter about sending a password.
bool host_is_loopback(std::string_view host)
{
    if (host == "localhost" || host == "ip6-localhost" || host == "ip6-loopback" ||
        host == "::1" || host == "0:0:0:0:0:0:0:1") {
        return true;
    }
    // 127.0.0.0/8, as four numbers.
    if (host.substr(0, 4) != "127.") {
        return false;
    }
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        std::size_t dot = host.find('.', at);
        std::string part(host.substr(at, dot == std::string_view::npos ? host.npos : dot - at));
        int value = 0;
        if (part.size() > 3 || !number_in(part, 0, 255, value)) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        at = dot + 1;
    }
    return parts == 4;
}

// Works in two passes: the loop collects values in whatever order they come, then the checks after
// it fill defaults and test combinations. A repeated option overwrites the earlier value. On an
// error the returned options may be half filled, so the caller must look at ask first.
Parsed options_parse(const std::vector<std::string>& args, const std::string& default_socket)
{
    Parsed parsed;
    Options& options = parsed.options;
    auto fail = [&](std::string text) {
        parsed.ask = Parsed::Ask::error;
        parsed.error = std::move(text);
        return parsed;
    };
    // --help and --version answer whatever else the line holds.
    for (const std::string& argument : args) {
        // This looks at each argument, even one standing where a value belongs: "--id --help" asks
        // for help.
        if (argument == "--help" || argument == "--version") {
            parsed.ask = argument == "--help" ? Parsed::Ask::help : Parsed::Ask::version;
            return parsed;
        }
    }
    std::string broker;
    bool topic_given = false;
    bool id_given = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& argument = args[at];
        std::string name = argument;
        std::optional<std::string> inline_value;
        if (argument.rfind("--", 0) == 0) {
            // The split is at the first equals sign, so a value may hold more of them:
            // "--username=a=b" gives "a=b".
            std::size_t equals = argument.find('=');
            if (equals != std::string::npos) {
                name = argument.substr(0, equals);
                inline_value = argument.substr(equals + 1);
            }
        }
        // An option's value, as "NAME VALUE" or "NAME=VALUE"; empty is refused.
        std::string value;
        // Taking the next argument advances the loop's own index, so that the value is not read
        // again as an option. What follows is taken as it is, even if it starts with dashes.
        auto take = [&]() {
            if (inline_value) {
                value = *inline_value;
            } else if (at + 1 < args.size()) {
                value = args[++at];
            } else {
                return false;
            }
            return !value.empty();
        };
        static const char* const WITH_VALUE[] = {
            "--socket", "--broker", "--id", "--topic", "--discovery-prefix", "--username",
            "--password-file", "--tls-ca", "--tls-cert", "--tls-key", "--client-id",
            "--keepalive", "--long", "--events"};
        bool wants_value = false;
        for (const char* known : WITH_VALUE) {
            wants_value = wants_value || name == known;
        }
        // Tested after the split, so "--password=x" is caught as well as "--password x". The
        // message leaves the value out, which keeps it off the terminal and out of logs.
        if (name == "--password") {
            return fail("a password is taken from a file only (--password-file), never from "
                        "the command line");
        }
        // The order of the two operands matters: take() must run only for an option that wants a
        // value, or a plain flag would swallow the argument after it.
        if (wants_value && !take()) {
            return fail(name + " needs a value");
        }
        if (!wants_value && inline_value) {
            return fail(name + " takes no value");
        }
        if (name == "--socket") {
            options.socket = value;
        } else if (name == "--broker") {
            broker = value;
        } else if (name == "--id") {
            options.id = value;
            id_given = true;
        } else if (name == "--topic") {
            options.base = value;
            topic_given = true;
        } else if (name == "--discovery-prefix") {
            options.prefix = value;
        } else if (name == "--no-discovery") {
            options.discovery = false;
        } else if (name == "--remove") {
            options.remove = true;
        } else if (name == "--username") {
            options.username = value;
        } else if (name == "--password-file") {
            options.password_file = value;
        } else if (name == "--tls-ca") {
            options.tls_ca = value;
        } else if (name == "--tls-cert") {
            options.tls_cert = value;
        } else if (name == "--tls-key") {
            options.tls_key = value;
        } else if (name == "--insecure") {
            options.insecure = true;
        } else if (name == "--client-id") {
            options.client_id = value;
        } else if (name == "--keepalive") {
            if (!number_in(value, KEEPALIVE_MIN_S, KEEPALIVE_MAX_S, options.keepalive_s)) {
                return fail(range_error(name, value, KEEPALIVE_MIN_S, KEEPALIVE_MAX_S, "seconds"));
            }
        } else if (name == "--long") {
            if (!number_in(value, LONG_MIN_MS, LONG_MAX_MS, options.long_ms)) {
                return fail(range_error(name, value, LONG_MIN_MS, LONG_MAX_MS, "milliseconds"));
            }
        } else if (name == "--events") {
            if (value != "all" && value != "front") {
                return fail("--events takes all or front, not " + message_escaped(value));
            }
            options.events_all = value == "all";
        } else if (argument.rfind("-", 0) == 0) {
            return fail("unknown option " + message_escaped(argument));
        } else {
            return fail("no operand is taken: " + message_escaped(argument));
        }
    }
    if (broker.empty()) {
        return fail("no broker given (--broker HOST[:PORT])");
    }
    std::string why;
    // Parsed after the loop because the default port depends on TLS, and the TLS options may come
    // after --broker on the line.
    if (!broker_parse(broker, options.tls() ? PORT_TLS : PORT_PLAIN, options.host, options.port,
                      why)) {
        return fail("--broker " + message_escaped(broker) + ": " + why);
    }
    if (options.socket.empty()) {
        options.socket = default_socket;
    }
    // One byte of sun_path is kept for the terminating null. On Linux it has 108 bytes, so 107 is
    // the longest path.
    if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        return fail("--socket takes a path of at most " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes, not " +
                    std::to_string(options.socket.size()));
    }
    // The defaults form a chain: the socket gives the id, and the id gives the base topic and the
    // client identifier. Each step has to follow the one it draws on.
    if (!id_given) {
        options.id = id_from_socket(options.socket);
    }
    if (!id_valid(options.id)) {
        return fail("the id " + message_escaped(options.id) +
                    (id_given ? "" : " (the socket's name)") + " is not 1 to " +
                    std::to_string(ID_MAX) + " of A-Z a-z 0-9 _ -" +
                    (id_given ? "" : ": give one with --id"));
    }
    if (!topic_given) {
        options.base = "paneltools/" + options.id;
    }
    if (!topic_valid(options.base)) {
        return fail("--topic " + message_escaped(options.base) +
                    ": a topic of UTF-8 without + or #, control characters, empty levels, a / at "
                    "either end or a $ at its start");
    }
    if (!topic_valid(options.prefix)) {
        return fail("--discovery-prefix " + message_escaped(options.prefix) +
                    ": a topic of UTF-8 without + or #, control characters, empty levels, a / at "
                    "either end or a $ at its start");
    }
    if (options.remove && !options.discovery) {
        return fail("--remove takes the discovery away: not with --no-discovery");
    }
    if (options.username.size() > USERNAME_MAX || !utf8_clean(options.username)) {
        return fail("--username " + message_escaped(options.username) +
                    ": a user name is UTF-8 without control characters, at most " +
                    std::to_string(USERNAME_MAX) + " bytes");
    }
    if (!options.password_file.empty() && options.username.empty()) {
        return fail("--password-file needs --username");
    }
    // A certificate is of no use without its private key, nor the key without it; comparing the
    // two empty() results catches either one given alone.
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return fail("--tls-cert and --tls-key go together");
    }
    if (!options.tls_cert.empty() && !options.tls()) {
        return fail("--tls-cert needs --tls-ca");
    }
    // MQTT without TLS carries the password as plain bytes, so it is allowed only on loopback or
    // when --insecure says so. This needs options.host, which broker_parse has filled by now.
    if (!options.password_file.empty() && !options.tls() && !options.insecure &&
        !host_is_loopback(options.host)) {
        return fail("a password would go to " + message_escaped(options.host) +
                    " in clear: give --tls-ca, or --insecure to allow it");
    }
    if (options.client_id.empty()) {
        // --remove beside a running bridge must not take its connection over (the
        // broker keeps one client of an identifier).
        options.client_id = "panelmqtt-" + options.id + (options.remove ? "-remove" : "");
    }
    if (options.client_id.size() > CLIENT_ID_MAX || !printable(options.client_id)) {
        return fail("--client-id takes 1 to " + std::to_string(CLIENT_ID_MAX) +
                    " printable characters, not " + message_escaped(options.client_id));
    }
    return parsed;
}

Topics topics_for(const Options& options)
{
    Topics topics;
    const std::string& base = options.base;
    topics.availability = base + "/availability";
    for (int n = 0; n < 2; ++n) {
        std::string number = std::to_string(n);
        topics.line_state[n] = base + "/line/" + number;
        topics.line_set[n] = topics.line_state[n] + "/set";
        topics.switch_state[n] = base + "/switch/" + number + "/state";
        topics.switch_event[n] = base + "/switch/" + number + "/event";
    }
    topics.id = base + "/id";
    topics.discovery = options.prefix + "/device/paneltools_" + options.id + "/config";
    topics.ha_status = options.prefix + "/status";
    return topics;
}

// The match is exact, so a line's own state topic gives -1 like any other topic. The caller must
// test for -1 before using the result as an index.
int line_of_set_topic(const Topics& topics, std::string_view topic)
{
    for (int n = 0; n < 2; ++n) {
        if (topic == topics.line_set[n]) {
            return n;
        }
    }
    return -1;
}

// Builds one Home Assistant device message that holds the components together, so a single topic
// announces the whole panel. The strings in device must be UTF-8, since dump() throws on anything
// else.
std::string discovery_message(const Topics& topics, const Device& device)
{
    using json = nlohmann::ordered_json;
    // This prefix makes up the unique_ids, by which Home Assistant recognises an entity again.
    // Changing it, or a suffix below, makes new entities appear in place of the known ones.
    std::string unique = "paneltools_" + device.id;
    json dev = {{"ids", json::array({unique})},
                {"name", "Panel " + device.id},
                {"mf", "paneltools"},
                {"mdl", "panel"}};
    if (device.identifier) {
        dev["sn"] = std::to_string(*device.identifier);
    }
    json components = json::object();
    for (int n = 0; n < 2; ++n) {
        std::string number = std::to_string(n);
        components["line" + number] = {
            {"p", "text"},
            {"name", "Line " + number},
            {"unique_id", unique + "_line" + number},
            {"command_topic", topics.line_set[n]},
            {"state_topic", topics.line_state[n]},
            {"min", 0},
            {"max", TEXT_MAX},
            {"mode", "text"},
        };
    }
    for (int n = 0; n < 2; ++n) {
        std::string number = std::to_string(n);
        // The event entity and the two device triggers further down listen on the same topic. The
        // held sensor has the state topic, which tells whether the switch is down at the moment.
        components["sw" + number] = {
            {"p", "event"},
            {"name", "Sw" + number},
            {"unique_id", unique + "_sw" + number},
            {"state_topic", topics.switch_event[n]},
            {"event_types", json::array({"press", "long_press"})},
            {"device_class", "button"},
        };
        components["sw" + number + "_held"] = {
            {"p", "binary_sensor"},
            {"name", "Sw" + number + " held"},
            {"unique_id", unique + "_sw" + number + "_held"},
            {"state_topic", topics.switch_state[n]},
            {"payload_on", STATE_ON},
            {"payload_off", STATE_OFF},
        };
    }
    components["identifier"] = {
        {"p", "sensor"},
        {"name", "Identifier"},
        {"unique_id", unique + "_identifier"},
        {"state_topic", topics.id},
        {"entity_category", "diagnostic"},
    };
    // Device triggers are no entities: no unique_id; their type and subtype make them
    // one of the device's.
    for (int n = 0; n < 2; ++n) {
        std::string number = std::to_string(n);
        // The triggers count from one where the topics count from zero: switch 0 is "button_1".
        std::string button = "button_" + std::to_string(n + 1);
        components["sw" + number + "_short_press"] = {
            {"p", "device_automation"},
            {"automation_type", "trigger"},
            {"topic", topics.switch_event[n]},
            {"type", "button_short_press"},
            {"subtype", button},
            {"payload", EVENT_PRESS},
        };
        components["sw" + number + "_long_press"] = {
            {"p", "device_automation"},
            {"automation_type", "trigger"},
            {"topic", topics.switch_event[n]},
            {"type", "button_long_press"},
            {"subtype", button},
            {"payload", EVENT_LONG_PRESS},
        };
    }
    json message = {
        {"dev", dev},
        {"o", {{"name", "paneltools panelmqtt"}, {"sw", device.version}, {"url", device.support_url}}},
        {"availability_topic", topics.availability},
        {"payload_available", ONLINE},
        {"payload_not_available", OFFLINE},
        {"qos", 1},
        {"cmps", components},
    };
    return message.dump();
}

// Keeps the first line of the payload, at most TEXT_MAX bytes of it, and sets cut when text was
// dropped. "one\ntwo" gives "one" with cut true.
std::string text_of_payload(std::string_view payload, bool& cut)
{
    std::size_t end = payload.find('\n');
    // A newline at the very end drops no text: for "one\n" end + 1 equals the size, 4, and cut
    // stays false.
    cut = end != std::string_view::npos && end + 1 < payload.size();
    std::string_view text = payload.substr(0, end);
    // The carriage return goes only as part of a line ending; without a newline after it, it stays
    // in the text.
    if (end != std::string_view::npos && !text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    if (text.size() > TEXT_MAX) {
        text = text.substr(0, TEXT_MAX);
        cut = true;
    }
    return std::string(text);
}

// Ends the press under way, if there is one, and adds its outcome to the list. The length is
// judged here, at the release, and the limit itself counts as long: with long_ms_ at 800, down at
// 1000 and up at 1800 is a long press.
void Presses::release_into(std::vector<SwitchOut>& out, int64_t now_ms)
{
    if (down_ < 0) {
        return;
    }
    // The event first: the state after it may wait for the event's acknowledgement on
    // the broker's connection (Nagle's rule), and the event is what an automation waits
    // for.
    out.push_back({now_ms - down_at_ >= long_ms_ ? SwitchOut::Kind::long_press
                                                 : SwitchOut::Kind::press,
                   down_});
    out.push_back({SwitchOut::Kind::let_go, down_});
    down_ = -1;
}

// A press of the other switch also ends the one before it. With 0 down, pressed(1) gives the event
// for 0, let_go for 0, then held for 1, and the caller should pass them on in that order. A number
// other than 0 or 1 changes nothing.
std::vector<SwitchOut> Presses::pressed(int sw, int64_t now_ms)
{
    std::vector<SwitchOut> out;
    if (sw != 0 && sw != 1) {
        return out;
    }
    // The same state told again is still the same press.
    if (sw == down_) {
        return out;
    }
    release_into(out, now_ms);
    down_ = sw;
    down_at_ = now_ms;
    out.push_back({SwitchOut::Kind::held, sw});
    return out;
}

std::vector<SwitchOut> Presses::released(int64_t now_ms)
{
    std::vector<SwitchOut> out;
    release_into(out, now_ms);
    return out;
}

// Ends a press whose release was not seen. Its length is unknown, so no press or long_press is
// reported, but let_go still goes out, or the held state would stay on.
std::vector<SwitchOut> Presses::lost()
{
    std::vector<SwitchOut> out;
    if (down_ >= 0) {
        out.push_back({SwitchOut::Kind::let_go, down_});
        down_ = -1;
    }
    return out;
}

}  // namespace panelmqtt
