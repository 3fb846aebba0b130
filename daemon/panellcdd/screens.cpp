// The screen on show: chosen by class and age, rotated on the clock, told listen and ignore.
#include "daemon/panellcdd/server.h"

#include "daemon/panellcdd/words.h"

#include <algorithm>

namespace lcdd {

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
    // The names are tried first, so hidden, alert and input can be had only by name; a number
    // gives one of the other three.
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
    // 1 to 64 is foreground, 65 to 191 info, 192 and up background: "128" gives info. Zero has
    // been refused above.
    if (*number <= 64) {
        return Priority::foreground;
    }
    return (*number < 192) ? Priority::info : Priority::background;
}

const Screen* Server::on_show(int* number) const
{
    // The screen on show is kept as a client number and an id, not a pointer, so one deleted
    // meanwhile is simply not found. The pointer returned is into the client's list and holds only
    // until that list changes.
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

// Changes the screen on show, with client 0 and an empty id standing for none. Showing the same
// one again changes nothing, so its frame count runs on.
void Server::show(int number, const std::string& id)
{
    if (number == shown_client_ && id == shown_id_) {
        return;
    }
    // Only a screen that was told listen is told ignore, so each listen is matched once. The
    // fields still name the old screen here and must be overwritten after this.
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
    // told_listen_ turns the state into single messages: calling this again without a change adds
    // nothing to the client's output.
    if (!front && told_listen_) {
        c->out += "ignore " + shown_id_ + "\n";
        told_listen_ = false;
    } else if (front && !told_listen_) {
        c->out += "listen " + shown_id_ + "\n";
        told_listen_ = true;
    }
}

// A higher class takes the panel at once, while screens of the same class take turns by time.
// std::max relies on the Priority values rising from hidden.
void Server::choose()
{
    // The screens of the highest class, in the order they were added.
    Priority top = Priority::hidden;
    for (const auto& [number, c] : clients_) {
        for (const Screen& s : c.screens) {
            top = std::max(top, s.priority);
        }
    }
    // The order number comes first in the pair, so the plain sort below puts the screens in the
    // order they were added, across clients.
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
        // A screen's own duration counts if above zero, otherwise the server's setting.
        int wait = current->duration > 0 ? current->duration : settings_.wait_time_frames;
        if (!rotating_ || shown_frames_ < wait || candidates.size() == 1) {
            // With nothing to change to, the count starts over. A lone screen with a wait of 32
            // goes back to 0 at frame 32, so one that joins later waits for the rest of the
            // current stretch instead of cutting in at once.
            if (shown_frames_ >= wait) {
                shown_frames_ = 0;
            }
            return;
        }
        // Its time is up: the next of its class.
        auto here = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
            return c.second.first == shown_client_ && c.second.second == shown_id_;
        });
        // After the last candidate comes the first again.
        auto next = (here == candidates.end() || here + 1 == candidates.end()) ? candidates.begin()
                                                                              : here + 1;
        show(next->second.first, next->second.second);
        return;
    }
    // Nothing valid is on show, or it is of another class than the top one: the oldest screen of
    // the top class is taken.
    show(candidates.front().second.first, candidates.front().second.second);
}

// One frame of the clock. A timeout runs down only while its screen is on show, and a negative one
// means none: a screen with timeout 8 is deleted on its 8th tick on show. Choosing comes last, so
// a deleted screen is replaced in the same tick.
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
                // After a deletion s no longer refers to a valid entry, so the loop must stop
                // here.
                break;
            }
        }
    }
    choose();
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
    // Adding n before the last remainder keeps a step back from going negative: with 3 screens,
    // from index 0 by -1, (0 - 1 + 3) % 3 = 2, the last. n is at least 1, as the current screen is
    // in the list itself.
    std::ptrdiff_t at = ((here - same.begin()) + by % n + n) % n;
    show(same[std::size_t(at)].second.first, same[std::size_t(at)].second.second);
}

}  // namespace lcdd
