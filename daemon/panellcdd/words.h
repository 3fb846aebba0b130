// The words of a command line: split_arguments (declared in server.h) cuts a line into its
// arguments; these read a number or an option out of one. Host-only C++.
#ifndef DAEMON_PANELLCDD_WORDS_H
#define DAEMON_PANELLCDD_WORDS_H

#include <optional>
#include <string>
#include <string_view>

namespace lcdd {

// A whole decimal number, sign allowed; nullopt for anything else.
std::optional<long> strict_number(std::string_view text);
// The number at the front of a text, 0 when there is none (as C's atoi reads one, but
// bounded: a number beyond int is cut to its end of the range).
int leading_number(std::string_view text);
// An option without its leading '-'.
std::string stripped(const std::string& option);

}  // namespace lcdd

#endif
