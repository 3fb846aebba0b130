/*
 * Turns one client's byte stream into commands, one per line. Bytes go through take, which gathers
 * them in kept_ until a line feed; end then sorts the line into a command and clears the state for
 * the next one. When the stream stops, finish does the same for a line still open.
 */
#include "daemon/paneld/commands.h"

#include <charconv>

#include "client/protocol.h"

namespace paneld {

namespace {

constexpr char LINE_END = '\n';
constexpr char CARRIAGE_RETURN = '\r';
// The daemon's commands, all of them, for a line that is none.
constexpr char NOT_A_COMMAND[] =
    "not a command (0 TEXT, 1 TEXT, priority N, events all|front, id, sync, tell front), "
    "nothing sent";

bool is_text_command(const std::string& line)
{
    return line.size() >= 2 && (line[0] == '0' || line[0] == '1') && line[1] == ' ';
}

}  // namespace

void CommandReader::keep(char byte)
{
    if (kept_.size() < KEPT_MAX) {
        kept_.push_back(byte);
    } else {
        // The byte is lost but the loss is remembered: end lets a text through shortened, and
        // refuses a priority that lost bytes.
        cut_ = true;
    }
}

bool CommandReader::take(char byte, Command* done)
{
    if (byte == LINE_END) {
        return_held_ = false;
        *done = end();
        return true;
    }
    begun_ = true;
    // A return is held until the next byte shows whether it belongs to the line: of "a\r\r\n" the
    // first is kept, the second dropped.
    if (return_held_) {
        return_held_ = false;
        keep(CARRIAGE_RETURN);
    }
    if (byte == CARRIAGE_RETURN) {
        return_held_ = true;
    } else {
        keep(byte);
    }
    return false;
}

bool CommandReader::finish(Command* done)
{
    // False when the stream stopped right after a line feed, so no empty extra line is reported.
    if (!begun_) {
        return false;
    }
    return_held_ = false;
    *done = end();
    return true;
}

Command CommandReader::end()
{
    using namespace paneld_protocol;
    // Starts as bad, so the branches that refuse a line only set error.
    Command command;
    command.line_number = ++line_number_;
    std::string line;
    line.swap(kept_);
    bool cut = cut_;
    cut_ = false;
    begun_ = false;

    if (is_text_command(line)) {
        command.kind = CommandKind::text;
        command.line = line[0] - '0';
        command.text = line.substr(2);
        return command;
    }
    if (line == paneld_protocol::TELL_FRONT) {
        command.kind = CommandKind::tell_front;
        return command;
    }
    // Texts have returned above, so "0", "1" and "01 x" end here, while "0 " was a text that is
    // empty.
    if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
        command.error = std::string("no blank after the line's number ") + line[0] +
                        ", nothing sent";
        return command;
    }
    const std::string priority_word = std::string(PRIORITY) + ' ';
    if (line.rfind(priority_word, 0) == 0) {
        // Digits alone: no sign, so "-0" is no more a priority than "-1" is.
        const char* first = line.data() + priority_word.size();
        const char* last = line.data() + line.size();
        int number = 0;
        auto [at, failed] = std::from_chars(first, last, number);
        // from_chars alone would read "-0" as 0 and stop quietly at the x of "5x"; the first-digit
        // and at != last tests refuse these. Leading zeros pass.
        if (cut || line.size() > WORD_LINE_MAX || failed != std::errc() || at != last ||
            first == last || *first < '0' || *first > '9' || number < PRIORITY_MIN ||
            number > PRIORITY_MAX) {
            command.error = "a priority is a number from " + std::to_string(PRIORITY_MIN) +
                            " to " + std::to_string(PRIORITY_MAX) + ", nothing done";
        } else {
            command.kind = CommandKind::priority;
            command.number = number;
        }
        return command;
    }
    if (cut || line.size() > WORD_LINE_MAX) {
        command.error = NOT_A_COMMAND;
    } else if (line == SYNC) {
        command.kind = CommandKind::sync;
    } else if (line == ID) {
        command.kind = CommandKind::id;
    } else if (line == EVENTS_ALL) {
        command.kind = CommandKind::events_all;
    } else if (line == EVENTS_FRONT) {
        command.kind = CommandKind::events_front;
    } else {
        command.error = NOT_A_COMMAND;
    }
    return command;
}

}  // namespace paneld
