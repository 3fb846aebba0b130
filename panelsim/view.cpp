#include "panelsim/view.h"

#include <ncurses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "panelsim/keys.h"
#include "panelsim/quote.h"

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
                        (type ? mention(type) : std::string("(TERM is not set)")) +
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

void View::draw(const sim::PanelModel& panel, const Log& log, const std::string& status)
{
    erase();
    int width = std::max({DISPLAY_WIDTH, int(panel.line(0).size()), int(panel.line(1).size())});
    width = std::min(width, std::max(DISPLAY_WIDTH, COLS - 4));
    std::string rule(std::size_t(width + 2), '-');
    mvprintw(0, 0, "panel   identifier %u, answers with %s", unsigned(panel.config().id),
             answer_name(panel.config().answer));
    mvprintw(1, 0, "+%s+", rule.c_str());
    attron(A_BOLD);
    mvprintw(2, 0, "| %s |", shown(panel.line(0), width).c_str());
    mvprintw(3, 0, "| %s |", shown(panel.line(1), width).c_str());
    attroff(A_BOLD);
    mvprintw(4, 0, "+%s+", rule.c_str());
    mvprintw(5, 0, "Sw0 [%s]   Sw1 [%s]", panel.switch_pressed(0) ? "pressed" : "       ",
             panel.switch_pressed(1) ? "pressed" : "       ");
    mvprintw(6, 0, "%s", KEYS_HELP);
    mvprintw(7, 0, "%s", status.c_str());
    mvhline(8, 0, '-', COLS);
    const auto& lines = log.recent();
    int room = std::max(0, LINES - 9);
    std::size_t first = lines.size() > std::size_t(room) ? lines.size() - std::size_t(room) : 0;
    for (std::size_t i = first, row = 9; i < lines.size(); ++i, ++row) {
        mvaddnstr(int(row), 0, lines[i].c_str(), COLS);
    }
    refresh();
}

int View::key()
{
    int c = getch();
    return c == ERR ? -1 : c;
}

}  // namespace panelsim
