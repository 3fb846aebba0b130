// The server of LCDd's client/server protocol (protocol 0.3, as LCDd 0.5.9 speaks it) on
// a display of W×2 cells: the command lines read and answered, the clients with their
// screens, widgets, keys and menu items, and the frame drawn on a clock handed in. No
// sockets and no clock of its own: panellcdd.cpp owns the loop, the tests drive it
// directly. Host-only C++.
#ifndef DAEMON_PANELLCDD_SERVER_H
#define DAEMON_PANELLCDD_SERVER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lcdd {

// A command line split into its arguments: words, "…" with backslash escapes, {…} as it
// stands. Empty when the line cannot be split (a quote or brace left open).
std::optional<std::vector<std::string>> split_arguments(std::string_view line);

// The priority classes of a screen, lowest first.
enum class Priority { hidden, background, info, foreground, alert, input };
const char* priority_name(Priority priority);
// "foreground" or a number (1 to 64 foreground, 65 to 191 info, from 192 background).
std::optional<Priority> priority_of(std::string_view text);

constexpr int CELL_WIDTH = 5;
constexpr int CELL_HEIGHT = 8;
constexpr int HEIGHT = 2;
constexpr int FRAMES_PER_SECOND = 8;
constexpr int64_t FRAME_MS = 1000 / FRAMES_PER_SECOND;

// What LCDd.conf's [server] and [menu] sections set that applies here; LCDd 0.5.9's
// defaults.
struct Settings {
    int width = 16;
    int wait_time_frames = 4 * FRAMES_PER_SECOND;  // WaitTime, in seconds in the file
    bool auto_rotate = true;
    bool heartbeat = true;
    bool backlight = true;
    int title_speed = 10;  // 0 (no scrolling) to 10 (fastest)
    std::string menu_key = "Escape";
    std::string enter_key = "Enter";
    std::string up_key = "Up";
    std::string down_key = "Down";
    std::string left_key;   // [menu]'s LeftKey and RightKey: none unless named
    std::string right_key;
    // [server]'s keys the server takes when no client holds them.
    std::string next_screen_key = "Right";
    std::string prev_screen_key = "Left";
    std::string toggle_rotate_key = "Enter";
    // The bounds; each beyond is refused with huh?.
    // A client holds at most most_screens * most_widgets texts of most_text bytes: 2 MiB.
    std::size_t most_screens = 32;   // a client's
    std::size_t most_widgets = 64;   // a screen's
    std::size_t most_menu_items = 256;
    std::size_t most_keys = 32;
    std::size_t most_text = 1024;    // bytes of one argument kept
};

enum class WidgetType { string, title, hbar, vbar, icon, scroller, frame, num };

struct Widget {
    std::string id;
    WidgetType type = WidgetType::string;
    std::string frame;  // the frame it is in ("" for the screen)
    int x = 1;
    int y = 1;
    int length = 0;   // hbar, vbar: pixels; num: the digit (10 a colon)
    int right = 0;    // scroller, frame: the corner across
    int bottom = 0;
    int wid = 0;      // frame: its inner size
    int hgt = 0;
    char direction = 'h';
    int speed = 1;
    std::string text;  // string, title, scroller; icon: its name
};

struct Screen {
    std::string id;
    std::string name;
    Priority priority = Priority::info;
    int duration = 0;   // frames; 0: WaitTime
    int timeout = -1;   // frames left on show before it goes; -1: never
    std::string heartbeat = "open";
    std::string backlight = "open";
    std::string cursor = "off";
    int cursor_x = 1;
    int cursor_y = 1;
    int wid;
    int hgt = HEIGHT;
    std::vector<Widget> widgets;
    uint64_t order = 0;  // when it was added, across every client
};

enum class MenuType { menu, action, checkbox, ring, slider, numeric, alpha, ip };

struct MenuItem {
    std::string id;
    std::string parent;  // "" the client's own menu
    MenuType type = MenuType::action;
    std::string text;
    std::map<std::string, std::string> options;
};

struct Client {
    int number = 0;
    bool greeted = false;  // said hello
    bool closing = false;  // said bye, or refused: closed once its answers are out
    std::string name;
    std::vector<Screen> screens;
    std::vector<std::string> keys_exclusive;
    std::vector<std::string> keys_shared;
    std::vector<MenuItem> menu;
    std::string out;  // what waits to go to it
};

// Two rows of W bytes.
struct Frame {
    std::string rows[HEIGHT];
    bool operator==(const Frame&) const = default;
};

class Server {
public:
    explicit Server(Settings settings);

    const Settings& settings() const { return settings_; }
    // A new connection; the number names it in the calls below.
    int add_client();
    void remove_client(int number);
    Client* client(int number);
    std::size_t clients() const { return clients_.size(); }

    // One command line (without its line feed): the answers go to the client's out.
    void command(int number, std::string_view line);

    // One frame on: rotation, timeouts, scrolling; listen and ignore to the clients.
    void tick();
    uint64_t frames() const { return timer_; }
    Frame frame() const;
    // The screen on show ("" none) and its client.
    const Screen* on_show(int* number = nullptr) const;
    // The highest class on show (hidden when nothing is).
    Priority shown_priority() const;
    // Whether the panel shows panellcdd's screen: off, the screen on show is told ignore
    // (listen again once it is on).
    void set_in_front(bool in_front);

    // A key pressed on the panel, given to the client LCDd's rules give it to, or to the
    // server's menu: the menu key opens it when no client takes that key.
    void key(const std::string& name);
    bool menu_open() const { return menu_open_; }
    // Whether the screens of the class on show rotate (AutoRotate, ToggleRotateKey).
    bool rotating() const { return rotating_; }

private:
    // The server's menu: the clients' menus under their names, walked with the keys.
    struct MenuEntry {
        int client = 0;      // 0: the main menu's entry of a client
        std::string id;      // the item's ("" a client's own menu)
        std::string text;
        bool submenu = false;
    };
    std::vector<MenuEntry> menu_entries() const;
    void menu_key(const std::string& name);
    // An item of the kinds edited on a screen of their own (slider, numeric, alpha, ip).
    void edit_start(Client& client, MenuItem& item);
    void edit_key(const std::string& name);
    void edit_draw(Frame& frame) const;
    MenuItem* edited_item();
    const MenuItem* edited_item() const;
    void step_screen(int by);
    void menu_show(bool open);
    void notice_front();

    struct Answer;
    Screen* find_screen(Client& client, std::string_view id);
    void screen_set(Client& client, Screen& screen, const std::vector<std::string>& args);
    void widget_set(Client& client, Screen& screen, Widget& widget,
                    const std::vector<std::string>& args);
    void menu_options(Client& client, MenuItem& item, const std::vector<std::string>& args,
                      std::size_t first);
    void delete_screen(Client& client, std::size_t at);
    void choose();  // the screen on show after a change
    void show(int number, const std::string& id);
    void draw_widgets(Frame& frame, const Screen& screen, const std::string& in, int left,
                      int top, int right, int bottom, int depth = 0) const;

    Settings settings_;
    std::map<int, Client> clients_;
    int next_number_ = 1;
    uint64_t next_order_ = 1;
    uint64_t timer_ = 0;
    // The screen on show: its client and id, and the frames it has been on.
    int shown_client_ = 0;
    std::string shown_id_;
    int shown_frames_ = 0;
    bool in_front_ = true;
    bool told_listen_ = false;
    bool menu_open_ = false;
    int menu_client_ = 0;           // the client whose menu is walked (0: the main menu)
    std::vector<std::string> menu_path_;  // its menus entered, "" its own first
    std::size_t menu_cursor_ = 0;
    bool rotating_ = true;
    // The item edited (its client and id; 0: none), its text as it is edited and the
    // cell under change.
    int edit_client_ = 0;
    std::string edit_id_;
    std::string edit_text_;
    std::size_t edit_at_ = 0;
};

}  // namespace lcdd

#endif
