/*
 * Reads one option's value, in either spelling, from the command line.
 */
#include "daemon/common/option_value.h"

std::optional<std::string> option_value(int argc, char** argv, int& at, const std::string& name,
                                        void (&usage_error)(const std::string&))
{
    std::string argument = argv[at];
    if (argument == name) {
        if (at + 1 == argc || argv[at + 1][0] == 0) {
            usage_error(name + " needs a value");
            return std::nullopt;
        }
        // Leaves at on the value, so that the caller's next step goes past it.
        return std::string(argv[++at]);
    }
    // With the "=" in the match, a longer option that merely starts with name is not taken for it.
    if (argument.rfind(name + "=", 0) == 0) {
        std::string given = argument.substr(name.size() + 1);
        if (given.empty()) {
            usage_error(name + " needs a value");
            return std::nullopt;
        }
        return given;
    }
    return std::nullopt;
}
