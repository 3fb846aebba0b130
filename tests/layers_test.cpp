// The folders include one way: no folder includes, through any chain of others, one
// that includes it back. Read from the sources as they stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

// The folders that hold parts of their own: the platform's forms and their native core,
// and the simulation's line, panel and PC.
const char* const PARTS[] = {"platform/dos/",     "platform/linux/", "platform/native/",
                             "platform/windows/", "sim/line/",       "sim/panel/",
                             "sim/pc/"};

// At the top level the platform's forms are one folder, apart from the platform's
// interface (platform/platform.h): a native form holds the serial layer's form for its
// system too (platform/linux/tty.cpp), which includes the serial layer, which includes
// the interface.
const char PLATFORM[] = "platform/";
const char PLATFORM_FORMS[] = "platform/*";

// The folder a path names: its first component (the platform's forms as one, apart from
// its interface), or with the parts above apart from their folder (platform/dos, sim/pc,
// ...) when parts_apart.
std::string folder_of(const std::string& path, bool parts_apart)
{
    if (parts_apart) {
        for (std::string part : PARTS) {
            if (path.rfind(part, 0) == 0) {
                return part.substr(0, part.size() - 1);
            }
        }
    } else if (path.rfind(PLATFORM, 0) == 0 &&
               path.find('/', sizeof PLATFORM - 1) != std::string::npos) {
        return PLATFORM_FORMS;
    }
    return path.substr(0, path.find('/'));
}

// The quoted name of an #include line, if the line is one.
std::optional<std::string> included_name(const std::string& line)
{
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') {
        return std::nullopt;
    }
    at = line.find_first_not_of(" \t", at + 1);
    const std::string keyword = "include";
    if (at == std::string::npos || line.compare(at, keyword.size(), keyword) != 0) {
        return std::nullopt;
    }
    at = line.find_first_not_of(" \t", at + keyword.size());
    if (at == std::string::npos || line[at] != '"') {
        return std::nullopt;
    }
    std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(at + 1, end - at - 1);
}

struct Include {
    std::string from;  // the including file, from the root
    std::string name;  // as the line names it
};

std::vector<Include> project_includes(const fs::path& root)
{
    std::vector<Include> includes;
    for (auto entry = fs::recursive_directory_iterator(root);
         entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string relative = fs::relative(entry->path(), root).generic_string();
        if (entry->is_directory() && (relative.rfind("build", 0) == 0 || relative[0] == '.')) {
            entry.disable_recursion_pending();
            continue;
        }
        const std::string ext = entry->path().extension().string();
        if (!entry->is_regular_file() || (ext != ".h" && ext != ".cpp")) {
            continue;
        }
        std::ifstream in(entry->path());
        std::string line;
        while (std::getline(in, line)) {
            if (auto name = included_name(line)) {
                includes.push_back({relative, *name});
            }
        }
    }
    return includes;
}

Graph include_graph(const std::vector<Include>& includes, const fs::path& root, bool parts_apart)
{
    Graph graph;
    for (const Include& include : includes) {
        if (include.name.find('/') == std::string::npos || !fs::exists(root / include.name)) {
            continue;
        }
        const std::string from = folder_of(include.from, parts_apart);
        const std::string to = folder_of(include.name, parts_apart);
        if (to != from) {
            graph[from].insert(to);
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

std::vector<std::string> circles(const Graph& graph)
{
    std::vector<std::string> found;
    for (const auto& [folder, _] : graph) {
        std::set<std::string> seen;
        std::vector<std::string> chain{folder};
        if (reaches(graph, folder, folder, seen, chain)) {
            std::string text;
            for (const std::string& f : chain) {
                text += (text.empty() ? "" : " -> ") + f;
            }
            found.push_back(text);
        }
    }
    return found;
}

class Layers : public ::testing::Test {
protected:
    const fs::path root = SOURCE_ROOT;
    const std::vector<Include> includes = project_includes(root);
};

TEST_F(Layers, NoFolderIncludesOneThatIncludesItBack)
{
    const Graph graph = include_graph(includes, root, true);
    ASSERT_TRUE(graph.count("sim/pc")) << "the sources were not found";
    for (const std::string& circle : circles(graph)) {
        ADD_FAILURE() << "includes go round: " << circle;
    }
}

// A bare name is found beside the including file; one found only through another
// folder's include directory hides an arrow from the graph.
// The same at the top level: the platform's forms are one folder here, so a layer that
// a form includes may include no form, not even another; so is the simulation.
TEST_F(Layers, NoTopLevelFolderIncludesOneThatIncludesItBack)
{
    const Graph graph = include_graph(includes, root, false);
    for (const std::string& circle : circles(graph)) {
        ADD_FAILURE() << "includes go round: " << circle;
    }
}

TEST_F(Layers, ABareNameIsAFileBesideTheOneThatIncludesIt)
{
    for (const Include& include : includes) {
        if (include.name.find('/') != std::string::npos) {
            continue;
        }
        fs::path beside = (root / include.from).parent_path() / include.name;
        EXPECT_TRUE(fs::exists(beside)) << include.from << " includes \"" << include.name
                                        << "\", which is not in its folder";
    }
}

TEST_F(Layers, ThePanelModelKnowsNothingOfTheSimulatedPc)
{
    const Graph graph = include_graph(includes, root, true);
    ASSERT_TRUE(graph.count("sim/panel")) << "the panel model includes nothing";
    EXPECT_FALSE(graph.at("sim/panel").count("sim/pc"));
    EXPECT_FALSE(graph.at("sim/line").count("sim/pc"));
    EXPECT_FALSE(graph.at("panelsim").count("sim/pc"));
}

// Circles the scan must see: one through three folders, and one only at the top level.
TEST(LayersScan, FindsCirclesThroughSeveralFoldersAndAtTheTopLevel)
{
    Graph three = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}};
    EXPECT_EQ(circles(three).size(), 3u);
    std::vector<Include> includes = {{"platform/linux/x.cpp", "serial/serial.h"},
                                     {"serial/uart8250.cpp", "platform/windows/windows_form.h"}};
    const fs::path root = SOURCE_ROOT;
    EXPECT_EQ(circles(include_graph(includes, root, true)).size(), 0u);
    EXPECT_EQ(circles(include_graph(includes, root, false)).size(), 2u);
    // A form over the serial layer, over the platform's interface, goes one way.
    std::vector<Include> form = {{"platform/linux/x.cpp", "serial/serial.h"},
                                 {"serial/uart8250.cpp", "platform/platform.h"}};
    EXPECT_EQ(circles(include_graph(form, root, false)).size(), 0u);
    // Inside the simulation: the line's time may not include the PC that stands on it.
    std::vector<Include> inside = {{"sim/line/timing.cpp", "sim/pc/sim_pc.h"},
                                   {"sim/pc/sim_pc.h", "sim/line/timing.h"}};
    EXPECT_EQ(circles(include_graph(inside, root, true)).size(), 2u);
    // The simulation may not include the tool that stands on it.
    std::vector<Include> upward = {{"sim/panel/panel_model.cpp", "panelsim/script.h"},
                                   {"panelsim/script.cpp", "sim/line/timing.h"}};
    EXPECT_EQ(circles(include_graph(upward, root, false)).size(), 2u);
    EXPECT_EQ(included_name("  #  include \"a/b.h\"  // why"), "a/b.h");
    EXPECT_EQ(included_name("#include <vector>"), std::nullopt);
    EXPECT_EQ(included_name("// #include \"a/b.h\""), std::nullopt);
}

}  // namespace
