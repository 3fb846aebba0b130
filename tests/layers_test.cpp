// The folders include one way: no folder includes, through any chain of others, one
// that includes it back. Read from the sources as they stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

// The folder a path names: its first component, and the platform's forms (platform/dos,
// platform/linux) apart from platform.
std::string folder_of(const std::string& path)
{
    for (const char* form : {"platform/dos/", "platform/linux/"}) {
        if (path.rfind(form, 0) == 0) {
            return std::string(form, std::string(form).size() - 1);
        }
    }
    return path.substr(0, path.find('/'));
}

Graph include_graph(const fs::path& root)
{
    const std::regex include(R"(^\s*#\s*include\s+"([^"]+/[^"]+)\")");
    Graph graph;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp") ||
            relative.rfind("build", 0) == 0 || relative.front() == '.') {
            continue;
        }
        const std::string from = folder_of(relative);
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, include)) {
                const std::string to = folder_of(match[1]);
                if (to != from && fs::exists(root / match[1].str())) {
                    graph[from].insert(to);
                }
            }
        }
    }
    return graph;
}

// A chain of folders from `from` back to `target`, if there is one.
bool reaches(const Graph& graph, const std::string& from, const std::string& target,
             std::set<std::string>& seen, std::vector<std::string>& chain)
{
    auto edges = graph.find(from);
    if (edges == graph.end()) {
        return false;
    }
    for (const std::string& next : edges->second) {
        chain.push_back(next);
        if (next == target) {
            return true;
        }
        if (seen.insert(next).second && reaches(graph, next, target, seen, chain)) {
            return true;
        }
        chain.pop_back();
    }
    return false;
}

TEST(Layers, NoFolderIncludesOneThatIncludesItBack)
{
    const Graph graph = include_graph(SOURCE_ROOT);
    ASSERT_TRUE(graph.count("sim_pc")) << "the sources were not found";
    for (const auto& [folder, _] : graph) {
        std::set<std::string> seen;
        std::vector<std::string> chain{folder};
        if (reaches(graph, folder, folder, seen, chain)) {
            std::string text;
            for (const std::string& f : chain) {
                text += (text.empty() ? "" : " -> ") + f;
            }
            ADD_FAILURE() << "includes go round: " << text;
        }
    }
}

TEST(Layers, ThePanelModelKnowsNothingOfTheSimulatedPc)
{
    const Graph graph = include_graph(SOURCE_ROOT);
    EXPECT_FALSE(graph.at("panel_model").count("sim_pc"));
    EXPECT_FALSE(graph.at("panelsim").count("sim_pc"));
}

}  // namespace
