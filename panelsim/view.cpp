#include "panelsim/view.h"

#include <ncurses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "panelsim/session.h"
#include "panelsim/messages.h"

namespace panelsim {

namespace {

constexpr int DISPLAY_WIDTH = 20;

// What a character cell of the panel shows; bytes it cannot draw here become '?'.
std::string shown(const std::string& text, int width)
{
    std::string out;
    for (unsigned char c : text) {
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    out.resize(std::size_t(width), ' ');
    return out;
}

// One row of the view, cut at the terminal's edge: a longer one would run on into the
// next row, where that row's own text would then be drawn over it.
void put(int row, const std::string& text)
{
    mvaddnstr(row, 0, text.c_str(), COLS);
}

const char* answer_name(sim::IdAnswer answer)
{
    switch (answer) {
    case sim::IdAnswer::Identifier: return "identifier";
    case sim::IdAnswer::WrongKind: return "reply of the wrong kind";
    case sim::IdAnswer::Silent: return "silence";
    case sim::IdAnswer::CutOff: return "a cut-off reply";
    }
    return "?";
}

}  // namespace

View::View()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (!::isatty(fd)) {
            throw ViewError(std::string("the view needs a terminal, and standard ") +
                            (fd == STDIN_FILENO ? "input" : "output") +
                            " is none; give --headless to run without it");
        }
    }
    // Unlike initscr, newterm gives a terminal it cannot drive back to the caller.
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
        const char* type = std::getenv("TERM");
        throw ViewError("the view cannot drive the terminal type " +
                        (type ? quote(type) : std::string("(TERM is not set)")) +
                        "; give --headless to run without it");
    }
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);
    keypad(stdscr, TRUE);
    curs_set(0);
}

View::~View()
{
    endwin();
    delscreen(screen_);
}

void View::draw(const sim::PanelModel& panel, const Log& log, const std::string& status,
                bool adapter)
{
    erase();
    int width = std::max({DISPLAY_WIDTH, int(panel.line(0).size()), int(panel.line(1).size())});
    width = std::min(width, std::max(DISPLAY_WIDTH, COLS - 4));
    // Made whole, not "+" + ...: g++ 12 at -O3 warns falsely of overlap (-Wrestrict) in
    // operator+(const char*, std::string&&).
    std::string rule(std::size_t(width + 4), '-');
    rule.front() = rule.back() = '+';
    put(0, "panel   identifier " + std::to_string(panel.config().id) + ", answers with " +
               answer_name(panel.config().answer) + (panel.powered() ? "" : ", power off"));
    put(1, rule);
    attron(A_BOLD);
    // Without power the display is dark.
    const std::string dark;
    put(2, "| " + shown(panel.powered() ? panel.line(0) : dark, width) + " |");
    put(3, "| " + shown(panel.powered() ? panel.line(1) : dark, width) + " |");
    attroff(A_BOLD);
    put(4, rule);
    put(5, std::string("Sw0 [") + (panel.switch_pressed(0) ? "pressed" : "       ") +
               "]   Sw1 [" + (panel.switch_pressed(1) ? "pressed" : "       ") + "]");
    put(6, adapter ? KEYS_HELP_ADAPTER : KEYS_HELP);
    put(7, status);
    mvhline(8, 0, '-', COLS);
    const auto& lines = log.recent();
    int room = std::max(0, LINES - 9);
    std::size_t first = lines.size() > std::size_t(room) ? lines.size() - std::size_t(room) : 0;
    for (std::size_t i = first, row = 9; i < lines.size(); ++i, ++row) {
        put(int(row), lines[i]);
    }
    refresh();
}

int View::key()
{
    int c = getch();
    return c == ERR ? -1 : c;
}

}  // namespace panelsim
