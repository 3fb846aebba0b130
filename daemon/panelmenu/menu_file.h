// The menu file of panelmenu: a tree of menus and their items, read from plain text
// (panelmenu(5) gives its grammar). Host-only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panelmenu {

// A text on one of the panel's lines: at most this many bytes, as a write-line frame
// takes.
constexpr std::size_t LABEL_MAX = 255;
constexpr int LIMIT_DEFAULT_SECONDS = 30;
constexpr int EVERY_DEFAULT_SECONDS = 5;
constexpr int SECONDS_MAX = 86400;

struct Menu;

enum class ItemKind { run, confirm, show, submenu, back };

struct Item {
    ItemKind kind = ItemKind::run;
    std::string label;
    std::vector<std::string> command;  // the program and its arguments; with shell, the
                                       // one string /bin/sh -c runs
    bool shell = false;
    int limit_seconds = LIMIT_DEFAULT_SECONDS;
    int every_seconds = EVERY_DEFAULT_SECONDS;  // show items only
    std::unique_ptr<Menu> submenu;               // submenu items only
};

struct Menu {
    std::string title;
    std::vector<Item> items;
    Menu* parent = nullptr;
};

// Why a file was refused: line and column from 1 (0 where the reason is the whole file).
struct MenuError {
    int line = 0;
    int column = 0;
    std::string why;
};

// The menu that text makes, or why there is none.
std::unique_ptr<Menu> menu_parse(const std::string& text, MenuError& error);

}  // namespace panelmenu
