// paneld's command reader as a table: what each line a client sends becomes, whatever
// the bytes around it (carriage returns, the cut at 255 bytes, word lines, priorities).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/paneld/commands.h"
#include "tests/named_case.h"

namespace {

using paneld::Command;
using paneld::CommandKind;
using paneld::CommandReader;

// A command as a row writes it: its kind, then line and text, or number, or error.
struct Seen {
    // The kind has no default, so a row has to name it; the fields after it stay zero or empty
    // unless the row sets them.
    CommandKind kind;
    int line = 0;
    std::string text;
    int number = 0;
    std::string error;
    unsigned long line_number = 0;

    // Compares every field, also those a kind doesn't use: after "priority 99" a bad line must
    // come back with number 0, not with the 99 still in the Command that read_all() reuses.
    bool operator==(const Seen&) const = default;
    // Found through its argument's type when GoogleTest prints the two lists of a failed row.
    friend std::ostream& operator<<(std::ostream& os, const Seen& s)
    {
        // The size stands beside the text because a zero byte or a carriage return may not show in
        // the output.
        return os << "{kind " << int(s.kind) << ", line " << s.line << ", text \"" << s.text
                  << "\" (" << s.text.size() << " bytes), number " << s.number << ", error \""
                  << s.error << "\", line number " << s.line_number << "}";
    }
};

// Compared byte for byte with the reader's error, so a change of wording there needs the same
// change here.
constexpr char NOT_A_COMMAND[] =
    "not a command (0 TEXT, 1 TEXT, priority N, events all|front, id, sync, tell front), "
    "nothing sent";
// Expected once "priority" and its blank have been read; a bare "priority" gets NOT_A_COMMAND
// instead.
constexpr char BAD_PRIORITY[] = "a priority is a number from 0 to 99, nothing done";

// The last 0, here and in the helpers below, only holds the place of the line number, which the
// test fills in from the row's order.
Seen text(int line, std::string t) { return {CommandKind::text, line, std::move(t), 0, "", 0}; }
Seen priority(int n) { return {CommandKind::priority, 0, "", n, "", 0}; }
Seen word(CommandKind kind) { return {kind, 0, "", 0, "", 0}; }
Seen bad(std::string why) { return {CommandKind::bad, 0, "", 0, std::move(why), 0}; }
Seen no_blank(char number)
{
    // The std::string comes first so that + appends the character; on a bare literal it would move
    // the pointer by the character's code.
    return bad(std::string("no blank after the line's number ") + number + ", nothing sent");
}

// Feeds one reader byte by byte, as a stream would come in, so whatever it carries from one line
// to the next is tested too.
std::vector<Seen> read_all(const std::string& input)
{
    CommandReader reader;
    std::vector<Seen> seen;
    Command command;
    // Copies the command at once, since the next line is read into the same object.
    auto keep = [&] {
        seen.push_back({command.kind, command.line, command.text, command.number,
                        command.error, command.line_number});
    };
    for (char byte : input) {
        if (reader.take(byte, &command)) {
            keep();
        }
    }
    // Gives the line that no line feed ended: "0 a\n1 b" yields its second command here, while
    // input ending in a line feed, or empty input, must yield nothing more.
    if (reader.finish(&command)) {
        keep();
    }
    return seen;
}

struct ReaderCase : NamedCase {
    // A literal with a zero byte needs its length given, as in the row of 8 bytes, or the string
    // would end at that byte.
    std::string input;
    std::vector<Seen> commands;
};

class CommandReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CommandReaderTest, ReadsTheLines)
{
    std::vector<Seen> want = GetParam().commands;
    for (std::size_t i = 0; i < want.size(); ++i) {
        want[i].line_number = i + 1;  // every line counts, the bad ones and empty ones too
    }
    EXPECT_EQ(read_all(GetParam().input), want);
}

// The longest text kept whole. The cut counts the text alone: with "0 " in front, the line has 257
// bytes before its line feed.
const std::string Y255(255, 'y');

// Rows near the cut show what is dropped and when. With 254 y's, a return and a z, the return is
// byte 255 and stays, as no line feed follows it; after 255 y's it goes. A long line isn't judged
// by its tail: 300 s's and "sync" are no word, and 300 zeros and a 5 are no priority, though "007"
// reads as 7. GoogleTest needs every row's name to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandReaderTest,
    ::testing::Values(
        ReaderCase{{"NothingReadsAsNothing"}, "", {}},
        ReaderCase{{"TextLine0"}, "0 hello\n", {text(0, "hello")}},
        ReaderCase{{"TextLine1Empty"}, "1 \n", {text(1, "")}},
        ReaderCase{{"TextKeepsItsBlanks"}, "0  a  b \n", {text(0, " a  b ")}},
        ReaderCase{{"TextKeepsZeroAndHighBytes"}, std::string("1 a\0b\xE9\xFF\n", 8),
                   {text(1, std::string("a\0b\xE9\xFF", 5))}},
        ReaderCase{{"TextThatLooksLikeAWord"}, "0 sync\n", {text(0, "sync")}},
        ReaderCase{{"ReturnBeforeLineFeedIsNoPartOfTheLine"}, "0 a\r\n", {text(0, "a")}},
        ReaderCase{{"ReturnInsideIsKept"}, "0 a\rb\n", {text(0, "a\rb")}},
        ReaderCase{{"OfTwoReturnsTheFirstIsKept"}, "0 a\r\r\n", {text(0, "a\r")}},
        ReaderCase{{"LoneReturnIsALineOfItsOwnByte"}, "\r\r\n", {bad(NOT_A_COMMAND)}},
        ReaderCase{{"LastLineWithoutLineFeed"}, "0 a\n1 b", {text(0, "a"), text(1, "b")}},
        ReaderCase{{"ReturnAtTheEndOfTheStreamDropped"}, "0 a\r", {text(0, "a")}},
        ReaderCase{{"EmptyLineIsNoCommand"}, "\n0 a\n", {bad(NOT_A_COMMAND), text(0, "a")}},
        ReaderCase{{"Text255Whole"}, "0 " + Y255 + "\n", {text(0, Y255)}},
        ReaderCase{{"TextCutAt255"}, "0 " + Y255 + "zzz\n1 next\n",
                   {text(0, Y255), text(1, "next")}},
        ReaderCase{{"ReturnPastTheCutDropped"}, "0 " + Y255 + "\r\n", {text(0, Y255)}},
        ReaderCase{{"ReturnAtTheCutIsItsLastByte"}, "0 " + Y255.substr(1) + "\rz\n",
                   {text(0, Y255.substr(1) + "\r")}},
        ReaderCase{{"MebibyteLineCut"}, "1 " + std::string(1 << 20, 'm') + "\n",
                   {text(1, std::string(255, 'm'))}},
        ReaderCase{{"NoBlankAfter0"}, "0\n", {no_blank('0')}},
        ReaderCase{{"NoBlankAfter1"}, "1x\n", {no_blank('1')}},
        ReaderCase{{"NoBlankOnALongLine"}, "1" + std::string(300, 'x') + "\n", {no_blank('1')}},
        ReaderCase{{"TwoIsNoLine"}, "2 a\n", {bad(NOT_A_COMMAND)}},
        ReaderCase{{"Words"}, "sync\nid\nevents all\nevents front\n",
                   {word(CommandKind::sync), word(CommandKind::id),
                    word(CommandKind::events_all), word(CommandKind::events_front)}},
        ReaderCase{{"WordWithReturn"}, "sync\r\n", {word(CommandKind::sync)}},
        ReaderCase{{"TellFront"}, "tell front\ntell front\r\n",
                   {word(CommandKind::tell_front), word(CommandKind::tell_front)}},
        ReaderCase{{"TellFrontIsExact"}, "tell front \ntell\ntell behind\ntell  front\n",
                   {bad(NOT_A_COMMAND), bad(NOT_A_COMMAND), bad(NOT_A_COMMAND),
                    bad(NOT_A_COMMAND)}},
        ReaderCase{{"TellFrontPastTheCutIsNoWord"}, std::string(300, 't') + "tell front\n",
                   {bad(NOT_A_COMMAND)}},
        ReaderCase{{"WordAtTheEndOfTheStream"}, "id", {word(CommandKind::id)}},
        ReaderCase{{"WordsAreExact"}, "sync \nSYNC\n id\nevents\nevents  all\nevents some\n",
                   {bad(NOT_A_COMMAND), bad(NOT_A_COMMAND), bad(NOT_A_COMMAND),
                    bad(NOT_A_COMMAND), bad(NOT_A_COMMAND), bad(NOT_A_COMMAND)}},
        ReaderCase{{"LongGarbageThenACommand"}, std::string(300, 'x') + "\nsync\n",
                   {bad(NOT_A_COMMAND), word(CommandKind::sync)}},
        ReaderCase{{"WordPastTheCutIsNoWord"}, std::string(300, 's') + "sync\n",
                   {bad(NOT_A_COMMAND)}},
        ReaderCase{{"PriorityBounds"}, "priority 0\npriority 99\npriority 100\npriority -1\n",
                   {priority(0), priority(99), bad(BAD_PRIORITY), bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityMinusZeroRefused"}, "priority -0\n", {bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityPlusRefused"}, "priority +5\n", {bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityLeadingZeros"}, "priority 007\n", {priority(7)}},
        ReaderCase{{"PriorityNotANumber"},
                   "priority\npriority \npriority 5x\npriority  5\npriority 5 \npriority 0x5\n",
                   {bad(NOT_A_COMMAND), bad(BAD_PRIORITY), bad(BAD_PRIORITY), bad(BAD_PRIORITY),
                    bad(BAD_PRIORITY), bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityOverflow"}, "priority 99999999999999999999\n", {bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityOnALongLine"}, "priority " + std::string(300, '0') + "5\n",
                   {bad(BAD_PRIORITY)}},
        ReaderCase{{"PriorityWithReturn"}, "priority 42\r\n", {priority(42)}}),
    by_name);

}  // namespace
