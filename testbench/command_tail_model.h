// A second statement of the command-tail rules, for tests and the fuzzer to hold the
// splitter against.
#ifndef TESTBENCH_COMMAND_TAIL_MODEL_H
#define TESTBENCH_COMMAND_TAIL_MODEL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tail_test {

// The rules once more, written the other way round: cut at the bytes that end a line
// first, then walk each piece.
inline std::vector<std::string> model_split(const std::vector<std::uint8_t>& tail)
{
    std::size_t length = std::min<std::size_t>(tail[0], 127);
    std::string line(tail.begin() + 1, tail.begin() + 1 + length);
    std::vector<std::string> texts;
    std::size_t from = 0;
    while (from <= line.size()) {
        std::size_t to = line.find_first_of(std::string("\r\0", 2), from);
        if (to == std::string::npos) {
            to = line.size();
        }
        std::string piece = line.substr(from, to - from);
        std::string text;
        bool have = false;
        bool quoted = false;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            if (c == '\\' && i + 1 < piece.size() && piece[i + 1] == '"') {
                text += '"';
                have = true;
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if ((c == ' ' || c == '\t') && !quoted) {
                if (have) {
                    texts.push_back(text);
                }
                text.clear();
                have = false;
            } else {
                text += c;
                have = true;
            }
        }
        if (have) {
            texts.push_back(text);
        }
        from = to + 1;
    }
    return texts;
}

}  // namespace tail_test

#endif
