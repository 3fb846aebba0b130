// The server's clients, and the keys pressed on the panel given to a client or to the menu.
// The commands are in commands.cpp, the screen on show in screens.cpp, the drawing in
// drawing.cpp, the menu in menu.cpp, a line's words in words.cpp.
#include "daemon/panellcdd/server.h"

#include <algorithm>

namespace lcdd {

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

}  // namespace lcdd
