// A benchmark's figures, printed as a table or as JSON.
#ifndef TESTBENCH_FIGURES_H
#define TESTBENCH_FIGURES_H

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench {

// Carries one measured result with its unit and optional goal, and prints a list of them to
// standard output in the order given; met is the caller's verdict, as nothing here compares value
// with goal.
struct Figure {
    std::string name;
    double value;
    std::string unit;
    std::string goal;  // empty: no goal, a figure to know
    bool met = true;
};

inline void print(const std::vector<Figure>& figures, int argc, char** argv)
{
    bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const Figure& f : figures) {
            out.push_back({{"name", f.name}, {"value", f.value}, {"unit", f.unit},
                           {"goal", f.goal}, {"met", f.met}});
        }
        std::printf("%s\n", out.dump(2).c_str());
        return;
    }
    for (const Figure& f : figures) {
        // An empty goal leaves the verdict column blank whatever met says, whereas the JSON form
        // carries met even then.
        std::printf("%-58s %12.3f %-10s %s%s\n", f.name.c_str(), f.value, f.unit.c_str(),
                    f.goal.empty() ? "" : (f.met ? "goal met: " : "GOAL MISSED: "),
                    f.goal.c_str());
    }
}

}  // namespace bench

#endif
