// panellcdd's server without sockets: the protocol's lines with good and bad arguments,
// answered as Debian's LCDd 0.5.9 answers them (its text after huh? aside where no client
// reads it), and the drawing on a fake clock (frames counted by tick()).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/panellcdd/config.h"
#include "daemon/panellcdd/server.h"

namespace {

// Sends protocol lines, key names and ticks straight to an lcdd::Server and compares the text it
// queues for a client and the two rows it draws. Tables of lines and answers go through play() on
// one Session, so a row stands on the state the rows before it left. The drawing and menu tables
// start a new Session for a row instead. Answers and events gather in the client's out buffer
// until a say() takes them, so tests send a noop to collect what keys and ticks have queued, or to
// drop it before the part under test. The tests at the end read a configuration file from the
// temporary directory and split addresses.
struct Line {
    const char* sent;
    const char* answered;  // every line it brings, listen and ignore too
};

// One server with one client connected, which has not yet said hello. The server must stay
// declared above the number, since members are initialised in that order and add_client() needs a
// built server. It has no constructor, so a test may write Session s{lcdd::Server{settings}}: the
// given server takes the default's place and the number is still taken from it.
struct Session {
    lcdd::Server server{lcdd::Settings{}};
    int number = server.add_client();

    // Gives the server one line and returns what stands in the client's out buffer, which it then
    // empties. What ticks or keys queued since the last call comes back too, ahead of the answer:
    // after a rotation a noop brings "ignore a\nnoop complete\n".
    std::string say(const std::string& line)
    {
        server.command(number, line);
        // A copy, taken before the buffer is cleared on the next line; a reference would be
        // emptied with it.
        std::string out = server.client(number)->out;
        server.client(number)->out.clear();
        return out;
    }
    // Composes a frame from the server's present state and gives its two rows from the top.
    // Nothing here moves time on, so a test samples, ticks and samples again.
    std::vector<std::string> rows()
    {
        lcdd::Frame frame = server.frame();
        return {frame.rows[0], frame.rows[1]};
    }
    // Moves the fake clock on by n frames; with 0, as in many rows of the drawing table, the state
    // stays as the commands left it.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            server.tick();
        }
    }
};

// Plays a table from top to bottom against a single client and compares whole answers, newlines
// included. Since the session is shared, moving or dropping a row can change the answers of those
// below it. EXPECT lets the run go on after a mismatch, so one wrong answer may bring others after
// it.
void play(const std::vector<Line>& lines)
{
    Session s;
    for (const Line& line : lines) {
        EXPECT_EQ(s.say(line.sent), line.answered) << "the line: " << line.sent;
    }
}

TEST(LcddProtocol, BeforeHelloAndTheGreeting)
{
    // Before hello a known command and an unknown one are refused with different texts, so the
    // command's name is looked up before the greeting is asked for. A second hello is answered
    // like the first, and an empty line brings nothing at all.
    play({
        {"screen_add a", "huh? Function returned error \"screen_add\"\n"},
        {"noop", "huh? Function returned error \"noop\"\n"},
        {"foo", "huh? Invalid command \"foo\"\n"},
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"", ""},
        {"noop", "noop complete\n"},
    });
}

TEST(LcddProtocol, ClientAndKeys)
{
    // An unknown option takes no value with it: in "-foo x" both words are reported, one line
    // apiece. The name option is also taken without its dash. A refused key does not fail the
    // command: Enter was reserved exclusively one row earlier, so it is reported, and success
    // still follows. Deleting a key that was not reserved succeeds as well.
    play({
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"client_set -name x", "success\n"},
        {"client_set -name", "huh? Usage: client_set -name <name>\n"},
        {"client_set", "huh? Usage: client_set -name <name>\n"},
        {"client_set -foo x", "huh? invalid parameter (foo)\nhuh? invalid parameter (x)\n"},
        {"client_set name x", "success\n"},
        {"client_set -name a -name b", "huh? Usage: client_set -name <name>\n"},
        // -name last, with nothing after it.
        {"client_set x -name", "huh? invalid parameter (x)\nhuh? Usage: client_set -name <name>\n"},
        {"client_add_key Up", "success\n"},
        {"client_add_key Up", "success\n"},
        {"client_add_key -shared Down", "success\n"},
        {"client_add_key -exclusively Enter", "success\n"},
        {"client_add_key -bad Enter",
         "huh? Invalid option: -bad\nhuh? Could not reserve key \"Enter\"\nsuccess\n"},
        {"client_add_key", "huh? Usage: client_add_key [-exclusively|-shared] {<key>}+\n"},
        {"client_add_key A B C", "success\n"},
        {"client_del_key Up", "success\n"},
        {"client_del_key Zz", "success\n"},
        {"client_del_key", "huh? Usage: client_del_key {<key>}+\n"},
    });
}

TEST(LcddProtocol, Screens)
{
    // The screen a is the client's sole screen and stays on show, so listen and ignore come just
    // where it is added, hidden, shown again or deleted. Mind their order: a change of priority
    // says success first and ignore after, while screen_del says ignore first. A priority's number
    // is read from its leading digits, so 64x passes and 0 or -5 does not. Several options on one
    // line bring one success apiece.
    play({
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"screen_add a", "success\nlisten a\n"},
        {"screen_add a", "huh? Screen already exists\n"},
        {"screen_add", "huh? Usage: screen_add <screenid>\n"},
        {"screen_add b c", "huh? Usage: screen_add <screenid>\n"},
        {"screen_set a -name \"hi there\"", "success\n"},
        {"screen_set a -priority foreground", "success\n"},
        {"screen_set a -priority 5", "success\n"},
        {"screen_set a -priority 300", "success\n"},
        {"screen_set a -priority 64x", "success\n"},
        {"screen_set a -priority -5", "huh? invalid argument at -priority\n"},
        {"screen_set a -priority bogus", "huh? invalid argument at -priority\n"},
        {"screen_set a -priority 0", "huh? invalid argument at -priority\n"},
        {"screen_set a -priority -1", "huh? invalid argument at -priority\n"},
        {"screen_set a -priority", "huh? -priority requires a parameter\n"},
        {"screen_set a -duration x", "success\n"},
        {"screen_set a -heartbeat bad", "success\n"},
        {"screen_set a -heartbeat", "huh? -heartbeat requires a parameter\n"},
        {"screen_set a -backlight blink", "success\n"},
        {"screen_set a -backlight bad", "huh? unknown backlight mode\nsuccess\n"},
        {"screen_set a -cursor bad", "success\n"},
        {"screen_set a -cursor_x 2", "success\n"},
        {"screen_set a -cursor_y 9", "huh? Cursor position outside screen\n"},
        {"screen_set a -cursor_x x", "huh? Cursor position outside screen\n"},
        {"screen_set a -wid 10", "success\n"},
        {"screen_set a -hgt 3", "success\n"},
        {"screen_set a -bogus 1", "huh? invalid parameter\nhuh? invalid parameter\n"},
        {"screen_set a -name", "huh? -name requires a parameter\n"},
        {"screen_set a -name x -priority 2 -duration 8", "success\nsuccess\nsuccess\n"},
        {"screen_set a name x", "success\n"},
        {"screen_set a", "huh? What do you want to set?\n"},
        {"screen_set zz -name x", "huh? Unknown screen id\n"},
        {"screen_set a -priority hidden", "success\nignore a\n"},
        {"screen_set a -priority info", "success\nlisten a\n"},
        {"screen_del zz", "huh? Unknown screen id\n"},
        {"screen_del a", "ignore a\nsuccess\n"},
        {"screen_del a", "huh? Unknown screen id\n"},
    });
}

TEST(LcddProtocol, Widgets)
{
    // Ids are not unique: w1 is added twice, so the first two deletions succeed and the third
    // finds nothing. The frame f must exist before w3 can go into it, and deleting f at the end
    // takes w3 along. A bad coordinate ends the command for a string, icon, scroller or frame, but
    // for a bar or a number the error is followed by success. A brace inside braces is plain text,
    // so {a{b} is one argument.
    play({
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"screen_add a", "success\nlisten a\n"},
        {"widget_add a w1 string", "success\n"},
        {"widget_add a w1 string", "success\n"},
        {"widget_add a w2 bogus", "huh? Invalid widget type\n"},
        {"widget_add a w2", "huh? Usage: widget_add <screenid> <widgetid> <widgettype> [-in <id>]\n"},
        {"widget_add zz w2 string", "huh? Invalid screen id\n"},
        {"widget_add a w3 string -in f", "huh? Error finding frame\n"},
        {"widget_add a f frame", "success\n"},
        {"widget_add a w3 string -in f", "success\n"},
        {"widget_add a w4 string -in", "huh? Specify a frame to place widget in\n"},
        {"widget_add a w4 string -in f extra",
         "huh? Usage: widget_add <screenid> <widgetid> <widgettype> [-in <id>]\n"},
        {"widget_add a w5 string extra", "success\n"},
        // LCDd 0.5.9 ends on this one (w1 is no frame); here it is refused.
        {"widget_add a w6 string -in w1", "huh? Error finding frame\n"},
        {"widget_set a w1 1 1 \"hello\"", "success\n"},
        {"widget_set a w1 1 1", "huh? Wrong number of arguments\n"},
        {"widget_set a w1 x 1 hi", "huh? Invalid coordinates\n"},
        {"widget_set a w1 0 0 hi", "success\n"},
        {"widget_set a w1 99 99 hi", "success\n"},
        // A coordinate begins with a digit, as LCDd reads it: no sign, a tail let go.
        {"widget_set a w1 -3 1 hi", "huh? Invalid coordinates\n"},
        {"widget_set a w1 3 -1 hi", "huh? Invalid coordinates\n"},
        {"widget_set a w1 +3 1 hi", "huh? Invalid coordinates\n"},
        {"widget_set a w1 3x 1x hi", "success\n"},
        {"widget_set a zz 1 1 hi", "huh? Unknown widget id\n"},
        {"widget_set zz w1 1 1 hi", "huh? Unknown screen id\n"},
        {"widget_set a w1 1 1 hi extra", "huh? Wrong number of arguments\n"},
        {"widget_set a w1 1 1 {hi there}", "success\n"},
        {"widget_set a w1 1 1 \"a\\\"b\"", "success\n"},
        {"widget_set a w1 1 1 \"unterminated", "huh? Could not parse command\n"},
        {"widget_set a w1 1 1 {a{b}", "success\n"},
        {"widget_set a w1 1 1 ab\"cd\"ef", "huh? Wrong number of arguments\n"},
        {"widget_add a t title", "success\n"},
        {"widget_set a t hello", "success\n"},
        {"widget_set a t", "huh? Usage: widget_set <screenid> <widgetid> <widget-SPECIFIC-data>\n"},
        {"widget_set a t a b", "huh? Wrong number of arguments\n"},
        {"widget_add a h hbar", "success\n"},
        {"widget_set a h 1 2 20", "success\n"},
        {"widget_set a h 1 2", "huh? Wrong number of arguments\n"},
        {"widget_set a h 1 2 x", "success\n"},
        {"widget_set a h -1 2 5", "huh? Invalid coordinates\nsuccess\n"},
        {"widget_add a i icon", "success\n"},
        {"widget_set a i 1 1 HEART_OPEN", "success\n"},
        {"widget_set a i 1 1 BOGUS", "huh? Invalid icon name\n"},
        {"widget_set a i 1 1", "huh? Wrong number of arguments\n"},
        {"widget_set a i 1 -1 STOP", "huh? Invalid coordinates\n"},
        {"widget_add a s scroller", "success\n"},
        {"widget_set a s 1 1 16 2 h 8 \"abc\"", "success\n"},
        {"widget_set a s 1 1 16 2 x 8 \"abc\"", "huh? Invalid direction\n"},
        {"widget_set a s 1 1 16 2 h 8", "huh? Wrong number of arguments\n"},
        {"widget_set a s 1 1 16 2 h x \"abc\"", "success\n"},
        {"widget_set a s 1 1 -16 2 h 1 abc", "huh? Invalid coordinates\n"},
        {"widget_add a n num", "success\n"},
        {"widget_set a n 1 10", "success\n"},
        {"widget_set a n 1 x", "huh? Invalid number\nsuccess\n"},
        {"widget_set a n 1 -1", "huh? Invalid number\nsuccess\n"},
        {"widget_set a n 1 11", "success\n"},
        {"widget_set a n 1 5x", "success\n"},
        {"widget_set a n -1 5", "huh? Invalid coordinates\nsuccess\n"},
        {"widget_set a f 1 1 16 2 16 4 v 8", "success\n"},
        {"widget_set a f 1 1 16 2 16 4 v", "huh? Wrong number of arguments\n"},
        {"widget_set a f -1 1 16 2 16 4 v 8", "huh? Invalid coordinates\n"},
        {"widget_set a f 1 1 16 2 x 4 v 8", "huh? Invalid coordinates\n"},
        {"widget_set a f 1 1 16 2 16 4 q 8", "huh? Invalid direction\n"},
        // w1 was added twice: two go.
        {"widget_del a w1", "success\n"},
        {"widget_del a w1", "success\n"},
        {"widget_del a w1", "huh? Invalid widget id\n"},
        {"widget_del a", "huh? Usage: widget_del <screenid> <widgetid>\n"},
        {"widget_del zz a", "huh? Invalid screen id\n"},
        // A frame goes with what is in it.
        {"widget_del a f", "success\n"},
        {"widget_set a w3 1 1 x", "huh? Unknown widget id\n"},
    });
}

TEST(LcddProtocol, MenusAndTheRest)
{
    // The rows before client_set -name show which menu commands need a name first. Later rows lean
    // on earlier ones: deleting m1 takes x3 with it, so setting x3 then fails on the menu's id.
    // With options, what counts is whether the value was consumed: "-value bad" gives one error,
    // while for "-bogus 1" the 1 is left over and reported as a non-option. The item is added all
    // the same, so success closes these answers.
    play({
        {"hello", "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"menu_add_item \"\" m1 menu \"Hello\"", "huh? You need to give your client a name first\n"},
        {"menu_set_item \"\" a1 -text \"New\"", "huh? Cannot find menu id\n"},
        {"menu_del_item \"\" a1", "huh? Client has no menu\n"},
        {"menu_goto m1", "huh? Cannot find menu id\n"},
        {"menu_set_main \"\"", "success\n"},
        {"client_set -name cl", "success\n"},
        {"menu_add_item \"\" m1 menu \"Hello\"", "success\n"},
        {"menu_add_item \"\" a1 action \"Act\"", "success\n"},
        {"menu_add_item \"\" a1 action \"Act\"", "huh? Item id already in use\n"},
        {"menu_add_item \"\" c1 checkbox \"Chk\" -value on", "success\n"},
        {"menu_add_item \"\" r1 ring \"Ring\" -strings \"a\\tb\"", "success\n"},
        {"menu_add_item \"\" x1 bogus \"X\"", "huh? Invalid menuitem type\n"},
        {"menu_add_item \"zz\" x2 action \"X\"", "huh? Cannot find menu id\n"},
        {"menu_add_item m1 x3 action \"X\"", "success\n"},
        {"menu_add_item m1 x4 action", "success\n"},
        {"menu_add_item m1 x5",
         "huh? Usage: menu_add_item <menuid> <newitemid> <type> [<text>] [<option>]+\n"},
        {"menu_add_item \"\" c2 checkbox \"C2\" -value bad",
         "huh? Could not interpret value at option: \"-value\"\nsuccess\n"},
        {"menu_add_item \"\" c3 checkbox \"C3\" -bogus 1",
         "huh? Unknown option: \"-bogus\"\nhuh? Found non-option: \"1\"\nsuccess\n"},
        // Each type's own options, and the kind of value each takes, as LCDd takes them.
        {"menu_add_item \"\" o1 action \"A\" -value 1",
         "huh? Option not valid for menuitem type: \"-value\"\nhuh? Found non-option: \"1\"\n"
         "success\n"},
        {"menu_add_item \"\" o2 action \"A\" -menu_result bogus",
         "huh? Could not interpret value at option: \"-menu_result\"\n"
         "huh? Found non-option: \"bogus\"\nsuccess\n"},
        {"menu_add_item \"\" o3 checkbox \"C\" -allow_gray yes",
         "huh? Could not interpret value at option: \"-allow_gray\"\nsuccess\n"},
        {"menu_add_item \"\" o4 checkbox \"C\" -allow_gray true -value gray", "success\n"},
        {"menu_add_item \"\" o5 slider \"S\" -stepsize 5x -value \" +5\" -minvalue -5",
         "huh? Could not interpret value at option: \"-stepsize\"\nsuccess\n"},
        {"menu_add_item \"\" o6 numeric \"N\" -stepsize 2",
         "huh? Option not valid for menuitem type: \"-stepsize\"\nhuh? Found non-option: \"2\"\n"
         "success\n"},
        {"menu_add_item \"\" o7 alpha \"L\" -allow_caps FALSE -maxlength x",
         "huh? Could not interpret value at option: \"-allow_caps\"\n"
         "huh? Could not interpret value at option: \"-maxlength\"\nsuccess\n"},
        {"menu_add_item \"\" o8 ip \"I\" -v6 1 -maxlength 4",
         "huh? Could not interpret value at option: \"-v6\"\n"
         "huh? Option not valid for menuitem type: \"-maxlength\"\nhuh? Found non-option: \"4\"\n"
         "success\n"},
        {"menu_add_item \"\" o9 ring \"R\" -value 1x -maxvalue 1",
         "huh? Could not interpret value at option: \"-value\"\n"
         "huh? Option not valid for menuitem type: \"-maxvalue\"\nhuh? Found non-option: \"1\"\n"
         "success\n"},
        {"menu_add_item \"\" o10 action \"A\" -next _close_ -prev x",
         "huh? Cannot find predecessor 'x' for item 'o10'\nsuccess\n"},
        {"menu_add_item \"\" o11 menu \"M\" -next _quit_ -is_hidden maybe",
         "huh? Cannot set successor of 'o11': wrong type 'menu'\n"
         "huh? Could not interpret value at option: \"-is_hidden\"\nsuccess\n"},
        {"menu_set_item \"\" a1 -text \"New\"", "success\n"},
        {"menu_set_item \"\" zz -text \"New\"", "huh? Cannot find item\n"},
        {"menu_set_item \"\" a1", "huh? Usage: menu_set_item <menuid> <itemid> {<option>}+\n"},
        {"menu_del_item \"\" a1", "success\n"},
        {"menu_del_item \"\" a1", "huh? Cannot find item\n"},
        {"menu_del_item \"\" m1", "success\n"},
        {"menu_set_item m1 x3 -text \"Y\"", "huh? Cannot find menu id\n"},
        {"menu_goto c1", "menuevent enter c1\nsuccess\n"},
        {"menu_goto zz", "huh? Cannot find menu id\n"},
        // A second argument is the item's predecessor; _main_ is the server's menu.
        {"menu_goto c1 nowhere",
         "huh? Cannot find predecessor 'nowhere' for item 'c1'\nmenuevent enter c1\nsuccess\n"},
        {"menu_set_main _main_", "success\n"},
        {"menu_del_item zz c1", "huh? Client has no menu\n"},
        {"hello extra",
         "huh? extra parameters ignored\n"
         "connect LCDproc 0.5.9 protocol 0.3 lcd wid 16 hgt 2 cellwid 5 cellhgt 8\n"},
        {"info extra", "huh? Extra arguments ignored...\npanellcdd on a panel of 16x2\n"},
        {"sleep x", "huh? invalid parameter...\n"},
        {"menu_set_main zz", "huh? Cannot find menu id\n"},
        {"backlight on", "success\n"},
        {"backlight bad", "success\n"},
        {"backlight", "huh? Usage: backlight {on|off|toggle|blink|flash}\n"},
        {"output on", "success\n"},
        {"output 5", "success\n"},
        {"output", "huh? Usage: output {on|off|<num>}\n"},
        {"output x", "huh? invalid parameter...\n"},
        {"sleep 1", "sleeping 1 seconds\nhuh? ignored (not fully implemented)\n"},
        {"sleep", "huh? Usage: sleep <secs>\n"},
    });
}

TEST(LcddProtocol, Bounds)
{
    // The bounds are set so low that the third screen and the second widget already pass them.
    // They must be in the settings before the server is built from these.
    lcdd::Settings settings;
    settings.most_screens = 2;
    settings.most_widgets = 1;
    lcdd::Server server(settings);
    int n = server.add_client();
    // Like Session's say(), but keeps just the first line of the answer, without its newline. The
    // listen line that follows the first screen_add is dropped this way, so the rows below compare
    // the result alone. With no newline in the answer, find() gives npos and substr() returns the
    // text whole.
    auto say = [&](const std::string& line) {
        server.command(n, line);
        std::string out = server.client(n)->out;
        server.client(n)->out.clear();
        return out.substr(0, out.find('\n'));
    };
    say("hello");
    EXPECT_EQ(say("screen_add a"), "success");
    EXPECT_EQ(say("screen_add b"), "success");
    // The refused screen c leaves a and b in place: the widget lines below still find a.
    EXPECT_EQ(say("screen_add c"), "huh? Too many screens (at most 2)");
    EXPECT_EQ(say("widget_add a w string"), "success");
    EXPECT_EQ(say("widget_add a v string"), "huh? Too many widgets (at most 1)");
    // A long argument is kept to its bound, not refused.
    EXPECT_EQ(say("widget_set a w 1 1 {" + std::string(100000, 'x') + "}"), "success");
    // The index 0 is the first screen and the first widget added, a and w. For the sizes to be
    // equal the bound must lie at or below the 100000 characters sent; a larger bound would need a
    // longer text here.
    EXPECT_EQ(server.client(n)->screens[0].widgets[0].text.size(), settings.most_text);
}

TEST(LcddProtocol, ByeSaysIgnoreAndCloses)
{
    // The answer to screen_add is dropped by not using what say() returns; without that call the
    // listen line would stand before the ignore line compared below.
    Session s;
    s.say("hello");
    s.say("screen_add s");
    EXPECT_EQ(s.say("bye"), "ignore s\n");
    // After bye the client is still in the server, marked as closing, so its last lines can be
    // read from out. Taking it away is a separate call, remove_client().
    EXPECT_TRUE(s.server.client(s.number)->closing);
}

TEST(LcddProtocol, SplitArguments)
{
    using Args = std::vector<std::string>;
    // A run of blanks or a tab counts as one break, so "a  b\tc" gives three arguments and no
    // empty ones. The parentheses round Args{...} are needed: without them the macro would take
    // the commas in the braces as its own.
    EXPECT_EQ(lcdd::split_arguments("a  b\tc"), (Args{"a", "b", "c"}));
    EXPECT_EQ(lcdd::split_arguments("w \"x y\" {p q}"), (Args{"w", "x y", "p q"}));
    // Without the C++ escapes the line is "a\"b\\c" in its outer quotes: a backslash keeps the
    // next character as it stands, and the one argument is a"b\c.
    EXPECT_EQ(lcdd::split_arguments("\"a\\\"b\\\\c\""), (Args{"a\"b\\c"}));
    EXPECT_EQ(lcdd::split_arguments("{a{b}"), (Args{"a{b"}));
    // Empty quotes give one empty argument, not none. The menu commands need this: in
    // menu_add_item "" m1 menu "Hello" the empty id names the client's own top menu, and losing it
    // would shift the arguments after it.
    EXPECT_EQ(lcdd::split_arguments("\"\""), (Args{""}));
    // A quote or brace left open gives no result at all, not the arguments found so far. In the
    // protocol this is the answer "Could not parse command".
    EXPECT_FALSE(lcdd::split_arguments("\"open"));
    EXPECT_FALSE(lcdd::split_arguments("{open"));
}

// --- The drawing, on the frames counted by tick() ---

struct Drawn {
    // Names the row in the failure messages; the test does not send it.
    const char* what;
    std::vector<std::string> commands;  // after hello and screen_add a, heartbeat off
    // Frames to pass between the last command and the comparison.
    int ticks;
    // Both rows are compared at the panel's full 16 cells, so the blanks at the end belong to the
    // expected text.
    const char* row0;
    const char* row1;
};

TEST(LcddDrawing, WidgetsAsTheTextDriverDrawsThem)
{
    // Columns and rows count from 1: a string at 3 2 leaves two blanks on the second row. A bar's
    // length is in pixels, with cells of 5 by 8, and is not simply divided: 5 pixels give one
    // cell, 6 two and 10 three. A vbar grows upwards from its row, so 8 pixels reach the row
    // above. In the frame row, the string at 1 2 inside a frame at 3 1 lands on column 3, row 2,
    // and its 14 letters run on to the panel's edge, past the frame's right side at 6.
    const std::vector<Drawn> table = {
        {"a string", {"widget_add a s string", "widget_set a s 3 2 {hi}"}, 0,
         "                ", "  hi            "},
        {"clipped at the edge", {"widget_add a s string", "widget_set a s 10 2 {clipped at the edge}"},
         0, "                ", "         clipped"},
        {"off the rows and left of them",
         {"widget_add a s string", "widget_set a s 1 3 {x}", "widget_add a t string",
          "widget_set a t 0 1 {zero}", "widget_add a u num", "widget_set a u 1 11"},
         0, "                ", "                "},
        {"a screen's -wid and -hgt clip nothing, as LCDd draws them",
         {"screen_set a -wid 3 -hgt 1", "widget_add a s string", "widget_set a s 1 2 {abcdef}"},
         0, "                ", "abcdef          "},
        {"-wid 0", {"screen_set a -wid 0 -hgt 0", "widget_add a s string",
                    "widget_set a s 2 1 {x}"}, 0, " x              ", "                "},
        {"a text's bytes one a cell, UTF-8 as sent, cut at the edge",
         {"widget_add a s string", "widget_set a s 12 1 {h\xc3\xa9llo}"}, 0,
         "           h\xc3\xa9ll", "                "},
        {"a title", {"widget_add a t title", "widget_set a t hi"}, 0,
         "## hi ##########", "                "},
        {"hbar 5 px: a cell", {"widget_add a h hbar", "widget_set a h 1 1 5"}, 0,
         "-               ", "                "},
        {"hbar 6 px: two", {"widget_add a h hbar", "widget_set a h 1 1 6"}, 0,
         "--              ", "                "},
        {"hbar 10 px: three", {"widget_add a h hbar", "widget_set a h 1 1 10"}, 0,
         "---             ", "                "},
        {"hbar 0 px: none", {"widget_add a h hbar", "widget_set a h 1 1 0"}, 0,
         "                ", "                "},
        {"hbar to the edge", {"widget_add a h hbar", "widget_set a h 14 1 100"}, 0,
         "             ---", "                "},
        {"vbar 7 px", {"widget_add a v vbar", "widget_set a v 1 2 7"}, 0,
         "                ", "|               "},
        {"vbar 8 px", {"widget_add a v vbar", "widget_set a v 1 2 8"}, 0,
         "|               ", "|               "},
        {"icons", {"widget_add a i icon", "widget_set a i 1 1 STOP", "widget_add a j icon",
                   "widget_set a j 4 1 ARROW_UP", "widget_add a k icon"}, 0,
         "?] ^            ", "                "},
        {"a big 8 at the edge", {"widget_add a n num", "widget_set a n 15 8"}, 0,
         "               _", "              |_"},
        {"a big 4 and a colon", {"widget_add a n num", "widget_set a n 1 4", "widget_add a c num",
                                 "widget_set a c 4 10"}, 0,
         "                ", "|_|.            "},
        {"a scroller that fits", {"widget_add a s scroller", "widget_set a s 1 2 16 2 h 1 {short}"},
         5, "                ", "short           "},
        {"a scroller steps at most every 2 frames",
         {"widget_add a s scroller", "widget_set a s 1 1 4 1 h 1 {abcdefgh}"}, 3,
         "bcde            ", "                "},
        {"a frame: in from its corner, on past its right side",
         {"widget_add a f frame", "widget_set a f 3 1 6 2 4 2 v 8",
          "widget_add a s string -in f", "widget_set a s 1 2 {inside the frame}"}, 0,
         "                ", "  inside the fra"},
    };
    for (const Drawn& d : table) {
        // A new session for each row, so that no widget of the row before is still on the screen.
        Session s;
        s.say("hello");
        s.say("screen_add a");
        // The heartbeat is on for a new screen and takes the last cell of the first row, which
        // would spoil the 16 cells compared.
        s.say("screen_set a -heartbeat off");
        for (const std::string& c : d.commands) {
            std::string answer = s.say(c);
            // A refused command would leave the row blank or half drawn, and the picture alone
            // would not tell why. The answer is checked here so that a mistake in the table shows
            // up as such.
            EXPECT_EQ(answer.find("huh?"), std::string::npos) << d.what << ": " << c << ": " << answer;
        }
        s.ticks(d.ticks);
        EXPECT_EQ(s.rows(), (std::vector<std::string>{d.row0, d.row1})) << d.what;
    }
}

TEST(LcddDrawing, ATitleTooLongScrollsAndComesBack)
{
    // The title's frame takes three cells at each end, which leaves 10 of 16 for the text.
    // "exactly twelve" has 14 characters, so it has 4 steps to go: from "exactly tw" to "tly
    // twelve".
    Session s;
    s.say("hello");
    s.say("screen_add a");
    s.say("screen_set a -heartbeat off");
    s.say("widget_add a t title");
    s.say("widget_set a t {exactly twelve}");
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        std::string row = s.rows()[0];
        // These checks are ASSERT, not EXPECT, because substr(13) throws on a row shorter than 13
        // cells. They also hold in the frame while the text moves: the marks and their blanks stay
        // put in each sample.
        ASSERT_EQ(row.size(), 16u);
        ASSERT_EQ(row.substr(0, 3), "## ");
        ASSERT_EQ(row.substr(13), " ##");
        // A row is kept just when it differs from the one before, so a pause counts once. That
        // gives the count at the end its meaning: finding the start twice shows that the text went
        // away and came back, not that it stood still for two frames.
        if (seen.empty() || seen.back() != row) {
            seen.push_back(row);
        }
        s.ticks(1);
    }
    EXPECT_EQ(seen.front(), "## exactly tw ##");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "## tly twelve ##"), seen.end());
    EXPECT_GE(std::count(seen.begin(), seen.end(), "## exactly tw ##"), 2);
}

TEST(LcddDrawing, AScrollerGoesBackAndForthAtTheLinesPace)
{
    // Six letters in a window of four give the offsets 0, 1 and 2. A step takes two frames, and
    // the far end is held for four before the way back begins: the samples 4 to 7 are all "cdef".
    Session s;
    s.say("hello");
    s.say("screen_add a");
    s.say("screen_set a -heartbeat off");
    s.say("widget_add a s scroller");
    s.say("widget_set a s 1 1 4 1 h 1 {abcdef}");  // speed 1: as fast as it may go
    std::vector<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        // The sample comes before the tick, so the first one is the state before time has moved.
        // Swapping the two lines would shift the expected list by one.
        seen.push_back(s.rows()[0].substr(0, 4));
        s.ticks(1);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"abcd", "abcd", "bcde", "bcde", "cdef", "cdef",
                                              "cdef", "cdef", "bcde", "bcde", "abcd", "abcd"}));
}

TEST(LcddDrawing, PrioritiesRotationAndTimeout)
{
    // A short wait of 16 frames, so that the rotation can be counted tick by tick below.
    lcdd::Settings settings;
    settings.wait_time_frames = 16;
    lcdd::Server server(settings);
    int one = server.add_client();
    int two = server.add_client();
    // Session holds one client, and two are needed here, so this say() takes the client's number.
    // Both buffers fill on their own: the change from a to b puts the ignore in one and the listen
    // in the other.
    auto say = [&](int n, const std::string& line) {
        server.command(n, line);
        std::string out = server.client(n)->out;
        server.client(n)->out.clear();
        return out;
    };
    // The id of the screen on show, or "-" when on_show() gives a null pointer, as it does once
    // both screens are hidden.
    auto shown = [&]() {
        const lcdd::Screen* s = server.on_show();
        return s ? s->id : std::string("-");
    };
    say(one, "hello");
    say(two, "hello");
    EXPECT_EQ(say(one, "screen_add a"), "success\nlisten a\n");
    // No listen follows, since a is on show already and b is of the same class: a new screen waits
    // for its turn.
    EXPECT_EQ(say(two, "screen_add b"), "success\n");
    EXPECT_EQ(shown(), "a");
    // Same class: a for its WaitTime, then b, then a again.
    for (int i = 0; i < 15; ++i) {
        server.tick();
    }
    EXPECT_EQ(shown(), "a");
    // The 16th tick makes the change; after 15 the first screen still stood.
    server.tick();
    EXPECT_EQ(shown(), "b");
    // The line left by the rotation comes out ahead of the noop's own answer.
    EXPECT_EQ(say(one, "noop"), "ignore a\nnoop complete\n");
    EXPECT_EQ(say(two, "noop"), "listen b\nnoop complete\n");
    // A -duration of its own: b's 4 frames.
    say(two, "screen_set b -duration 4");
    // The wait is kept for each screen: b goes after its 4 frames, and the other 12 fall within
    // the 16 that a has.
    for (int i = 0; i < 16; ++i) {
        server.tick();
    }
    EXPECT_EQ(shown(), "a");
    // A foreground screen goes before info ones, with no rotation to them; a background
    // one only when nothing else is.
    say(two, "screen_set b -priority foreground");
    // No tick has passed since the priority was set: a screen of a higher class is shown at once,
    // without waiting for the other's turn to end.
    EXPECT_EQ(shown(), "b");
    // 40 frames are more than two full waits of 16, so a rotation that took in the info screen
    // would have shown a by now.
    for (int i = 0; i < 40; ++i) {
        server.tick();
    }
    EXPECT_EQ(shown(), "b");
    EXPECT_EQ(server.shown_priority(), lcdd::Priority::foreground);
    // An alert with a timeout: on for its 3 frames, then gone.
    say(one, "screen_add alarm");
    say(one, "screen_set alarm -priority alert -timeout 3");
    EXPECT_EQ(shown(), "alarm");
    server.tick();
    server.tick();
    EXPECT_EQ(shown(), "alarm");
    // The third tick uses up the timeout and b, the foreground screen, is back at once.
    server.tick();
    EXPECT_EQ(shown(), "b");
    // The timeout deleted the screen, it did not just hide it. The ignore was queued when the
    // alarm ended; the second line is the answer to screen_del, which no longer finds the id.
    EXPECT_EQ(say(one, "screen_del alarm"), "ignore alarm\nhuh? Unknown screen id\n");
    // Hidden is never shown; nothing else left: nothing on show.
    say(one, "screen_set a -priority hidden");
    say(two, "screen_set b -priority hidden");
    EXPECT_EQ(shown(), "-");
    EXPECT_EQ(server.shown_priority(), lcdd::Priority::hidden);
    // A client that goes takes its screens.
    say(two, "screen_set b -priority alert");
    EXPECT_EQ(shown(), "b");
    // With the client goes its screen b. The other client's a is still there but hidden, so
    // nothing is left to show. The number in two must not be used after this.
    server.remove_client(two);
    EXPECT_EQ(shown(), "-");
}

TEST(LcddDrawing, NumbersForPriorities)
{
    // As LCDd 0.5.9 takes them: up to 64 foreground, up to 191 info, then background.
    Session s;
    s.say("hello");
    s.say("screen_add a");
    s.say("screen_add b");
    // The order of the pairs matters. The screen a stays at info, and 64 lifts b over it. At 65
    // both are info, and b stays because it is already on show; started from a, the same number
    // would leave a in place. 192 drops b to background and a returns.
    for (const auto& [number, shown] : std::vector<std::pair<const char*, const char*>>{
             {"64", "b"}, {"65", "b"}, {"191", "b"}, {"192", "a"}, {"1", "b"}, {"300", "a"}}) {
        s.say(std::string("screen_set b -priority ") + number);
        // on_show() is used without a null check: a is not hidden in this test, so there is a
        // screen to show.
        EXPECT_EQ(s.server.on_show()->id, shown) << number;
    }
}

TEST(LcddDrawing, AutoRotateOffKeepsTheScreen)
{
    lcdd::Settings settings;
    // 20 ticks are five times this wait, so a rotation would have come to b and back more than
    // once, ending on either by the count; the test rests on the setting alone to keep a.
    settings.wait_time_frames = 4;
    settings.auto_rotate = false;
    lcdd::Server server(settings);
    int n = server.add_client();
    server.command(n, "hello");
    server.command(n, "screen_add a");
    server.command(n, "screen_add b");
    for (int i = 0; i < 20; ++i) {
        server.tick();
    }
    EXPECT_EQ(server.on_show()->id, "a");
}

TEST(LcddDrawing, TheHeartbeatCellAndBehindANativeClient)
{
    Session s;
    s.say("hello");
    s.say("screen_add a");
    std::string beat;
    for (int i = 0; i < 16; ++i) {
        // The last cell of the first row, sampled once a frame: eight frames of one mark and then
        // eight of the other.
        beat += s.rows()[0][15];
        s.ticks(1);
    }
    EXPECT_EQ(beat, "########--------");
    s.say("screen_set a -heartbeat off");
    EXPECT_EQ(s.rows()[0][15], ' ');
    // Behind another client the screen is not seen, so its client is told to ignore it, and to
    // listen again once the server is back in front. The screen itself is not changed in between.
    s.server.set_in_front(false);
    EXPECT_EQ(s.say("noop"), "ignore a\nnoop complete\n");
    s.server.set_in_front(true);
    EXPECT_EQ(s.say("noop"), "listen a\nnoop complete\n");
}

TEST(LcddKeys, ExclusiveFirstThenTheScreenOnShow)
{
    lcdd::Server server{lcdd::Settings{}};
    // The first client owns the one screen and so is the one on show; the second has none, and can
    // get a key just by holding it exclusively.
    int shown = server.add_client();
    int other = server.add_client();
    auto say = [&](int n, const std::string& line) {
        server.command(n, line);
        std::string out = server.client(n)->out;
        server.client(n)->out.clear();
        return out;
    };
    say(shown, "hello");
    say(other, "hello");
    say(shown, "screen_add s");
    say(shown, "client_add_key Down");
    say(other, "client_add_key Down");
    say(other, "client_add_key -exclusively Up");
    EXPECT_EQ(say(shown, "client_add_key -exclusively Up"),
              "huh? Could not reserve key \"Up\"\nsuccess\n");
    // As LCDd keeps them: one shared twice is held until it is let go twice, and a key
    // shared (by the client itself too) is not taken exclusively.
    EXPECT_EQ(say(shown, "client_add_key Enter Enter"), "success\n");
    EXPECT_EQ(say(shown, "client_del_key Enter"), "success\n");
    EXPECT_EQ(say(shown, "client_add_key -exclusively Enter"),
              "huh? Could not reserve key \"Enter\"\nsuccess\n");
    say(shown, "client_del_key Enter");
    // The menu key is the server's: nobody reserves it.
    EXPECT_EQ(say(other, "client_add_key Escape"),
              "huh? Could not reserve key \"Escape\"\nsuccess\n");
    EXPECT_EQ(say(other, "client_add_key -exclusively Escape"),
              "huh? Could not reserve key \"Escape\"\nsuccess\n");
    // Both clients share Down, but the line goes to the one whose screen is on show. Up goes to
    // its exclusive holder, though that client shows nothing.
    server.key("Down");
    server.key("Up");
    server.key("Enter");  // nobody's: the rotation's
    EXPECT_EQ(say(shown, "noop"), "key Down\nnoop complete\n");
    EXPECT_EQ(say(other, "noop"), "key Up\nnoop complete\n");
    // The Enter that no client held fell through to the server, where it stopped the rotation.
    EXPECT_FALSE(server.rotating());
}

TEST(LcddMenu, AClientsMenuWalkedWithTheKeys)
{
    // The lines lcdexec sends for a menu of its own.
    Session s;
    // The items 3 and 4 go into the menu 2, so that one must be made first. The name must come
    // before the items too, as a client without one may not add to its menu.
    for (const char* line : {"hello", "client_set -name {appliance}",
                             "menu_add_item \"\" \"1\" action \"Make it\"",
                             "menu_set_item \"\" \"1\" -menu_result quit",
                             "menu_add_item \"\" \"2\" menu \"More\"",
                             "menu_add_item \"2\" \"3\" action \"Other\"",
                             "menu_add_item \"2\" \"4\" checkbox \"Lamp\"",
                             "screen_add s"}) {
        s.say(line);
    }
    // Drops the listen line of the new screen, so that the next noop shows just what opening the
    // menu brought.
    s.say("noop");
    EXPECT_EQ(s.server.shown_priority(), lcdd::Priority::info);
    s.server.key("Escape");  // the menu key, which no client holds
    EXPECT_TRUE(s.server.menu_open());
    EXPECT_EQ(s.server.shown_priority(), lcdd::Priority::input);
    // The first > is the cursor, and the one after a name marks an entry that opens a menu. The
    // client's menu appears in the main menu under the name it gave with client_set.
    EXPECT_EQ(s.rows(), (std::vector<std::string>{"Main menu       ", ">appliance >    "}));
    EXPECT_EQ(s.say("noop"), "ignore s\nnoop complete\n");
    s.server.key("Enter");
    EXPECT_EQ(s.rows(), (std::vector<std::string>{"appliance       ", ">Make it        "}));
    s.server.key("Down");
    EXPECT_EQ(s.rows()[1], ">More >         ");
    s.server.key("Enter");
    EXPECT_EQ(s.rows(), (std::vector<std::string>{"More            ", ">Other          "}));
    // Up from the first entry goes round to the last, the checkbox, which shows its state behind
    // its text.
    s.server.key("Up");
    EXPECT_EQ(s.rows()[1], ">Lamp off       ");
    s.server.key("Enter");
    EXPECT_EQ(s.rows()[1], ">Lamp on        ");
    // The cursor is on the first entry again and not on More, where it stood when the submenu was
    // opened. The Enter below relies on this to reach the item with the quit result.
    s.server.key("Escape");  // back to the top of the client's menu
    EXPECT_EQ(s.rows()[1], ">Make it        ");
    s.server.key("Enter");  // its result: quit, the menu shut
    EXPECT_FALSE(s.server.menu_open());
    // The events have gathered in the order of the keys since the last noop. Opening the main menu
    // told the client nothing but ignore; its events begin on entering its own menu. The listen
    // comes last, when the shut menu uncovers the screen.
    EXPECT_EQ(s.say("noop"),
              "menuevent enter _client_menu_\nmenuevent enter 2\nmenuevent update 4 on\n"
              "menuevent leave 2\nmenuevent select 1\nlisten s\nnoop complete\n");
    // The menu key is the server's alone: no client reserves it, and it opens the menu.
    EXPECT_EQ(s.say("client_add_key Escape"), "huh? Could not reserve key \"Escape\"\nsuccess\n");
    s.server.key("Escape");
    EXPECT_TRUE(s.server.menu_open());
    EXPECT_EQ(s.say("noop"), "ignore s\nnoop complete\n");
}

// The items edited with the keys, each a row: the lines that make it, the keys pressed
// once it is under the cursor, what the client is told and the rows drawn at the end.
struct Edit {
    const char* item;   // menu_add_item's line, after "menu_add_item \"\" i "
    const char* keys;   // E Enter, U Up, D Down, X Escape
    // The noop sent before the keys takes away the line for entering the client's menu, so these
    // begin with what the first key of the row brings.
    const char* told;   // the menuevent lines after the first Enter
    const char* row1;
    const char* row2;
};

TEST(LcddMenu, RingSliderNumericAlphaAndIpEditedWithTheKeys)
{
    // A digit goes round from 0 to 9: Down on the 010 of an address gives 910, which is refused at
    // the end. In the Port row 042 is opened, Up makes it 142, Enter moves on, Down makes it 132,
    // and two Enters pass the last digit and take it. An address has 12 digits, so 11 Enters lead
    // from the first to the last, and one more takes it. A refused value brings no update line,
    // and the v is over the first cell again.
    const std::vector<Edit> table = {
        // A ring turns on Enter, round to its first string; the list shows it.
        {"ring Mode -strings \"a\tb\tc\" -value 1", "EE",
         "menuevent update i 2\nmenuevent update i 0\n", "appliance       ", ">Mode a         "},
        // A slider: Up plus, Down minus by its step, within its ends; Enter shuts it.
        {"slider Vol -value 8 -maxvalue 10 -stepsize 2 -mintext - -maxtext +", "EUUDE",
         "menuevent enter i\nmenuevent plus i 10\nmenuevent plus i 10\nmenuevent minus i 8\n"
         "menuevent leave i\n", "appliance       ", ">Vol            "},
        {"slider Vol -value 5 -mintext - -maxtext +", "E", "menuevent enter i\n", "Vol             ",
         "--             +"},
        // Numeric: a digit at a time, Enter to the next; the last Enter takes it. A v on the
        // title row stands over the cell under change (the panel shows no cursor).
        {"numeric Port -value 42 -maxvalue 999", "EUEDEE",
         "menuevent enter i\nmenuevent update i 132\nmenuevent leave i\n", "appliance       ",
         ">Port           "},
        {"numeric Port -value 42 -maxvalue 999", "EUEU", "menuevent enter i\n",
         "Pvrt            ", "152             "},
        // Beyond its most: not taken, back to the first cell; Escape leaves it as it was.
        {"numeric N -value 5 -maxvalue 20", "EDEEX", "menuevent enter i\nmenuevent leave i\n",
         "appliance       ", ">N              "},
        {"numeric T -value -3 -minvalue -9 -maxvalue 9", "EUEUE",
         "menuevent enter i\nmenuevent update i 4\nmenuevent leave i\n", "appliance       ",
         ">T              "},
        // A checkbox that allows gray goes off, on, gray and round.
        {"checkbox Lamp -allow_gray true", "EEE",
         "menuevent update i on\nmenuevent update i gray\nmenuevent update i off\n",
         "appliance       ", ">Lamp off       "},
        // Alpha: the allowed cells, a blank first; Enter on a blank ends the text.
        {"alpha Name -value AB -maxlength 4", "EEUEE",
         "menuevent enter i\nmenuevent update i AC\nmenuevent leave i\n", "appliance       ",
         ">Name           "},
        {"alpha Pin -value 12 -allow_caps false -allow_numbers true -password_char *", "EEU",
         "menuevent enter i\n", "Pvn             ", "*3              "},
        {"alpha Name -value A -minlength 2", "EEE", "menuevent enter i\n", "vame            ",
         "A               "},
        // An address: its digits, the dots passed over; an octet above 255 not taken.
        {"ip Addr -value 10.0.0.1", "EEEEEEEEEEEEDE",
         "menuevent enter i\nmenuevent update i 10.0.0.0\nmenuevent leave i\n",
         "appliance       ", ">Addr           "},
        {"ip Addr -value 10.0.0.1", "EDEEEEEEEEEEEE", "menuevent enter i\n", "vddr            ",
         "910.000.000.001 "},
    };
    for (const Edit& edit : table) {
        Session s;
        // The item's line is put together here with the fixed id i, which is why the expected
        // events speak of i.
        for (std::string line : {std::string("hello"), std::string("client_set -name appliance"),
                                 "menu_add_item \"\" i " + std::string(edit.item)}) {
            std::string said = s.say(line);
            // The answer to hello is the greeting and is let pass. For the rest a bare success is
            // asked for: an option the item does not take would add an error line before it, and
            // the keys would then be tried on a wrongly set up item.
            EXPECT_TRUE(line == "hello" || said == "success\n") << line;
        }
        s.server.key("Escape");
        s.server.key("Enter");  // into the client's menu, its item under the cursor
        // Drops the event for entering the client's menu and keeps the item's own.
        s.say("noop");
        for (const char* k = edit.keys; *k; ++k) {
            // A letter other than E, U or D is sent as Escape, so a slip in the table does not
            // stop the test but shuts the item or the menu.
            s.server.key(*k == 'E' ? "Enter" : *k == 'U' ? "Up" : *k == 'D' ? "Down" : "Escape");
        }
        // Checked before the rows: a wrong event tells which key went astray, while the rows show
        // just the end.
        EXPECT_EQ(s.say("noop"), std::string(edit.told) + "noop complete\n") << edit.item;
        EXPECT_EQ(s.rows(), (std::vector<std::string>{edit.row1, edit.row2}))
            << edit.item << " " << edit.keys;
    }
}

TEST(LcddKeys, TheServersScreenKeysAndTheMenusKeysAsLcddConfNamesThem)
{
    // A user with two switches names the server's keys for them in LCDd.conf.
    lcdd::Settings settings;
    settings.next_screen_key = "Down";
    settings.prev_screen_key = "Up";
    // Escape gets two uses here, as does Enter in the menus of other tests: with the menu shut it
    // stops or starts the rotation, and with the menu open it is the enter key below. Which one
    // applies depends on whether the menu is open when it is pressed.
    settings.toggle_rotate_key = "Escape";
    settings.menu_key = "Enter";
    settings.enter_key = "Escape";
    settings.right_key = "Right";
    // The given server replaces the one Session would build, and the client is then added to it.
    Session s{lcdd::Server{settings}};
    for (const char* line : {"hello", "client_set -name c", "screen_add a", "screen_add b",
                             "screen_add c", "menu_add_item \"\" v slider V -value 3"}) {
        s.say(line);
    }
    // There are three screens and none is hidden, so the pointer is used without a check.
    auto shown = [&]() { return s.server.on_show()->id; };
    EXPECT_EQ(shown(), "a");
    s.server.key("Down");
    EXPECT_EQ(shown(), "b");
    // From b over c round to a; Up then goes the other way round, from a to c.
    s.server.key("Down");
    s.server.key("Down");
    EXPECT_EQ(shown(), "a");  // round to the first
    s.server.key("Up");
    EXPECT_EQ(shown(), "c");
    s.server.key("Escape");  // rotation stopped: c stays past WaitTime
    EXPECT_FALSE(s.server.rotating());
    // 100 frames without a change, against the 33 that are enough further down once the rotation
    // is on again.
    s.ticks(100);
    EXPECT_EQ(shown(), "c");
    s.server.key("Escape");
    // The rotation goes on from c, the last screen, and so comes round to a.
    s.ticks(33);
    EXPECT_EQ(shown(), "a");
    // The menu on its own keys: Enter opens it, Escape enters, Right (named) moves the
    // slider.
    s.say("noop");
    // The menu key opens the menu. The first Escape then enters the client's menu and the second
    // opens the slider, which Right moves from 3 to 4. Up and Down are not used for this here.
    s.server.key("Enter");
    EXPECT_TRUE(s.server.menu_open());
    s.server.key("Escape");
    s.server.key("Escape");
    s.server.key("Right");
    EXPECT_EQ(s.say("noop"), "ignore a\nmenuevent enter _client_menu_\nmenuevent enter v\n"
                             "menuevent plus v 4\nnoop complete\n");
}

// --- LCDd.conf ---

struct Conf {
    const char* text;
    // The message carries the line's number, counted from 1 with the section's own line, so a
    // fault right below [server] is at 2.
    const char* why;  // "" taken; else the message after "FILE:"
};

TEST(LcddConf, TheKeysThatApplyAndOneLineForABadValue)
{
    const std::string path = testing::TempDir() + "lcdd_conf_test.conf";
    const std::vector<Conf> table = {
        {"[server]\nDriver=curses\nWaitTime=5\nAutoRotate=off\nHeartbeat=off\n"
         "TitleSpeed=3\nServerScreen=blank\nHello=\"  Welcome\"\nGoodBye=\"Bye\"\n"
         "# a comment\n; another\nNextScreenKey=Down\nPrevScreenKey=Up\nToggleRotateKey=Stop\n"
         "[menu]\nMenuKey=Menu\nEnterKey=Go\nUpKey=Higher\nDownKey=Lower\nLeftKey=West\n"
         "RightKey=East\n[curses]\nSize=20x4\n", ""},
        {"[server]\nNextScreenKey=\n", "2: NextScreenKey names a key"},
        {"[server]\nWaitTime=never\n", "2: WaitTime is a number of seconds above 0, up to 3600"},
        {"[server]\nTitleSpeed=11\n", "2: TitleSpeed is a whole number from 0 to 10"},
        {"[server]\nAutoRotate=sometimes\n", "2: AutoRotate is on or off"},
        {"[server]\nPort=70000\n", "2: Port is a number from 1 to 65535"},
        {"[server\n", "1: a section's name ends with ]"},
        {"[server]\njust words\n", "2: not a Key=Value line"},
        {"[menu]\nEnterKey=\n", "2: EnterKey names a key"},
        // A driver's section is left alone, whatever it holds.
        {"[text]\nSize=nonsense\nwhatever\n", "3: not a Key=Value line"},
    };
    for (const Conf& conf : table) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before it is read. Opening it also cuts the file of the row before down to nothing.
        std::ofstream(path) << conf.text;
        // New options for each row, so that no value read from an earlier text is left over.
        lcdd::Options options;
        std::string why = lcdd::read_lcdd_conf(path, options);
        EXPECT_EQ(why, conf.why[0] ? path + ":" + conf.why : std::string()) << conf.text;
        if (!conf.why[0]) {
            // The file gives seconds and the server counts frames: 5 seconds make 40, at eight
            // frames a second.
            EXPECT_EQ(options.settings.wait_time_frames, 40);
            EXPECT_FALSE(options.settings.auto_rotate);
            EXPECT_FALSE(options.settings.heartbeat);
            EXPECT_EQ(options.settings.title_speed, 3);
            const lcdd::Settings& k = options.settings;
            EXPECT_EQ(std::vector<std::string>({k.menu_key, k.enter_key, k.up_key, k.down_key,
                                                k.left_key, k.right_key, k.next_screen_key,
                                                k.prev_screen_key, k.toggle_rotate_key}),
                      std::vector<std::string>({"Menu", "Go", "Higher", "Lower", "West", "East",
                                                "Down", "Up", "Stop"}));
            // The quotes round the value are taken off.
            EXPECT_EQ(options.goodbye, "Bye");
            // The text names neither Bind nor Port, and the flag tells that apart from an address
            // that was given.
            EXPECT_FALSE(options.listen_given);
        }
    }
    std::ofstream(path) << "[server]\nBind=::1\nPort=13667\n";
    lcdd::Options options;
    EXPECT_EQ(lcdd::read_lcdd_conf(path, options), "");
    // Bind and Port are two keys but make one address. The IPv6 host gets brackets, without which
    // the colon before the port could not be told from its own; split_address() asks for the same
    // form.
    EXPECT_EQ(options.listen, (std::vector<std::string>{"[::1]:13667"}));
    std::remove(path.c_str());
    // With the file gone the message has no line number, as no line was read.
    EXPECT_EQ(lcdd::read_lcdd_conf(path, options), path + ": cannot be read");
}

TEST(LcddConf, Addresses)
{
    std::string host;
    int port = 0;
    EXPECT_TRUE(lcdd::split_address("127.0.0.1:13666", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 13666);
    // The brackets are taken off the host.
    EXPECT_TRUE(lcdd::split_address("[::1]:1", host, port));
    EXPECT_EQ(host, "::1");
    // In turn: no colon, no host, an IPv6 host without brackets, no port, a port below and one
    // above the range 1 to 65535, a tail after the digits, and brackets with nothing in them. Just
    // the return value is checked; what a failed call leaves in host and port is not.
    for (const char* bad : {"13666", ":13666", "::1:13666", "host:", "host:0", "host:65536",
                            "host:12x", "[]:5"}) {
        EXPECT_FALSE(lcdd::split_address(bad, host, port)) << bad;
    }
}

}  // namespace
