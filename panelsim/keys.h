// The view's keys and what each does: the one table of them.
#ifndef PANELSIM_KEYS_H
#define PANELSIM_KEYS_H

#include <optional>

namespace panelsim {

enum class KeyAction {
    FlipSw0,      // press Sw0, or let it go
    FlipSw1,
    ReleaseBoth,  // let go of both with one event
    Quit,         // once what is queued is sent
};

// What the view shows of the table.
constexpr const char* KEYS_HELP = "keys: 0 / 1 press or release a switch, r release both, q quit";

// The action of a key the view read, or nothing for a key without one.
std::optional<KeyAction> key_action(int key);

}  // namespace panelsim

#endif
