// A fuzz corpus as the parameters of a test: its files in name order, each case named
// after its file (what is no letter or digit made '_', as a test name must be).
#ifndef TESTS_CORPUS_CASES_H
#define TESTS_CORPUS_CASES_H

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace corpus_cases {

inline std::vector<std::filesystem::path> files(const char* folder)
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

template <typename Info>
std::string name(const Info& info)
{
    std::string name = info.param.filename().string();
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
        '_');
    return name;
}

}  // namespace corpus_cases

#endif
