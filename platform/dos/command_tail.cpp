#include "platform/dos/command_tail.h"

namespace {

constexpr uint8_t CHAR_QUOTE = '"';
constexpr uint8_t CHAR_BACKSLASH = '\\';

bool is_blank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// Bytes that no text can hold: DOS's end mark, and the zero that would end a text.
bool is_line_end(uint8_t c)
{
    return c == '\r' || c == 0;
}

}  // namespace

int command_tail_split(const uint8_t* tail, char* store, char** texts)
{
    int length = tail[0] < COMMAND_TAIL_TEXT_MAX ? tail[0] : COMMAND_TAIL_TEXT_MAX;
    const uint8_t* text = tail + 1;
    int count = 0;
    int stored = 0;
    bool in_text = false;
    bool quoted = false;

    // Each byte read adds at most one character, and each text one terminator, so the
    // store cannot fill; the checks keep it so whatever the tail holds.
    for (int i = 0; i < length; ++i) {
        uint8_t c = text[i];
        bool separates = is_line_end(c) || (is_blank(c) && !quoted);
        if (separates) {
            quoted = quoted && !is_line_end(c);
            if (in_text) {
                store[stored++] = 0;
                in_text = false;
            }
            continue;
        }
        if (c == CHAR_QUOTE) {
            quoted = !quoted;
            continue;
        }
        if (c == CHAR_BACKSLASH && i + 1 < length && text[i + 1] == CHAR_QUOTE) {
            c = CHAR_QUOTE;
            ++i;
        }
        if (!in_text) {
            if (count == COMMAND_TAIL_TEXTS_MAX || stored + 2 > COMMAND_TAIL_STORE_SIZE) {
                break;
            }
            texts[count++] = store + stored;
            in_text = true;
        }
        if (stored + 1 == COMMAND_TAIL_STORE_SIZE) {
            break;
        }
        store[stored++] = char(c);
    }
    if (in_text) {
        store[stored] = 0;
    }
    texts[count] = nullptr;
    return count;
}
