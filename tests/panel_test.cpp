/*
 * Drives the panel protocol functions directly against a simulated UART and panel, without the
 * monitor program around them. Requests and line writes are checked by the bytes that leave the
 * port, replies by the value returned and by how many bytes were read to get it. The fixture sets
 * up the serial port first, and simulated time must be advanced before the last bytes sent can be
 * checked. The formatting of the identifier line is tested apart, on a plain buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "named_case.h"
#include "panel/panel.h"
#include "serial/serial.h"
#include "sim_test_support.h"

namespace {

using namespace sim_test;

class PanelProtocolTest : public SimPcTest {
protected:
    void SetUp() override { serial_setup(); }

    // RBR reads so far, with their times: the bytes the driver took from the line.
    std::vector<sim::UartAccess> rbr_reads() const
    {
        std::vector<sim::UartAccess> reads;
        for (const auto& a : pc.uart().accesses()) {
            // The base address is RBR when read and THR when written, so the direction has to be
            // checked as well.
            if (!a.write && a.address == SERIAL_BASE) {
                reads.push_back(a);
            }
        }
        return reads;
    }
    // Counts the reads of RBR since the log began, those made by a drain included.
    int bytes_taken() const { return int(pc.uart().reads_of(UART_RBR)); }

    // A send returns with up to two bytes still in the UART, one in the holding register and one
    // being shifted out. Three character times let both leave, with one to spare.
    void finish_sending() { pc.advance(3 * CHARACTER); }
};

TEST_F(PanelProtocolTest, CommandIsLeadAndCode)
{
    panel_command(PANEL_CMD_28);
    panel_command(PANEL_CMD_0D);
    finish_sending();
    EXPECT_EQ(pc.sent_bytes(), (Bytes{0x4D, 0x28, 0x4D, 0x0D}));
}

struct IdReplyCase : NamedCase {
    Bytes reply;
    std::uint16_t id;
    // How many bytes the request may take before it gives its answer; the rest of the reply must
    // stay unread.
    int bytes_read;
};

class IdReplyTest : public PanelProtocolTest, public ::testing::WithParamInterface<IdReplyCase> {};

TEST_P(IdReplyTest, GivesTheIdentifierOrNoIdAndReadsNoFurther)
{
    // WrongKind makes the panel answer with wrong_reply as it stands, even in the cases where
    // those bytes are a good identifier reply.
    panel.config().answer = sim::IdAnswer::WrongKind;
    panel.config().wrong_reply = GetParam().reply;
    EXPECT_EQ(panel_request_id(), GetParam().id);
    EXPECT_EQ(bytes_taken(), GetParam().bytes_read);
    // What was not read is still there for the next reader, in order.
    for (std::size_t i = std::size_t(GetParam().bytes_read); i < GetParam().reply.size(); ++i) {
        EXPECT_EQ(serial_receive(), GetParam().reply[i]) << "reply byte " << i;
    }
    EXPECT_EQ(pc.uart().overruns(), 0);
}

// The identifier comes high byte first: 0x03, 0xE7 is 3 * 256 + 231 = 999. A wrong lead ends the
// reading after one byte and a wrong type after two, so SwitchEventInstead leaves 0x01 and 0x02
// for the loop above. 0xFFFF is read in full but equals PANEL_NO_ID.
INSTANTIATE_TEST_SUITE_P(
    Replies, IdReplyTest,
    ::testing::Values(IdReplyCase{{"Id123"}, {0x53, 0x01, 0x00, 0x7B}, 123, 4},
                      IdReplyCase{{"Id999"}, {0x53, 0x01, 0x03, 0xE7}, 999, 4},
                      IdReplyCase{{"Id0"}, {0x53, 0x01, 0x00, 0x00}, 0, 4},
                      IdReplyCase{{"IdFFFFIsNoId"}, {0x53, 0x01, 0xFF, 0xFF}, PANEL_NO_ID, 4},
                      IdReplyCase{{"HighByteFirst"}, {0x53, 0x01, 0x12, 0x34}, 0x1234, 4},
                      IdReplyCase{{"NoLead"}, {0x41, 0x01, 0x00, 0x2A}, PANEL_NO_ID, 1},
                      IdReplyCase{{"SwitchEventInstead"}, {0x53, 0x05, 0x01, 0x02}, PANEL_NO_ID,
                                  2}),
    by_name);

TEST_F(PanelProtocolTest, BytesWaitingBeforeTheRequestAreDroppedFirst)
{
    panel.send_raw({0x53, 0x01}, 0);
    pc.advance(3 * CHARACTER);  // the second byte overran the first; one waits
    EXPECT_EQ(panel_request_id(), 42);
    ASSERT_EQ(pc.sent_bytes(), (Bytes{0x4D, 0x00}));
    auto reads = rbr_reads();
    // One read for the drained byte and four for the identifier reply.
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads[0].value, 0x01) << "the waiting byte is drained";
    EXPECT_LT(reads[0].time, pc.sent()[0].start) << "before the request goes out";
}

TEST_F(PanelProtocolTest, TheDrainEmptiesTheReceiveQueueToo)
{
    // An event lands while a line goes out and is queued; it must not pass for the answer.
    panel.send_raw({0x53, 0x05, 0x00, 0x01}, pc.now());
    // This frame is 20 bytes long (four of header, 16 of text), time enough for the four event
    // bytes to land while it is being sent.
    panel_write_line(0, "ID=A042         ");
    ASSERT_EQ(serial_ready(), 1);
    ASSERT_FALSE(pc.uart().data_ready()) << "the event waits in the queue, not in RBR";
    EXPECT_EQ(panel_request_id(), 42);
}

TEST_F(PanelProtocolTest, TheDrainTakesNoMoreThanThePortCanHold)
{
    // A receiver that shows a byte waiting for ever would keep an unbounded drain going.
    pc.uart().set_form(sim::UartForm::StuckReceiver);
    // Drops the accesses made by the port's set-up, so that the first write found below is the
    // request's lead.
    pc.uart().clear_log();
    EXPECT_EQ(panel_request_id(), PANEL_NO_ID);
    EXPECT_EQ(pc.uart().thr_writes(), (Bytes{0x4D, 0x00}));
    auto reads = rbr_reads();
    auto request = std::find_if(pc.uart().accesses().begin(), pc.uart().accesses().end(),
                                [](const sim::UartAccess& a) { return a.write; });
    std::uint64_t drained = std::count_if(reads.begin(), reads.end(), [&](const auto& a) {
        return a.time < request->time;
    });
    // The drain's, and one more that the request's first send moves to the queue.
    EXPECT_EQ(drained, SERIAL_HELD_MAX + 1);
}

TEST_F(PanelProtocolTest, ByteArrivingAfterTheDrainIsTheAnswer)
{
    // The stray byte has landed two character times from now, long before the real reply. It is
    // not a lead, so the request ends after that single read.
    panel.config().reply_delay = 100 * NANOS_PER_MILLI;
    panel.send_raw({0x77}, pc.now() + CHARACTER);
    EXPECT_EQ(panel_request_id(), PANEL_NO_ID);
    EXPECT_EQ(bytes_taken(), 1);
}

TEST_F(PanelProtocolTest, SilentPanelEndsTheRequestWithTheTimeOut)
{
    panel.config().answer = sim::IdAnswer::Silent;
    // The time-out ends the program instead of returning to the caller, so the call is wrapped to
    // catch the exit status.
    EXPECT_EQ(exit_status_of([] { panel_request_id(); }), 1);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
}

struct WriteLineCase : NamedCase {
    int line;
    std::string text;
    Bytes frame;
};

class WriteLineTest : public PanelProtocolTest,
                      public ::testing::WithParamInterface<WriteLineCase> {};

TEST_P(WriteLineTest, SendsLeadCodeLineLengthAndText)
{
    panel_write_line(GetParam().line, GetParam().text.c_str());
    finish_sending();
    EXPECT_EQ(pc.sent_bytes(), GetParam().frame);
}

const std::string LONG_300(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteLineTest,
    ::testing::Values(
        WriteLineCase{{"Sw0Pressed"},
                      1,
                      "Sw0 Pressed",
                      {0x4D, 0x0C, 0x01, 0x0B, 0x53, 0x77, 0x30, 0x20, 0x50, 0x72, 0x65, 0x73, 0x73,
                       0x65, 0x64}},
        WriteLineCase{{"EmptyText"}, 0, "", {0x4D, 0x0C, 0x00, 0x00}},
        WriteLineCase{{"LineNumberLow8Bits"}, 0x101, "A", {0x4D, 0x0C, 0x01, 0x01, 0x41}},
        WriteLineCase{{"FrameBytesInTextAreNotEscaped"},
                      0,
                      "M\x0CS\x80\xFF",
                      {0x4D, 0x0C, 0x00, 0x05, 0x4D, 0x0C, 0x53, 0x80, 0xFF}},
        WriteLineCase{{"Text255IsSentWhole"}, 0, std::string(255, 'y'),
                      write_line_frame(0, std::string(255, 'y'))},
        // The length byte cannot count 300; the characters past 255 would reach the
        // panel as frames of their own.
        WriteLineCase{{"Text300IsCutTo255"}, 0, LONG_300,
                      write_line_frame(0, LONG_300.substr(0, 255))}),
    by_name);

struct IdLineCase {
    std::uint16_t id;
    const char* line;
};

TEST(FormatIdLine, PutsTheIdentifierAfterIdEqualsA)
{
    // The number has at least three digits, padded with zeros (7 gives 007), and grows to the
    // right over the spaces, so the line stays 16 characters long. PANEL_NO_ID leaves the spaces
    // alone.
    const IdLineCase cases[] = {
        {0, "ID=A000         "},     {7, "ID=A007         "},     {42, "ID=A042         "},
        {123, "ID=A123         "},   {999, "ID=A999         "},   {1000, "ID=A1000        "},
        {9999, "ID=A9999        "},  {10000, "ID=A10000       "}, {65534, "ID=A65534       "},
        {PANEL_NO_ID, "ID=A            "},
    };
    for (const IdLineCase& c : cases) {
        char buffer[ID_LINE_SIZE];
        // format_id_line writes into the buffer it is given, so each case starts from a fresh copy
        // of the template.
        std::memcpy(buffer, ID_LINE_TEMPLATE, ID_LINE_SIZE);
        format_id_line(buffer, c.id);
        EXPECT_STREQ(buffer, c.line) << "id " << c.id;
        // The terminator must survive even the longest number: 65534 ends at the ninth character.
        EXPECT_EQ(buffer[16], 0);
    }
    EXPECT_STREQ(ID_LINE_TEMPLATE, "ID=A            ");
}

}  // namespace
