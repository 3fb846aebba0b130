// The text writer's main flow, fed from command tails as DOS would, on the simulated PC.
#include <gtest/gtest.h>

#include <algorithm>

#include "named_case.h"
#include "serial/uart_regs.h"
#include "sim_test_support.h"
#include "testbench/command_tail_support.h"

namespace {

using namespace sim_test;

struct CommandLineCase : NamedCase {
    std::string tail;
    Bytes line;  // what goes out after 0x4D 0x0D
};

class TextWriterTest : public SimPcTest, public ::testing::WithParamInterface<CommandLineCase> {
protected:
    sim::RunResult run_paneltext(const std::string& tail)
    {
        std::vector<std::string> args = {"C:\\PANELTEXT.COM"};
        for (const std::string& text : tail_test::split(tail_test::tail_of(tail))) {
            args.push_back(text);
        }
        // Every byte is on the line when the program has ended.
        return pc.run(args);
    }
};

TEST_P(TextWriterTest, ReadiesThePanelAndWritesTheTexts)
{
    sim::RunResult result = run_paneltext(GetParam().tail);
    EXPECT_EQ(pc.sent_bytes(), concat({{0x4D, 0x0D}, GetParam().line}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(pc.console(), "");
    for (std::size_t i = 1; i < pc.sent().size(); ++i) {
        EXPECT_EQ(pc.sent()[i].start, pc.sent()[i - 1].end) << "no pause before byte " << i;
    }
    EXPECT_EQ(pc.uart().reads_of(UART_RBR), 0u) << "nothing is read from the panel";
}

std::string one_letter_texts(int count)
{
    std::string tail;
    for (int i = 0; i < count; ++i) {
        tail += " x";
    }
    return tail;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TextWriterTest,
    ::testing::Values(
        CommandLineCase{{"NoText"}, "", {}},
        CommandLineCase{{"OneText"}, " AB", {0x4D, 0x0C, 0x00, 0x02, 0x41, 0x42}},
        CommandLineCase{{"TwoTexts"}, " A B",
                        {0x4D, 0x0C, 0x00, 0x01, 0x41, 0x4D, 0x0C, 0x01, 0x01, 0x42}},
        CommandLineCase{{"ThreeTextsWriteNothing"}, " A B C", {}},
        CommandLineCase{{"SixtyThreeTextsWriteNothing"}, one_letter_texts(63), {}},
        CommandLineCase{{"QuotedBlankIsOneText"}, " \"Hello world\"",
                        write_line_frame(0, "Hello world")},
        CommandLineCase{{"TabAndHighBytesUnchanged"}, " \"a\tb\" \x80\xFF",
                        concat({write_line_frame(0, "a\tb"), write_line_frame(1, "\x80\xFF")})},
        CommandLineCase{{"TwentyCharactersNotCutOrPadded"}, " ABCDEFGHIJKLMNOPQRST",
                        write_line_frame(0, "ABCDEFGHIJKLMNOPQRST")},
        CommandLineCase{{"LongestCommandLine"}, std::string(1, ' ').append(125, 'L'),
                        write_line_frame(0, std::string(125, 'L'))}),
    by_name);

TEST(TextWriter, SendsTheSameWithNoPanelOnTheLine)
{
    sim::SimPc pc(SERIAL_BASE);
    EXPECT_EQ(pc.run({"PANELTEXT", "A", "B"}).status, 0);
    EXPECT_EQ(pc.sent_bytes(),
              concat({{0x4D, 0x0D}, write_line_frame(0, "A"), write_line_frame(1, "B")}));
    EXPECT_TRUE(pc.violations().empty());
}

// What may answer at the port's address instead of a working 8250: no chip (every read
// FFh) or a transmitter that never takes a byte (LSR 00h). The text writer ends with a
// line that says why, its status, and nothing sent, where it would have passed for done.
TEST(TextWriter, EndsSayingWhyWhereNoWorkingUartAnswers)
{
    const struct {
        sim::UartForm form;
        int status;
        const std::string& message;
    } cases[] = {
        {sim::UartForm::NoChip, 4, NO_PORT_MESSAGE},
        {sim::UartForm::DeadTransmitter, 1, TIMEOUT_MESSAGE},
    };
    for (const auto& c : cases) {
        sim::SimPc pc(SERIAL_BASE);
        pc.uart().set_form(c.form);
        EXPECT_EQ(pc.run({"PANELTEXT", "A", "B"}).status, c.status);
        EXPECT_EQ(pc.console(), c.message);
        EXPECT_LE(pc.now(), NANOS_PER_SECOND);
        EXPECT_EQ(pc.uart().thr_writes(), Bytes{});
        EXPECT_TRUE(pc.violations().empty());
    }
}

// DOS would end the program at once, with the UART still sending, and a batch file's next
// command or program would cut the last bytes: the end waits for the transmitter, reading
// LSR alone after the last write.
TEST_F(TextWriterTest, EndsOnceTheLastStopBitHasLeftTheLine)
{
    sim::RunResult result = pc.run({"PANELTEXT", "Hello world", "second"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.by_program_exit);
    Bytes line = concat(
        {{0x4D, 0x0D}, write_line_frame(0, "Hello world"), write_line_frame(1, "second")});
    ASSERT_EQ(pc.sent_bytes(), line);
    EXPECT_EQ(panel.line(1), "second");
    const sim::SentByte& last = pc.sent().back();
    EXPECT_GE(pc.now(), last.end);
    EXPECT_LE(pc.now(), last.end + sim::PORT_ACCESS_NANOS + sim::DOS_CALL_NANOS)
        << "within one pass of the wait";
    EXPECT_LT(result.main_ended, pc.sent().end()[-2].end) << "the flow ended with two to go";
    const auto& log = pc.uart().accesses();
    auto last_write = std::find_if(log.rbegin(), log.rend(), [](const sim::UartAccess& a) {
        return a.write;
    });
    for (auto a = last_write.base(); a != log.end(); ++a) {
        EXPECT_FALSE(a->write);
        EXPECT_EQ(a->address, SERIAL_BASE + UART_LSR);
    }
}

// A transmitter that takes every byte but never shows itself empty (TEMT stuck clear):
// the wait at the end has the send's time limit.
TEST(TextWriter, TransmitterThatNeverEmptiesEndsWithTheTimeOut)
{
    sim::SimPc pc(SERIAL_BASE);
    pc.uart().set_form(sim::UartForm::NeverEmpty);
    sim::RunResult result = pc.run({"PANELTEXT", "A", "B"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.by_program_exit);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    EXPECT_EQ(pc.uart().thr_writes(),
              concat({{0x4D, 0x0D}, write_line_frame(0, "A"), write_line_frame(1, "B")}));
    Nanos waited = pc.now() - result.main_ended;
    EXPECT_GE(waited, 850 * NANOS_PER_MILLI);
    EXPECT_LE(waited, 1000 * NANOS_PER_MILLI);
    EXPECT_TRUE(pc.violations().empty());
}

TEST_F(TextWriterTest, BytesFromThePanelStayUnread)
{
    panel.send_raw({0x53, 0x05, 0x00, 0x01}, 0);
    run_paneltext(" A");
    EXPECT_EQ(panel.line(0), "A");
    EXPECT_TRUE(pc.uart().data_ready());
}

}  // namespace
