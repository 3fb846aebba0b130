/*
 * Checks the script language of panelsim and the runner that plays it. The first half feeds text
 * to the parser and looks at the steps it makes, or at the wording of the ScriptError it throws.
 * The second half puts a parsed script and a PanelModel into a ScriptRunner and moves time by
 * hand: a test hands the panel bytes as the PC would send them, calls poll() with a time in
 * nanoseconds, and looks at done(), failure() and what the panel has to send. Nothing sleeps for
 * real, so limits are checked to the exact instant. The runner moves on when it is polled, so the
 * order of receive, poll and take calls is part of what is tested.
 */
#include <gtest/gtest.h>


#include "panelsim/script.h"

namespace {

using panelsim::ScriptError;
using panelsim::ScriptRunner;
using panelsim::StepKind;
using sim::NANOS_PER_MILLI;

panelsim::Script parse(const std::string& text)
{
    return panelsim::parse_script(text);
}

TEST(PanelsimScript, ReadsEveryStep)
{
    const auto script = parse(
        "# comment line\n"
        "\n"
        "sleep 250\n"
        "switch 2        # state only\n"
        "switch 1 7\n"
        "press 1\n"
        "release 0\n"
        "raw 53 05 ff\n"
        "wait write 1\n"
        "wait write 0 \"ID=A042   x\" 500\n"
        "quit\n");
    const auto& steps = script.steps;
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[0].kind, StepKind::Sleep);
    EXPECT_EQ(steps[0].duration(), 250 * NANOS_PER_MILLI);
    EXPECT_EQ(steps[0].source_line, 3);
    EXPECT_EQ(steps[1].state, 2);
    // DATA may be left out of a switch step and is then 0; the next step, "switch 1 7", gives it.
    EXPECT_EQ(steps[1].data, 0);
    EXPECT_EQ(steps[2].data, 7);
    EXPECT_EQ(steps[3].kind, StepKind::Press);
    EXPECT_EQ(steps[3].number, 1);
    EXPECT_EQ(steps[4].kind, StepKind::Release);
    // The bytes of a raw step and the text of a wait are looked up through the script, so a step
    // is of use only together with the script it came from.
    EXPECT_EQ(script.bytes(steps[5]), (sim::Bytes{0x53, 0x05, 0xFF}));
    EXPECT_EQ(steps[6].kind, StepKind::WaitWrite);
    // A wait without a text has no value here, which is not the same as a wait for the empty text
    // "": the first takes a write whatever its text, the second has a text to compare.
    EXPECT_FALSE(script.text(steps[6]).has_value());
    EXPECT_EQ(script.text(steps[7]), "ID=A042   x");
    EXPECT_EQ(steps[7].duration(), 500 * NANOS_PER_MILLI);
    EXPECT_EQ(steps[8].kind, StepKind::Quit);
}

TEST(PanelsimScript, QuotedTextKeepsHashBlanksAndEscapes)
{
    const auto script = parse(
        "wait write 0 \"a#b\"   # a comment after the text\n"
        "wait write 1 \"  two  blanks \" 20\n"
        "wait write 0 \"say \\\"hi\\\" \\\\ \"\n"
        "wait write 1 \"\"#nothing\n"
        "sleep 5#comment right after a word\n");
    const auto& steps = script.steps;
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(script.text(steps[0]), "a#b");
    EXPECT_EQ(script.text(steps[1]), "  two  blanks ");
    EXPECT_EQ(steps[1].duration(), 20 * NANOS_PER_MILLI);
    EXPECT_EQ(script.text(steps[2]), "say \"hi\" \\ ");
    // The empty text must come back as a value. An optional without one would not equal "", so
    // this fails if the parser takes "" for no text at all.
    EXPECT_EQ(script.text(steps[3]), "");
    EXPECT_EQ(steps[4].duration(), 5 * NANOS_PER_MILLI);
}

TEST(PanelsimScript, ReadsCarriageReturnsAndALastLineWithoutLineFeed)
{
    // The carriage return must end up neither in the number, nor after the closing quote, where
    // other characters are a mistake, nor in the text. The last line counts although nothing ends
    // it.
    const auto script = parse("sleep 1\r\nwait write 1 \"x\"\r\nquit");
    const auto& steps = script.steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(script.text(steps[1]), "x");
    EXPECT_EQ(steps[2].kind, StepKind::Quit);
}

// Each mistake on line 2, and a part of what the message must say.
const std::pair<std::string, std::string> MISTAKES[] = {
    {"jump 3", "unknown step 'jump'"},
    {"sleep", "'sleep' takes MS"},
    {"sleep -1", "'-1' is not a number from 0 to 86400000"},
    {"sleep 1 2", "'sleep' takes MS"},
    {"sleep 86400001", "from 0 to 86400000"},
    {"switch 256", "'256' is not a number from 0 to 255"},
    {"switch x", "'x' is not a number"},
    {"switch 1 2 3", "'switch' takes STATE [DATA]"},
    {"switch \"1\"", "'switch' takes STATE [DATA]"},
    {"press 2", "'2' is not a number from 0 to 1"},
    {"raw", "'raw' takes 1 to 4096 hex bytes"},
    {"raw 1FF", "'1FF' is no hex byte"},
    {"raw zz", "'zz' is no hex byte"},
    {"raw 0x5", "'0x5' is no hex byte"},
    {"wait 1", "'wait' takes write LINE"},
    {"wait write", "'wait' takes write LINE"},
    {"wait write 7", "'7' is not a number from 0 to 1"},
    {"wait write 2 \"x\"", "'2' is not a number from 0 to 1"},
    {"wait write 1 \"a\" 0", "'0' is not a number from 1 to 86400000"},
    {"wait write 1 \"a\" 5 more", "unexpected 'more'"},
    {"wait write 1 5 \"a\"", "unexpected 'a'"},
    {"wait write 1 \"a\" \"b\"", "unexpected 'b'"},
    {"wait ready x", "'x' is not a number from 1 to 86400000"},
    {"wait ready 5 6", "unexpected '6'; 'wait' takes write LINE"},
    {"wait ready \"a\"", "unexpected 'a'"},
    {"wait reddy", "'wait' takes write LINE [\"TEXT\"] [MS], or ready [MS]"},
    {"power", "'power' takes off or on"},
    {"power up", "'power' takes off or on, not 'up'"},
    {"power off now", "'power' takes off or on"},
    {"unplug 1", "'unplug' takes nothing more"},
    {"plug \"in\"", "'plug' takes nothing more"},
    {"wait write 0 \"open", "the text 'open' has no closing quote"},
    {"wait write 0 \"a\\\"", "has no closing quote"},
    {"wait write 0 \"a\"b", "the text 'a' runs into 'b'"},
    {"wait write 0 \"" + std::string(256, 'x') + "\"", "is longer than 255 bytes"},
    {"\"sleep\" 1", "a step begins with a word"},
    {"quit now", "'quit' takes nothing more"},
    {std::string("sleep\0 1", 9), "unknown step 'sleep\\x00'"},
    {"\x1B[2Jsleep 1", "unknown step '\\x1B[2Jsleep'"},
    {"\xC3\xA9t\xE9 1", "unknown step '\xC3\xA9t\\xE9'"},
};

TEST(PanelsimScript, NamesTheLineOfAMistakeAndTheWordShownSafely)
{
    for (const auto& [line, why] : MISTAKES) {
        try {
            parse("sleep 1\n" + line + "\n");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const ScriptError& e) {
            std::string message = e.what();
            // rfind with position 0 looks at the start of the message alone, so this asks that the
            // message begin with the line number.
            EXPECT_EQ(message.rfind("script line 2: ", 0), 0u) << message;
            EXPECT_NE(message.find(why), std::string::npos) << message << "\n  wanted: " << why;
            // The bound matters for the case with a text of 256 bytes: a message that repeated it
            // whole would be over the limit.
            EXPECT_LT(message.size(), 200u) << line;
        }
    }
}

TEST(PanelsimScript, AHugeWordIsShownShort)
{
    // With "sleep " before it the line has 60006 bytes, under the limit of 65536 for a line, so
    // the word itself is refused and not the line's length. The message shows a beginning of the
    // word and then its full size.
    std::string word(60000, 'w');
    try {
        parse("sleep " + word + "\n");
        FAIL() << "accepted";
    } catch (const ScriptError& e) {
        std::string message = e.what();
        EXPECT_LT(message.size(), 200u);
        EXPECT_NE(message.find("...' (60000 bytes)"), std::string::npos) << message;
    }
}

TEST(PanelsimScript, EndlessInputIsRefusedNotReadForEver)
{
    // One byte over the limit and no line feed: the parser has to give up on the length rather
    // than look further for the end of the line.
    const std::string no_line_feed(panelsim::LINE_BYTES_MAX + 1, '0');
    EXPECT_THROW(
        {
            try {
                panelsim::parse_script(no_line_feed);
            } catch (const ScriptError& e) {
                EXPECT_STREQ(e.what(), "script line 1: longer than 65536 bytes");
                // Thrown again so that EXPECT_THROW sees the exception after its text has been
                // checked; without this the outer check would report that nothing was thrown.
                throw;
            }
        },
        ScriptError);

    std::string many;
    // Each line is a good step of 8 bytes, so neither a mistake nor a long line can be the reason
    // for the refusal. The loop stops at the first size above the limit, and the message then
    // names no line.
    while (many.size() <= panelsim::SCRIPT_BYTES_MAX) {
        many += "sleep 0\n";
    }
    try {
        panelsim::parse_script(many);
        FAIL() << "accepted";
    } catch (const ScriptError& e) {
        EXPECT_STREQ(e.what(), "the script is longer than 16 MiB");
    }
}

TEST(PanelsimScript, WaitsForTheWriteThenSendsOnTime)
{
    sim::PanelModel panel;
    ScriptRunner runner(parse("wait write 1 \"Sw  Release\"\nsleep 100\nswitch 1\n"), panel);
    runner.poll(0);
    EXPECT_FALSE(panel.next_send_time());
    for (std::uint8_t b : {0x4D, 0x0C, 0x01, 0x01, 0x41}) {  // line 1, but another text
        panel.receive(b, 10);
    }
    runner.poll(20);
    EXPECT_FALSE(runner.done());
    for (std::uint8_t b : sim::Bytes{0x4D, 0x0C, 0x01, 0x0B, 'S', 'w', ' ', ' ', 'R', 'e', 'l',
                                     'e', 'a', 's', 'e'}) {
        panel.receive(b, 30);
    }
    runner.poll(40);
    // The sleep counts from the poll that found the write, at 40, and not from the write's arrival
    // at 30. That is why the next wake-up is 40 ns plus 100 ms.
    EXPECT_EQ(runner.wake_time(), 40 + 100 * NANOS_PER_MILLI);
    runner.poll(40 + 99 * NANOS_PER_MILLI);
    EXPECT_FALSE(panel.next_send_time());
    runner.poll(40 + 100 * NANOS_PER_MILLI);
    EXPECT_TRUE(runner.done());
    EXPECT_EQ(panel.take_byte(40 + 100 * NANOS_PER_MILLI), 0x53);
    EXPECT_TRUE(runner.failure().empty());
}

TEST(PanelsimScript, WaitThatRunsOutFails)
{
    sim::PanelModel panel;
    ScriptRunner runner(parse("wait write 0 \"x\" 50\n"), panel);
    runner.poll(0);
    runner.poll(49 * NANOS_PER_MILLI);
    EXPECT_TRUE(runner.failure().empty());
    // The limit is reached at its exact end: begun at 0 with 50 ms, the wait still stands at 49 ms
    // and has failed at 50 ms.
    runner.poll(50 * NANOS_PER_MILLI);
    EXPECT_EQ(runner.failure(), "script line 1: the PC did not write line 0 \"x\" in time");
}

void write_line(sim::PanelModel& panel, int line, const std::string& text, sim::Nanos at)
{
    sim::Bytes frame = {0x4D, 0x0C, std::uint8_t(line), std::uint8_t(text.size())};
    frame.insert(frame.end(), text.begin(), text.end());
    for (std::uint8_t b : frame) {
        panel.receive(b, at);
    }
}

// Once the runner has read the frames, its owner may discard them: writes made
// during a sleep still count for the waits after it, each wait taking the first match
// after the write the wait before it took.
TEST(PanelsimScript, WaitsTakeWritesThePanelNoLongerKeeps)
{
    sim::PanelModel panel;
    ScriptRunner runner(parse("sleep 100\n"
                              "wait write 1 \"b\" 50\n"
                              "wait write 1 \"a\" 50\n"
                              "wait write 1 \"b\" 50\n"),
                        panel);
    runner.poll(0);
    write_line(panel, 1, "a", 10 * NANOS_PER_MILLI);
    write_line(panel, 1, "b", 20 * NANOS_PER_MILLI);
    write_line(panel, 1, "a", 30 * NANOS_PER_MILLI);
    // The order matters: read_frames() lets the runner note the three writes while the panel still
    // has them. With discard_frames() first, the waits after the sleep would find nothing.
    runner.read_frames();
    panel.discard_frames();
    // This one poll ends the sleep and the first two waits: "b" is met by the write at 20 ms and
    // "a" by the one at 30 ms, as the "a" at 10 ms came before that "b". No "b" follows, so the
    // third wait starts at 100 ms and runs out at 150 ms.
    runner.poll(100 * NANOS_PER_MILLI);
    runner.poll(149 * NANOS_PER_MILLI);
    EXPECT_TRUE(runner.failure().empty());
    EXPECT_FALSE(runner.done());
    runner.poll(150 * NANOS_PER_MILLI);
    EXPECT_EQ(runner.failure(), "script line 4: the PC did not write line 1 \"b\" in time");
}

// Only a quote and a backslash are escapes; any other backslash in a text is a mistake,
// told with its line and its column in characters.
TEST(PanelsimScript, AnUnknownEscapeIsAMistakeAtItsColumn)
{
    const std::pair<std::string, std::string> cases[] = {
        {"wait write 0 \"a\\q\"", "script line 2, column 16: a backslash before 'q' is no escape"},
        {"wait write 0 \"\\n\"", "script line 2, column 15: a backslash before 'n'"},
        {"wait write 1 \"\xC3\xA9\xC3\xA9\\\xC3\xA9\"", "column 17: a backslash before '\xC3\xA9'"},
        {"wait write 0 \"ok\" 5 # \"\\q\" in a comment\nwait write 0 \"\\\t\"",
         "script line 3, column 15: a backslash before '\\x09'"},
    };
    for (const auto& [line, part] : cases) {
        try {
            parse("sleep 1\n" + line + "\n");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const ScriptError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(part), std::string::npos) << message << "\n  wanted: " << part;
            EXPECT_NE(message.find("only \\\" (a quote) and \\\\ (a backslash)"), std::string::npos)
                << message;
        }
    }
}

// A wait names its line: a write of the same text to the other line is not it.
TEST(PanelsimScript, AWaitTakesOnlyTheLineItNames)
{
    for (int line : {0, 1}) {
        sim::PanelModel panel;
        ScriptRunner runner(
            parse("wait write " + std::to_string(line) + " \"x\" 50\nwait write " +
                  std::to_string(line) + " 50\n"),
            panel);
        runner.poll(0);
        // 1 - line is the other line: the text matches and the line does not, so the first wait
        // must run out at 50 ms.
        write_line(panel, 1 - line, "x", NANOS_PER_MILLI);
        runner.poll(2 * NANOS_PER_MILLI);
        EXPECT_FALSE(runner.done()) << "line " << line;
        runner.poll(50 * NANOS_PER_MILLI);
        EXPECT_EQ(runner.failure(), "script line 1: the PC did not write line " +
                                        std::to_string(line) + " \"x\" in time");
    }
    sim::PanelModel panel;
    ScriptRunner runner(parse("wait write 1 \"x\" 50\nwait write 0 50\n"), panel);
    runner.poll(0);
    write_line(panel, 1, "x", NANOS_PER_MILLI);
    write_line(panel, 1, "y", NANOS_PER_MILLI);
    runner.poll(2 * NANOS_PER_MILLI);
    EXPECT_FALSE(runner.done());  // the second wait is for line 0
    // An empty text is still a write, and the second wait names no text, so this ends it.
    write_line(panel, 0, "", 3 * NANOS_PER_MILLI);
    runner.poll(4 * NANOS_PER_MILLI);
    EXPECT_TRUE(runner.done());
}

// Sends the panel's bytes as a free line would take them, one at each call; the time
// of the last.
sim::Nanos drain(sim::PanelModel& panel, ScriptRunner& runner, sim::Nanos now, sim::Bytes& out)
{
    while (auto due = panel.next_send_time()) {
        // Time must not run backwards: a byte that was due before now goes at now, and a later one
        // moves the time on to when it is due.
        now = std::max(now, *due);
        out.push_back(*panel.take_byte(now));
        // The poll after each byte lets the runner see that an answer has gone. If it then plays a
        // step that sends more, the loop finds those bytes too and takes them in the same call.
        runner.poll(now);
    }
    return now;
}

// A ready wait ends on the PC's identifier request once the panel's answer has gone,
// so that what the steps after it send reaches the PC after the answer.
TEST(PanelsimScript, AReadyWaitEndsOnceTheAnswerHasGone)
{
    sim::PanelModel panel;
    ScriptRunner runner(parse("wait ready 1000\npress 0\n"), panel);
    runner.poll(0);
    write_line(panel, 0, "not yet", NANOS_PER_MILLI);
    for (std::uint8_t b : {0x4D, 0x28, 0x4D, 0x0D}) {
        panel.receive(b, 2 * NANOS_PER_MILLI);
    }
    runner.poll(3 * NANOS_PER_MILLI);
    EXPECT_FALSE(runner.waits_for_answer());
    EXPECT_FALSE(panel.next_send_time());
    panel.receive(0x4D, 4 * NANOS_PER_MILLI);
    panel.receive(0x00, 4 * NANOS_PER_MILLI);
    runner.poll(4 * NANOS_PER_MILLI);  // the answer is due 2 ms after the request
    EXPECT_TRUE(runner.waits_for_answer());
    EXPECT_FALSE(runner.done());
    sim::Bytes out;
    const sim::Nanos last = drain(panel, runner, 4 * NANOS_PER_MILLI, out);
    runner.poll(last);
    EXPECT_TRUE(runner.done());
    drain(panel, runner, last, out);
    // The answer 53 01 00 42 stands before the press 53 05 00 01. Both drains add to the same
    // bytes, so the order is checked whichever of the polls ended the wait.
    EXPECT_EQ(out, (sim::Bytes{0x53, 0x01, 0x00, 42, 0x53, 0x05, 0x00, 0x01}));

    sim::PanelModel silent({42, sim::IdAnswer::Silent});
    ScriptRunner quiet(parse("wait ready 1000\n"), silent);
    quiet.poll(0);
    silent.receive(0x4D, 1);
    silent.receive(0x00, 1);
    quiet.poll(2);
    EXPECT_TRUE(quiet.done());  // a panel that does not answer has nothing to send first
    sim::PanelModel asked_nothing;
    ScriptRunner missed(parse("sleep 1\nwait ready 20\n"), asked_nothing);
    missed.poll(0);
    missed.poll(NANOS_PER_MILLI);
    // The ready wait began with the poll at 1 ms, when the sleep was over, so its 20 ms end at 21
    // ms.
    missed.poll(21 * NANOS_PER_MILLI);
    EXPECT_EQ(missed.failure(),
              "script line 2: the PC did not ready the panel (no identifier request) in time");
}

// What the PC sent before a change of the line (an unplug, a plug, a power step) counts
// for no wait after it: an identifier request that came before the power was cut does
// not end a ready wait after the power is back.
TEST(PanelsimScript, AWaitAfterALineChangeTakesOnlyWhatCameAfterIt)
{
    // Both pairs of steps must act alike, though the runner plays the power steps by itself while
    // the adapter steps stand until the line's owner takes them.
    for (const char* change : {"power off\npower on", "unplug\nplug"}) {
        sim::PanelModel panel;
        ScriptRunner runner(parse(std::string("sleep 10\n") + change +
                                  "\nwait ready 100\nwait write 1 \"b\" 100\n"),
                            panel);
        runner.poll(0);
        panel.receive(0x4D, NANOS_PER_MILLI);
        panel.receive(0x00, NANOS_PER_MILLI);
        write_line(panel, 1, "b", NANOS_PER_MILLI);
        sim::Bytes out;
        // The answer to the early request goes out before the change, so none is left that could
        // be mistaken for one to the request after it.
        drain(panel, runner, NANOS_PER_MILLI, out);
        runner.poll(10 * NANOS_PER_MILLI);
        // The loop tests whether there is a change, not its value: an unplug comes as an optional
        // holding false, which still counts as true here. After each change taken, a poll is
        // needed to reach the next step.
        while (runner.take_adapter_change()) {
            runner.poll(10 * NANOS_PER_MILLI);
        }
        runner.poll(20 * NANOS_PER_MILLI);
        EXPECT_FALSE(runner.done()) << change;
        EXPECT_FALSE(runner.waits_for_answer()) << change;
        panel.receive(0x4D, 30 * NANOS_PER_MILLI);
        panel.receive(0x00, 30 * NANOS_PER_MILLI);
        drain(panel, runner, 30 * NANOS_PER_MILLI, out);
        // The ready wait is over by now, so what holds the script is the wait for "b": the write
        // at 1 ms came before the change and does not count, and the one at 90 ms does.
        runner.poll(80 * NANOS_PER_MILLI);
        EXPECT_FALSE(runner.done()) << change;  // and "b" again
        write_line(panel, 1, "b", 90 * NANOS_PER_MILLI);
        runner.poll(90 * NANOS_PER_MILLI);
        EXPECT_TRUE(runner.done()) << change;
        EXPECT_EQ(runner.failure(), "") << change;
    }
}

// The adapter's steps are carried out by the line's owner, one at a time and in order:
// the steps after one wait until it has been taken.
TEST(PanelsimScript, AdapterStepsWaitForTheLinesOwner)
{
    sim::PanelModel panel;
    ScriptRunner runner(parse("unplug\nplug\nswitch 1\n"), panel);
    runner.poll(0);
    // The comparison needs a value that is false, meaning unplugged; the check after it needs no
    // value at all, as a change is handed over once.
    EXPECT_EQ(runner.take_adapter_change(), false);
    EXPECT_FALSE(runner.take_adapter_change());
    EXPECT_FALSE(panel.next_send_time());
    runner.poll(0);
    EXPECT_EQ(runner.take_adapter_change(), true);
    runner.poll(0);
    EXPECT_TRUE(runner.done());
    EXPECT_TRUE(panel.next_send_time());
    // The pointer leads to the first unplug or plug step and is null when the script has neither;
    // power steps do not count as steps of the adapter.
    EXPECT_EQ(parse("sleep 1\nplug\n").first_adapter_step()->source_line, 2u);
    EXPECT_EQ(parse("power off\npower on\n").first_adapter_step(), nullptr);
}

}  // namespace
