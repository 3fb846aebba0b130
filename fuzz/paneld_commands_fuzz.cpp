// paneld's command reader on any bytes a client may send: each line gives one command or
// one error, numbered in order, as a plain statement of the protocol's rules says
// (lines end at a line feed, one carriage return before it dropped; "0 TEXT" and
// "1 TEXT" cut at 255 bytes; the words exact; a priority digits alone, 0 to 99).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/paneld/commands.h"

namespace {

using paneld::Command;
using paneld::CommandKind;

constexpr std::size_t TEXT_MAX = 255;
constexpr std::size_t WORD_LINE_MAX = 32;

[[noreturn]] void diverged(std::size_t line, const std::string& what)
{
    std::fprintf(stderr, "the command reader diverged from the rules at line %zu: %s\n", line,
                 what.c_str());
    std::abort();
}

// The command a line must give, by the rules alone.
Command rule(std::string line)
{
    Command due;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() >= 2 && (line[0] == '0' || line[0] == '1') && line[1] == ' ') {
        due.kind = CommandKind::text;
        due.line = line[0] - '0';
        due.text = line.substr(2, TEXT_MAX);
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
        due.error = "no blank";
    } else if (line.rfind("priority ", 0) == 0) {
        std::string digits = line.substr(9);
        bool number = !digits.empty() && line.size() <= WORD_LINE_MAX &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
        // Its value read by hand: any count of leading zeros, the rest at most two digits.
        std::string value = number ? digits.substr(std::min(digits.find_first_not_of('0'),
                                                            digits.size()))
                                   : "";
        if (number && value.size() <= 2) {
            due.kind = CommandKind::priority;
            due.number = value.empty() ? 0 : std::stoi(value);
        } else {
            due.error = "a priority";
        }
    } else if (line == "sync") {
        due.kind = CommandKind::sync;
    } else if (line == "id") {
        due.kind = CommandKind::id;
    } else if (line == "events all") {
        due.kind = CommandKind::events_all;
    } else if (line == "events front") {
        due.kind = CommandKind::events_front;
    } else {
        due.error = "not a command";
    }
    return due;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<Command> got;
    paneld::CommandReader reader;
    Command command;
    for (char byte : input) {
        if (reader.take(byte, &command)) {
            got.push_back(command);
        }
    }
    if (reader.finish(&command)) {
        got.push_back(command);
    }

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t end = input.find('\n', at);
        if (end == std::string::npos) {
            end = input.size();  // a last line without its line feed
        }
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    if (got.size() != lines.size()) {
        diverged(0, std::to_string(got.size()) + " commands for " + std::to_string(lines.size()) +
                        " lines");
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Command& seen = got[i];
        const Command due = rule(lines[i]);
        if (seen.line_number != i + 1) {
            diverged(i + 1, "numbered " + std::to_string(seen.line_number));
        }
        if (seen.kind != due.kind || seen.line != due.line || seen.text != due.text ||
            seen.number != due.number) {
            diverged(i + 1, "kind " + std::to_string(int(seen.kind)) + ", due " +
                                std::to_string(int(due.kind)));
        }
        // Each error names its reason; the reasons' words are the reader table's.
        if ((seen.kind == CommandKind::bad) != !seen.error.empty() ||
            seen.error.rfind(due.error, 0) != 0) {
            diverged(i + 1, "the error \"" + seen.error + "\", due one beginning \"" + due.error +
                                "\"");
        }
    }
    return 0;
}
