// Command tails as DOS lays them out in the PSP, and the splitter's result as strings.
#ifndef TESTBENCH_COMMAND_TAIL_SUPPORT_H
#define TESTBENCH_COMMAND_TAIL_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/command_tail.h"

namespace tail_test {

// The 128 bytes at PSP 0x80: length byte, text, carriage return, then leftovers.
// Held in a vector of exactly that size, so a sanitizer catches a read past it.
inline std::vector<std::uint8_t> tail_of(const std::string& text, int length = -1,
                                         bool carriage_return = true)
{
    std::vector<std::uint8_t> tail(COMMAND_TAIL_SIZE, 0xAA);
    tail[0] = std::uint8_t(length < 0 ? text.size() : length);
    for (std::size_t i = 0; i < text.size() && i + 1 < tail.size(); ++i) {
        tail[i + 1] = std::uint8_t(text[i]);
    }
    if (carriage_return && text.size() + 1 < tail.size()) {
        tail[text.size() + 1] = '\r';
    }
    return tail;
}

inline std::vector<std::string> split(const std::vector<std::uint8_t>& tail)
{
    static char store[COMMAND_TAIL_STORE_SIZE];
    static char* texts[COMMAND_TAIL_TEXTS_MAX + 1];
    int count = command_tail_split(tail.data(), store, texts);
    std::vector<std::string> out(texts, texts + count);
    if (texts[count] != nullptr) {
        out.push_back("<no null pointer after the last text>");
    }
    return out;
}

}  // namespace tail_test

#endif
