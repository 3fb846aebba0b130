// How panelsim shows a text that came from outside (an option's value, a word of a
// script, a file name) in a message: in single quotes, with control bytes and bytes
// that are no UTF-8 as \xNN, and cut short when long, so that a message stays one
// readable line whatever it was given.
#ifndef PANELSIM_QUOTE_H
#define PANELSIM_QUOTE_H

#include <string>
#include <string_view>

namespace panelsim {

// At most this many bytes of the text are shown; a longer one ends in "..." and its size.
constexpr std::size_t QUOTED_MAX = 60;

std::string mention(std::string_view text);

// A whole message line from elsewhere (a library's), made safe the same way.
std::string one_line(std::string_view message);

}  // namespace panelsim

#endif
