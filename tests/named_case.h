// A case of a table of cases, known by its name: GoogleTest prints it by its name, and
// by_name names each instantiated test after its case.
#ifndef TESTS_NAMED_CASE_H
#define TESTS_NAMED_CASE_H

#include <ostream>
#include <string>

struct NamedCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const NamedCase& c) { return os << c.name; }
};

// The last argument of INSTANTIATE_TEST_SUITE_P over a table of named cases.
inline constexpr auto by_name = [](const auto& info) { return std::string(info.param.name); };

// The last argument of INSTANTIATE_TEST_SUITE_P over numbers: each test named after its
// number, a word before it and its unit after it (Gap30ms).
inline auto numbered(const char* word, const char* unit = "")
{
    return [word, unit](const auto& info) {
        return std::string(word) + std::to_string(info.param) + unit;
    };
}

#endif
