// panelmqtt's rules held to their tables: the command line (what is refused and why, what
// the defaults become), the topics, the discovery message field by field as Home
// Assistant's MQTT documentation asks for each platform, the texts taken from payloads,
// and the press and long-press rule on a fake clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/panelmqtt/bridge.h"

namespace {

using namespace panelmqtt;

// Stands in for the default socket; its file name is where the id ttyS0 in the tests below comes
// from.
const std::string SOCKET = "/run/paneld/ttyS0.sock";

// Takes the words after the program's name and passes SOCKET as the socket to use when no --socket
// is given.
Parsed parse(std::vector<std::string> args)
{
    return options_parse(args, SOCKET);
}

struct Refusal {
    // Becomes the test's name, for which GoogleTest takes only ASCII letters, digits and
    // underscores; hence the spelled-out signs.
    const char* name;
    std::vector<std::string> args;
    // Being a part, it lets the rest of the sentence change, but it must be peculiar enough to
    // show that the right rule refused the line.
    std::string said;  // a part of the error's text
};

class RefusedLines : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedLines, AreUsageErrorsThatSayWhy)
{
    Parsed parsed = parse(GetParam().args);
    // Checked first, so that a line wrongly taken fails as such and not for an empty text.
    ASSERT_EQ(parsed.ask, Parsed::Ask::error);
    EXPECT_NE(parsed.error.find(GetParam().said), std::string::npos) << parsed.error;
}

// Every row but the first gives --broker, so that it is refused for its own fault and not for a
// missing broker. The name 127.0.0.1.example begins like a loopback address and must still count
// as another machine. Among the topics, \xed\xa0\x80 encodes a surrogate and \xc2\x85 a control
// character above ASCII. The literal h\xff is split before its a, or the a would be read as one
// more hex digit. A socket's path on Linux has 108 bytes with its closing zero, so 107 is the
// most.
INSTANTIATE_TEST_SUITE_P(Options, RefusedLines, testing::Values(
    Refusal{"no_arguments", {}, "no broker"},
    Refusal{"broker", {"--broker"}, "--broker needs a value"},
    Refusal{"broker_is", {"--broker="}, "--broker needs a value"},
    Refusal{"broker_h_frob", {"--broker", "h", "--frob"}, "unknown option --frob"},
    Refusal{"broker_h_stray", {"--broker", "h", "stray"}, "no operand"},
    Refusal{"broker_h_no_discovery_is_1", {"--broker", "h", "--no-discovery=1"}, "takes no value"},
    // The broker's address.
    Refusal{"broker_h_colon_0", {"--broker", "h:0"}, "1 to 65535"},
    Refusal{"broker_h_colon_65536", {"--broker", "h:65536"}, "1 to 65535"},
    Refusal{"broker_h_colon", {"--broker", "h:"}, "1 to 65535"},
    Refusal{"broker_h_colon_12x", {"--broker", "h:12x"}, "1 to 65535"},
    Refusal{"broker_colon_1883", {"--broker", ":1883"}, "no host"},
    Refusal{"broker_a_b", {"--broker", "a b"}, "a host is a name"},
    Refusal{"broker_h_slash_x", {"--broker", "h/x"}, "a host is a name"},
    Refusal{"broker_bare_ipv6", {"--broker", "::1"}, "in brackets"},
    Refusal{"broker_unclosed_bracket", {"--broker", "[::1"}, "in brackets"},
    Refusal{"broker_empty_brackets", {"--broker", "[]:1"}, "in brackets"},
    Refusal{"broker_colon_colon_g", {"--broker", "[::g]"}, "no IPv6"},
    Refusal{"broker_colon_colon_1_x", {"--broker", "[::1]x"}, "after a colon"},
    // Ids that would make a wildcard, a level, or nothing.
    Refusal{"broker_h_id_a_plus_b", {"--broker", "h", "--id", "a+b"}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_id_a_hash", {"--broker", "h", "--id", "a#"}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_id_a_slash_b", {"--broker", "h", "--id", "a/b"}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_id_a_b", {"--broker", "h", "--id", "a b"}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_id_caf_backslash_xc3_backslash_xa9", {"--broker", "h", "--id", "caf\xc3\xa9"}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_id", {"--broker", "h", "--id", std::string(65, 'a')}, "A-Z a-z 0-9 _ -"},
    Refusal{"broker_h_socket_slash_tmp_slash_my_panel_dot_sock", {"--broker", "h", "--socket", "/tmp/my panel.sock"}, "give one with --id"},
    Refusal{"broker_h_topic_a_slash_plus_slash_b", {"--broker", "h", "--topic", "a/+/b"}, "--topic"},
    Refusal{"broker_h_topic_a_slash_hash", {"--broker", "h", "--topic", "a/#"}, "--topic"},
    Refusal{"broker_h_topic_slash_a", {"--broker", "h", "--topic", "/a"}, "--topic"},
    Refusal{"broker_h_topic_a_slash_slash_b", {"--broker", "h", "--topic", "a//b"}, "--topic"},
    Refusal{"broker_h_topic_a_slash", {"--broker", "h", "--topic", "a/"}, "--topic"},
    Refusal{"broker_h_discovery_prefix_home_slash_plus", {"--broker", "h", "--discovery-prefix", "home/+"}, "--discovery-prefix"},
    // Topics libmosquitto would refuse at every publish (not UTF-8, a control
    // character), and the broker's own ($SYS and the like), which take no publish.
    Refusal{"broker_h_topic_caf_backslash_xe9_slash_hall", {"--broker", "h", "--topic", "caf\xe9/hall"}, "--topic"},
    Refusal{"broker_h_topic_a_backslash_xc3", {"--broker", "h", "--topic", "a\xc3"}, "--topic"},
    Refusal{"broker_h_topic_a_backslash_xed_backslash_xa0_backslash_x80", {"--broker", "h", "--topic", "a\xed\xa0\x80"}, "--topic"},
    Refusal{"broker_h_topic_a_backslash_tb", {"--broker", "h", "--topic", "a\tb"}, "--topic"},
    Refusal{"broker_h_topic_a_backslash_xc2_backslash_x85", {"--broker", "h", "--topic", "a\xc2\x85"}, "--topic"},
    Refusal{"broker_h_topic_dollar_SYS_slash_hall", {"--broker", "h", "--topic", "$SYS/hall"}, "--topic"},
    Refusal{"broker_h_discovery_prefix_dollar_ha", {"--broker", "h", "--discovery-prefix", "$ha"}, "--discovery-prefix"},
    Refusal{"broker_h_discovery_prefix_h_backslash_xff_a", {"--broker", "h", "--discovery-prefix", "h\xff" "a"}, "--discovery-prefix"},
    // A user name is UTF-8 in MQTT: libmosquitto would drop one that is not, and
    // connect with none.
    Refusal{"broker_h_username_caf_backslash_xe9", {"--broker", "h", "--username", "caf\xe9"}, "--username"},
    Refusal{"broker_h_username_a_backslash_nb", {"--broker", "h", "--username", "a\nb"}, "--username"},
    // Numbers.
    Refusal{"broker_h_long_99", {"--broker", "h", "--long", "99"}, "--long takes milliseconds from 100 to 10000"},
    Refusal{"broker_h_long_10001", {"--broker", "h", "--long", "10001"}, "from 100 to 10000"},
    Refusal{"broker_h_keepalive_4", {"--broker", "h", "--keepalive", "4"}, "from 5 to 3600"},
    Refusal{"broker_h_keepalive_1e3", {"--broker", "h", "--keepalive", "1e3"}, "from 5 to 3600"},
    Refusal{"broker_h_keepalive_3601", {"--broker", "h", "--keepalive", "3601"}, "from 5 to 3600"},
    Refusal{"broker_h_keepalive_5", {"--broker", "h", "--keepalive", "-5"}, "from 5 to 3600"},
    Refusal{"broker_h_events_some", {"--broker", "h", "--events", "some"}, "all or front"},
    // The password and TLS.
    Refusal{"broker_h_password_x", {"--broker", "h", "--password", "x"}, "from a file only"},
    Refusal{"broker_h_password_is_x", {"--broker", "h", "--password=x"}, "from a file only"},
    Refusal{"broker_h_password_file_f", {"--broker", "h", "--password-file", "f"}, "needs --username"},
    Refusal{"broker_192_dot_0_dot_2_dot_1_username_u_password_file_f", {"--broker", "192.0.2.1", "--username", "u", "--password-file", "f"}, "in clear"},
    Refusal{"broker_name_username_u_password_file_f", {"--broker", "broker.example", "--username", "u", "--password-file", "f"},
            "in clear"},
    Refusal{"broker_name_like_loopback_username_u_password_file_f",
            {"--broker", "127.0.0.1.example", "--username", "u", "--password-file", "f"},
            "in clear"},
    Refusal{"broker_h_tls_ca_ca_tls_cert_c", {"--broker", "h", "--tls-ca", "ca", "--tls-cert", "c"}, "go together"},
    Refusal{"broker_h_tls_key_k_tls_cert_c", {"--broker", "h", "--tls-key", "k", "--tls-cert", "c"}, "needs --tls-ca"},
    Refusal{"broker_h_remove_no_discovery", {"--broker", "h", "--remove", "--no-discovery"}, "--remove"},
    Refusal{"broker_h_client_id_a_b", {"--broker", "h", "--client-id", "a b"}, "--client-id"},
    Refusal{"broker_h_socket", {"--broker", "h", "--socket", std::string(108, 's')}, "at most 107 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// One name runs through the defaults: ttyS0.sock gives the id ttyS0, and the id gives both the
// base topic paneltools/ttyS0 and the client identifier panelmqtt-ttyS0. A change to how the id is
// made therefore changes the topics of a bridge that sets none.
TEST(Options, DefaultsComeFromTheSocketAndTheBroker)
{
    Parsed parsed = parse({"--broker", "mqtt.lan"});
    ASSERT_EQ(parsed.ask, Parsed::Ask::run) << parsed.error;
    const Options& o = parsed.options;
    EXPECT_EQ(o.socket, SOCKET);
    EXPECT_EQ(o.host, "mqtt.lan");
    // Follows from having no TLS option; with --tls-ca the default is PORT_TLS.
    EXPECT_EQ(o.port, PORT_PLAIN);
    EXPECT_EQ(o.id, "ttyS0");
    EXPECT_EQ(o.base, "paneltools/ttyS0");
    EXPECT_EQ(o.prefix, "homeassistant");
    EXPECT_EQ(o.client_id, "panelmqtt-ttyS0");
    EXPECT_EQ(o.long_ms, 1000);
    EXPECT_EQ(o.keepalive_s, 60);
    EXPECT_TRUE(o.discovery);
    EXPECT_TRUE(o.events_all);
    EXPECT_FALSE(o.tls());
}

// Mixes the two ways to give a value. The password file passes without TLS because ::1 is this
// machine.
TEST(Options, TheGivenOnesAreTaken)
{
    Parsed parsed = parse({"--socket=/tmp/x/panel-2.sock", "--broker", "[::1]:1999", "--topic",
                           "house/hall", "--discovery-prefix=ha", "--username", "u",
                           "--password-file", "/p", "--long", "600", "--keepalive=30",
                           "--events", "front", "--client-id", "c1"});
    ASSERT_EQ(parsed.ask, Parsed::Ask::run) << parsed.error;
    const Options& o = parsed.options;
    // Still taken from the socket's file name, as no --id is given.
    EXPECT_EQ(o.id, "panel-2");
    // The brackets serve to part the address from the port and are not kept in the host.
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, 1999);
    // A given topic is the whole base: the id panel-2 is not added to it.
    EXPECT_EQ(o.base, "house/hall");
    EXPECT_EQ(o.prefix, "ha");
    EXPECT_EQ(o.long_ms, 600);
    EXPECT_EQ(o.keepalive_s, 30);
    EXPECT_FALSE(o.events_all);
    EXPECT_EQ(o.client_id, "c1");
}

// The counterpart of the refused topics: bytes above ASCII pass when they are valid UTF-8, and are
// kept as they were given. A dollar sign is refused at the start of a prefix, so "ha$" is taken.
TEST(Options, TopicsAndUsersInUtf8AreTaken)
{
    Parsed parsed = parse({"--broker", "h", "--topic", "maison/caf\xc3\xa9/\xe2\x82\xac",
                           "--username", "j\xc3\xb6rg", "--discovery-prefix", "ha$"});
    ASSERT_EQ(parsed.ask, Parsed::Ask::run) << parsed.error;
    EXPECT_EQ(parsed.options.base, "maison/caf\xc3\xa9/\xe2\x82\xac");
}

TEST(Topics, Utf8CleanIsUtf8WithoutControlCharacters)
{
    // Besides plain text and the empty string these are characters of two, three and four bytes,
    // then two edges: U+00A0, the first after the control characters U+0080 to U+009F, and
    // U+10FFFF, the last there is.
    for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                             "\xc2\xa0", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(utf8_clean(good)) << good;
    }
    // In order: a slash in two bytes and in three, where one is the rule; U+110000, past the last
    // character; the surrogate U+DFFF; a form of five bytes; a continuation byte alone; a
    // character cut short; and the control characters U+001F, U+007F and U+009F.
    for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xed\xbf\xbf",
                            "\xf8\x88\x80\x80\x80", "\x80", "\xe2\x82", "a\x1f", "\x7f",
                            "\xc2\x9f"}) {
        EXPECT_FALSE(utf8_clean(bad)) << bad;
    }
}

TEST(Options, RemoveHasAClientIdentifierOfItsOwn)
{
    Parsed parsed = parse({"--broker", "h", "--id", "hall", "--remove"});
    ASSERT_EQ(parsed.ask, Parsed::Ask::run) << parsed.error;
    // An MQTT broker closes the older connection when a second client comes with the same
    // identifier, so a --remove sharing it would push out a bridge still running for that id.
    EXPECT_NE(parsed.options.client_id, parse({"--broker", "h", "--id", "hall"}).options.client_id);
}

TEST(Options, TheKeepaliveBoundsAreTaken)
{
    // With the refused 4 and 3601 in the table above, this pins both ends: the bounds themselves
    // are inside the range.
    for (int seconds : {KEEPALIVE_MIN_S, KEEPALIVE_MAX_S}) {
        Parsed parsed = parse({"--broker", "h", "--keepalive", std::to_string(seconds)});
        ASSERT_EQ(parsed.ask, Parsed::Ask::run) << parsed.error;
        EXPECT_EQ(parsed.options.keepalive_s, seconds);
    }
}

TEST(Options, APasswordGoesInClearOnlyToThisMachineOrWhenAllowed)
{
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3:1884", "[::1]"}) {
        EXPECT_EQ(parse({"--broker", host, "--username", "u", "--password-file", "f"}).ask,
                  Parsed::Ask::run) << host;
    }
    // The same line without --insecure is refused in the table above.
    EXPECT_EQ(parse({"--broker", "192.0.2.1", "--username", "u", "--password-file", "f",
                     "--insecure"}).ask, Parsed::Ask::run);
    // With --tls-ca the password no longer travels in clear, so no --insecure is needed for a host
    // elsewhere.
    Parsed tls = parse({"--broker", "192.0.2.1", "--username", "u", "--password-file", "f",
                        "--tls-ca", "ca.pem"});
    ASSERT_EQ(tls.ask, Parsed::Ask::run);
    EXPECT_TRUE(tls.options.tls());
    EXPECT_EQ(tls.options.port, PORT_TLS);  // TLS's port unless one is given
}

// None of these lines names a broker, and one has an unknown option; either would be a usage error
// if the request for help or the version did not come first.
TEST(Options, HelpAndVersionWinOverTheRest)
{
    EXPECT_EQ(parse({"--help"}).ask, Parsed::Ask::help);
    EXPECT_EQ(parse({"--version", "--frob"}).ask, Parsed::Ask::version);
    EXPECT_EQ(parse({"--device", "/dev/x", "--version"}).ask, Parsed::Ask::version);
}

TEST(Topics, AreAllUnderTheBase)
{
    Parsed parsed = parse({"--broker", "h", "--id", "hall"});
    Topics t = topics_for(parsed.options);
    EXPECT_EQ(t.availability, "paneltools/hall/availability");
    EXPECT_EQ(t.line_set[0], "paneltools/hall/line/0/set");
    EXPECT_EQ(t.line_set[1], "paneltools/hall/line/1/set");
    EXPECT_EQ(t.line_state[1], "paneltools/hall/line/1");
    EXPECT_EQ(t.switch_state[0], "paneltools/hall/switch/0/state");
    EXPECT_EQ(t.switch_event[1], "paneltools/hall/switch/1/event");
    EXPECT_EQ(t.id, "paneltools/hall/id");
    // The discovery topic and Home Assistant's status hang under the discovery prefix, not the
    // base. The base and the id are joined there by an underscore, which keeps them one level of
    // the topic.
    EXPECT_EQ(t.discovery, "homeassistant/device/paneltools_hall/config");
    EXPECT_EQ(t.ha_status, "homeassistant/status");
    EXPECT_EQ(line_of_set_topic(t, "paneltools/hall/line/1/set"), 1);
    EXPECT_EQ(line_of_set_topic(t, "paneltools/hall/line/0/set"), 0);
    // There are two lines, 0 and 1, and -1 says that a topic is no line's. The state topic, the
    // same without "/set", must give -1 as well, or a line's published state could be taken for a
    // command.
    EXPECT_EQ(line_of_set_topic(t, "paneltools/hall/line/2/set"), -1);
    EXPECT_EQ(line_of_set_topic(t, "paneltools/hall/line/0"), -1);
}

TEST(Topics, IdsAndLoopbackHosts)
{
    EXPECT_EQ(id_from_socket("/run/paneld/ttyUSB0.sock"), "ttyUSB0");
    EXPECT_EQ(id_from_socket("panel"), "panel");
    // Nothing would be left without the suffix, so the name is kept whole. The next check shows
    // that such an id is then refused, for its dot.
    EXPECT_EQ(id_from_socket("/tmp/.sock"), ".sock");
    EXPECT_FALSE(id_valid(".sock"));
    EXPECT_TRUE(id_valid("A-z_09"));
    EXPECT_FALSE(id_valid(""));
    for (const char* host : {"localhost", "127.0.0.1", "127.255.0.9", "::1"}) {
        EXPECT_TRUE(host_is_loopback(host)) << host;
    }
    // An address must have exactly four numbers from 0 to 255, the first of them 127: here are
    // three parts, 256, five parts, 1127 and a letter. A name must be "localhost" and no longer.
    for (const char* host : {"127.0.0", "127.0.0.256", "127.0.0.1.1", "1127.0.0.1", "10.0.0.1",
                             "localhost.example", "::2", "127.a.0.1"}) {
        EXPECT_FALSE(host_is_loopback(host)) << host;
    }
}

// --- The discovery message ---

using json = nlohmann::json;

// Builds the message for the id "hall" and reads it back as JSON. Text that is not valid JSON
// makes json::parse throw, which fails the test that called. Pass std::nullopt for a panel whose
// identifier is not known yet.
json discovery(std::optional<long> identifier = 42)
{
    Parsed parsed = parse({"--broker", "h", "--id", "hall"});
    Device device{"hall", "1.0", "https://paneltools.example.org/support", identifier};
    std::string text = discovery_message(topics_for(parsed.options), device);
    return json::parse(text);
}

// What Home Assistant's MQTT documentation requires of each platform's configuration
// in a device's discovery message (besides "p" and, for entities, "unique_id").
const std::map<std::string, std::vector<std::string>> REQUIRED = {
    {"text", {"command_topic"}},
    {"event", {"state_topic", "event_types"}},
    {"binary_sensor", {"state_topic"}},
    {"sensor", {"state_topic"}},
    {"device_automation", {"automation_type", "topic", "type", "subtype"}},
};

TEST(Discovery, TheDeviceAndTheOriginAreThere)
{
    json message = discovery();
    ASSERT_TRUE(message.contains("dev"));
    // The keys "dev", "ids", "mdl", "sn", "o", "sw" and "cmps" are Home Assistant's short forms,
    // so the checks hold the message to these spellings and not to the long ones.
    EXPECT_EQ(message["dev"]["ids"], json::array({"paneltools_hall"}));
    EXPECT_EQ(message["dev"]["name"], "Panel hall");
    EXPECT_EQ(message["dev"]["mdl"], "panel");
    // A string, though the identifier is a number.
    EXPECT_EQ(message["dev"]["sn"], "42");
    EXPECT_EQ(message["o"]["name"], "paneltools panelmqtt");
    EXPECT_EQ(message["o"]["sw"], "1.0");
    EXPECT_EQ(message["o"]["url"], "https://paneltools.example.org/support");
    EXPECT_EQ(message["availability_topic"], "paneltools/hall/availability");
    EXPECT_EQ(message["payload_available"], "online");
    EXPECT_EQ(message["payload_not_available"], "offline");
    // Before the panel has told its identifier, the device goes without it.
    EXPECT_FALSE(discovery(std::nullopt)["dev"].contains("sn"));
}

TEST(Discovery, EveryComponentHasWhatItsPlatformRequires)
{
    // Copied out of the message, which is a temporary gone after this line; the loop below needs a
    // json that lives on.
    json components = discovery()["cmps"];
    std::map<std::string, int> platforms;
    std::set<std::string> unique_ids;
    for (auto& [key, component] : components.items()) {
        ASSERT_TRUE(component.contains("p")) << key;
        std::string platform = component["p"];
        ++platforms[platform];
        // Must come before REQUIRED.at(), which throws for a platform the table lacks. A component
        // of a new platform needs its row in REQUIRED and its count below.
        ASSERT_TRUE(REQUIRED.count(platform)) << key << ": " << platform;
        for (const std::string& field : REQUIRED.at(platform)) {
            EXPECT_TRUE(component.contains(field)) << key << " lacks " << field;
        }
        if (platform != "device_automation") {
            ASSERT_TRUE(component.contains("unique_id")) << key;
            // insert() reports false in second when the id is already there, so two entities with
            // one unique_id fail here.
            EXPECT_TRUE(unique_ids.insert(component["unique_id"]).second) << key;
        }
    }
    // Eleven in all: a text, an event and a binary sensor for each of the two lines or switches,
    // one sensor for the identifier, and four triggers, short and long for each switch.
    EXPECT_EQ(platforms, (std::map<std::string, int>{{"text", 2}, {"event", 2},
                                                      {"binary_sensor", 2}, {"sensor", 1},
                                                      {"device_automation", 4}}));
}

TEST(Discovery, TheComponentsNameTheRightTopics)
{
    json c = discovery()["cmps"];
    EXPECT_EQ(c["line0"]["command_topic"], "paneltools/hall/line/0/set");
    EXPECT_EQ(c["line1"]["state_topic"], "paneltools/hall/line/1");
    // The same length at which a payload's text is cut, so Home Assistant does not offer more than
    // the panel's line takes.
    EXPECT_EQ(c["line1"]["max"], 255);
    // A switch has two topics: the event entity and the triggers listen to "event", the held
    // sensor to "state". Mixing them up would feed one the other's payloads.
    EXPECT_EQ(c["sw1"]["state_topic"], "paneltools/hall/switch/1/event");
    EXPECT_EQ(c["sw0"]["event_types"], json::array({"press", "long_press"}));
    EXPECT_EQ(c["sw0_held"]["state_topic"], "paneltools/hall/switch/0/state");
    EXPECT_EQ(c["sw0_held"]["payload_on"], "ON");
    EXPECT_EQ(c["sw0_held"]["payload_off"], "OFF");
    EXPECT_EQ(c["identifier"]["state_topic"], "paneltools/hall/id");
    // The triggers: one of each type and subtype, matching the events' payloads.
    EXPECT_EQ(c["sw0_short_press"]["type"], "button_short_press");
    // Buttons are counted from 1 and switches from 0, so sw0 is button_1 and sw1 is button_2.
    EXPECT_EQ(c["sw0_short_press"]["subtype"], "button_1");
    EXPECT_EQ(c["sw0_short_press"]["payload"], EVENT_PRESS);
    EXPECT_EQ(c["sw1_long_press"]["type"], "button_long_press");
    EXPECT_EQ(c["sw1_long_press"]["subtype"], "button_2");
    EXPECT_EQ(c["sw1_long_press"]["payload"], EVENT_LONG_PRESS);
    EXPECT_EQ(c["sw1_long_press"]["topic"], "paneltools/hall/switch/1/event");
    EXPECT_EQ(c["sw1_long_press"]["automation_type"], "trigger");
    // The event entities' payloads are what the triggers match.
    EXPECT_EQ(json::parse(EVENT_PRESS)["event_type"], "press");
    // Ties the three together: the payload is JSON whose event_type must be one of the event_types
    // listed for sw0, and the trigger compares the same payload as a whole.
    EXPECT_EQ(json::parse(EVENT_LONG_PRESS)["event_type"], "long_press");
}

// --- Texts from payloads ---

TEST(Texts, APayloadIsOneLineOfAtMost255Bytes)
{
    // The field cut says whether something was lost. A line ending at the end of the payload is
    // removed without counting as a loss; text after a line feed, or beyond 255 bytes, does count.
    struct Row {
        std::string payload, text;
        bool cut;
    };
    for (const Row& row : std::vector<Row>{
             {"", "", false},
             {"hello", "hello", false},
             {"hello\n", "hello", false},
             {"hello\r\n", "hello", false},
             {"a\nrm -rf /", "a", true},          // the rest is no command to paneld
             {"a\r", "a\r", false},              // a byte as any other
             {std::string("x\0y", 3), std::string("x\0y", 3), false},
             {std::string(255, 'a'), std::string(255, 'a'), false},
             {std::string(256, 'a'), std::string(255, 'a'), true},
             {std::string(300, 'b') + "\n", std::string(255, 'b'), true},
         }) {
        // Set afresh for each row, so that a true left by the row before cannot pass for this
        // one's answer.
        bool cut = false;
        EXPECT_EQ(text_of_payload(row.payload, cut), row.text) << row.payload;
        EXPECT_EQ(cut, row.cut) << row.payload;
    }
}

// --- The press rule on a fake clock ---

using K = SwitchOut::Kind;

TEST(Presses, ShortAndLongAtTheRelease)
{
    Presses presses(1000);
    EXPECT_EQ(presses.pressed(0, 0), (std::vector<SwitchOut>{{K::held, 0}}));
    // Held for 999 ms, one short of the threshold. The kind of press is told before the letting
    // go, and the lists are compared in that order.
    EXPECT_EQ(presses.released(999), (std::vector<SwitchOut>{{K::press, 0}, {K::let_go, 0}}));
    EXPECT_EQ(presses.pressed(1, 5000), (std::vector<SwitchOut>{{K::held, 1}}));
    // From 5000 to 6000 is exactly 1000 ms, which already counts as long. The long press is told
    // at the release and not while the switch is still down.
    EXPECT_EQ(presses.released(6000),
              (std::vector<SwitchOut>{{K::long_press, 1}, {K::let_go, 1}}));
}

TEST(Presses, TheOtherSwitchEndsThePressOfTheFirst)
{
    Presses presses(1000);
    presses.pressed(1, 0);
    // paneld tells Sw0 once both are down, or once Sw1 is let go and Sw0 pressed.
    EXPECT_EQ(presses.pressed(0, 1500),
              (std::vector<SwitchOut>{{K::long_press, 1}, {K::let_go, 1}, {K::held, 0}}));
    EXPECT_EQ(presses.released(1600), (std::vector<SwitchOut>{{K::press, 0}, {K::let_go, 0}}));
}

TEST(Presses, RepeatsAndStrayReleasesChangeNothing)
{
    Presses presses(1000);
    // With no switch down there is nothing to end, so a release gives no event.
    EXPECT_TRUE(presses.released(10).empty());
    presses.pressed(0, 100);
    // The same state again is the same press, timed from its start.
    EXPECT_TRUE(presses.pressed(0, 900).empty());
    // From 100 to 1100 is 1000 ms, a long press. Timed from the repeat at 900 it would be 200 ms
    // and short.
    EXPECT_EQ(presses.released(1100),
              (std::vector<SwitchOut>{{K::long_press, 0}, {K::let_go, 0}}));
    EXPECT_TRUE(presses.released(1200).empty());
    // There is no third switch: a number past 1 is ignored and does not start a press.
    EXPECT_TRUE(presses.pressed(2, 1300).empty());
}

TEST(Presses, APanelGoneLetsGoWithoutAnEvent)
{
    Presses presses(1000);
    EXPECT_TRUE(presses.lost().empty());
    presses.pressed(1, 0);
    // The held state must be ended, or the switch would stay on for those who listen; but how long
    // the press would have lasted is unknown, so neither kind of press is told.
    EXPECT_EQ(presses.lost(), (std::vector<SwitchOut>{{K::let_go, 1}}));
    EXPECT_EQ(presses.down(), -1);
    // The press was forgotten with the panel, so a release that comes later does not turn it into
    // a long one.
    EXPECT_TRUE(presses.released(2000).empty());
}

}  // namespace
