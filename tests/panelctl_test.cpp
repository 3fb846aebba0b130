// panelctl's command reader: command lines, read as a pipe or a terminal hands them over
// (in chunks, a line split anywhere, a wake-up that brings nothing), through the main
// flow on the simulated PC, to the frames the panel gets and the messages for the lines
// that are no command; the switch events among them in the order they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_case.h"
#include "native_stream_fake.h"
#include "panel/panel.h"
#include "sim_test_support.h"

namespace {

using namespace std::string_literals;
using namespace sim_test;
using stream_fake::NativeStreamFake;
using stream_fake::Read;
using stream_fake::split;
using stream_fake::Transcript;

// What each run begins with: the panel readied as the monitor does, and its identifier.
const Transcript START = {
    "PC → command 0x28",
    "PC → command 0x0D",
    "PC → get identifier",
    "out: id 42",
};

std::string written(int line, const std::string& text)
{
    return "PC → write line " + std::to_string(line) + " \"" + sim::escape_bytes(text) + "\"";
}

std::string not_a_command(int line)
{
    return "err: line " + std::to_string(line) +
           ": not a command (0 TEXT or 1 TEXT), nothing sent";
}

std::string no_blank(int line, char digit)
{
    return "err: line " + std::to_string(line) + ": no blank after the line's number " +
           digit + ", nothing sent";
}

std::vector<Read> one_read(const std::string& bytes)
{
    return {{bytes}};
}

// Each byte a read of its own.
std::vector<Read> bytewise(const std::string& bytes)
{
    return split(bytes, std::vector<std::size_t>(bytes.size(), 1));
}

Read nothing_now()
{
    Read read;
    read.nothing_now = true;
    return read;
}

// The panel sends a switch frame as the read is taken.
Read pressed_as_read(Read read, std::uint8_t state)
{
    read.panel_switch = state;
    return read;
}

Read after_quiet(const std::string& bytes, sim::Nanos quiet)
{
    Read read{bytes};
    read.after = quiet;
    return read;
}

std::string commands(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "0 c" + std::to_string(i) + "\n";
    }
    return lines;
}

const std::string MAX_TEXT(PANEL_TEXT_MAX, 'x');

struct ReaderCase : NamedCase {
    std::vector<Read> reads;
    Transcript after_start;  // frames, event lines and messages after START, in order
};

class CommandReader : public SimPcTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(CommandReader, SendsEachCommandAndNamesEachLineThatIsNone)
{
    NativeStreamFake stream(pc, panel, GetParam().reads);
    sim::RunResult result = stream.run();
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.by_program_exit);
    Transcript expected = START;
    expected.insert(expected.end(), GetParam().after_start.begin(),
                    GetParam().after_start.end());
    EXPECT_EQ(stream.transcript(), expected);
    EXPECT_TRUE(stream.writes_were_lines()) << "each event a line of its own, written whole";
    EXPECT_FALSE(panel.receiving_frame()) << "the panel is left inside a frame";
    EXPECT_EQ(pc.sent_bytes(), pc.uart().thr_writes()) << "every byte on the line at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandReader,
    ::testing::Values(
        ReaderCase{{"NoInput"}, {}, {}},
        ReaderCase{{"OneCommandEachLine"}, one_read("0 Hello\n1 world\n"),
                   {written(0, "Hello"), written(1, "world")}},
        ReaderCase{{"CrLfEndings"}, one_read("0 Hello\r\n1 world\r\n"),
                   {written(0, "Hello"), written(1, "world")}},
        ReaderCase{{"LoneCrInsideTheTextKept"}, one_read("0 a\rb\n1 \r\n"),
                   {written(0, "a\rb"), written(1, "")}},
        ReaderCase{{"OnlyTheCrBeforeTheLineFeedDropped"}, one_read("0 a\r\r\n"),
                   {written(0, "a\r")}},
        ReaderCase{{"LastLineWithoutLineFeed"}, one_read("0 a\n1 b"),
                   {written(0, "a"), written(1, "b")}},
        ReaderCase{{"LastLineALoneCr"}, one_read("0 a\n\r"), {written(0, "a"), not_a_command(2)}},
        ReaderCase{{"EmptyLines"}, one_read("\n\r\n0 a\n"),
                   {not_a_command(1), not_a_command(2), written(0, "a")}},
        ReaderCase{{"DigitAlone"}, one_read("0\n1\r\n"), {no_blank(1, '0'), no_blank(2, '1')}},
        ReaderCase{{"NoLineNumber"}, one_read("2 x\n 0 x\nx\n"),
                   {not_a_command(1), not_a_command(2), not_a_command(3)}},
        ReaderCase{{"NoBlankAfterTheNumber"}, one_read("0x\n1\tx\n0\rx\n"),
                   {no_blank(1, '0'), no_blank(2, '1'), no_blank(3, '0')}},
        ReaderCase{{"MessagesCountEveryLine"}, one_read("0 a\nx\n1 b\n0\n"),
                   {written(0, "a"), not_a_command(2), written(1, "b"), no_blank(4, '0')}},
        ReaderCase{{"BlanksInTheTextKept"}, one_read("0  two  \n1 \n"),
                   {written(0, " two  "), written(1, "")}},
        ReaderCase{{"TextOfTheMostWhole"}, one_read("0 " + MAX_TEXT + "\n"),
                   {written(0, MAX_TEXT)}},
        ReaderCase{{"TextOverTheMostCutTheRestDropped"},
                   one_read("0 " + MAX_TEXT + "yyyy\r\n1 b\n"),
                   {written(0, MAX_TEXT), written(1, "b")}},
        ReaderCase{{"LineLongerThanOneRead"},
                   one_read("1 " + MAX_TEXT + std::string(900, 'y') + "\n0 z\n"),
                   {written(1, MAX_TEXT), written(0, "z")}},
        ReaderCase{{"NulAndHighBytesAsTheyAre"}, one_read("0 \0a\x80\xFF\n1 \x7F\x1B[2J\n"s),
                   {written(0, "\0a\x80\xFF"s), written(1, "\x7F\x1B[2J")}},
        ReaderCase{{"SplitAfterTheDigit"}, split("0 a\n1 b\n", {1, 5}),
                   {written(0, "a"), written(1, "b")}},
        ReaderCase{{"SplitAfterTheBlank"}, split("0 a\n1 b\n", {2}),
                   {written(0, "a"), written(1, "b")}},
        ReaderCase{{"SplitAfterTheCrBeforeTheLineFeed"}, split("0 a\r\n1 b\r\n", {4, 5}),
                   {written(0, "a"), written(1, "b")}},
        ReaderCase{{"SplitAfterACrInsideTheText"}, split("0 a\rb\n", {4}), {written(0, "a\rb")}},
        ReaderCase{{"SplitBeforeTheLineFeed"}, split("0 a\n1\n", {3, 2}),
                   {written(0, "a"), no_blank(2, '1')}},
        ReaderCase{{"EveryByteAReadOfItsOwn"}, bytewise("0 a\r\n1\r\n\r\n1 b\rc"),
                   {written(0, "a"), no_blank(2, '1'), not_a_command(3), written(1, "b\rc")}},
        ReaderCase{{"ReadsThatBringNothing"},
                   {nothing_now(), {"0 a"}, nothing_now(), {"\r"}, nothing_now(), {"\n1"},
                    nothing_now()},
                   {written(0, "a"), no_blank(2, '1')}},
        // The event comes while the commands of the read go out: it is reported after the
        // command being written, before the next.
        ReaderCase{{"EventsBetweenTheCommandsOfOneRead"},
                   {pressed_as_read({commands(4)}, SWITCH_SW0)},
                   {written(0, "c0"), "out: pressed 0", written(0, "c1"), written(0, "c2"),
                    written(0, "c3")}},
        // The event comes while the program waits for more input.
        ReaderCase{{"EventsWhileTheInputIsQuiet"},
                   {{"0 a\n"}, pressed_as_read(nothing_now(), SWITCH_SW1),
                    after_quiet("0 b\n", 200 * NANOS_PER_MILLI)},
                   {written(0, "a"), "out: pressed 1", written(0, "b")}}),
    by_name);

}  // namespace
