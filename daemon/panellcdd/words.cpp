// The words of a command line: its arguments split, numbers and options read out of them.
#include "daemon/panellcdd/words.h"

#include "daemon/panellcdd/server.h"

#include <algorithm>
#include <charconv>

namespace lcdd {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

// A whole decimal number, sign allowed; nullopt for anything else.
std::optional<long> strict_number(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t at = (text[0] == '+') ? 1 : 0;
    long value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The number at the front of a text, 0 when there is none (as C's atoi reads one, but
// bounded: a number beyond int is cut to its end of the range).
int leading_number(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = std::min<long long>(value * 10 + (text[at] - '0'), 1LL << 31);
        ++at;
    }
    value = negative ? -value : value;
    return int(std::clamp<long long>(value, -(1LL << 31), (1LL << 31) - 1));
}

std::string stripped(const std::string& option)
{
    return (!option.empty() && option[0] == '-') ? option.substr(1) : option;
}

std::optional<std::vector<std::string>> split_arguments(std::string_view line)
{
    std::vector<std::string> args;
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        if (at >= line.size()) {
            return args;
        }
        std::string arg;
        if (line[at] == '"') {
            ++at;
            bool closed = false;
            while (at < line.size()) {
                char c = line[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && at < line.size()) {
                    c = line[at++];
                    c = (c == 'n') ? '\n' : (c == 't') ? '\t' : c;
                }
                arg += c;
            }
            if (!closed) {
                return std::nullopt;
            }
        } else if (line[at] == '{') {
            std::size_t end = line.find('}', at + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            arg = std::string(line.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            while (at < line.size() && !is_blank(line[at]) && line[at] != '"') {
                arg += line[at++];
            }
        }
        args.push_back(std::move(arg));
    }
}

}  // namespace lcdd
