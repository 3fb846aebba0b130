// LCDd's protocol and its drawing, as Debian's LCDd 0.5.9 answers and draws them with its
// text driver (observed from outside: same line, same success or huh?); the text after a
// huh? is this program's own where no client reads it.

#include "daemon/panellcdd/server.h"

#include "daemon/panellcdd/drawing.h"
#include "daemon/panellcdd/words.h"

#include <algorithm>
#include <array>

namespace lcdd {
namespace {

// The front of hello's answer, not a printf format: the width is appended straight after it, so
// the last space must stay.
constexpr char CONNECT_FORMAT[] = "connect LCDproc 0.5.9 protocol 0.3 lcd wid ";

// The value a protocol word names in a table of (word, value) pairs.
template <typename Value, std::size_t N>
std::optional<Value> named(const std::array<std::pair<const char*, Value>, N>& names,
                           std::string_view name)
{
    for (const auto& [text, value] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<WidgetType> widget_type_of(std::string_view name)
{
    static constexpr std::array<std::pair<const char*, WidgetType>, 8> TYPES{{
        {"string", WidgetType::string}, {"title", WidgetType::title},
        {"hbar", WidgetType::hbar},     {"vbar", WidgetType::vbar},
        {"icon", WidgetType::icon},     {"scroller", WidgetType::scroller},
        {"frame", WidgetType::frame},   {"num", WidgetType::num},
    }};
    return named(TYPES, name);
}

std::optional<MenuType> menu_type_of(std::string_view name)
{
    static constexpr std::array<std::pair<const char*, MenuType>, 8> TYPES{{
        {"menu", MenuType::menu},         {"action", MenuType::action},
        {"checkbox", MenuType::checkbox}, {"ring", MenuType::ring},
        {"slider", MenuType::slider},     {"numeric", MenuType::numeric},
        {"alpha", MenuType::alpha},       {"ip", MenuType::ip},
    }};
    return named(TYPES, name);
}

}  // namespace

// The pointer leads into the client's own list, so adding or removing a screen may leave it
// dangling; use it before either. Null when the id is unknown.
Screen* Server::find_screen(Client& client, std::string_view id)
{
    for (Screen& screen : client.screens) {
        if (screen.id == id) {
            return &screen;
        }
    }
    return nullptr;
}

// Carries out one line of one client and queues the answer in its out; nothing is sent from here.
// The checks run in a fixed order: the client, the parse, the known words, then hello and bye, and
// past those a client must have greeted. In the branches a refusal often returns at once, yet some
// commands add a huh? and go on, so one line can get several answers.
void Server::command(int number, std::string_view line)
{
    Client* found = client(number);
    // After bye a client's further lines are dropped with no answer.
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
    // Cut, not refused, and ids are cut too: with most_text at 4, "screenA" and "screenB" would
    // both be "scre" and name the same screen.
    for (std::string& arg : args) {
        if (arg.size() > settings_.most_text) {
            arg.resize(settings_.most_text);
        }
    }
    const std::string& name = args[0];
    std::size_t argc = args.size();

    // The size has to match the list: a spare place would hold a null pointer, which the search
    // below would compare as text. A word added here also needs a branch further down, or its line
    // gets no answer.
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
        // Taken before the greeting is asked for, so a client that never said hello can leave too.
        // The screens go from the last to the first, so an erase never shifts one still to come:
        // with three, at is 2, 1, 0; with none the loop does not run. The client is not removed
        // here, just marked as closing.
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
        // Kept between 1 and 60: "0" is told as 1 and "90" as 60. Nothing waits here; the huh?
        // that follows says so.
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
                // menu_add_item refuses a client whose name is empty, so an empty value here
                // leaves it unable to add menu items.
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
        // The mode holds for the keys after it on the line, so "-exclusively A -shared B" reserves
        // A one way and B the other. A bad option spoils the keys after it until a good one sets
        // the mode again.
        enum { shared, exclusive, spoilt } mode = shared;
        for (std::size_t i = 1; i < argc; ++i) {
            const std::string& key = args[i];
            // A lone "-" counts as a key. client_del_key reads no options, so "-shared" there is
            // looked for as a key.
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
            // Starting from the menu key makes it count as taken exclusively, so neither mode can
            // reserve it.
            bool held_exclusively = key == settings_.menu_key;
            bool held = held_exclusively;
            for (const auto& [other_number, other] : clients_) {
                auto& oe = other.keys_exclusive;
                auto& os = other.keys_shared;
                held_exclusively = held_exclusively || std::find(oe.begin(), oe.end(), key) != oe.end();
                held = held || std::find(os.begin(), os.end(), key) != os.end();
            }
            held = held || held_exclusively;
            // For a key that another client shares, held is true and held_exclusively false:
            // -shared gets it, -exclusively does not. Once it is taken exclusively both are true
            // and both modes are refused.
            bool taken = mode == exclusive ? held : held_exclusively;
            if (mode == spoilt || taken || ex.size() + sh.size() >= settings_.most_keys) {
                huh("Could not reserve key \"" + key + "\"");
                continue;
            }
            (mode == exclusive ? ex : sh).push_back(key);
        }
        // Comes once for the line, even after keys that were refused with a huh?.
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
        // After the push, so that the new screen is among those to choose from, and after the
        // success, so that anything choose may queue for this client follows the answer.
        choose();
    } else if (name == "screen_del") {
        if (argc != 2) {
            huh("Usage: screen_del <screenid>");
            return;
        }
        for (std::size_t at = 0; at < c.screens.size(); ++at) {
            if (c.screens[at].id == args[1]) {
                // delete_screen comes before the success, so an "ignore" line for a screen being
                // shown goes out ahead of it. The return is needed too: the erase has moved the
                // list the loop walks.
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
        // length holds the digit of a num, as widget_set fills it, and the length of a bar.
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
        // Copied now, because the erase ends the iterator and what it points to.
        std::string gone = found->id;
        bool frame = found->type == WidgetType::frame;
        ws.erase(found);
        if (frame) {
            // What was in it goes with it, and what was in those.
            std::vector<std::string> frames{gone};
            // Contents name their frame by id, so the list is swept once for each frame gone. With
            // frame b and string t in a, and u in b: the sweep for a erases b and t and notes b,
            // the next erases u. A frame found inside is noted only as it is erased, so the loop
            // ends even if a frame sits in one of its own id.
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
        // An empty menu id stands for the client's own top level; any other must be an item of
        // type menu added before, so a menu goes in ahead of its items.
        bool parent_found = args[1].empty() ||
                            std::any_of(c.menu.begin(), c.menu.end(), [&](const MenuItem& m) {
                                return m.id == args[1] && m.type == MenuType::menu;
                            });
        if (!parent_found) {
            huh("Cannot find menu id");
            return;
        }
        // Unique over the client's whole menu, not just under one parent, since the other commands
        // look an item up by its id alone.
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
        // The fifth word is the text unless it starts with a dash: "Go" is taken and the options
        // start at 5, "-is_hidden" is left and they start at 4. An empty word counts as a text.
        if (argc > 4 && (args[4].empty() || args[4][0] != '-')) {
            item.text = args[4];
            first = 5;
        }
        // Read before the item joins the menu, so its own id is not yet one that -next or -prev
        // can name. Options refused on the way do not stop it: the item is added and success
        // follows the huh? lines.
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
        // Holds copies of ids, as each erase moves the items. A sweep takes the item and its
        // direct children and notes the children: from m with a and menu n in it, n with b in it,
        // the first erases m, a and n, the sweep for n erases b, those for a and b nothing. Each
        // child noted is erased at once, so it ends.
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
        // The empty id is good for menu_set_main from any greeted client, for menu_goto just once
        // the client has a name; "_main_" has a meaning of its own for menu_set_main alone.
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
            // A bad predecessor is told but does not stop the command: the menuevent and the
            // success still follow.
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

// Applies the options after the screen's id in the order given, and answers each by itself: "-name
// A -wid 16" gets two success lines. What was set before a refused option stays set.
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
        // An unknown option is refused alone, so its value is then read as an option too: "-foo 3
        // -name A" gets two huh? and one success.
        if (std::find_if(OPTIONS.begin(), OPTIONS.end(), [&](const char* o) { return option == o; }) ==
            OPTIONS.end()) {
            huh("invalid parameter");
            continue;
        }
        if (i + 1 >= argc) {
            huh("-" + option + " requires a parameter");
            // Leaves the loop, not the method, so that choose still runs for the options set
            // before.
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
            // Measured against the size the screen has at this point of the line: "-wid 40
            // -cursor_x 30" passes, while on a screen 20 wide "-cursor_x 30 -wid 40" has its
            // cursor refused.
            int most = (option == "cursor_x") ? screen.wid : screen.hgt;
            if (position < 1 || position > most) {
                huh("Cursor position outside screen");
                continue;
            }
            (option == "cursor_x" ? screen.cursor_x : screen.cursor_y) = position;
        }
        success();
    }
    // Once for the line, after the last option, not on a half-changed screen.
    choose();
}

// Fills a widget by the type it got from widget_add; the type fixes the exact number of words, the
// command and two ids included. For a string, icon, scroller or frame the words are checked before
// the first field is written, so a refusal leaves the widget as it was.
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
            // Held to 100000, so that adding a few coordinates together stays far inside an int.
            into[k] = std::min(leading_number(arg), 100000);
        }
        return true;
    };
    // Six places, as a frame reads the most. The numbers wait here, so a bad one after good ones
    // has not touched the widget yet.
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

// Reads option and value pairs from args[first] on into item and queues a huh? for each that is
// refused. It does not tell its caller of them, and what was stored before a refusal stays. The
// caller answers the success. c supplies the answers' queue and the items that -next and -prev may
// name.
void Server::menu_options(Client& c, MenuItem& item, const std::vector<std::string>& args,
                          std::size_t first)
{
    std::string& out = c.out;
    auto huh = [&out](const std::string& why) { out += "huh? " + why + "\n"; };
    // The options of each item type as LCDd 0.5.9 takes them, with the kind of value.
    enum Kind { text, boolean, integer, checkbox_value, menu_result, successor };
    // One row of the table: an option's name, the kind of check its value gets and the item types
    // it belongs to. The places of types past count are zero, which can equal a real type, so a
    // search must stop at count.
    struct Option {
        const char* name;
        Kind kind;
        std::array<MenuType, 8> types;
        std::size_t count;  // of types; 0: every type
    };
    using M = MenuType;
    // An option may have several rows: "value" has three, for a checkbox, for ring, slider and
    // numeric, and for alpha and ip. No type is in two of them, so at most one row fits and their
    // order does not matter.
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
        // known tells whether the name exists for some type, found whether it fits this one; the
        // two failures get different answers. v6 is not in the table, so it is named here and
        // handled after the loop.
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
            // For "-stepsize 5" on a checkbox that means two huh? lines, the second calling 5 a
            // non-option.
            continue;
        }
        if (i + 1 >= args.size()) {
            huh("Missing value at option: \"" + arg + "\"");
            break;
        }
        // i stays on the option for now, since one refusal below leaves the value unread and the
        // others step over it.
        const std::string& value = args[i + 1];
        bool good = true;
        switch (found->kind) {
        case text:
            break;
        case boolean:
            good = value == "true" || value == "false";
            break;
        case integer: {
            // Blanks in front are skipped. A value of blanks alone, or an empty one, gives npos,
            // and the test for it must come first: substr with npos would throw.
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
            // -prev is allowed for a menu, -next is not. Both refusals here step over the value
            // themselves, as the continue skips the step after the switch.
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
        // Before the check, so a value that was no good is still used up and not read as an
        // option.
        ++i;
        if (!good) {
            huh("Could not interpret value at option: \"" + arg + "\"");
            continue;
        }
        // text has a field of its own; the other values are kept as they were written, under their
        // names, so " 5" keeps its blank and a repeated option replaces the earlier value.
        if (name == "text") {
            item.text = value;
        } else {
            item.options[name] = value;
        }
    }
}

// Removes the screen at this index, which must be in range, and has choose run again. It queues no
// success: screen_del adds that, bye does without.
void Server::delete_screen(Client& c, std::size_t at)
{
    std::string id = c.screens[at].id;
    // Both parts are compared, as ids are unique within one client and another may be showing a
    // screen of the same id.
    if (shown_client_ == c.number && shown_id_ == id) {
        if (told_listen_) {
            c.out += "ignore " + id + "\n";
        }
        // Cleared before choose runs, or it would still find the name of a screen that is gone. An
        // "ignore" goes out just when told_listen_ was set, and the flag starts anew for the next
        // screen.
        shown_client_ = 0;
        shown_id_.clear();
        told_listen_ = false;
    }
    c.screens.erase(c.screens.begin() + std::ptrdiff_t(at));
    choose();
}

}  // namespace lcdd
