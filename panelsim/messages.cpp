#include "panelsim/messages.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace panelsim {

namespace {

constexpr std::size_t LINE_MAX = 300;

// The length of the UTF-8 sequence of a printable character that starts at `at`, or 0
// for a byte that is shown escaped: a control byte, a C1 control, an unseen character
// or no UTF-8.
std::size_t printable_length(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) {
        return 0;
    }
    std::uint32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    bool c1_control = code >= 0x80 && code < 0xA0;
    // Invisible, or turning the text or the line: a byte-order mark, zero-width
    // characters, direction marks and overrides, line and paragraph separators.
    bool unseen = code == 0x061C || (code >= 0x200B && code <= 0x200F) ||
                  (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2069) ||
                  code == 0xFEFF;
    return valid && !c1_control && !unseen ? length : 0;
}

// The text escaped, up to about `limit` bytes; `whole` tells whether it all fitted.
std::string escape_up_to(std::string_view text, std::size_t limit, bool& whole)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && out.size() < limit) {
        std::size_t length = printable_length(text, at);
        if (length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[at]));
            out += hex;
            at += 1;
        } else if (text[at] == '\\') {
            out += "\\\\";
            at += 1;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    whole = at == text.size();
    return out;
}

std::string size_note(std::string_view text)
{
    return " (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string quote(std::string_view text)
{
    bool whole = true;
    std::string shown = escape_up_to(text, QUOTED_MAX, whole);
    return whole ? "'" + shown + "'" : "'" + shown + "...'" + size_note(text);
}

std::string escape(std::string_view message)
{
    bool whole = true;
    std::string shown = escape_up_to(message, LINE_MAX, whole);
    return whole ? shown : shown + "..." + size_note(message);
}

std::string seconds_text(double seconds)
{
    std::ostringstream out;
    out << seconds;
    return out.str();
}

void say(const std::string& message)
{
    std::string line = "panelsim: " + message + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace panelsim
