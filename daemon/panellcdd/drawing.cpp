// The widgets drawn on W×2 cells as LCDd's text driver draws them, and the frame of the
// screen on show (or of the server's menu).
#include "daemon/panellcdd/drawing.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace lcdd {
namespace {

// The icons as the text driver draws them: a character or two, no custom characters.
constexpr std::array<Icon, 22> ICONS{{
    {"BLOCK_FILLED", "#"},      {"HEART_OPEN", "-"},         {"HEART_FILLED", "#"},
    {"ARROW_UP", "^"},          {"ARROW_DOWN", "v"},         {"ARROW_LEFT", "<"},
    {"ARROW_RIGHT", ">"},       {"CHECKBOX_OFF", "N"},       {"CHECKBOX_ON", "Y"},
    {"CHECKBOX_GRAY", "o"},     {"SELECTOR_AT_LEFT", ">"},   {"SELECTOR_AT_RIGHT", "<"},
    {"ELLIPSIS", "_"},          {"STOP", "[]"},              {"PAUSE", "||"},
    {"PLAY", ">"},              {"PLAYR", "<"},              {"FF", ">>"},
    {"FR", "<<"},               {"NEXT", ">|"},              {"PREV", "|<"},
    {"REC", "()"},
}};

// The big digits on two rows, three cells each; the colon (10) one cell.
constexpr std::array<const char*, 11> DIGIT_TOP{
    " _ ", "   ", " _ ", " _ ", "   ", " _ ", " _ ", " _ ", " _ ", " _ ", " "};
constexpr std::array<const char*, 11> DIGIT_BOTTOM{
    "| |", "  |", " _|", " _|", "|_|", "|_ ", "|_ ", "  |", "|_|", "|_|", "."};
}  // namespace

const Icon* icon_named(std::string_view name)
{
    for (const Icon& icon : ICONS) {
        if (name == icon.name) {
            return &icon;
        }
    }
    return nullptr;
}

int bar_cells(int pixels, int cells, int cell)
{
    if (pixels <= 0 || cells <= 0) {
        return 0;
    }
    long long promille = std::min<long long>(1000, 1000LL * pixels / (long long)(cells * cell));
    long long half_cells = promille * cells / 500 + 1;
    return int(std::min<long long>(cells, (half_cells + 1) / 2));
}

// Puts text on a row from column x (1-based), inside the columns left..right.
void put(Frame& frame, int row, int x, std::string_view text, int left, int right)
{
    if (row < 1 || row > HEIGHT) {
        return;
    }
    std::string& cells = frame.rows[row - 1];
    for (std::size_t i = 0; i < text.size(); ++i) {
        long column = long(x) + long(i);
        if (column > right) {
            break;
        }
        if (column >= left && column >= 1 && column <= long(cells.size())) {
            cells[std::size_t(column - 1)] = text[i];
        }
    }
}

void Server::draw_widgets(Frame& frame, const Screen& screen, const std::string& in, int left,
                          int top, int right, int bottom, int depth) const
{
    // Frames in frames, so deep and no deeper: two widgets of one id may make a ring.
    constexpr int MOST_DEPTH = 8;
    if (depth > MOST_DEPTH) {
        return;
    }
    const int width = settings_.width;
    // A scroller moves at most one step in MIN_STEP frames: the line shows no more.
    constexpr uint64_t MIN_STEP = 2;
    // A title too long is still this many frames at each end.
    constexpr uint64_t TITLE_HOLD = 10;
    for (const Widget& w : screen.widgets) {
        if (w.frame != in) {
            continue;
        }
        int x = left + w.x - 1;
        int y = top + w.y - 1;
        auto row_in = [&](int r) { return r >= top && r <= bottom && r >= 1 && r <= HEIGHT; };
        switch (w.type) {
        case WidgetType::string:
            if (w.x >= 1 && row_in(y)) {
                put(frame, y, x, w.text, left, right);
            }
            break;
        case WidgetType::title: {
            if (!row_in(top) || w.text.empty()) {
                break;
            }
            int room = std::max(0, (right - left + 1) - 6);
            std::string line = "## ";
            if (int(w.text.size()) <= room) {
                line += w.text + " ";
                line.append(std::size_t(std::max(0, (right - left + 1) - int(line.size()))), '#');
            } else {
                int span = int(w.text.size()) - room;
                int offset = 0;
                if (settings_.title_speed > 0) {
                    // As LCDd scrolls a title: still at the start, a character a step to
                    // the end, still there, and back; a step of 11 - TitleSpeed frames,
                    // never under MIN_STEP.
                    uint64_t step = std::max<uint64_t>(MIN_STEP, uint64_t(11 - settings_.title_speed));
                    uint64_t run = step * uint64_t(span);
                    uint64_t phase = timer_ % (2 * (TITLE_HOLD + run));
                    if (phase < TITLE_HOLD) {
                        offset = 0;
                    } else if (phase < TITLE_HOLD + run) {
                        offset = int((phase - TITLE_HOLD) / step);
                    } else if (phase < 2 * TITLE_HOLD + run) {
                        offset = span;
                    } else {
                        offset = span - int((phase - 2 * TITLE_HOLD - run) / step);
                    }
                }
                line += w.text.substr(std::size_t(offset), std::size_t(room)) + " ##";
            }
            put(frame, top, left, line, left, right);
            break;
        }
        case WidgetType::hbar: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            int cells = bar_cells(w.length, right - x + 1, CELL_WIDTH);
            put(frame, y, x, std::string(std::size_t(cells), '-'), left, right);
            break;
        }
        case WidgetType::vbar: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            int cells = bar_cells(w.length, y - top + 1, CELL_HEIGHT);
            for (int k = 0; k < cells; ++k) {
                put(frame, y - k, x, "|", left, right);
            }
            break;
        }
        case WidgetType::icon: {
            if (w.x < 1 || !row_in(y)) {
                break;
            }
            const Icon* icon = icon_named(w.text);
            put(frame, y, x, icon ? icon->drawn : "?", left, right);
            break;
        }
        case WidgetType::num: {
            if (w.x < 1) {
                break;
            }
            if (w.length < 0 || w.length > 10) {
                break;
            }
            int d = w.length;
            if (row_in(top)) {
                put(frame, top, x, DIGIT_TOP[std::size_t(d)], left, right);
            }
            if (row_in(top + 1)) {
                put(frame, top + 1, x, DIGIT_BOTTOM[std::size_t(d)], left, right);
            }
            break;
        }
        case WidgetType::scroller: {
            int sl = left + w.x - 1;
            int sr = std::min(right, left + w.right - 1);
            int st = std::max(top, y);
            int sb = std::min(bottom, top + w.bottom - 1);
            int span_w = sr - sl + 1;
            if (w.x < 1 || span_w <= 0 || st > sb || w.text.empty()) {
                break;
            }
            uint64_t step = std::max<uint64_t>(MIN_STEP, uint64_t(std::max(1, std::abs(w.speed))));
            uint64_t t = timer_ / step;
            int len = int(w.text.size());
            if (w.direction == 'v') {
                int rows = (len + span_w - 1) / span_w;
                int shown = sb - st + 1;
                int first = rows > shown ? int(t % uint64_t(rows - shown + 1)) : 0;
                for (int r = 0; r < shown && first + r < rows; ++r) {
                    std::string part = w.text.substr(std::size_t((first + r) * span_w),
                                                     std::size_t(span_w));
                    put(frame, st + r, sl, part, sl, sr);
                }
            } else if (w.direction == 'm') {
                std::string ring = w.text + "   ";
                std::size_t offset = std::size_t(t % ring.size());
                std::string shown;
                for (int k = 0; k < span_w; ++k) {
                    shown += ring[(offset + std::size_t(k)) % ring.size()];
                }
                put(frame, st, sl, len <= span_w ? w.text : shown, sl, sr);
            } else {
                int offset = 0;
                if (len > span_w) {
                    // Back and forth, a step still at each end, as LCDd moves it.
                    int span = len - span_w;
                    uint64_t phase = t % uint64_t(2 * span + 2);
                    offset = phase <= uint64_t(span) ? int(phase) : int(2 * span + 1 - int(phase));
                }
                put(frame, st, sl, w.text.substr(std::size_t(offset), std::size_t(span_w)), sl, sr);
            }
            break;
        }
        case WidgetType::frame: {
            int fl = std::max(left, left + w.x - 1);
            int ft = std::max(top, y);
            // As LCDd draws a frame: what is in it runs on past its right side, to the
            // screen's edge; its rows are its own.
            int fr = std::min(right, width);
            int fb = std::min({bottom, top + w.bottom - 1, HEIGHT});
            if (w.x >= 1 && fl <= fr && ft <= fb) {
                draw_widgets(frame, screen, w.id, fl, ft, fr, fb, depth + 1);
            }
            break;
        }
        }
    }
}

Frame Server::frame() const
{
    Frame frame;
    const int width = settings_.width;
    for (std::string& row : frame.rows) {
        row.assign(std::size_t(width), ' ');
    }
    if (menu_open_ && edited_item()) {
        edit_draw(frame);
        return frame;
    }
    if (menu_open_) {
        std::vector<MenuEntry> entries = menu_entries();
        std::string title = "Main menu";
        if (menu_client_ != 0) {
            auto found = clients_.find(menu_client_);
            title = found == clients_.end() ? title : found->second.name;
            if (!menu_path_.empty() && !menu_path_.back().empty() && found != clients_.end()) {
                for (const MenuItem& item : found->second.menu) {
                    if (item.id == menu_path_.back()) {
                        title = item.text;
                    }
                }
            }
        }
        put(frame, 1, 1, title, 1, width);
        if (entries.empty()) {
            put(frame, 2, 1, " (empty)", 1, width);
        } else {
            const MenuEntry& e = entries[std::min(menu_cursor_, entries.size() - 1)];
            put(frame, 2, 1, ">" + e.text + (e.submenu ? " >" : ""), 1, width);
        }
        return frame;
    }
    const Screen* screen = on_show();
    if (!screen) {
        return frame;
    }
    // A screen's -wid and -hgt bound its cursor alone: LCDd draws every screen on the
    // whole display.
    draw_widgets(frame, *screen, "", 1, 1, width, HEIGHT);
    bool heartbeat = screen->heartbeat == "on" ||
                     (screen->heartbeat == "open" && settings_.heartbeat);
    if (heartbeat) {
        // The text driver's filled and open hearts, a second each: LCDd beats four
        // times a second, which would take a third of the line's time for one cell.
        frame.rows[0][std::size_t(width - 1)] = ((timer_ / FRAMES_PER_SECOND) % 2 == 0) ? '#' : '-';
    }
    return frame;
}

}  // namespace lcdd
