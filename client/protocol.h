// The words of paneld's protocol, in one place: what its clients send (a line each) and
// what it answers. paneld reads them (daemon/paneld/commands.cpp), and every client of
// paneld speaks them through the client library (client/client.h): panelctl --socket,
// panelmenu and the programs that bridge other protocols to the panel. Host-only C++.
#ifndef CLIENT_PROTOCOL_H
#define CLIENT_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paneld_protocol {

// The priorities a client may take; a client that takes none has PRIORITY_DEFAULT.
constexpr int PRIORITY_MIN = 0;
constexpr int PRIORITY_MAX = 99;
constexpr int PRIORITY_DEFAULT = 0;
// The most syncs a client may have waiting for their answer; paneld refuses one more
// with an error line.
constexpr std::size_t SYNCS_WAITING_MAX = 64;

// What a client sends, a line each ("0 TEXT" and "1 TEXT" are the lines' texts).
constexpr std::string_view PRIORITY = "priority";  // "priority N"
constexpr std::string_view EVENTS_ALL = "events all";
constexpr std::string_view EVENTS_FRONT = "events front";
constexpr std::string_view ID = "id";
constexpr std::string_view SYNC = "sync";
// Asks to be told FRONT or BEHIND at once, and again whenever that changes.
constexpr std::string_view TELL_FRONT = "tell front";

// What paneld sends, a line each.
constexpr std::string_view SYNCED = "synced";
constexpr std::string_view PANEL_GONE = "panel gone";
constexpr std::string_view PANEL_BACK = "panel back";
constexpr std::string_view ID_IS = "id ";  // "id N", or "id none"
constexpr std::string_view ID_NONE = "id none";
constexpr std::string_view PRESSED_0 = "pressed 0";
constexpr std::string_view PRESSED_1 = "pressed 1";
constexpr std::string_view RELEASED = "released";
constexpr std::string_view FRONT = "front";    // the client's lines are the ones shown
constexpr std::string_view BEHIND = "behind";  // another's are, or nobody's
constexpr std::string_view ERROR_LINE = "error line ";  // "error line N: why", one command
constexpr std::string_view ERROR = "error ";            // "error why": the client refused

// The lines a client sends, each with its line feed.
std::string text_line(int line, std::string_view text);  // "0 TEXT\n"; cut as paneld cuts
std::string priority_line(int priority);                 // "priority N\n"

// One line paneld sent (without its line feed), read.
struct Heard {
    enum class Kind {
        id,          // number: the identifier
        id_none,     // an answer that held no identifier
        pressed,     // number: the switch, 0 or 1
        released,
        panel_gone,
        panel_back,
        synced,
        front,       // after tell front: this client is in front
        behind,      // after tell front: it is not
        error_line,  // number: the command's line; text: why
        refused,     // text: why (the client is closed then)
        other,       // not a line of the protocol: text is the line
    };
    Kind kind = Kind::other;
    long number = 0;
    std::string text;
};
Heard heard(std::string_view line);
// The line (without its line feed) that heard() reads as this: heard(line_of(h)) == h.
std::string line_of(const Heard& heard);

}  // namespace paneld_protocol

#endif
