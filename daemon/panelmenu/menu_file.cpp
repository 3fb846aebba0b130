// Reading a menu file: one statement a line, labels and words in double quotes where
// they hold blanks, every fault named by its line and column.
#include "daemon/panelmenu/menu_file.h"

#include <algorithm>
#include <charconv>

#include "daemon/common/words.h"

namespace panelmenu {
namespace {

// Turns the text of a menu file into a tree of Menu objects, one line at a time. menu_parse cuts
// the text into lines and gives each statement line its own LineReader, whose position only moves
// forward as keyword, label, options and command are taken. A stack of open menus says where the
// next item goes: "menu" pushes, "end" pops. The first fault is written to the caller's MenuError
// and ends the parse, the helpers passing false up to menu_parse, which then returns nullptr.
constexpr std::size_t MENU_LINE_MAX = 4096;
constexpr char SHELL_PROGRAM[] = "/bin/sh";

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The digit's value, 0 to 15, or -1 for a byte that is no hex digit, which quoted() tests for
// before it computes with the result.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One line's reader: a position in it, and the first fault found.
class LineReader {
public:
    // The line and the error are kept by reference, so both must outlive the reader.
    LineReader(const std::string& line, int number, MenuError& error)
        : line_(line), number_(number), error_(error)
    {
    }

    void skip_blanks()
    {
        while (at_ < line_.size() && blank(line_[at_])) {
            ++at_;
        }
    }
    bool at_end() const { return at_ >= line_.size(); }
    // Columns count bytes from 1: a tab is one column, a two-byte UTF-8 letter two.
    int column() const { return int(at_) + 1; }
    std::size_t position() const { return at_; }
    std::string rest() const { return line_.substr(at_); }

    // The result is false in every case, so that a caller can record the fault and leave with one
    // return statement.
    bool fail(int column, const std::string& why)
    {
        error_ = {number_, column, why};
        return false;
    }

    // A bare word: the bytes up to the next blank.
    std::string bare()
    {
        std::size_t from = at_;
        while (at_ < line_.size() && !blank(line_[at_])) {
            ++at_;
        }
        return line_.substr(from, at_ - from);
    }

    // A text in double quotes, its escapes taken: \" \\ \xNN.
    bool quoted(std::string& out)
    {
        // The caller has checked that the position is on the opening quote. Its column is kept,
        // since a missing closing quote is only noticed at the line's end.
        int opening = column();
        ++at_;
        out.clear();
        while (at_ < line_.size() && line_[at_] != '"') {
            char c = line_[at_];
            if (c != '\\') {
                out += c;
                ++at_;
                continue;
            }
            int escape = column();
            if (at_ + 1 >= line_.size()) {
                return fail(escape, "a backslash at the end of the line");
            }
            char next = line_[at_ + 1];
            if (next == '"' || next == '\\') {
                out += next;
                at_ += 2;
            } else if (next == 'x' && at_ + 3 < line_.size() &&
                       hex_value(line_[at_ + 2]) >= 0 && hex_value(line_[at_ + 3]) >= 0) {
                // \x41 gives 4 * 16 + 1 = 65, the letter A. A byte made this way is not looked at
                // again here, so \x22 puts a quote in the text without closing it.
                out += char(hex_value(line_[at_ + 2]) * 16 + hex_value(line_[at_ + 3]));
                at_ += 4;
            } else {
                // A std::string first: g++ 12 at -O3 takes a one-character literal put
                // before a string for an overlapping copy (-Wrestrict), and stops the build.
                return fail(escape, std::string("\\") + message_escaped(std::string(1, next)) +
                                        " is no escape (\\\", \\\\ or \\x and two hex digits)");
            }
        }
        if (at_ >= line_.size()) {
            return fail(opening, "the quote opened here is not closed on its line");
        }
        ++at_;
        // Without this, "a"b would be split silently into two words of a command.
        if (!at_end() && !blank(line_[at_])) {
            return fail(column(), "a blank must follow the closing quote");
        }
        return true;
    }

    // A label: a quoted text of at most LABEL_MAX bytes, one line's worth.
    bool label(std::string& out)
    {
        skip_blanks();
        int start = column();
        if (at_end() || line_[at_] != '"') {
            return fail(start, "a label in double quotes was expected");
        }
        if (!quoted(out)) {
            return false;
        }
        // Measured after the escapes are taken: \x41 counts as one byte, not four.
        if (out.size() > LABEL_MAX) {
            return fail(start, "a label holds at most 255 bytes, this one " +
                                   std::to_string(out.size()));
        }
        // A line feed can only come from an escape such as \x0a, since the text was already cut at
        // the real ones. A carriage return may also stand raw inside the line.
        if (out.find_first_of("\r\n") != std::string::npos) {
            return fail(start, "a label may not hold a carriage return or a line feed");
        }
        return true;
    }

    // A whole number of seconds, 1 to SECONDS_MAX, after an option's name.
    bool seconds(const std::string& option, int& out)
    {
        skip_blanks();
        int start = column();
        std::string word = bare();
        int value = 0;
        auto [end, failed] = std::from_chars(word.data(), word.data() + word.size(), value);
        // from_chars stops at the first byte that is no digit, so the end is compared too: "30s"
        // gives 30 but stops at the s, and is refused. A number too big for int comes back as a
        // failure, and "-5" is read but falls below 1.
        if (word.empty() || failed != std::errc() || end != word.data() + word.size() ||
            value < 1 || value > SECONDS_MAX) {
            return fail(start, option + " takes a whole number of seconds from 1 to 86400" +
                                   (word.empty() ? std::string() : ", not \"" +
                                                                        message_escaped(word) + "\""));
        }
        out = value;
        return true;
    }

    // The command after "=": words, each bare or quoted; with shell, the line's rest.
    bool command(Item& item)
    {
        skip_blanks();
        if (at_end()) {
            return fail(column(), "no command after \"=\"");
        }
        if (item.shell) {
            // The rest of the line goes to the shell as it stands, with quotes and backslashes
            // untouched. The position is moved to the end so that menu_parse finds nothing left
            // over.
            item.command = {SHELL_PROGRAM, "-c", rest()};
            at_ = line_.size();
            return true;
        }
        // Something other than a blank is known to follow, so at least one word is pushed before
        // the loop returns true. An empty pair of quotes gives an empty word.
        while (true) {
            skip_blanks();
            if (at_end()) {
                return true;
            }
            std::string word;
            if (line_[at_] == '"') {
                if (!quoted(word)) {
                    return false;
                }
            } else {
                word = bare();
                std::size_t quote = word.find('"');
                if (quote != std::string::npos) {
                    // bare() has left the position just after the word, so the quote's column is
                    // counted back from there. For ab"c starting at column 10, column() is 14, the
                    // word has 4 bytes and the quote is at index 2: 14 - (4 - 2) = 12.
                    return fail(column() - int(word.size() - quote),
                                "a quote inside a word (a quoted word begins with it)");
                }
            }
            item.command.push_back(word);
        }
    }

private:
    const std::string& line_;
    std::size_t at_ = 0;
    int number_;
    MenuError& error_;
};

// One level of the stack of menus being filled. The pointer does not own its menu: the top or the
// submenu's item does.
struct Open {
    Menu* menu;
    int line;  // where its "menu" statement is; 0 for the top
};

// Reads what follows run, confirm or show: the label, then options in any order up to "=", then
// the command. The caller passes only these three keywords, as anything that is not run or confirm
// becomes show.
bool parse_item(LineReader& reader, const std::string& keyword, int keyword_column,
                Item& item)
{
    item.kind = keyword == "run" ? ItemKind::run
                : keyword == "confirm" ? ItemKind::confirm
                                       : ItemKind::show;
    if (!reader.label(item.label)) {
        return false;
    }
    std::vector<std::string> given;
    while (true) {
        reader.skip_blanks();
        if (reader.at_end()) {
            return reader.fail(reader.column(), "no \"=\" and command after the label");
        }
        int start = reader.column();
        std::string option = reader.bare();
        // The "=" must stand between blanks. In "limit=5" the whole is read as one option name and
        // refused below.
        if (option == "=") {
            break;
        }
        if (std::find(given.begin(), given.end(), option) != given.end()) {
            return reader.fail(start, option + " is given twice");
        }
        // Stored before the name is known to be good, which does no harm, since an unknown name
        // ends the parse further down.
        given.push_back(option);
        if (option == "limit") {
            if (!reader.seconds(option, item.limit_seconds)) {
                return false;
            }
        } else if (option == "every") {
            if (item.kind != ItemKind::show) {
                return reader.fail(start, "every is for show items alone");
            }
            if (!reader.seconds(option, item.every_seconds)) {
                return false;
            }
        } else if (option == "shell") {
            // Only noted here: it changes how command() reads what follows the "=", which is why
            // options come before it.
            item.shell = true;
        } else {
            return reader.fail(start, std::string("\"") + message_escaped(option) +
                                          "\" is no option (limit, every, shell) nor \"=\"");
        }
    }
    (void)keyword_column;
    return reader.command(item);
}

}  // namespace

std::unique_ptr<Menu> menu_parse(const std::string& text, MenuError& error)
{
    if (text.empty()) {
        error = {0, 0, "the file is empty: a menu needs an item"};
        return nullptr;
    }
    auto top = std::make_unique<Menu>();
    // The bottom entry is the top menu and is never popped, so back() is valid throughout. A size
    // of 1 means that no submenu is open.
    std::vector<Open> open{{top.get(), 0}};
    bool any_item = false;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Steps over the line feed. A file that ends in one gets no extra empty line: for "a\n"
        // start becomes 2, the text's size, and the loop ends. Without one, start ends up past the
        // size, which ends it too.
        start = end + 1;
        ++number;
        // Takes files with CR LF line ends. One carriage return is dropped, before the length is
        // measured.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A line of 4096 bytes passes; one of 4097 is refused at column 4097, the first byte too
        // many.
        if (line.size() > MENU_LINE_MAX) {
            error = {number, int(MENU_LINE_MAX) + 1, "a line holds at most 4096 bytes"};
            return nullptr;
        }
        LineReader reader(line, number, error);
        reader.skip_blanks();
        // A "#" starts a comment only as the first byte that is not blank. Further on it belongs
        // to the statement, and so to the command.
        if (reader.at_end() || line[reader.position()] == '#') {
            continue;
        }
        int keyword_column = reader.column();
        std::string keyword = reader.bare();
        Menu* menu = open.back().menu;
        if (keyword == "title") {
            if (open.size() > 1) {
                reader.fail(keyword_column, "a submenu's title is its label: no title here");
                return nullptr;
            }
            if (!menu->items.empty() || !menu->title.empty()) {
                reader.fail(keyword_column, "the title comes once, before the first item");
                return nullptr;
            }
            if (!reader.label(menu->title)) {
                return nullptr;
            }
        } else if (keyword == "menu") {
            Item item;
            item.kind = ItemKind::submenu;
            if (!reader.label(item.label)) {
                return nullptr;
            }
            item.submenu = std::make_unique<Menu>();
            item.submenu->title = item.label;
            item.submenu->parent = menu;
            // Taken before the item is moved from. The submenu lives on the heap behind a
            // unique_ptr, so its address holds when the item moves or the items vector grows, and
            // the stack and the parent pointers stay valid.
            Menu* inner = item.submenu.get();
            menu->items.push_back(std::move(item));
            open.push_back({inner, number});
        } else if (keyword == "end") {
            if (open.size() == 1) {
                reader.fail(keyword_column, "\"end\" with no menu open");
                return nullptr;
            }
            // Any item counts here, even a lone "back". Whether the file has something to run,
            // confirm or show is asked once, at the end.
            if (menu->items.empty()) {
                reader.fail(keyword_column, "the menu \"" + message_escaped(menu->title) +
                                                "\" ends with no item in it");
                return nullptr;
            }
            open.pop_back();
        } else if (keyword == "back") {
            if (open.size() == 1) {
                reader.fail(keyword_column, "\"back\" is for a submenu: the top has no way back");
                return nullptr;
            }
            Item item;
            item.kind = ItemKind::back;
            if (!reader.label(item.label)) {
                return nullptr;
            }
            menu->items.push_back(std::move(item));
        } else if (keyword == "run" || keyword == "confirm" || keyword == "show") {
            Item item;
            if (!parse_item(reader, keyword, keyword_column, item)) {
                return nullptr;
            }
            menu->items.push_back(std::move(item));
            any_item = true;
        } else {
            reader.fail(keyword_column, std::string("\"") + message_escaped(keyword) +
                                            "\" is no statement (title, menu, end, back, "
                                            "run, confirm, show)");
            return nullptr;
        }
        // For every statement alike: title, menu and back leave the position after their label,
        // end after its keyword. The command items have already used up their line.
        reader.skip_blanks();
        if (!reader.at_end()) {
            reader.fail(reader.column(), "more after the statement's end");
            return nullptr;
        }
    }
    // With several menus open the innermost is named, at the line of its "menu" statement.
    if (open.size() > 1) {
        error = {open.back().line, 1, "the menu \"" + message_escaped(open.back().menu->title) +
                                          "\" is not closed by \"end\""};
        return nullptr;
    }
    // Submenus and "back" items do not set the flag, so a file made of these alone is refused.
    if (!any_item) {
        error = {0, 0, "no item in the file: a menu needs one to run, confirm or show"};
        return nullptr;
    }
    return top;
}

}  // namespace panelmenu
