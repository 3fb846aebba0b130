// LCDd.conf: a file of [sections] and Key=Value lines, # and ; comments. Only [server]
// and [menu] are read; every driver's section is left alone.
#include "daemon/panellcdd/config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <strings.h>

namespace lcdd {
namespace {

// The set includes \r, so a file with Windows line endings parses the same as one without. Text
// that is all blanks comes back empty, which the reader treats as a line to skip.
std::string trimmed(const std::string& text)
{
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes off one enclosing pair of quotes and nothing more; there is no escape handling. The size
// test stops a lone quote character from counting as both ends.
std::string unquoted(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool same(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// An unrecognised word gives nullopt rather than false, so the caller can tell a typing mistake
// from a plain "off".
std::optional<bool> boolean(const std::string& value)
{
    for (const char* yes : {"yes", "on", "true", "1", "y"}) {
        if (same(value, yes)) {
            return true;
        }
    }
    for (const char* no : {"no", "off", "false", "0", "n"}) {
        if (same(value, no)) {
            return false;
        }
    }
    return std::nullopt;
}

// The whole text must be consumed: "4" parses, but "4s" stops at the s and gives nullopt, as does
// an empty value. from_chars ignores the locale, so the decimal mark is always a point.
std::optional<double> number(const std::string& value)
{
    double result = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    if (error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

// "[::1]:13666" gives host "::1" and port 13666. port is written only on success, but host may
// already be overwritten when false is returned.
bool split_address(const std::string& text, std::string& host, int& port)
{
    // Searching from the right keeps the colons inside a bracketed IPv6 host out of the split.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    std::string digits = text.substr(colon + 1);
    int value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing end with the end of the digits rejects trailing text such as "80x"; the host test
    // catches "[]:80", which is empty once its brackets are gone.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value < 1 || value > 65535 || host.empty()) {
        return false;
    }
    port = value;
    return true;
}

// Returns an empty string on success, otherwise a message for the user. Settings are stored as
// lines are read, so an error midway leaves the earlier ones changed, while listen, hello and
// goodbye are set only after the whole file has passed.
std::string read_lcdd_conf(const std::string& path, Options& options)
{
    std::ifstream file(path);
    if (!file) {
        return path + ": cannot be read";
    }
    std::string section;
    std::string line;
    int line_number = 0;
    std::string bind = "127.0.0.1";
    int port = 13666;
    bool bind_given = false;
    bool port_given = false;
    std::vector<std::string> hello;
    std::vector<std::string> goodbye;
    while (std::getline(file, line)) {
        ++line_number;
        if (line_number > 100000 || line.size() > 4096) {
            return path + ":" + std::to_string(line_number) + ": too long for an LCDd.conf";
        }
        std::string text = trimmed(line);
        // Comments count only at the start of a line; a # after a value stays part of that value.
        if (text.empty() || text[0] == '#' || text[0] == ';') {
            continue;
        }
        auto where = [&]() { return path + ":" + std::to_string(line_number) + ": "; };
        if (text[0] == '[') {
            // A lone "[" fails here too, since its last character is not ], so the size - 2 below
            // cannot wrap around.
            if (text.back() != ']') {
                return where() + "a section's name ends with ]";
            }
            section = trimmed(text.substr(1, text.size() - 2));
            continue;
        }
        // This check comes before the section is looked at, so a line without = is an error even
        // in a driver's section. The first = splits, so a value may itself contain one.
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            return where() + "not a Key=Value line";
        }
        std::string key = trimmed(text.substr(0, equals));
        // Trimming comes before unquoting, so blanks inside the quotes survive.
        std::string value = unquoted(trimmed(text.substr(equals + 1)));
        Settings& s = options.settings;
        if (same(section, "server")) {
            if (same(key, "WaitTime")) {
                auto seconds = number(value);
                if (!seconds || *seconds <= 0 || *seconds > 3600) {
                    return where() + "WaitTime is a number of seconds above 0, up to 3600";
                }
                // Rounds to the nearest frame but never below one: a product of 0.3 becomes 0.8,
                // truncates to 0 and is raised to 1.
                s.wait_time_frames = std::max(1, int(*seconds * FRAMES_PER_SECOND + 0.5));
            } else if (same(key, "AutoRotate") || same(key, "Heartbeat") ||
                       same(key, "Backlight")) {
                auto on = boolean(value);
                // "open" counts as on for Heartbeat and Backlight, but AutoRotate refuses it.
                if (same(key, "Heartbeat") && same(value, "open")) {
                    on = true;
                }
                if (same(key, "Backlight") && same(value, "open")) {
                    on = true;
                }
                if (!on) {
                    return where() + key + " is on or off";
                }
                (same(key, "AutoRotate") ? s.auto_rotate
                 : same(key, "Heartbeat") ? s.heartbeat
                                          : s.backlight) = *on;
            } else if (same(key, "TitleSpeed")) {
                auto speed = number(value);
                // The range tests run before the cast, so a huge value never reaches int(); 2.5
                // then fails because it differs from 2.
                if (!speed || *speed < 0 || *speed > 10 || *speed != int(*speed)) {
                    return where() + "TitleSpeed is a whole number from 0 to 10";
                }
                s.title_speed = int(*speed);
            } else if (same(key, "ServerScreen")) {
                // The value is checked but not stored.
                if (!boolean(value) && !same(value, "blank")) {
                    return where() + "ServerScreen is on, off or blank";
                }
            } else if (same(key, "Hello")) {
                hello.push_back(value);
            } else if (same(key, "GoodBye")) {
                goodbye.push_back(value);
            } else if (same(key, "Bind")) {
                bind = value;
                bind_given = true;
            } else if (same(key, "Port")) {
                auto p = number(value);
                if (!p || *p < 1 || *p > 65535 || *p != int(*p)) {
                    return where() + "Port is a number from 1 to 65535";
                }
                port = int(*p);
                port_given = true;
            } else if (same(key, "ToggleRotateKey") || same(key, "PrevScreenKey") ||
                       same(key, "NextScreenKey") || same(key, "ScrollUpKey") ||
                       same(key, "ScrollDownKey")) {
                if (value.empty()) {
                    return where() + key + " names a key";
                }
                // The two scroll keys end up as nullptr: they must not be empty, yet nothing is
                // kept from them.
                std::string* into = same(key, "ToggleRotateKey") ? &s.toggle_rotate_key
                                    : same(key, "PrevScreenKey") ? &s.prev_screen_key
                                    : same(key, "NextScreenKey") ? &s.next_screen_key
                                                                 : nullptr;
                if (into) {
                    *into = value;
                }
            }
            // Driver, DriverPath, User, Foreground, ReportLevel...: LCDd's own, left.
        } else if (same(section, "menu")) {
            std::string* into = same(key, "MenuKey")    ? &s.menu_key
                                : same(key, "EnterKey") ? &s.enter_key
                                : same(key, "UpKey")    ? &s.up_key
                                : same(key, "DownKey")  ? &s.down_key
                                : same(key, "LeftKey")  ? &s.left_key
                                : same(key, "RightKey") ? &s.right_key
                                                        : nullptr;
            // Other keys in [menu] are passed over, even with an empty value.
            if (into) {
                if (value.empty()) {
                    return where() + key + " names a key";
                }
                *into = value;
            }
        }
    }
    // The loop ends the same way at end of file and on a read error; bad() tells them apart.
    if (file.bad()) {
        return path + ": cannot be read";
    }
    // An address already marked as given wins over the file, and with neither Bind nor Port the
    // existing list stays as it is.
    if (!options.listen_given && (bind_given || port_given)) {
        // A host with colons needs brackets to be told apart from its port: "::1" becomes
        // "[::1]:13666", the form split_address accepts.
        std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
        options.listen = {host + ":" + std::to_string(port)};
        options.listen_given = true;
    }
    auto joined = [](const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& l : lines) {
            all += (all.empty() ? "" : "\n") + l;
        }
        return all;
    };
    // Both are assigned unconditionally, so a file without Hello or GoodBye lines clears them;
    // repeated lines join in file order with a newline between.
    options.hello = joined(hello);
    options.goodbye = joined(goodbye);
    return "";
}

}  // namespace lcdd
