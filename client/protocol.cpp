/*
 * Builds the lines a client sends, and turns the lines paneld sends into Heard values and back.
 * text_line() and priority_line() add the line feed that ends a command, while heard() and
 * line_of() work on a line without it. heard() tries the whole-line words first, then the starts
 * that carry a number or a text; what fits none comes back as Kind::other with the line kept.
 * Nothing is stored between calls.
 */
#include "client/protocol.h"

#include <charconv>
#include <climits>

namespace paneld_protocol {

namespace {

// The most of a line's text that paneld keeps, as the panel takes it; the rest of the
// line it drops.
constexpr std::size_t TEXT_MAX = 255;
constexpr char LINE_END = '\n';
constexpr long ID_MAX = 65535;

bool starts(std::string_view line, std::string_view start)
{
    return line.substr(0, start.size()) == start;
}

// A decimal number that is all of text, from 0 to most: no sign, no blank, no leading
// zero (paneld writes none).
std::optional<long> number_of(std::string_view text, long most)
{
    // "0" alone passes, "007" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    long number = 0;
    auto [at, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character that cannot belong to the number, so "12x" leaves at
    // short of the end and is refused. A number too big for long comes back as an error, and 70000
    // parses but is over ID_MAX.
    if (failed != std::errc() || at != text.data() + text.size() || number < 0 ||
        number > most) {
        return std::nullopt;
    }
    return number;
}

Heard kind_only(Heard::Kind kind)
{
    Heard heard;
    heard.kind = kind;
    return heard;
}

}  // namespace

// text_line(1, "Hi\nthere") gives "1 Hi\n". Any line but 0 goes out as 1.
std::string text_line(int line, std::string_view text)
{
    // A line feed in the text would end the command there and make the rest another:
    // the text ends before it.
    text = text.substr(0, text.find(LINE_END));
    text = text.substr(0, TEXT_MAX);
    std::string out;
    // Three bytes more than the text: the digit, the blank and the line feed.
    out.reserve(text.size() + 3);
    out += line == 0 ? '0' : '1';
    out += ' ';
    out += text;
    out += LINE_END;
    return out;
}

// The number goes out as given: keeping it from PRIORITY_MIN to PRIORITY_MAX is the caller's part.
std::string priority_line(int priority)
{
    std::string out(PRIORITY);
    out += ' ';
    out += std::to_string(priority);
    out += LINE_END;
    return out;
}

Heard heard(std::string_view line)
{
    using Kind = Heard::Kind;
    if (line == SYNCED) {
        return kind_only(Kind::synced);
    }
    if (line == RELEASED) {
        return kind_only(Kind::released);
    }
    if (line == FRONT) {
        return kind_only(Kind::front);
    }
    if (line == BEHIND) {
        return kind_only(Kind::behind);
    }
    if (line == PANEL_GONE) {
        return kind_only(Kind::panel_gone);
    }
    if (line == PANEL_BACK) {
        return kind_only(Kind::panel_back);
    }
    if (line == PRESSED_0 || line == PRESSED_1) {
        Heard heard = kind_only(Kind::pressed);
        heard.number = line.back() - '0';
        return heard;
    }
    // Tested before ID_IS, which this line starts with too: "none" is no number, so the line would
    // end as other.
    if (line == ID_NONE) {
        return kind_only(Kind::id_none);
    }
    if (starts(line, ID_IS)) {
        if (auto id = number_of(line.substr(ID_IS.size()), ID_MAX)) {
            Heard heard = kind_only(Kind::id);
            heard.number = *id;
            return heard;
        }
    } else if (starts(line, ERROR_LINE)) {
        std::string_view rest = line.substr(ERROR_LINE.size());
        std::size_t colon = rest.find(": ");
        if (colon != std::string_view::npos) {
            if (auto number = number_of(rest.substr(0, colon), LONG_MAX)) {
                Heard heard = kind_only(Kind::error_line);
                heard.number = *number;
                // The first ": " is the one that splits, so later ones stay in the text.
                heard.text = rest.substr(colon + 2);
                return heard;
            }
        }
    } else if (starts(line, ERROR)) {
        Heard heard = kind_only(Kind::refused);
        heard.text = line.substr(ERROR.size());
        return heard;
    }
    Heard heard;
    heard.text = line;
    return heard;
}

std::string line_of(const Heard& heard)
{
    using Kind = Heard::Kind;
    switch (heard.kind) {
    case Kind::id:
        return std::string(ID_IS) + std::to_string(heard.number);
    case Kind::id_none:
        return std::string(ID_NONE);
    case Kind::pressed:
        return std::string(heard.number == 0 ? PRESSED_0 : PRESSED_1);
    case Kind::released:
        return std::string(RELEASED);
    case Kind::panel_gone:
        return std::string(PANEL_GONE);
    case Kind::panel_back:
        return std::string(PANEL_BACK);
    case Kind::synced:
        return std::string(SYNCED);
    case Kind::front:
        return std::string(FRONT);
    case Kind::behind:
        return std::string(BEHIND);
    case Kind::error_line:
        return std::string(ERROR_LINE) + std::to_string(heard.number) + ": " + heard.text;
    case Kind::refused:
        return std::string(ERROR) + heard.text;
    case Kind::other:
        break;
    }
    return heard.text;
}

}  // namespace paneld_protocol
