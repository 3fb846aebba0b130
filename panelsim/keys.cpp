/*
 * Looks a key up in a small table, where a letter has one row for each case, and returns the
 * action of the first match, or nothing.
 */
#include "panelsim/keys.h"

namespace panelsim {

namespace {

struct Binding {
    int key;
    KeyAction action;
};

constexpr Binding KEYS[] = {
    {'0', KeyAction::FlipSw0},     {'1', KeyAction::FlipSw1},
    {'r', KeyAction::ReleaseBoth}, {'R', KeyAction::ReleaseBoth},
    {'q', KeyAction::Quit},        {'Q', KeyAction::Quit},
};

}  // namespace

std::optional<KeyAction> key_action(int key)
{
    for (const Binding& binding : KEYS) {
        if (binding.key == key) {
            return binding.action;
        }
    }
    return std::nullopt;
}

}  // namespace panelsim
