// The menu's screens and keys: what the lines show, what a press does, the long press,
// the idle time, the refresh of a shown item. A state machine on a clock handed in, with
// no system call inside: the program tells it the switches, the commands' ends and the
// time, and takes from it the lines, the commands to start and the going behind.
// Host-only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "daemon/panelmenu/menu_file.h"

namespace panelmenu {

enum class Screen {
    behind,   // idle: no line written, every switch event heard
    browse,   // an item of a menu
    confirm,  // the question of an item that asks first
    running,  // a command a press started
    result,   // how it ended
    show,     // a show item's line, run again every few seconds
};

constexpr char SURE_TEXT[] = "Sure? Sw1 yes";
constexpr char RUNNING_TEXT[] = "running...";

class Screens {
public:
    Screens(const Menu& top, int64_t long_ms, int64_t idle_ms);

    // The switches as the daemon tells them: key 0 or 1 down, and let go.
    void pressed(int key, int64_t now);
    void released(int64_t now);
    // The command it asked for ended: the line to show for it (the result, or for a
    // show item the line it printed); or it could not be started.
    void ended(const std::string& line, int64_t now);
    void not_started(const std::string& why, int64_t now);
    // The time: what is due at now is done (a long press, a refresh, the idle time).
    void tick(int64_t now);
    // When tick is next due; INT64_MAX when nothing waits for the time.
    int64_t next_at() const;

    Screen screen() const { return screen_; }
    bool in_front() const { return screen_ != Screen::behind; }
    bool command_running() const { return running_ != nullptr; }
    // The two lines in front.
    const std::array<std::string, 2>& lines() const { return lines_; }

    // Requests, each taken once: the item whose command to start now, and whether the
    // menu went behind since the last look.
    const Item* take_start();
    bool take_behind();

private:
    void draw();
    void front(int64_t now);
    void behind();
    void activity(int64_t now) { idle_at_ = now + idle_ms_; }
    void short_press(int key, int64_t now);
    void long_press(int64_t now);
    void select();
    void go_back();
    void start(const Item& item);

    const Menu& top_;
    int64_t long_ms_;
    int64_t idle_ms_;
    const Menu* menu_;
    std::size_t index_ = 0;
    Screen screen_ = Screen::behind;
    std::array<std::string, 2> lines_;
    std::string result_;

    // The press under way: its switch, when it came, whether it is spent.
    int down_ = -1;
    int64_t down_at_ = 0;
    bool press_spent_ = false;

    int64_t idle_at_ = 0;
    const Item* running_ = nullptr;  // the command asked for, until its end
    const Item* shown_item_ = nullptr;
    int64_t show_again_at_ = 0;

    const Item* to_start_ = nullptr;
    bool went_behind_ = false;
};

}  // namespace panelmenu
