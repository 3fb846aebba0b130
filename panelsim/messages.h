// What panelsim tells its user on standard error, and how a message shows a text that
// came from outside (an option's value, a word of a script, a file name): quoted in
// single quotes, with control bytes and bytes that are no UTF-8 escaped as \xNN, and
// cut short when long, so that a message stays one readable line whatever it was given.
#ifndef PANELSIM_MESSAGES_H
#define PANELSIM_MESSAGES_H

#include <string>
#include <string_view>

namespace panelsim {

// At most this many bytes of the text are shown; a longer one ends in "..." and its size.
constexpr std::size_t QUOTED_MAX = 60;

std::string quote(std::string_view text);

// A whole message line from elsewhere (a library's), escaped the same way, unquoted.
std::string escape(std::string_view message);

// "0.5": seconds as the help and the messages write them.
std::string seconds_text(double seconds);

// One line, "panelsim: " and the message, in one write.
void say(const std::string& message);

}  // namespace panelsim

#endif
