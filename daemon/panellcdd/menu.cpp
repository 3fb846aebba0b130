// The server's menu: the clients' menus walked with the keys, and the items edited on a
// screen of their own as LCDd's menu edits them.
#include "daemon/panellcdd/server.h"

#include "daemon/panellcdd/drawing.h"
#include "daemon/panellcdd/words.h"

#include <algorithm>
#include <cstdlib>

namespace lcdd {
namespace {

// A menu item's option, or what LCDd takes when it is not given.
std::string option_of(const MenuItem& item, const char* name, const char* otherwise)
{
    // A key that is present wins even with an empty value; the fallback is for a missing key
    // alone.
    auto found = item.options.find(name);
    return found == item.options.end() ? otherwise : found->second;
}

int number_option(const MenuItem& item, const char* name, int otherwise)
{
    auto found = item.options.find(name);
    return found == item.options.end() ? otherwise : leading_number(found->second);
}

// Once the option is given, the fallback no longer counts: any word but these four, matched in
// lower case, is false. So allow_caps, true by default, is turned off by "false" or "off" alike.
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
    // "a\tb" gives two strings and "a\t" gives "a" and an empty one, since the text after the last
    // tab is kept. An empty option gives no strings at all, which the callers check before they
    // index.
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

// The value is an index into the strings, and one out of range counts as the first: with 3
// strings, 7 or -1 reads as 0. With no strings the 0 is no valid index, so callers make sure the
// ring is not empty.
int ring_value(const MenuItem& item, std::size_t count)
{
    int value = number_option(item, "value", 0);
    return (value < 0 || std::size_t(value) >= count) ? 0 : value;
}

// The cells an item edited a cell at a time steps through.
std::string alpha_cells(const MenuItem& item)
{
    // The blank is in every set, whatever the flags: edit_start pads an alpha's text with it, and
    // edit_key takes Enter on it as the end of the text.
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
        // No character may be in twice. edit_key finds its place by the first match, so Up from a
        // second copy would jump back to the first and never get beyond it.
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
        // One to three digits each, a dot after the first three octets and none after the fourth,
        // so "1.2.3" and "1.2.3.4.5" both fail. The size of an octet is not checked here: "999"
        // passes, and edit_key turns it down on Enter.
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

// The lines of the level now shown, built afresh on each call from the clients' menus, so nothing
// here has to be kept in step when a client changes its items. menu_client_ 0 is the top level,
// the list of clients; otherwise the last id in menu_path_ names the parent whose items are
// listed.
std::vector<Server::MenuEntry> Server::menu_entries() const
{
    std::vector<MenuEntry> entries;
    if (menu_client_ == 0) {
        for (const auto& [number, c] : clients_) {
            bool has_items = std::any_of(c.menu.begin(), c.menu.end(),
                                         [](const MenuItem& m) { return m.parent.empty(); });
            if (!c.name.empty() && has_items) {
                // The empty id is what menu_key pushes on menu_path_ when this line is entered,
                // and it then matches the items whose parent is empty: the client's own top level.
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
    // Without this test a repeated call would run notice_front though nothing on show has changed.
    // The place in the menu is not touched here, in either direction.
    if (open == menu_open_) {
        return;
    }
    menu_open_ = open;
    notice_front();
}

// One key on the open menu. While an item is being edited the key goes to edit_key alone;
// otherwise it moves the cursor, goes a level up or down, or acts on the item under the cursor.
// Clients learn of it through "menuevent" lines appended to their out.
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
            // Told before the pop, while the back of the path still names the level being left.
            // The empty id stands for a client's top level and is sent as _client_menu_.
            c->out += "menuevent leave " +
                      (menu_path_.back().empty() ? std::string("_client_menu_") : menu_path_.back()) +
                      "\n";
        }
        if (!menu_path_.empty()) {
            menu_path_.pop_back();
        }
        // An empty path and menu_client_ 0 go together: both mean the list of clients. Leaving the
        // client set would make menu_entries return nothing.
        if (menu_path_.empty()) {
            menu_client_ = 0;
        }
        menu_cursor_ = 0;
    };
    // Handled before the test for no entries, so that an empty level, or one whose client has
    // gone, can still be left.
    if (name == settings_.menu_key) {
        up_a_level();
        return;
    }
    if (entries.empty()) {
        return;
    }
    // The entries may have become fewer since the last key, so the cursor is brought back in range
    // before it is used as an index.
    menu_cursor_ = std::min(menu_cursor_, entries.size() - 1);
    if (name == settings_.down_key) {
        menu_cursor_ = (menu_cursor_ + 1) % entries.size();
    } else if (name == settings_.up_key) {
        // The size is added first because the cursor is unsigned: from 0 of 3 entries, (0 + 3 - 1)
        // % 3 is 2, the last one.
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
        // The entry carries only a copy of the text and the id; the item itself is needed to
        // change its options.
        auto item = std::find_if(c->menu.begin(), c->menu.end(),
                                 [&](const MenuItem& m) { return m.id == e.id; });
        if (item == c->menu.end()) {
            return;
        }
        if (item->type == MenuType::checkbox) {
            // off, on, and gray where it is allowed, round again.
            std::string& value = item->options["value"];
            bool gray = flag_option(*item, "allow_gray", false);
            // A checkbox with no value yet reads as empty here and turns "on", which agrees with
            // menu_entries showing it as off.
            value = (value == "on") ? (gray ? "gray" : "off") : (value == "gray") ? "off" : "on";
            c->out += "menuevent update " + item->id + " " + value + "\n";
            return;
        }
        if (item->type == MenuType::ring) {
            // Enter turns a ring to its next string, round to the first.
            std::vector<std::string> strings = ring_strings(*item);
            if (!strings.empty()) {
                // The index is stored and sent, not the string. With 3 strings, Enter at 2 gives 3
                // % 3 = 0.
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
        // "quit" shuts the whole menu and forgets the place, with no leave event; "close" goes up
        // one level as the menu key does, leave event included. With any other result the menu
        // stays where it is.
        if (result != item->options.end() && result->second == "quit") {
            menu_client_ = 0;
            menu_path_.clear();
            menu_show(false);
        } else if (result != item->options.end() && result->second == "close") {
            up_a_level();
        }
    }
}

// Looked up anew by client number and id on each use, so no pointer is held between keys; nullptr
// when the client or the item has gone. The pointer leads into the client's own menu, so
// edit_key's changes land in the real item.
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
    // From here on menu_key hands its keys to edit_key, until shut sets this back to 0. For all
    // but a slider, edit_text_ is a draft: the item's value stays as it was until a good one is
    // taken.
    edit_client_ = c.number;
    edit_id_ = item.id;
    edit_at_ = 0;
    edit_text_.clear();
    std::string value = option_of(item, "value", "");
    if (item.type == MenuType::numeric) {
        int low = number_option(item, "minvalue", 0);
        int high = number_option(item, "maxvalue", 100);
        // std::clamp needs its bounds in order, so a minvalue above the maxvalue is swapped rather
        // than passed on.
        int number = std::clamp(leading_number(value), std::min(low, high), std::max(low, high));
        // As many digits as the longer bound has, so each value in range can be dialled without
        // adding cells. With bounds -20 and 100, a value of 5 is shown as "+005"; the sign cell is
        // there only when minvalue is negative.
        std::size_t digits = std::max(std::to_string(std::abs(low)).size(),
                                      std::to_string(std::abs(high)).size());
        std::string shown = std::to_string(std::abs(number));
        edit_text_ = std::string(digits - std::min(digits, shown.size()), '0') + shown;
        if (low < 0) {
            edit_text_.insert(0, 1, number < 0 ? '-' : '+');
        }
    } else if (item.type == MenuType::alpha) {
        // At least one cell, whatever maxlength says, so that there is one to edit. Shorter text
        // is filled up with blanks, which edit_key trims off again.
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
        // Starts on a cell that can be turned, not on a separator: for "::1" that is index 2.
        edit_at_ = edit_text_.find_first_not_of(".:");
        edit_at_ = edit_at_ == std::string::npos ? 0 : edit_at_;
    }
    c.out += "menuevent enter " + item.id + "\n";
}

// One key on the item being edited. A slider stores and reports each step at once; the other types
// change edit_text_ and store it only on the last Enter, if it passes its check. The menu's own
// place is not touched, so shutting the edit returns to the same list.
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
    // The client or its item went away during the edit: the state is cleared and nobody is told.
    if (!item || !c) {
        shut();
        return;
    }
    bool up = name == settings_.up_key;
    bool down = name == settings_.down_key;
    // Left and Right may be unnamed; the test for empty keeps an unset key from matching an empty
    // name.
    bool left = !settings_.left_key.empty() && name == settings_.left_key;
    bool right = !settings_.right_key.empty() && name == settings_.right_key;
    if (name == settings_.menu_key) {
        shut();  // left as it was
        return;
    }
    if (item->type == MenuType::slider) {
        int low = number_option(*item, "minvalue", 0);
        // Raised to low if it is below it, as std::clamp needs ordered bounds. The step is at
        // least 1, so that plus never moves down.
        int high = std::max(low, number_option(*item, "maxvalue", 100));
        int step = std::max(1, number_option(*item, "stepsize", 1));
        int value = std::clamp(number_option(*item, "value", low), low, high);
        up = up || right;
        down = down || left;
        if (up || down) {
            // Worked out in long long so that a large step cannot overflow before the clamp. From
            // 95 with a step of 10 and a maximum of 100 it stops at 100, and a further press still
            // sends "plus" with 100.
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
    // The reference below needs a cell to refer to.
    if (edit_text_.empty()) {
        shut();
        return;
    }
    char& cell = edit_text_[edit_at_];
    if (up || down) {
        std::size_t at = cells.find(cell);
        std::size_t n = cells.size();
        // Adding n - 1 is one step back without going below zero: Down on "0" gives (0 + 9) % 10,
        // a "9". A character not in the set goes to the set's first, for Up and Down alike.
        at = (at == std::string::npos) ? 0 : (at + (up ? 1 : n - 1)) % n;
        cell = cells[at];
        return;
    }
    auto is_mark = [&](std::size_t at) { return edit_text_[at] == '.' || edit_text_[at] == ':'; };
    if (left || right) {
        // Right and Left, where they are named, move from cell to cell.
        std::size_t at = edit_at_;
        // Separators are stepped over. Left from index 0 wraps to a huge unsigned value, which
        // ends the loop as running off the right end does, and the cell then stays where it was.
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
        // The digits alone do not keep the number in range: with a maximum of 150, three cells can
        // be dialled up to 999.
        good = number >= std::min(low, high) && number <= std::max(low, high);
        value = std::to_string(number);
    } else if (item->type == MenuType::alpha) {
        // Enter on a blank ends the text there.
        value = edit_text_.substr(0, cell == ' ' ? edit_at_ : edit_text_.size());
        // On text all blank find_last_not_of gives npos, and npos + 1 is 0, so the value is empty.
        // minlength is measured after this trim, so trailing blanks do not count towards it.
        value = value.substr(0, value.find_last_not_of(' ') + 1);
        good = int(value.size()) >= number_option(*item, "minlength", 0);
    } else if (!flag_option(*item, "v6", false)) {
        for (std::size_t at = 0; at < edit_text_.size(); at += 4) {
            int octet = leading_number(edit_text_.substr(at, 3));
            good = good && octet <= 255;
            // Each piece on its own: g++ 12 at -O3 takes a literal before a std::string
            // for an overlapping copy (-Wrestrict).
            if (at != 0) {
                value += '.';
            }
            value += std::to_string(octet);
        }
    } else {
        value = edit_text_;
    }
    if (!good) {
        // Not taken: back to the first cell, as it stands.
        edit_at_ = 0;
        return;
    }
    // Stored and reported before shut, so the client gets its update event ahead of the leave.
    item->options["value"] = value;
    c->out += "menuevent update " + item->id + " " + value + "\n";
    shut();
}

// The item is used without a test for nullptr: call this only while edited_item() finds one, as
// Server::frame does.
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
        // The value's share of the bar in pixels, multiplied in long long before dividing; equal
        // bounds would divide by zero and draw no bar. Halfway along a bar of 10 cells, bar_cells
        // gets 500 promille and draws 6 cells; at the minimum it draws none.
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
            // The cell under change stays readable, as it could not be dialled blind, and blanks
            // stay blank. Only the copy is masked, not edit_text_.
            if (at != edit_at_ && shown[at] != ' ') {
                shown[at] = hidden[0];
            }
        }
    }
    put(frame, 2, 1 - shift, shown, 1, width);
    // Put after the title, so that it covers the title's character in that column and not the
    // other way round.
    put(frame, 1, int(edit_at_) + 1 - shift, "v", 1, width);
}

}  // namespace lcdd
