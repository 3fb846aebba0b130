// The menu's screens and keys, on the clock the program hands in.
#include "daemon/panelmenu/screens.h"

#include <algorithm>

namespace panelmenu {

Screens::Screens(const Menu& top, int64_t long_ms, int64_t idle_ms)
    : top_(top), long_ms_(long_ms), idle_ms_(idle_ms), menu_(&top)
{
}

const Item* Screens::take_start()
{
    const Item* item = to_start_;
    to_start_ = nullptr;
    return item;
}

bool Screens::take_behind()
{
    bool went = went_behind_;
    went_behind_ = false;
    return went;
}

void Screens::draw()
{
    const Item& item = menu_->items[index_];
    switch (screen_) {
    case Screen::behind:
        return;
    case Screen::browse:
        lines_ = {menu_->title, item.label};
        return;
    case Screen::confirm:
        lines_ = {item.label, SURE_TEXT};
        return;
    case Screen::running:
        lines_ = {item.label, RUNNING_TEXT};
        return;
    case Screen::result:
    case Screen::show:
        lines_ = {item.label, result_};
        return;
    }
}

void Screens::front(int64_t now)
{
    menu_ = &top_;
    index_ = 0;
    screen_ = Screen::browse;
    activity(now);
    draw();
}

void Screens::behind()
{
    screen_ = Screen::behind;
    menu_ = &top_;
    index_ = 0;
    shown_item_ = nullptr;
    went_behind_ = true;
}

void Screens::pressed(int key, int64_t now)
{
    if (down_ >= 0) {
        // The other switch came down while this one was held: the panel tells one state
        // at a time, so neither press does anything.
        press_spent_ = true;
        down_ = key;
        return;
    }
    down_ = key;
    down_at_ = now;
    press_spent_ = false;
    if (screen_ == Screen::behind) {
        press_spent_ = true;  // it brings the menu to the front, and does nothing else
        front(now);
        return;
    }
    if (running_ != nullptr) {
        press_spent_ = true;  // dropped, never queued for what comes after
        return;
    }
    activity(now);
}

void Screens::released(int64_t now)
{
    int key = down_;
    bool spent = press_spent_;
    down_ = -1;
    press_spent_ = false;
    if (key < 0 || spent) {
        return;
    }
    if (now - down_at_ >= long_ms_) {
        long_press(now);
    } else {
        short_press(key, now);
    }
}

void Screens::short_press(int key, int64_t now)
{
    activity(now);
    switch (screen_) {
    case Screen::behind:
    case Screen::running:
        return;
    case Screen::browse:
        if (key == 0) {
            index_ = (index_ + 1) % menu_->items.size();
            draw();
        } else {
            select();
        }
        return;
    case Screen::confirm:
        if (key == 1) {
            start(menu_->items[index_]);
        } else {
            screen_ = Screen::browse;
            draw();
        }
        return;
    case Screen::result:
        screen_ = Screen::browse;
        draw();
        return;
    case Screen::show:
        if (key == 1) {
            start(menu_->items[index_]);
        } else {
            shown_item_ = nullptr;
            screen_ = Screen::browse;
            draw();
        }
        return;
    }
}

void Screens::long_press(int64_t now)
{
    activity(now);
    switch (screen_) {
    case Screen::behind:
    case Screen::running:
        return;
    case Screen::browse:
        go_back();
        return;
    case Screen::confirm:
    case Screen::result:
    case Screen::show:
        shown_item_ = nullptr;
        screen_ = Screen::browse;
        draw();
        return;
    }
}

void Screens::go_back()
{
    if (menu_->parent == nullptr) {
        behind();
        return;
    }
    const Menu* from = menu_;
    menu_ = menu_->parent;
    index_ = 0;
    for (std::size_t at = 0; at < menu_->items.size(); ++at) {
        if (menu_->items[at].submenu.get() == from) {
            index_ = at;
        }
    }
    screen_ = Screen::browse;
    draw();
}

void Screens::select()
{
    const Item& item = menu_->items[index_];
    switch (item.kind) {
    case ItemKind::submenu:
        menu_ = item.submenu.get();
        index_ = 0;
        draw();
        return;
    case ItemKind::back:
        go_back();
        return;
    case ItemKind::confirm:
        screen_ = Screen::confirm;
        draw();
        return;
    case ItemKind::run:
    case ItemKind::show:
        start(item);
        return;
    }
}

void Screens::start(const Item& item)
{
    running_ = &item;
    to_start_ = &item;
    if (item.kind == ItemKind::show && shown_item_ == &item) {
        return;  // the shown line stays until the new one is there
    }
    shown_item_ = nullptr;
    screen_ = Screen::running;
    draw();
}

void Screens::not_started(const std::string& why, int64_t now)
{
    (void)now;
    running_ = nullptr;
    to_start_ = nullptr;
    if (screen_ == Screen::behind) {
        return;
    }
    shown_item_ = nullptr;
    result_ = ("cannot run: " + why).substr(0, LABEL_MAX);
    screen_ = Screen::result;
    draw();
}

void Screens::ended(const std::string& line, int64_t now)
{
    const Item* item = running_;
    running_ = nullptr;
    // Presses made while it ran are spent: the one still down does nothing at its release.
    if (down_ >= 0) {
        press_spent_ = true;
    }
    if (item == nullptr || screen_ == Screen::behind) {
        return;
    }
    // A command that a press started counts as a press when it ends: its result is shown
    // for the idle time. A shown item's refresh does not, or it would never go behind.
    if (screen_ == Screen::running) {
        activity(now);
    }
    result_ = line.substr(0, LABEL_MAX);
    if (item->kind == ItemKind::show) {
        screen_ = Screen::show;
        shown_item_ = item;
        show_again_at_ = now + int64_t(item->every_seconds) * 1000;
    } else {
        screen_ = Screen::result;
    }
    draw();
}

int64_t Screens::next_at() const
{
    int64_t next = INT64_MAX;
    if (screen_ != Screen::behind && screen_ != Screen::running) {
        next = std::min(next, idle_at_);
    }
    if (down_ >= 0 && !press_spent_) {
        next = std::min(next, down_at_ + long_ms_);
    }
    if (screen_ == Screen::show && running_ == nullptr && shown_item_ != nullptr) {
        next = std::min(next, show_again_at_);
    }
    return next;
}

void Screens::tick(int64_t now)
{
    if (down_ >= 0 && !press_spent_ && now >= down_at_ + long_ms_) {
        // A long press acts once it is long, before the switch is let go.
        press_spent_ = true;
        long_press(now);
    }
    if (screen_ == Screen::show && running_ == nullptr && shown_item_ != nullptr &&
        now >= show_again_at_) {
        start(*shown_item_);
    }
    if (screen_ != Screen::behind && screen_ != Screen::running && now >= idle_at_) {
        // A question left open is answered "no": nothing runs.
        behind();
    }
}

}  // namespace panelmenu
