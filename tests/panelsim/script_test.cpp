#include <gtest/gtest.h>

#include <sstream>

#include "panelsim/script.h"

namespace {

using panelsim::ScriptError;
using panelsim::ScriptRunner;
using panelsim::StepKind;
using sim::NANOS_PER_MILLI;

std::vector<panelsim::Step> parse(const std::string& text)
{
    std::istringstream in(text);
    return panelsim::parse_script(in);
}

TEST(PanelsimScript, ReadsEveryStep)
{
    auto steps = parse(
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
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[0].kind, StepKind::Sleep);
    EXPECT_EQ(steps[0].duration, 250 * NANOS_PER_MILLI);
    EXPECT_EQ(steps[0].source_line, 3);
    EXPECT_EQ(steps[1].state, 2);
    EXPECT_EQ(steps[1].data, 0);
    EXPECT_EQ(steps[2].data, 7);
    EXPECT_EQ(steps[3].kind, StepKind::Press);
    EXPECT_EQ(steps[3].number, 1);
    EXPECT_EQ(steps[4].kind, StepKind::Release);
    EXPECT_EQ(steps[5].bytes, (sim::Bytes{0x53, 0x05, 0xFF}));
    EXPECT_EQ(steps[6].kind, StepKind::WaitWrite);
    EXPECT_FALSE(steps[6].text.has_value());
    EXPECT_EQ(steps[7].text, "ID=A042   x");
    EXPECT_EQ(steps[7].duration, 500 * NANOS_PER_MILLI);
    EXPECT_EQ(steps[8].kind, StepKind::Quit);
}

TEST(PanelsimScript, NamesTheLineOfAMistake)
{
    const char* bad[] = {
        "jump 3", "sleep", "sleep -1", "sleep 1 2", "switch 256", "switch x",
        "press 2", "raw", "raw 1FF", "raw zz", "wait 1", "wait write", "wait write 1 \"a\" 0",
        "wait write 1 \"a\" 5 more", "quit now",
    };
    for (const char* line : bad) {
        try {
            parse(std::string("sleep 1\n") + line + "\n");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find("script line 2"), std::string::npos) << e.what();
        }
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
    runner.poll(50 * NANOS_PER_MILLI);
    EXPECT_EQ(runner.failure(), "script line 1: the PC did not write line 0 \"x\" in time");
}

}  // namespace
