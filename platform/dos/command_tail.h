// The argument list of a DOS program, made from the command tail that DOS leaves in
// the PSP at 0x80: a length byte, then the text, ended by a carriage return.
//
// Rules: blank, tab and carriage return separate texts, and a run of them counts as
// one. A double-quoted stretch keeps its blanks and tabs; its quotes belong to no text
// and it may sit inside a word (ab"c d"e gives "abc de"). A backslash directly before
// a double quote gives a double quote, inside a stretch or not; any other backslash is
// itself. No text is ever empty, so "" alone gives nothing. A stretch that is never
// closed runs to the end of the tail. A carriage return or a zero byte cannot be part
// of a text: each separates, and ends a quoted stretch. Every other byte, 0x80..0xFF
// included, is handed on unchanged.
//
// A length byte above 127 is taken as 127, so nothing past the PSP is read, and a tail
// whose carriage return is missing ends at its length.
#ifndef PLATFORM_DOS_COMMAND_TAIL_H
#define PLATFORM_DOS_COMMAND_TAIL_H

#include <stdint.h>

constexpr int COMMAND_TAIL_SIZE = 128;      // PSP 0x80..0xFF
constexpr int COMMAND_TAIL_TEXT_MAX = 127;  // bytes after the length byte
constexpr int COMMAND_TAIL_TEXTS_MAX = 64;  // 127 bytes hold 64 one-letter texts at most
// Characters and terminators of all texts together.
constexpr int COMMAND_TAIL_STORE_SIZE = COMMAND_TAIL_TEXT_MAX + COMMAND_TAIL_TEXTS_MAX;

// Splits the COMMAND_TAIL_SIZE bytes at tail into texts, kept in store
// (COMMAND_TAIL_STORE_SIZE bytes); texts (COMMAND_TAIL_TEXTS_MAX + 1 entries) receives
// a pointer to each and a null pointer after the last. Returns the number of texts.
int command_tail_split(const uint8_t* tail, char* store, char** texts);

#endif
