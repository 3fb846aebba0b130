// What a client of the daemon says, line by line: the two text commands panelctl takes
// ("0 TEXT", "1 TEXT") and the few words that sharing needs. Read byte by byte as the
// socket gives them, so that a line of any length costs no more than its first bytes.
#ifndef DAEMON_PANELD_COMMANDS_H
#define DAEMON_PANELD_COMMANDS_H

#include <cstdint>
#include <string>

#include "client/protocol.h"
#include "panel/panel.h"

namespace paneld {

// The priorities a client may take; a client that takes none has PRIORITY_DEFAULT.
using paneld_protocol::PRIORITY_DEFAULT;
using paneld_protocol::PRIORITY_MAX;
using paneld_protocol::PRIORITY_MIN;

enum class CommandKind {
    text,          // line, text: a line's new text
    priority,      // number
    events_all,    // every switch event, in front or not
    events_front,  // switch events only while in front (the start)
    id,            // the identifier asked again
    sync,          // answered once what was sent before has left the port
    tell_front,    // told front or behind, now and at every change
    bad,           // error: why it is no command
};

struct Command {
    CommandKind kind = CommandKind::bad;
    int line = 0;
    std::string text;
    int number = 0;
    unsigned long line_number = 0;
    std::string error;
};

// One client's lines as they come. A text is cut at PANEL_TEXT_MAX bytes and the rest
// of its line dropped, as panelctl cuts; a carriage return before the line feed is no
// part of a line (one elsewhere is a byte of it). Every line feed ends a line, an empty
// one too, and the lines are numbered from 1. A priority is digits alone, no sign:
// "priority -0" is refused as "priority -1" is.
class CommandReader {
public:
    // Takes one byte; true when it ended a line, whose command is then in *done.
    bool take(char byte, Command* done);
    // The end of the stream: a last line without its line feed is a line all the same.
    bool finish(Command* done);

private:
    // A word command is short; its line is kept to this many bytes.
    static constexpr std::size_t WORD_LINE_MAX = 32;
    static constexpr std::size_t KEPT_MAX = 2 + PANEL_TEXT_MAX;

    void keep(char byte);
    Command end();

    std::string kept_;
    bool cut_ = false;  // the line had more than KEPT_MAX bytes
    bool return_held_ = false;
    bool begun_ = false;
    unsigned long line_number_ = 0;
};

}  // namespace paneld

#endif
