// LCDd's protocol and its drawing, as Debian's LCDd 0.5.9 answers and draws them with its
// text driver (observed from outside: same line, same success or huh?); the text after a
// huh? is this program's own where no client reads it.
#include "daemon/panellcdd/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace lcdd {
namespace {

constexpr char CONNECT_FORMAT[] = "connect LCDproc 0.5.9 protocol 0.3 lcd wid ";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// A whole decimal number, sign allowed; nullopt for anything else.
std::optional<long> strict_number(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t at = (text[0] == '+') ? 1 : 0;
    long value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The number at the front of a text, 0 when there is none (as C's atoi reads one, but
// bounded: a number beyond int is cut to its end of the range).
int leading_number(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = std::min<long long>(value * 10 + (text[at] - '0'), 1LL << 31);
        ++at;
    }
    value = negative ? -value : value;
    return int(std::clamp<long long>(value, -(1LL << 31), (1LL << 31) - 1));
}

std::string stripped(const std::string& option)
{
    return (!option.empty() && option[0] == '-') ? option.substr(1) : option;
}

struct Icon {
    const char* name;
    const char* drawn;
};
// The icons as the text driver draws them: a character or two, no custom characters.
constexpr std::array<Icon, 22> ICONS{{
    {"BLOCK_FILLED", "#"},      {"HEART_OPEN", "-"},         {"HEART_FILLED", "#"},
    {"ARROW_UP", "^"},          {"ARROW_DOWN", "v"},         {"ARROW_LEFT", "<"},
    {"ARROW_RIGHT", ">"},       {"CHECKBOX_OFF", "N"},       {"CHECKBOX_ON", "Y"},
    {"CHECKBOX_GRAY", "o"},     {"SELECTOR_AT_LEFT", ">"},   {"SELECTOR_AT_RIGHT", "<"},
    {"ELLIPSIS", "_"},          {"STOP", "[]"},              {"PAUSE", "||"},
    {"PLAY", ">"},              {"PLAYR", "<"},              {"FF", ">>"},
    {"FR", "<<"},               {"NEXT", ">|"},              {"PREV", "|<"},
    {"REC", "()"},
}};

const Icon* icon_named(std::string_view name)
{
    for (const Icon& icon : ICONS) {
        if (name == icon.name) {
            return &icon;
        }
    }
    return nullptr;
}

// The big digits on two rows, three cells each; the colon (10) one cell.
constexpr std::array<const char*, 11> DIGIT_TOP{
    " _ ", "   ", " _ ", " _ ", "   ", " _ ", " _ ", " _ ", " _ ", " _ ", " "};
constexpr std::array<const char*, 11> DIGIT_BOTTOM{
    "| |", "  |", " _|", " _|", "|_|", "|_ ", "|_ ", "  |", "|_|", "|_|", "."};

std::optional<WidgetType> widget_type_of(std::string_view name)
{
    static constexpr std::array<std::pair<const char*, WidgetType>, 8> TYPES{{
        {"string", WidgetType::string}, {"title", WidgetType::title},
        {"hbar", WidgetType::hbar},     {"vbar", WidgetType::vbar},
        {"icon", WidgetType::icon},     {"scroller", WidgetType::scroller},
        {"frame", WidgetType::frame},   {"num", WidgetType::num},
    }};
    for (const auto& [text, type] : TYPES) {
        if (name == text) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<MenuType> menu_type_of(std::string_view name)
{
    static constexpr std::array<std::pair<const char*, MenuType>, 8> TYPES{{
        {"menu", MenuType::menu},         {"action", MenuType::action},
        {"checkbox", MenuType::checkbox}, {"ring", MenuType::ring},
        {"slider", MenuType::slider},     {"numeric", MenuType::numeric},
        {"alpha", MenuType::alpha},       {"ip", MenuType::ip},
    }};
    for (const auto& [text, type] : TYPES) {
        if (name == text) {
            return type;
        }
    }
    return std::nullopt;
}

// How many cells of a bar of `pixels` out of `cells` cells of `cell` pixels each are
// drawn: the text driver's rounding, a first cell for any length above none.
int bar_cells(int pixels, int cells, int cell)
{
    if (pixels <= 0 || cells <= 0) {
        return 0;
    }
    long long promille = std::min<long long>(1000, 1000LL * pixels / (long long)(cells * cell));
    long long half_cells = promille * cells / 500 + 1;
    return int(std::min<long long>(cells, (half_cells + 1) / 2));
}

// Puts text on a row from column x (1-based), inside the columns left..right.
void put(Frame& frame, int row, int x, std::string_view text, int left, int right)
{
    if (row < 1 || row > HEIGHT) {
        return;
    }
    std::string& cells = frame.rows[row - 1];
    for (std::size_t i = 0; i < text.size(); ++i) {
        long column = long(x) + long(i);
        if (column > right) {
            break;
        }
        if (column >= left && column >= 1 && column <= long(cells.size())) {
            cells[std::size_t(column - 1)] = text[i];
        }
    }
}

// A menu item's option, or what LCDd takes when it is not given.
std::string option_of(const MenuItem& item, const char* name, const char* otherwise)
{
    auto found = item.options.find(name);
    return found == item.options.end() ? otherwise : found->second;
}

int number_option(const MenuItem& item, const char* name, int otherwise)
{
    auto found = item.options.find(name);
    return found == item.options.end() ? otherwise : leading_number(found->second);
}

bool flag_option(const MenuItem& item, const char* name, bool otherwise)
{
    auto found = item.options.find(name);
    if (found == item.options.end()) {
        return otherwise;
    }
    const std::string& v = found->second;
    return v == "true" || v == "on" || v == "yes" || v == "1";
}

// A ring's strings, separated by tabs.
std::vector<std::string> ring_strings(const MenuItem& item)
{
    std::vector<std::string> strings;
    std::string all = option_of(item, "strings", "");
    std::size_t at = 0;
    while (!all.empty()) {
        std::size_t tab = all.find('\t', at);
        strings.push_back(all.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) {
            break;
        }
        at = tab + 1;
    }
    return strings;
}

int ring_value(const MenuItem& item, std::size_t count)
{
    int value = number_option(item, "value", 0);
    return (value < 0 || std::size_t(value) >= count) ? 0 : value;
}

// The cells an item edited a cell at a time steps through.
std::string alpha_cells(const MenuItem& item)
{
    std::string cells = " ";
    if (flag_option(item, "allow_caps", true)) {
        cells += "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    }
    if (flag_option(item, "allow_noncaps", false)) {
        cells += "abcdefghijklmnopqrstuvwxyz";
    }
    if (flag_option(item, "allow_numbers", false)) {
        cells += "0123456789";
    }
    for (char c : option_of(item, "allowed_extra", "")) {
        if (cells.find(c) == std::string::npos) {
            cells += c;
        }
    }
    return cells;
}

// An IPv4 address as four octets of three digits, "" when it is none.
std::string ip4_cells(const std::string& text)
{
    std::string cells;
    std::size_t at = 0;
    for (int octet = 0; octet < 4; ++octet) {
        std::size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            (octet < 3) != (dot != std::string::npos)) {
            return "";
        }
        cells += std::string(3 - part.size(), '0') + part + (octet < 3 ? "." : "");
        at = dot + 1;
    }
    return cells;
}

}  // namespace

std::optional<std::vector<std::string>> split_arguments(std::string_view line)
{
    std::vector<std::string> args;
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        if (at >= line.size()) {
            return args;
        }
        std::string arg;
        if (line[at] == '"') {
            ++at;
            bool closed = false;
            while (at < line.size()) {
                char c = line[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && at < line.size()) {
                    c = line[at++];
                    c = (c == 'n') ? '\n' : (c == 't') ? '\t' : c;
                }
                arg += c;
            }
            if (!closed) {
                return std::nullopt;
            }
        } else if (line[at] == '{') {
            std::size_t end = line.find('}', at + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            arg = std::string(line.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            while (at < line.size() && !is_blank(line[at]) && line[at] != '"') {
                arg += line[at++];
            }
        }
        args.push_back(std::move(arg));
    }
}

const char* priority_name(Priority priority)
{
    switch (priority) {
    case Priority::hidden: return "hidden";
    case Priority::background: return "background";
    case Priority::info: return "info";
    case Priority::foreground: return "foreground";
    case Priority::alert: return "alert";
    case Priority::input: return "input";
    }
    return "info";
}

std::optional<Priority> priority_of(std::string_view text)
{
    for (Priority p : {Priority::hidden, Priority::background, Priority::info,
                       Priority::foreground, Priority::alert, Priority::input}) {
        if (text == priority_name(p)) {
            return p;
        }
    }
    // A number as LCDd reads one: a digit first, the number at the front ("64x" is 64).
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return std::nullopt;
    }
    std::optional<long> number = leading_number(text);
    if (*number <= 0) {
        return std::nullopt;
    }
    if (*number <= 64) {
        return Priority::foreground;
    }
    return (*number < 192) ? Priority::info : Priority::background;
}

Server::Server(Settings settings)
    : settings_(std::move(settings)), rotating_(settings_.auto_rotate)
{
}

int Server::add_client()
{
    int number = next_number_++;
    clients_[number].number = number;
    return number;
}

void Server::remove_client(int number)
{
    auto found = clients_.find(number);
    if (found == clients_.end()) {
        return;
    }
    clients_.erase(found);
    if (edit_client_ == number) {
        edit_client_ = 0;
        edit_id_.clear();
    }
    if (menu_client_ == number) {
        menu_client_ = 0;
        menu_path_.clear();
        menu_cursor_ = 0;
    }
    if (shown_client_ == number) {
        shown_client_ = 0;
        shown_id_.clear();
        told_listen_ = false;
    }
    choose();
}

Client* Server::client(int number)
{
    auto found = clients_.find(number);
    return found == clients_.end() ? nullptr : &found->second;
}

Screen* Server::find_screen(Client& client, std::string_view id)
{
    for (Screen& screen : client.screens) {
        if (screen.id == id) {
            return &screen;
        }
    }
    return nullptr;
}

void Server::command(int number, std::string_view line)
{
    Client* found = client(number);
    if (!found || found->closing) {
        return;
    }
    Client& c = *found;
    std::string& out = c.out;
    auto huh = [&out](const std::string& why) { out += "huh? " + why + "\n"; };
    auto success = [&out]() { out += "success\n"; };

    auto parsed = split_arguments(line);
    if (!parsed) {
        huh("Could not parse command");
        return;
    }
    std::vector<std::string>& args = *parsed;
    if (args.empty()) {
        return;
    }
    for (std::string& arg : args) {
        if (arg.size() > settings_.most_text) {
            arg.resize(settings_.most_text);
        }
    }
    const std::string& name = args[0];
    std::size_t argc = args.size();

    static constexpr std::array<const char*, 23> KNOWN{
        "hello", "client_set", "client_add_key", "client_del_key", "screen_add",
        "screen_del", "screen_set", "widget_add", "widget_del", "widget_set", "menu_add_item",
        "menu_del_item", "menu_set_item", "menu_goto", "menu_set_main", "backlight", "output",
        "noop", "info", "sleep", "bye", "test_func", "key_add"};
    bool known = std::find_if(KNOWN.begin(), KNOWN.end(),
                              [&](const char* k) { return name == k; }) != KNOWN.end();
    if (!known || name == "test_func" || name == "key_add") {
        huh("Invalid command \"" + name + "\"");
        return;
    }
    if (name == "hello") {
        if (argc > 1) {
            huh("extra parameters ignored");
        }
        c.greeted = true;
        out += CONNECT_FORMAT + std::to_string(settings_.width) + " hgt " +
               std::to_string(HEIGHT) + " cellwid " + std::to_string(CELL_WIDTH) +
               " cellhgt " + std::to_string(CELL_HEIGHT) + "\n";
        return;
    }
    if (name == "bye") {
        c.closing = true;
        for (std::size_t at = c.screens.size(); at-- > 0;) {
            delete_screen(c, at);
        }
        return;
    }
    if (!c.greeted) {
        huh("Function returned error \"" + name + "\"");
        return;
    }

    if (name == "noop") {
        out += "noop complete\n";
    } else if (name == "info") {
        if (argc > 1) {
            huh("Extra arguments ignored...");
        }
        out += "panellcdd on a panel of " + std::to_string(settings_.width) + "x2\n";
    } else if (name == "sleep") {
        if (argc != 2) {
            huh("Usage: sleep <secs>");
            return;
        }
        if (args[1].empty() || args[1][0] < '0' || args[1][0] > '9') {
            huh("invalid parameter...");
            return;
        }
        out += "sleeping " + std::to_string(std::clamp(leading_number(args[1]), 1, 60)) +
               " seconds\n";
        huh("ignored (not fully implemented)");
    } else if (name == "backlight") {
        if (argc != 2) {
            huh("Usage: backlight {on|off|toggle|blink|flash}");
            return;
        }
        success();
    } else if (name == "output") {
        if (argc != 2) {
            huh("Usage: output {on|off|<num>}");
            return;
        }
        if (args[1] != "on" && args[1] != "off" && !strict_number(args[1])) {
            huh("invalid parameter...");
            return;
        }
        success();
    } else if (name == "client_set") {
        if (argc != 3) {
            huh("Usage: client_set -name <name>");
            return;
        }
        for (std::size_t i = 1; i < argc; ++i) {
            if (stripped(args[i]) == "name") {
                if (i + 1 >= argc) {
                    huh("Usage: client_set -name <name>");
                    break;
                }
                c.name = args[i + 1];
                ++i;
                success();
            } else {
                huh("invalid parameter (" + stripped(args[i]) + ")");
            }
        }
    } else if (name == "client_add_key" || name == "client_del_key") {
        bool adding = name == "client_add_key";
        if (argc < 2) {
            huh(adding ? "Usage: client_add_key [-exclusively|-shared] {<key>}+"
                       : "Usage: client_del_key {<key>}+");
            return;
        }
        enum { shared, exclusive, spoilt } mode = shared;
        for (std::size_t i = 1; i < argc; ++i) {
            const std::string& key = args[i];
            if (adding && key.size() > 1 && key[0] == '-') {
                if (key == "-shared") {
                    mode = shared;
                } else if (key == "-exclusively") {
                    mode = exclusive;
                } else {
                    huh("Invalid option: " + key);
                    mode = spoilt;
                }
                continue;
            }
            // As LCDd keeps them: a reservation a line (a client may share a key twice),
            // client_del_key takes one back; a key shared by anyone (the client itself
            // too) cannot be taken exclusively, one taken exclusively by nobody else; the
            // menu key is the server's own.
            auto& ex = c.keys_exclusive;
            auto& sh = c.keys_shared;
            if (!adding) {
                if (auto at = std::find(ex.begin(), ex.end(), key); at != ex.end()) {
                    ex.erase(at);
                } else if (auto at2 = std::find(sh.begin(), sh.end(), key); at2 != sh.end()) {
                    sh.erase(at2);
                }
                continue;
            }
            bool held_exclusively = key == settings_.menu_key;
            bool held = held_exclusively;
            for (const auto& [other_number, other] : clients_) {
                auto& oe = other.keys_exclusive;
                auto& os = other.keys_shared;
                held_exclusively = held_exclusively || std::find(oe.begin(), oe.end(), key) != oe.end();
                held = held || std::find(os.begin(), os.end(), key) != os.end();
            }
            held = held || held_exclusively;
            bool taken = mode == exclusive ? held : held_exclusively;
            if (mode == spoilt || taken || ex.size() + sh.size() >= settings_.most_keys) {
                huh("Could not reserve key \"" + key + "\"");
                continue;
            }
            (mode == exclusive ? ex : sh).push_back(key);
        }
        success();
    } else if (name == "screen_add") {
        if (argc != 2) {
            huh("Usage: screen_add <screenid>");
            return;
        }
        if (find_screen(c, args[1])) {
            huh("Screen already exists");
            return;
        }
        if (c.screens.size() >= settings_.most_screens) {
            huh("Too many screens (at most " + std::to_string(settings_.most_screens) + ")");
            return;
        }
        Screen screen;
        screen.id = args[1];
        screen.name = args[1];
        screen.wid = settings_.width;
        screen.order = next_order_++;
        c.screens.push_back(std::move(screen));
        success();
        choose();
    } else if (name == "screen_del") {
        if (argc != 2) {
            huh("Usage: screen_del <screenid>");
            return;
        }
        for (std::size_t at = 0; at < c.screens.size(); ++at) {
            if (c.screens[at].id == args[1]) {
                delete_screen(c, at);
                success();
                return;
            }
        }
        huh("Unknown screen id");
    } else if (name == "screen_set") {
        if (argc < 2) {
            huh("Usage: screen_set <screenid> [-name <name>] [-wid <width>] [-hgt <height>] "
                "[-priority <prio>] [-duration <int>] [-timeout <int>] [-heartbeat "
                "{on|off|open}] [-backlight {on|off|toggle|blink|flash|open}] [-cursor "
                "{off|on|under|block}] [-cursor_x <xpos>] [-cursor_y <ypos>]");
            return;
        }
        if (argc == 2) {
            huh("What do you want to set?");
            return;
        }
        Screen* screen = find_screen(c, args[1]);
        if (!screen) {
            huh("Unknown screen id");
            return;
        }
        screen_set(c, *screen, args);
    } else if (name == "widget_add") {
        if (argc < 4) {
            huh("Usage: widget_add <screenid> <widgetid> <widgettype> [-in <id>]");
            return;
        }
        Screen* screen = find_screen(c, args[1]);
        if (!screen) {
            huh("Invalid screen id");
            return;
        }
        auto type = widget_type_of(args[3]);
        if (!type) {
            huh("Invalid widget type");
            return;
        }
        std::string in;
        if (argc >= 5 && args[4] == "-in") {
            if (argc < 6) {
                huh("Specify a frame to place widget in");
                return;
            }
            if (argc > 6) {
                huh("Usage: widget_add <screenid> <widgetid> <widgettype> [-in <id>]");
                return;
            }
            auto frame = std::find_if(screen->widgets.begin(), screen->widgets.end(),
                                      [&](const Widget& w) {
                                          return w.id == args[5] && w.type == WidgetType::frame;
                                      });
            if (frame == screen->widgets.end()) {
                huh("Error finding frame");
                return;
            }
            in = args[5];
        }
        // A second widget of an id there is added, as LCDd adds it: widget_set finds the
        // first, widget_del takes one at a time.
        if (screen->widgets.size() >= settings_.most_widgets) {
            huh("Too many widgets (at most " + std::to_string(settings_.most_widgets) + ")");
            return;
        }
        Widget widget;
        widget.id = args[2];
        widget.type = *type;
        widget.frame = in;
        if (*type == WidgetType::icon) {
            widget.text = "";
        }
        if (*type == WidgetType::num) {
            widget.length = 1;
        }
        if (*type == WidgetType::hbar || *type == WidgetType::vbar) {
            widget.length = 1;
        }
        screen->widgets.push_back(std::move(widget));
        success();
    } else if (name == "widget_del") {
        if (argc != 3) {
            huh("Usage: widget_del <screenid> <widgetid>");
            return;
        }
        Screen* screen = find_screen(c, args[1]);
        if (!screen) {
            huh("Invalid screen id");
            return;
        }
        auto& ws = screen->widgets;
        auto found = std::find_if(ws.begin(), ws.end(), [&](const Widget& w) { return w.id == args[2]; });
        if (found == ws.end()) {
            huh("Invalid widget id");
            return;
        }
        std::string gone = found->id;
        bool frame = found->type == WidgetType::frame;
        ws.erase(found);
        if (frame) {
            // What was in it goes with it, and what was in those.
            std::vector<std::string> frames{gone};
            while (!frames.empty()) {
                std::string f = frames.back();
                frames.pop_back();
                for (auto at = ws.begin(); at != ws.end();) {
                    if (at->frame == f) {
                        if (at->type == WidgetType::frame) {
                            frames.push_back(at->id);
                        }
                        at = ws.erase(at);
                    } else {
                        ++at;
                    }
                }
            }
        }
        success();
    } else if (name == "widget_set") {
        if (argc < 4) {
            huh("Usage: widget_set <screenid> <widgetid> <widget-SPECIFIC-data>");
            return;
        }
        Screen* screen = find_screen(c, args[1]);
        if (!screen) {
            huh("Unknown screen id");
            return;
        }
        auto& ws = screen->widgets;
        auto found = std::find_if(ws.begin(), ws.end(), [&](const Widget& w) { return w.id == args[2]; });
        if (found == ws.end()) {
            huh("Unknown widget id");
            return;
        }
        widget_set(c, *screen, *found, args);
    } else if (name == "menu_add_item") {
        if (c.name.empty()) {
            huh("You need to give your client a name first");
            return;
        }
        if (argc < 4) {
            huh("Usage: menu_add_item <menuid> <newitemid> <type> [<text>] [<option>]+");
            return;
        }
        bool parent_found = args[1].empty() ||
                            std::any_of(c.menu.begin(), c.menu.end(), [&](const MenuItem& m) {
                                return m.id == args[1] && m.type == MenuType::menu;
                            });
        if (!parent_found) {
            huh("Cannot find menu id");
            return;
        }
        if (std::any_of(c.menu.begin(), c.menu.end(),
                        [&](const MenuItem& m) { return m.id == args[2]; })) {
            huh("Item id already in use");
            return;
        }
        auto type = menu_type_of(args[3]);
        if (!type) {
            huh("Invalid menuitem type");
            return;
        }
        if (c.menu.size() >= settings_.most_menu_items) {
            huh("Too many menu items (at most " + std::to_string(settings_.most_menu_items) + ")");
            return;
        }
        MenuItem item;
        item.id = args[2];
        item.parent = args[1];
        item.type = *type;
        std::size_t first = 4;
        if (argc > 4 && (args[4].empty() || args[4][0] != '-')) {
            item.text = args[4];
            first = 5;
        }
        menu_options(c, item, args, first);
        c.menu.push_back(std::move(item));
        success();
    } else if (name == "menu_set_item") {
        if (argc < 4) {
            huh("Usage: menu_set_item <menuid> <itemid> {<option>}+");
            return;
        }
        bool parent_found = (args[1].empty() && !c.name.empty()) ||
                            std::any_of(c.menu.begin(), c.menu.end(), [&](const MenuItem& m) {
                                return m.id == args[1] && m.type == MenuType::menu;
                            });
        if (!parent_found) {
            huh("Cannot find menu id");
            return;
        }
        auto item = std::find_if(c.menu.begin(), c.menu.end(),
                                 [&](const MenuItem& m) { return m.id == args[2]; });
        if (item == c.menu.end()) {
            huh("Cannot find item");
            return;
        }
        menu_options(c, *item, args, 3);
        success();
    } else if (name == "menu_del_item") {
        if (argc != 3) {
            huh("Usage: menu_del_item <menuid> <itemid>");
            return;
        }
        bool parent_known = args[1].empty() ||
                            std::any_of(c.menu.begin(), c.menu.end(), [&](const MenuItem& m) {
                                return m.id == args[1] && m.type == MenuType::menu;
                            });
        if (c.name.empty() || !parent_known) {
            huh("Client has no menu");
            return;
        }
        auto item = std::find_if(c.menu.begin(), c.menu.end(),
                                 [&](const MenuItem& m) { return m.id == args[2]; });
        if (item == c.menu.end()) {
            huh("Cannot find item");
            return;
        }
        std::vector<std::string> gone{item->id};
        while (!gone.empty()) {
            std::string id = gone.back();
            gone.pop_back();
            for (auto at = c.menu.begin(); at != c.menu.end();) {
                if (at->id == id || at->parent == id) {
                    if (at->id != id) {
                        gone.push_back(at->id);
                    }
                    at = c.menu.erase(at);
                } else {
                    ++at;
                }
            }
        }
        success();
    } else if (name == "menu_goto" || name == "menu_set_main") {
        if (argc < 2) {
            huh("Usage: " + name + " <menuid>");
            return;
        }
        bool goto_ = name == "menu_goto";
        bool found_item = std::any_of(c.menu.begin(), c.menu.end(),
                                      [&](const MenuItem& m) { return m.id == args[1]; });
        bool own_menu = args[1].empty() && (!goto_ || !c.name.empty());
        bool main_menu = !goto_ && args[1] == "_main_";
        if (!found_item && !own_menu && !main_menu) {
            huh("Cannot find menu id");
            return;
        }
        if (goto_ && argc > 2) {
            // menu_goto's second argument is the item's predecessor, as LCDd reads it.
            const std::string& prev = args[2];
            bool known = prev == "_none_" || prev == "_close_" || prev == "_quit_" ||
                         std::any_of(c.menu.begin(), c.menu.end(),
                                     [&](const MenuItem& m) { return m.id == prev; });
            if (!known) {
                huh("Cannot find predecessor '" + prev + "' for item '" + args[1] + "'");
            }
        }
        if (goto_) {
            out += "menuevent enter " + (args[1].empty() ? std::string("_client_menu_") : args[1]) + "\n";
        }
        success();
    }
}

void Server::screen_set(Client& c, Screen& screen, const std::vector<std::string>& args)
{
    std::string& out = c.out;
    auto huh = [&out](const std::string& why) { out += "huh? " + why + "\n"; };
    auto success = [&out]() { out += "success\n"; };
    std::size_t argc = args.size();
    for (std::size_t i = 2; i < argc; ++i) {
        std::string option = stripped(args[i]);
        static constexpr std::array<const char*, 11> OPTIONS{
            "name", "wid", "hgt", "priority", "duration", "timeout", "heartbeat",
            "backlight", "cursor", "cursor_x", "cursor_y"};
        if (std::find_if(OPTIONS.begin(), OPTIONS.end(), [&](const char* o) { return option == o; }) ==
            OPTIONS.end()) {
            huh("invalid parameter");
            continue;
        }
        if (i + 1 >= argc) {
            huh("-" + option + " requires a parameter");
            break;
        }
        const std::string& value = args[++i];
        if (option == "name") {
            screen.name = value;
        } else if (option == "wid") {
            screen.wid = leading_number(value);
        } else if (option == "hgt") {
            screen.hgt = leading_number(value);
        } else if (option == "priority") {
            auto priority = priority_of(value);
            if (!priority) {
                huh("invalid argument at -priority");
                continue;
            }
            screen.priority = *priority;
        } else if (option == "duration") {
            screen.duration = leading_number(value);
        } else if (option == "timeout") {
            screen.timeout = leading_number(value);
        } else if (option == "heartbeat") {
            if (value == "on" || value == "off" || value == "open") {
                screen.heartbeat = value;
            }
        } else if (option == "backlight") {
            static constexpr std::array<const char*, 6> MODES{"on", "off", "toggle", "blink",
                                                              "flash", "open"};
            if (std::find_if(MODES.begin(), MODES.end(), [&](const char* m) { return value == m; }) ==
                MODES.end()) {
                huh("unknown backlight mode");
            } else {
                screen.backlight = value;
            }
        } else if (option == "cursor") {
            if (value == "off" || value == "on" || value == "under" || value == "block") {
                screen.cursor = value;
            }
        } else {
            int position = leading_number(value);
            int most = (option == "cursor_x") ? screen.wid : screen.hgt;
            if (position < 1 || position > most) {
                huh("Cursor position outside screen");
                continue;
            }
            (option == "cursor_x" ? screen.cursor_x : screen.cursor_y) = position;
        }
        success();
    }
    choose();
}

void Server::widget_set(Client& c, Screen& /*screen*/, Widget& w, const std::vector<std::string>& args)
{
    std::string& out = c.out;
    auto huh = [&out](const std::string& why) { out += "huh? " + why + "\n"; };
    auto success = [&out]() { out += "success\n"; };
    std::size_t argc = args.size();
    auto wrong = [&]() { huh("Wrong number of arguments"); };
    // As LCDd reads a coordinate: a digit first (no sign: none is below 0), then the
    // number at the front ("3x" is 3).
    auto coordinates = [&](std::size_t first, std::size_t count, std::array<int, 6>& into) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::string& arg = args[first + k];
            if (arg.empty() || arg[0] < '0' || arg[0] > '9') {
                huh("Invalid coordinates");
                return false;
            }
            into[k] = std::min(leading_number(arg), 100000);
        }
        return true;
    };
    std::array<int, 6> at{};
    switch (w.type) {
    case WidgetType::string:
        if (argc != 6) { wrong(); return; }
        if (!coordinates(3, 2, at)) { return; }
        w.x = at[0];
        w.y = at[1];
        w.text = args[5];
        break;
    case WidgetType::title:
        if (argc != 4) { wrong(); return; }
        w.text = args[3];
        break;
    case WidgetType::hbar:
    case WidgetType::vbar:
        if (argc != 6) { wrong(); return; }
        // LCDd answers success after the huh? for a bar's (and a num's) coordinates.
        if (!coordinates(3, 2, at)) { break; }
        w.x = at[0];
        w.y = at[1];
        w.length = leading_number(args[5]);
        break;
    case WidgetType::icon:
        if (argc != 6) { wrong(); return; }
        if (!coordinates(3, 2, at)) { return; }
        if (!icon_named(args[5])) {
            huh("Invalid icon name");
            return;
        }
        w.x = at[0];
        w.y = at[1];
        w.text = args[5];
        break;
    case WidgetType::scroller:
        if (argc != 10) { wrong(); return; }
        if (!coordinates(3, 4, at)) { return; }
        if (args[7] != "h" && args[7] != "v" && args[7] != "m") {
            huh("Invalid direction");
            return;
        }
        w.x = at[0];
        w.y = at[1];
        w.right = at[2];
        w.bottom = at[3];
        w.direction = args[7][0];
        w.speed = leading_number(args[8]);
        w.text = args[9];
        break;
    case WidgetType::frame:
        if (argc != 11) { wrong(); return; }
        if (!coordinates(3, 6, at)) { return; }
        if (args[9] != "h" && args[9] != "v") {
            huh("Invalid direction");
            return;
        }
        w.x = at[0];
        w.y = at[1];
        w.right = at[2];
        w.bottom = at[3];
        w.wid = at[4];
        w.hgt = at[5];
        w.direction = args[9][0];
        w.speed = leading_number(args[10]);
        break;
    case WidgetType::num: {
        if (argc != 5) { wrong(); return; }
        if (!coordinates(3, 1, at)) { break; }
        w.x = at[0];
        // A digit first, as LCDd takes it; beyond 10 taken too, and drawn as nothing
        // (LCDd's text driver draws no digit for it).
        if (args[4].empty() || args[4][0] < '0' || args[4][0] > '9') {
            huh("Invalid number");
        } else {
            w.length = leading_number(args[4]);
        }
        break;
    }
    }
    success();
}

void Server::menu_options(Client& c, MenuItem& item, const std::vector<std::string>& args,
                          std::size_t first)
{
    std::string& out = c.out;
    auto huh = [&out](const std::string& why) { out += "huh? " + why + "\n"; };
    // The options of each item type as LCDd 0.5.9 takes them, with the kind of value.
    enum Kind { text, boolean, integer, checkbox_value, menu_result, successor };
    struct Option {
        const char* name;
        Kind kind;
        std::array<MenuType, 8> types;
        std::size_t count;  // of types; 0: every type
    };
    using M = MenuType;
    static const std::array<Option, 22> OPTIONS{{
        {"text", text, {}, 0},
        {"is_hidden", boolean, {}, 0},
        {"next", successor, {}, 0},
        {"prev", successor, {}, 0},
        {"menu_result", menu_result, {M::action}, 1},
        {"value", checkbox_value, {M::checkbox}, 1},
        {"allow_gray", boolean, {M::checkbox}, 1},
        {"value", integer, {M::ring, M::slider, M::numeric}, 3},
        {"value", text, {M::alpha, M::ip}, 2},
        {"strings", text, {M::ring}, 1},
        {"minvalue", integer, {M::slider, M::numeric}, 2},
        {"maxvalue", integer, {M::slider, M::numeric}, 2},
        {"stepsize", integer, {M::slider}, 1},
        {"mintext", text, {M::slider}, 1},
        {"maxtext", text, {M::slider}, 1},
        {"password_char", text, {M::alpha}, 1},
        {"minlength", integer, {M::alpha}, 1},
        {"maxlength", integer, {M::alpha}, 1},
        {"allow_caps", boolean, {M::alpha}, 1},
        {"allow_noncaps", boolean, {M::alpha}, 1},
        {"allow_numbers", boolean, {M::alpha}, 1},
        {"allowed_extra", text, {M::alpha}, 1},
    }};
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            huh("Found non-option: \"" + arg + "\"");
            continue;
        }
        std::string name = arg.substr(1);
        const Option* found = nullptr;
        bool known = name == "v6";
        for (const Option& o : OPTIONS) {
            if (name != o.name) {
                continue;
            }
            known = true;
            if (o.count == 0 || std::find(o.types.begin(), o.types.begin() + std::ptrdiff_t(o.count),
                                          item.type) != o.types.begin() + std::ptrdiff_t(o.count)) {
                found = &o;
            }
        }
        static const Option V6{"v6", boolean, {M::ip}, 1};
        if (name == "v6" && item.type == M::ip) {
            found = &V6;
        }
        if (!known) {
            huh("Unknown option: \"" + arg + "\"");
            continue;
        }
        if (!found) {
            // Its value is left, to be read as what follows.
            huh("Option not valid for menuitem type: \"" + arg + "\"");
            continue;
        }
        if (i + 1 >= args.size()) {
            huh("Missing value at option: \"" + arg + "\"");
            break;
        }
        const std::string& value = args[i + 1];
        bool good = true;
        switch (found->kind) {
        case text:
            break;
        case boolean:
            good = value == "true" || value == "false";
            break;
        case integer: {
            std::size_t at = value.find_first_not_of(" \t");
            good = at != std::string::npos && strict_number(std::string_view(value).substr(at));
            break;
        }
        case checkbox_value:
            good = value == "off" || value == "on" || value == "gray";
            break;
        case menu_result:
            if (value != "none" && value != "close" && value != "quit") {
                huh("Could not interpret value at option: \"" + arg + "\"");
                continue;  // its value is read as what follows, as LCDd reads it
            }
            break;
        case successor:
            if (name == "next" && item.type == M::menu) {
                huh("Cannot set successor of '" + item.id + "': wrong type 'menu'");
                ++i;
                continue;
            }
            if (value != "_none_" && value != "_close_" && value != "_quit_" &&
                std::none_of(c.menu.begin(), c.menu.end(),
                             [&](const MenuItem& m) { return m.id == value; })) {
                huh(std::string("Cannot find ") + (name == "next" ? "successor" : "predecessor") +
                    " '" + value + "' for item '" + item.id + "'");
                ++i;
                continue;
            }
            break;
        }
        ++i;
        if (!good) {
            huh("Could not interpret value at option: \"" + arg + "\"");
            continue;
        }
        if (name == "text") {
            item.text = value;
        } else {
            item.options[name] = value;
        }
    }
}

void Server::delete_screen(Client& c, std::size_t at)
{
    std::string id = c.screens[at].id;
    if (shown_client_ == c.number && shown_id_ == id) {
        if (told_listen_) {
            c.out += "ignore " + id + "\n";
        }
        shown_client_ = 0;
        shown_id_.clear();
        told_listen_ = false;
    }
    c.screens.erase(c.screens.begin() + std::ptrdiff_t(at));
    choose();
}

const Screen* Server::on_show(int* number) const
{
    auto found = clients_.find(shown_client_);
    if (found == clients_.end()) {
        return nullptr;
    }
    for (const Screen& screen : found->second.screens) {
        if (screen.id == shown_id_) {
            if (number) {
                *number = shown_client_;
            }
            return &screen;
        }
    }
    return nullptr;
}

Priority Server::shown_priority() const
{
    if (menu_open_) {
        return Priority::input;
    }
    const Screen* screen = on_show();
    return screen ? screen->priority : Priority::hidden;
}

void Server::show(int number, const std::string& id)
{
    if (number == shown_client_ && id == shown_id_) {
        return;
    }
    if (Client* old = client(shown_client_); old && told_listen_) {
        old->out += "ignore " + shown_id_ + "\n";
    }
    shown_client_ = number;
    shown_id_ = id;
    shown_frames_ = 0;
    told_listen_ = false;
    if (Client* now = client(number); now && in_front_ && !menu_open_) {
        now->out += "listen " + id + "\n";
        told_listen_ = true;
    }
}

void Server::set_in_front(bool in_front)
{
    if (in_front == in_front_) {
        return;
    }
    in_front_ = in_front;
    notice_front();
}

// The screen on show is told listen while it is what the panel shows (panellcdd in front
// at paneld, the menu shut), ignore while it is not.
void Server::notice_front()
{
    Client* c = client(shown_client_);
    if (!c) {
        return;
    }
    bool front = in_front_ && !menu_open_;
    if (!front && told_listen_) {
        c->out += "ignore " + shown_id_ + "\n";
        told_listen_ = false;
    } else if (front && !told_listen_) {
        c->out += "listen " + shown_id_ + "\n";
        told_listen_ = true;
    }
}

void Server::choose()
{
    // The screens of the highest class, in the order they were added.
    Priority top = Priority::hidden;
    for (const auto& [number, c] : clients_) {
        for (const Screen& s : c.screens) {
            top = std::max(top, s.priority);
        }
    }
    std::vector<std::pair<uint64_t, std::pair<int, std::string>>> candidates;
    if (top != Priority::hidden) {
        for (const auto& [number, c] : clients_) {
            for (const Screen& s : c.screens) {
                if (s.priority == top) {
                    candidates.push_back({s.order, {number, s.id}});
                }
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const Screen* current = on_show();
    if (candidates.empty()) {
        show(0, "");
        return;
    }
    if (current && current->priority == top) {
        int wait = current->duration > 0 ? current->duration : settings_.wait_time_frames;
        if (!rotating_ || shown_frames_ < wait || candidates.size() == 1) {
            if (shown_frames_ >= wait) {
                shown_frames_ = 0;
            }
            return;
        }
        // Its time is up: the next of its class.
        auto here = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
            return c.second.first == shown_client_ && c.second.second == shown_id_;
        });
        auto next = (here == candidates.end() || here + 1 == candidates.end()) ? candidates.begin()
                                                                              : here + 1;
        show(next->second.first, next->second.second);
        return;
    }
    show(candidates.front().second.first, candidates.front().second.second);
}

void Server::tick()
{
    ++timer_;
    ++shown_frames_;
    int number = 0;
    if (const Screen* shown = on_show(&number); shown && shown->timeout >= 0) {
        Client& c = clients_[number];
        for (std::size_t at = 0; at < c.screens.size(); ++at) {
            Screen& s = c.screens[at];
            if (s.id == shown_id_) {
                if (--s.timeout <= 0) {
                    delete_screen(c, at);
                }
                break;
            }
        }
    }
    choose();
}

void Server::draw_widgets(Frame& frame, const Screen& screen, const std::string& in, int left,
                          int top, int right, int bottom, int depth) const
{
    // Frames in frames, so deep and no deeper: two widgets of one id may make a ring.
    constexpr int MOST_DEPTH = 8;
    if (depth > MOST_DEPTH) {
        return;
    }
    const int width = settings_.width;
    // A scroller moves at most one step in MIN_STEP frames: the line shows no more.
    constexpr uint64_t MIN_STEP = 2;
    // A title too long is still this many frames at each end.
    constexpr uint64_t TITLE_HOLD = 10;
    for (const Widget& w : screen.widgets) {
        if (w.frame != in) {
            continue;
        }
        int x = left + w.x - 1;
        int y = top + w.y - 1;
        auto row_in = [&](int r) { return r >= top && r <= bottom && r >= 1 && r <= HEIGHT; };
        switch (w.type) {
        case WidgetType::string:
            if (w.x >= 1 && row_in(y)) {
                put(frame, y, x, w.text, left, right);
            }
            break;
        case WidgetType::title: {
            if (!row_in(top) || w.text.empty()) {
                break;
            }
            int room = std::max(0, (right - left + 1) - 6);
            std::string line = "## ";
            if (int(w.text.size()) <= room) {
                line += w.text + " ";
                line.append(std::size_t(std::max(0, (right - left + 1) - int(line.size()))), '#');
            } else {
                int span = int(w.text.size()) - room;
                int offset = 0;
                if (settings_.title_speed > 0) {
                    // As LCDd scrolls a title: still at the start, a character a step to
                    // the end, still there, and back; a step of 11 - TitleSpeed frames,
                    // never under MIN_STEP.
                    uint64_t step = std::max<uint64_t>(MIN_STEP, uint64_t(11 - settings_.title_speed));
                    uint64_t run = step * uint64_t(span);
                    uint64_t phase = timer_ % (2 * (TITLE_HOLD + run));
                    if (phase < TITLE_HOLD) {
                        offset = 0;
                    } else if (phase < TITLE_HOLD + run) {
                        offset = int((phase - TITLE_HOLD) / step);
                    } else if (phase < 2 * TITLE_HOLD + run) {
                        offset = span;
                    } else {
                        offset = span - int((phase - 2 * TITLE_HOLD - run) / step);
                    }
                }
                line += w.text.substr(std::size_t(offset), std::size_t(room)) + " ##";
            }
            put(frame, top, left, line, left, right);
            break;
        }
        case WidgetType::hbar: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            int cells = bar_cells(w.length, right - x + 1, CELL_WIDTH);
            put(frame, y, x, std::string(std::size_t(cells), '-'), left, right);
            break;
        }
        case WidgetType::vbar: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            int cells = bar_cells(w.length, y - top + 1, CELL_HEIGHT);
            for (int k = 0; k < cells; ++k) {
                put(frame, y - k, x, "|", left, right);
            }
            break;
        }
        case WidgetType::icon: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            const Icon* icon = icon_named(w.text);
            put(frame, y, x, icon ? icon->drawn : "?", left, right);
            break;
        }
        case WidgetType::num: {
            if (w.x < 1) {
                break;
            }
            if (w.length < 0 || w.length > 10) {
                break;
            }
            int d = w.length;
            if (row_in(top)) {
                put(frame, top, x, DIGIT_TOP[std::size_t(d)], left, right);
            }
            if (row_in(top + 1)) {
                put(frame, top + 1, x, DIGIT_BOTTOM[std::size_t(d)], left, right);
            }
            break;
        }
        case WidgetType::scroller: {
            int sl = left + w.x - 1;
            int sr = std::min(right, left + w.right - 1);
            int st = std::max(top, y);
            int sb = std::min(bottom, top + w.bottom - 1);
            int span_w = sr - sl + 1;
            if (w.x < 1 || span_w <= 0 || st > sb || w.text.empty()) {
                break;
            }
            uint64_t step = std::max<uint64_t>(MIN_STEP, uint64_t(std::max(1, std::abs(w.speed))));
            uint64_t t = timer_ / step;
            int len = int(w.text.size());
            if (w.direction == 'v') {
                int rows = (len + span_w - 1) / span_w;
                int shown = sb - st + 1;
                int first = rows > shown ? int(t % uint64_t(rows - shown + 1)) : 0;
                for (int r = 0; r < shown && first + r < rows; ++r) {
                    std::string part = w.text.substr(std::size_t((first + r) * span_w),
                                                     std::size_t(span_w));
                    put(frame, st + r, sl, part, sl, sr);
                }
            } else if (w.direction == 'm') {
                std::string ring = w.text + "   ";
                std::size_t offset = std::size_t(t % ring.size());
                std::string shown;
                for (int k = 0; k < span_w; ++k) {
                    shown += ring[(offset + std::size_t(k)) % ring.size()];
                }
                put(frame, st, sl, len <= span_w ? w.text : shown, sl, sr);
            } else {
                int offset = 0;
                if (len > span_w) {
                    // Back and forth, a step still at each end, as LCDd moves it.
                    int span = len - span_w;
                    uint64_t phase = t % uint64_t(2 * span + 2);
                    offset = phase <= uint64_t(span) ? int(phase) : int(2 * span + 1 - int(phase));
                }
                put(frame, st, sl, w.text.substr(std::size_t(offset), std::size_t(span_w)), sl, sr);
            }
            break;
        }
        case WidgetType::frame: {
            int fl = std::max(left, left + w.x - 1);
            int ft = std::max(top, y);
            // As LCDd draws a frame: what is in it runs on past its right side, to the
            // screen's edge; its rows are its own.
            int fr = std::min(right, width);
            int fb = std::min({bottom, top + w.bottom - 1, HEIGHT});
            if (w.x >= 1 && fl <= fr && ft <= fb) {
                draw_widgets(frame, screen, w.id, fl, ft, fr, fb, depth + 1);
            }
            break;
        }
        }
    }
}

Frame Server::frame() const
{
    Frame frame;
    const int width = settings_.width;
    for (std::string& row : frame.rows) {
        row.assign(std::size_t(width), ' ');
    }
    if (menu_open_ && edited_item()) {
        edit_draw(frame);
        return frame;
    }
    if (menu_open_) {
        std::vector<MenuEntry> entries = menu_entries();
        std::string title = "Main menu";
        if (menu_client_ != 0) {
            auto found = clients_.find(menu_client_);
            title = found == clients_.end() ? title : found->second.name;
            if (!menu_path_.empty() && !menu_path_.back().empty() && found != clients_.end()) {
                for (const MenuItem& item : found->second.menu) {
                    if (item.id == menu_path_.back()) {
                        title = item.text;
                    }
                }
            }
        }
        put(frame, 1, 1, title, 1, width);
        if (entries.empty()) {
            put(frame, 2, 1, " (empty)", 1, width);
        } else {
            const MenuEntry& e = entries[std::min(menu_cursor_, entries.size() - 1)];
            put(frame, 2, 1, ">" + e.text + (e.submenu ? " >" : ""), 1, width);
        }
        return frame;
    }
    const Screen* screen = on_show();
    if (!screen) {
        return frame;
    }
    // A screen's -wid and -hgt bound its cursor alone: LCDd draws every screen on the
    // whole display.
    draw_widgets(frame, *screen, "", 1, 1, width, HEIGHT);
    bool heartbeat = screen->heartbeat == "on" ||
                     (screen->heartbeat == "open" && settings_.heartbeat);
    if (heartbeat) {
        // The text driver's filled and open hearts, a second each: LCDd beats four
        // times a second, which would take a third of the line's time for one cell.
        frame.rows[0][std::size_t(width - 1)] = ((timer_ / FRAMES_PER_SECOND) % 2 == 0) ? '#' : '-';
    }
    return frame;
}

void Server::key(const std::string& name)
{
    auto holds = [&](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), name) != keys.end();
    };
    for (auto& [number, c] : clients_) {
        if (holds(c.keys_exclusive)) {
            c.out += "key " + name + "\n";
            return;
        }
    }
    if (menu_open_) {
        menu_key(name);
        return;
    }
    if (Client* c = client(shown_client_); c && holds(c->keys_shared)) {
        c->out += "key " + name + "\n";
        return;
    }
    if (name == settings_.menu_key) {
        menu_client_ = 0;
        menu_path_.clear();
        menu_cursor_ = 0;
        menu_show(true);
    } else if (name == settings_.toggle_rotate_key) {
        rotating_ = !rotating_;
        shown_frames_ = 0;
    } else if (name == settings_.next_screen_key) {
        step_screen(1);
    } else if (name == settings_.prev_screen_key) {
        step_screen(-1);
    }
    // A shared key while none of its holders' screens is on goes nowhere.
}

std::vector<Server::MenuEntry> Server::menu_entries() const
{
    std::vector<MenuEntry> entries;
    if (menu_client_ == 0) {
        for (const auto& [number, c] : clients_) {
            bool has_items = std::any_of(c.menu.begin(), c.menu.end(),
                                         [](const MenuItem& m) { return m.parent.empty(); });
            if (!c.name.empty() && has_items) {
                entries.push_back({number, "", c.name, true});
            }
        }
        return entries;
    }
    auto found = clients_.find(menu_client_);
    if (found == clients_.end() || menu_path_.empty()) {
        return entries;
    }
    for (const MenuItem& item : found->second.menu) {
        if (item.parent == menu_path_.back() && item.options.count("is_hidden") == 0) {
            std::string text = item.text;
            if (item.type == MenuType::checkbox) {
                auto value = item.options.find("value");
                text += value == item.options.end() ? " off" : " " + value->second;
            } else if (item.type == MenuType::ring) {
                std::vector<std::string> strings = ring_strings(item);
                if (!strings.empty()) {
                    text += " " + strings[std::size_t(ring_value(item, strings.size()))];
                }
            }
            entries.push_back({menu_client_, item.id, text, item.type == MenuType::menu});
        }
    }
    return entries;
}

void Server::menu_show(bool open)
{
    if (open == menu_open_) {
        return;
    }
    menu_open_ = open;
    notice_front();
}

void Server::menu_key(const std::string& name)
{
    if (edit_client_ != 0) {
        edit_key(name);
        return;
    }
    std::vector<MenuEntry> entries = menu_entries();
    auto up_a_level = [&]() {
        if (menu_client_ == 0) {
            menu_show(false);
            return;
        }
        Client* c = client(menu_client_);
        if (c && !menu_path_.empty()) {
            c->out += "menuevent leave " +
                      (menu_path_.back().empty() ? std::string("_client_menu_") : menu_path_.back()) +
                      "\n";
        }
        if (!menu_path_.empty()) {
            menu_path_.pop_back();
        }
        if (menu_path_.empty()) {
            menu_client_ = 0;
        }
        menu_cursor_ = 0;
    };
    if (name == settings_.menu_key) {
        up_a_level();
        return;
    }
    if (entries.empty()) {
        return;
    }
    menu_cursor_ = std::min(menu_cursor_, entries.size() - 1);
    if (name == settings_.down_key) {
        menu_cursor_ = (menu_cursor_ + 1) % entries.size();
    } else if (name == settings_.up_key) {
        menu_cursor_ = (menu_cursor_ + entries.size() - 1) % entries.size();
    } else if (name == settings_.enter_key) {
        MenuEntry e = entries[menu_cursor_];
        Client* c = client(e.client);
        if (!c) {
            return;
        }
        if (e.submenu) {
            menu_client_ = e.client;
            menu_path_.push_back(e.id);
            menu_cursor_ = 0;
            c->out += "menuevent enter " + (e.id.empty() ? std::string("_client_menu_") : e.id) + "\n";
            return;
        }
        auto item = std::find_if(c->menu.begin(), c->menu.end(),
                                 [&](const MenuItem& m) { return m.id == e.id; });
        if (item == c->menu.end()) {
            return;
        }
        if (item->type == MenuType::checkbox) {
            // off, on, and gray where it is allowed, round again.
            std::string& value = item->options["value"];
            bool gray = flag_option(*item, "allow_gray", false);
            value = (value == "on") ? (gray ? "gray" : "off") : (value == "gray") ? "off" : "on";
            c->out += "menuevent update " + item->id + " " + value + "\n";
            return;
        }
        if (item->type == MenuType::ring) {
            // Enter turns a ring to its next string, round to the first.
            std::vector<std::string> strings = ring_strings(*item);
            if (!strings.empty()) {
                int next = (ring_value(*item, strings.size()) + 1) % int(strings.size());
                item->options["value"] = std::to_string(next);
                c->out += "menuevent update " + item->id + " " + std::to_string(next) + "\n";
            }
            return;
        }
        if (item->type == MenuType::slider || item->type == MenuType::numeric ||
            item->type == MenuType::alpha || item->type == MenuType::ip) {
            edit_start(*c, *item);
            return;
        }
        c->out += "menuevent select " + item->id + "\n";
        auto result = item->options.find("menu_result");
        if (result != item->options.end() && result->second == "quit") {
            menu_client_ = 0;
            menu_path_.clear();
            menu_show(false);
        } else if (result != item->options.end() && result->second == "close") {
            up_a_level();
        }
    }
}

MenuItem* Server::edited_item()
{
    Client* c = client(edit_client_);
    if (!c) {
        return nullptr;
    }
    for (MenuItem& item : c->menu) {
        if (item.id == edit_id_) {
            return &item;
        }
    }
    return nullptr;
}

const MenuItem* Server::edited_item() const
{
    return const_cast<Server*>(this)->edited_item();
}

// Enter on a slider, a numeric, an alpha or an ip item opens it on a screen of its own,
// as LCDd's menu does: the client is told it is entered, and left when it is shut.
void Server::edit_start(Client& c, MenuItem& item)
{
    edit_client_ = c.number;
    edit_id_ = item.id;
    edit_at_ = 0;
    edit_text_.clear();
    std::string value = option_of(item, "value", "");
    if (item.type == MenuType::numeric) {
        int low = number_option(item, "minvalue", 0);
        int high = number_option(item, "maxvalue", 100);
        int number = std::clamp(leading_number(value), std::min(low, high), std::max(low, high));
        std::size_t digits = std::max(std::to_string(std::abs(low)).size(),
                                      std::to_string(std::abs(high)).size());
        std::string shown = std::to_string(std::abs(number));
        edit_text_ = std::string(digits - std::min(digits, shown.size()), '0') + shown;
        if (low < 0) {
            edit_text_.insert(0, 1, number < 0 ? '-' : '+');
        }
    } else if (item.type == MenuType::alpha) {
        std::size_t most = std::size_t(std::clamp(number_option(item, "maxlength", 10), 1, 100));
        edit_text_ = value.substr(0, most);
        edit_text_.resize(most, ' ');
    } else if (item.type == MenuType::ip) {
        if (flag_option(item, "v6", false)) {
            edit_text_ = value.empty() ? "0:0:0:0:0:0:0:0" : value;
        } else {
            edit_text_ = ip4_cells(value);
            if (edit_text_.empty()) {
                edit_text_ = "000.000.000.000";
            }
        }
        edit_at_ = edit_text_.find_first_not_of(".:");
        edit_at_ = edit_at_ == std::string::npos ? 0 : edit_at_;
    }
    c.out += "menuevent enter " + item.id + "\n";
}

void Server::edit_key(const std::string& name)
{
    MenuItem* item = edited_item();
    Client* c = client(edit_client_);
    auto shut = [&]() {
        if (c && item) {
            c->out += "menuevent leave " + item->id + "\n";
        }
        edit_client_ = 0;
        edit_id_.clear();
    };
    if (!item || !c) {
        shut();
        return;
    }
    bool up = name == settings_.up_key;
    bool down = name == settings_.down_key;
    bool left = !settings_.left_key.empty() && name == settings_.left_key;
    bool right = !settings_.right_key.empty() && name == settings_.right_key;
    if (name == settings_.menu_key) {
        shut();  // left as it was
        return;
    }
    if (item->type == MenuType::slider) {
        int low = number_option(*item, "minvalue", 0);
        int high = std::max(low, number_option(*item, "maxvalue", 100));
        int step = std::max(1, number_option(*item, "stepsize", 1));
        int value = std::clamp(number_option(*item, "value", low), low, high);
        up = up || right;
        down = down || left;
        if (up || down) {
            long long moved = (long long)value + (up ? step : -step);
            value = int(std::clamp<long long>(moved, low, high));
            item->options["value"] = std::to_string(value);
            c->out += std::string("menuevent ") + (up ? "plus " : "minus ") + item->id + " " +
                      std::to_string(value) + "\n";
        } else if (name == settings_.enter_key) {
            shut();
        }
        return;
    }
    // A cell at a time: Up and Down turn the cell, Enter goes on to the next; Enter on
    // the last (an alpha's: on a blank) takes the value if it is a good one.
    std::string cells;
    if (item->type == MenuType::numeric) {
        cells = (edit_at_ == 0 && (edit_text_[0] == '-' || edit_text_[0] == '+')) ? "+-"
                                                                                  : "0123456789";
    } else if (item->type == MenuType::alpha) {
        cells = alpha_cells(*item);
    } else {
        cells = flag_option(*item, "v6", false) ? "0123456789abcdef" : "0123456789";
    }
    if (edit_text_.empty()) {
        shut();
        return;
    }
    char& cell = edit_text_[edit_at_];
    if (up || down) {
        std::size_t at = cells.find(cell);
        std::size_t n = cells.size();
        at = (at == std::string::npos) ? 0 : (at + (up ? 1 : n - 1)) % n;
        cell = cells[at];
        return;
    }
    auto is_mark = [&](std::size_t at) { return edit_text_[at] == '.' || edit_text_[at] == ':'; };
    if (left || right) {
        // Right and Left, where they are named, move from cell to cell.
        std::size_t at = edit_at_;
        do {
            at = right ? at + 1 : at - 1;
        } while (at < edit_text_.size() && is_mark(at));
        edit_at_ = at < edit_text_.size() ? at : edit_at_;
        return;
    }
    if (name != settings_.enter_key) {
        return;
    }
    std::size_t next = edit_at_ + 1;
    while (next < edit_text_.size() && is_mark(next)) {
        ++next;
    }
    bool last = next >= edit_text_.size() || (item->type == MenuType::alpha && cell == ' ');
    if (!last) {
        edit_at_ = next;
        return;
    }
    std::string value;
    bool good = true;
    if (item->type == MenuType::numeric) {
        int number = leading_number(edit_text_);
        int low = number_option(*item, "minvalue", 0);
        int high = number_option(*item, "maxvalue", 100);
        good = number >= std::min(low, high) && number <= std::max(low, high);
        value = std::to_string(number);
    } else if (item->type == MenuType::alpha) {
        // Enter on a blank ends the text there.
        value = edit_text_.substr(0, cell == ' ' ? edit_at_ : edit_text_.size());
        value = value.substr(0, value.find_last_not_of(' ') + 1);
        good = int(value.size()) >= number_option(*item, "minlength", 0);
    } else if (!flag_option(*item, "v6", false)) {
        for (std::size_t at = 0; at < edit_text_.size(); at += 4) {
            int octet = leading_number(edit_text_.substr(at, 3));
            good = good && octet <= 255;
            value += (at ? "." : "") + std::to_string(octet);
        }
    } else {
        value = edit_text_;
    }
    if (!good) {
        // Not taken: back to the first cell, as it stands.
        edit_at_ = 0;
        return;
    }
    item->options["value"] = value;
    c->out += "menuevent update " + item->id + " " + value + "\n";
    shut();
}

void Server::edit_draw(Frame& frame) const
{
    const MenuItem* item = edited_item();
    const int width = settings_.width;
    put(frame, 1, 1, item->text, 1, width);
    if (item->type == MenuType::slider) {
        int low = number_option(*item, "minvalue", 0);
        int high = std::max(low, number_option(*item, "maxvalue", 100));
        int value = std::clamp(number_option(*item, "value", low), low, high);
        std::string left = option_of(*item, "mintext", "");
        std::string right = option_of(*item, "maxtext", "");
        int bar = std::max(0, width - int(left.size()) - int(right.size()));
        int pixels = high > low ? int((long long)(value - low) * bar * CELL_WIDTH / (high - low)) : 0;
        std::string row = left + std::string(std::size_t(bar_cells(pixels, bar, CELL_WIDTH)), '-');
        put(frame, 2, 1, row, 1, width);
        put(frame, 2, width - int(right.size()) + 1, right, 1, width);
        return;
    }
    // The text, moved along to keep the cell under change in sight; a v over that cell
    // on the title row (the panel shows no cursor).
    int shift = std::max(0, int(edit_at_) - (width - 1));
    std::string shown = edit_text_;
    std::string hidden = option_of(*item, "password_char", "");
    if (item->type == MenuType::alpha && !hidden.empty()) {
        for (std::size_t at = 0; at < shown.size(); ++at) {
            if (at != edit_at_ && shown[at] != ' ') {
                shown[at] = hidden[0];
            }
        }
    }
    put(frame, 2, 1 - shift, shown, 1, width);
    put(frame, 1, int(edit_at_) + 1 - shift, "v", 1, width);
}

void Server::step_screen(int by)
{
    // The next (or the one before) of the class on show, in the order they came.
    const Screen* current = on_show();
    if (!current) {
        return;
    }
    std::vector<std::pair<uint64_t, std::pair<int, std::string>>> same;
    for (const auto& [number, c] : clients_) {
        for (const Screen& s : c.screens) {
            if (s.priority == current->priority) {
                same.push_back({s.order, {number, s.id}});
            }
        }
    }
    std::sort(same.begin(), same.end());
    auto here = std::find_if(same.begin(), same.end(), [&](const auto& e) {
        return e.first == current->order;
    });
    std::ptrdiff_t n = std::ptrdiff_t(same.size());
    std::ptrdiff_t at = ((here - same.begin()) + by % n + n) % n;
    show(same[std::size_t(at)].second.first, same[std::size_t(at)].second.second);
}

}  // namespace lcdd
