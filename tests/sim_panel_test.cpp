// The panel model that the host tests, the fuzz target and panelsim stand on: its
// parser of the PC's frames and its outbox of frames to send.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "named_case.h"
#include "sim/panel/panel_model.h"

namespace {

using sim::Bytes;
using sim::Nanos;
using sim::NANOS_PER_MILLI;

// Bytes arrive 1 ms apart, the first at 1 ms, so a two-byte request is complete at 2 ms. The clock
// starts again at every call: a second feed on the same panel also begins at 1 ms, whatever time
// the test has reached by then.
void feed(sim::PanelModel& panel, const Bytes& bytes)
{
    Nanos at = 0;
    for (std::uint8_t byte : bytes) {
        panel.receive(byte, at += NANOS_PER_MILLI);
    }
}

// One stream from the PC and what it must leave behind. The frames are compared as a whole list,
// so an extra frame fails a case as surely as a missing one, and an empty list means that no frame
// was completed.
struct ParseCase : NamedCase {
    Bytes from_pc;
    std::vector<std::string> frames;
    std::string line0;
    std::string line1;
};

class PanelModelParse : public ::testing::TestWithParam<ParseCase> {};

// The lines are read once, after the last byte, so a case with several writes to one line sees
// just the final text; the earlier ones show in the frame list alone.
TEST_P(PanelModelParse, DecodesTheFramesAndKeepsTheLines)
{
    sim::PanelModel panel;
    feed(panel, GetParam().from_pc);
    EXPECT_EQ(sim::describe(panel.frames_from_pc()), GetParam().frames);
    EXPECT_EQ(panel.line(0), GetParam().line0);
    EXPECT_EQ(panel.line(1), GetParam().line1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PanelModelParse,
    ::testing::Values(
        ParseCase{{"Command"}, {0x4D, 0x28}, {"PC → command 0x28"}, "", ""},
        ParseCase{{"UnknownCodeIsACommandWithoutParameters"}, {0x4D, 0x99, 0x4D, 0x0D},
                  {"PC → command 0x99", "PC → command 0x0D"}, "", ""},
        ParseCase{{"LeadAsCode"}, {0x4D, 0x4D}, {"PC → command 0x4D"}, "", ""},
        ParseCase{{"GetIdentifier"}, {0x4D, 0x00}, {"PC → get identifier"}, "", ""},
        ParseCase{{"WriteLine"}, {0x4D, 0x0C, 0x01, 0x02, 'h', 'i'},
                  {"PC → write line 1 \"hi\""}, "", "hi"},
        ParseCase{{"EmptyText"}, {0x4D, 0x0C, 0x00, 0x00, 0x4D, 0x28},
                  {"PC → write line 0 \"\"", "PC → command 0x28"}, "", ""},
        ParseCase{{"LineOutsideTheTwoChangesNone"}, {0x4D, 0x0C, 0x02, 0x01, 'x'},
                  {"PC → write line 2 \"x\""}, "", ""},
        ParseCase{{"StrayBytesBeforeALead"}, {0x11, 0x53, 0x4D, 0x28},
                  {"PC → byte 0x11 fits no frame", "PC → byte 0x53 fits no frame",
                   "PC → command 0x28"},
                  "", ""},
        // The length rules: a frame that says more than it sends takes what follows.
        ParseCase{{"ShortTextTakesTheNextFrame"}, {0x4D, 0x0C, 0x00, 0x04, 'a', 'b', 0x4D, 0x28},
                  {"PC → write line 0 \"abM(\""}, "abM(", ""},
        ParseCase{{"CutOffFrameIsNoFrame"}, {0x4D, 0x0C, 0x01, 0x05, 'a'}, {}, "", ""},
        ParseCase{{"CutAfterTheLead"}, {0x4D}, {}, "", ""},
        ParseCase{{"LaterWriteCoversTheLine"},
                  {0x4D, 0x0C, 0x01, 0x03, 'o', 'n', 'e', 0x4D, 0x0C, 0x01, 0x02, 'n', 'o'},
                  {"PC → write line 1 \"one\"", "PC → write line 1 \"no\""}, "", "no"}),
    by_name);

// Everything the outbox gives, one byte at a time at `at`, and when frames began.
Bytes take_all(sim::PanelModel& panel, Nanos at)
{
    Bytes out;
    // The loop tests whether there is a byte, not its value, so the 0x00 inside a switch frame
    // does not end it.
    while (auto byte = panel.take_byte(at)) {
        out.push_back(*byte);
    }
    return out;
}

// State 2 is queued second but due first, at 5 ms. State 1 and 0xAA are both due at 10 ms and keep
// the order of their calls.
TEST(PanelModelOutbox, FramesGoInTimeOrderAndEqualTimesInTheOrderQueued)
{
    sim::PanelModel panel;
    panel.send_switch(1, 10 * NANOS_PER_MILLI);
    panel.send_switch(2, 5 * NANOS_PER_MILLI);
    panel.send_raw({0xAA}, 10 * NANOS_PER_MILLI);
    EXPECT_EQ(panel.next_send_time(), 5 * NANOS_PER_MILLI);
    EXPECT_EQ(take_all(panel, 20 * NANOS_PER_MILLI),
              (Bytes{0x53, 0x05, 0x00, 0x02, 0x53, 0x05, 0x00, 0x01, 0xAA}));
    EXPECT_TRUE(panel.idle());
}

TEST(PanelModelOutbox, NothingGoesBeforeItsTime)
{
    sim::PanelModel panel;
    panel.send_raw({0x01, 0x02}, 10 * NANOS_PER_MILLI);
    // The due time itself counts: nothing at 9 ms, the first byte at 10 ms. The outbox is not idle
    // afterwards because 0x02 still waits.
    EXPECT_EQ(panel.take_byte(9 * NANOS_PER_MILLI), std::nullopt);
    EXPECT_EQ(panel.take_byte(10 * NANOS_PER_MILLI), 0x01);
    EXPECT_FALSE(panel.idle());
}

TEST(PanelModelOutbox, AFrameOnItsWayIsNeverSplit)
{
    struct Case {
        const char* name;
        Nanos second_at;  // the first frame is due at 10 ms and has begun at 10 ms
    };
    // Two of the three times sort before the frame already begun or are equal to it. An outbox
    // ordered by time alone could put 0xEE between 0x53 and 0x05.
    for (const Case& c : {Case{"Earlier", 1 * NANOS_PER_MILLI}, Case{"SameTime", 10 * NANOS_PER_MILLI},
                          Case{"AtOnce", 0}}) {
        sim::PanelModel panel;
        panel.send_switch(1, 10 * NANOS_PER_MILLI);
        EXPECT_EQ(panel.take_byte(10 * NANOS_PER_MILLI), 0x53) << c.name;
        EXPECT_TRUE(panel.in_frame()) << c.name;
        panel.send_raw({0xEE}, c.second_at);
        EXPECT_EQ(take_all(panel, 20 * NANOS_PER_MILLI), (Bytes{0x05, 0x00, 0x01, 0xEE})) << c.name;
        EXPECT_FALSE(panel.in_frame()) << c.name;
    }
}

// The counterpart of the test above: no byte has been taken yet, so the earlier due time wins even
// though its frame was queued later.
TEST(PanelModelOutbox, AFrameNotYetBegunGivesWayToAnEarlierOne)
{
    sim::PanelModel panel;
    panel.send_switch(1, 10 * NANOS_PER_MILLI);
    panel.send_raw({0xEE}, 5 * NANOS_PER_MILLI);
    EXPECT_EQ(take_all(panel, 20 * NANOS_PER_MILLI), (Bytes{0xEE, 0x53, 0x05, 0x00, 0x01}));
}

// An entry without bytes would leave a due time at which there is nothing to take.
TEST(PanelModelOutbox, AnEmptyFrameQueuesNothing)
{
    sim::PanelModel panel;
    panel.send_raw({}, 0);
    EXPECT_TRUE(panel.idle());
    EXPECT_EQ(panel.next_send_time(), std::nullopt);
}

TEST(PanelModelOutbox, FramesFromThePanelAreLoggedWhenTheirFirstByteGoes)
{
    sim::PanelModel panel;
    panel.send_switch(2, 10 * NANOS_PER_MILLI, 0x7F);
    // Taken 2 ms after it was due, so the log's time can be told apart from the due time.
    take_all(panel, 12 * NANOS_PER_MILLI);
    // An ASSERT, as the lines below index the first frame and must not run on an empty log.
    ASSERT_EQ(panel.frames().size(), 1u);
    EXPECT_EQ(panel.frames()[0].time, 12 * NANOS_PER_MILLI);
    EXPECT_EQ(sim::describe(panel.frames()[0]), "panel → switch state 2");
}

// Power cut: the frame on its way goes whole and nothing after it; what comes is
// dropped and nothing is queued. Power back: both lines blank, and a frame the cut
// left half read does not swallow what follows.
TEST(PanelModelPower, OffItTakesNoPartOnItStartsAfresh)
{
    sim::PanelModel panel;
    feed(panel, {0x4D, 0x0C, 0x00, 0x01, 'a', 0x4D, 0x0C, 0x01, 0x01, 'b'});
    // One raw send holding a whole four-byte switch frame and a byte beyond it. The cut lets 0x05,
    // 0x00 and 0x01 follow the 0x53 already taken, but drops 0xEE together with the switch frame
    // queued next.
    panel.send_raw({0x53, 0x05, 0x00, 0x01, 0xEE}, 0);
    panel.send_switch(2, 0);
    EXPECT_EQ(panel.take_byte(20 * NANOS_PER_MILLI), 0x53);
    panel.set_power(false);
    EXPECT_FALSE(panel.powered());
    EXPECT_EQ(take_all(panel, 20 * NANOS_PER_MILLI), (Bytes{0x05, 0x00, 0x01}));
    // Counted after the last bytes have gone, so it serves twice: it must not grow while the power
    // is off, and it is the number of the first frame logged after power returns.
    const std::size_t frames = panel.frame_count();
    feed(panel, {0x4D, 0x00, 0x4D, 0x0C, 0x00});  // a request, and a frame the power-on cuts
    panel.set_switch(0, true, 30 * NANOS_PER_MILLI);
    panel.send_raw({0x01}, 30 * NANOS_PER_MILLI);
    EXPECT_TRUE(panel.idle());
    EXPECT_EQ(panel.frame_count(), frames);
    EXPECT_EQ(panel.line(0), "a");  // what it showed is gone with the power; kept until then
    panel.set_power(true);
    EXPECT_EQ(panel.line(0), "");
    EXPECT_EQ(panel.line(1), "");
    EXPECT_TRUE(panel.switch_pressed(0));  // a switch held stays held
    // Were 0x4D, 0x0C, 0x00 still held from before, this 0x4D would be read as a text length of 77
    // and the request would get no reply.
    feed(panel, {0x4D, 0x00});
    // The exact match also shows that the switch held through the cut sends no frame of its own at
    // power-on. The identifier is the default configuration's, 42, high byte first.
    EXPECT_EQ(take_all(panel, 40 * NANOS_PER_MILLI), (Bytes{0x53, 0x01, 0x00, 42}));
    EXPECT_EQ(sim::describe(panel.frame(frames)), "PC → get identifier");
}

TEST(PanelModelFrames, FramesLetGoKeepTheirNumbersAndTheCountGoesOn)
{
    sim::PanelModel panel;
    feed(panel, {0x4D, 0x28, 0x4D, 0x0D});
    panel.discard_frames();
    EXPECT_TRUE(panel.frames().empty());
    EXPECT_EQ(panel.frame_count(), 2u);
    // Frames 0 and 1 were let go, so asking for one throws instead of giving a later frame under
    // an old number. The next frame is number 2.
    EXPECT_THROW(panel.frame(1), std::out_of_range);
    feed(panel, {0x4D, 0x00});
    EXPECT_EQ(panel.frame_count(), 3u);
    EXPECT_EQ(sim::describe(panel.frame(2)), "PC → get identifier");
    EXPECT_EQ(sim::describe(panel.frames_from_pc()), std::vector<std::string>{"PC → get identifier"});
}

// An empty reply means that the panel must queue nothing at all.
struct AnswerCase : NamedCase {
    sim::PanelConfig config;
    Bytes reply;
};

class PanelModelAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PanelModelAnswer, AnswersTheRequestAfterItsDelay)
{
    sim::PanelModel panel(GetParam().config);
    feed(panel, {0x4D, 0x00});  // the request's last byte at 2 ms
    Nanos due = 2 * NANOS_PER_MILLI + GetParam().config.reply_delay;
    // Without a reply there is no send time to compare, so the case ends here.
    if (GetParam().reply.empty()) {
        EXPECT_TRUE(panel.idle());
        return;
    }
    EXPECT_EQ(panel.next_send_time(), due);
    // Taken at exactly the due time: the whole reply must be ready then, not only its first byte.
    EXPECT_EQ(take_all(panel, due), GetParam().reply);
}

// Every kind gets the same identifier and wrong reply, so a panel that picks the wrong one is
// caught. The two bytes of 0x1234 differ, which shows up a swapped order. cut_after matters to the
// CutOff cases.
sim::PanelConfig answer(sim::IdAnswer kind, int cut_after = 2)
{
    sim::PanelConfig config;
    config.id = 0x1234;
    config.answer = kind;
    config.cut_after = cut_after;
    config.wrong_reply = {0x53, 0x05, 0x00, 0x00};
    return config;
}

// Cutting after 0 bytes leaves no frame, the same as Silent; cutting after 9 exceeds the four
// bytes there are and sends them all.
INSTANTIATE_TEST_SUITE_P(
    Answers, PanelModelAnswer,
    ::testing::Values(
        AnswerCase{{"Identifier"}, answer(sim::IdAnswer::Identifier), {0x53, 0x01, 0x12, 0x34}},
        AnswerCase{{"WrongKind"}, answer(sim::IdAnswer::WrongKind), {0x53, 0x05, 0x00, 0x00}},
        AnswerCase{{"Silent"}, answer(sim::IdAnswer::Silent), {}},
        AnswerCase{{"CutAfterTwo"}, answer(sim::IdAnswer::CutOff, 2), {0x53, 0x01}},
        AnswerCase{{"CutAfterNone"}, answer(sim::IdAnswer::CutOff, 0), {}},
        AnswerCase{{"CutAfterMoreThanAll"}, answer(sim::IdAnswer::CutOff, 9),
                   {0x53, 0x01, 0x12, 0x34}}),
    by_name);

// Pressing Sw1 gives state 2, adding Sw0 gives 1 as Sw0 takes precedence, and releasing Sw0 gives
// 2 again because Sw1 is still held. All three are due at time 0, so they go in the order of the
// calls.
TEST(PanelModelSwitches, BothPressedReportSw0AndEachChangeSendsAFrame)
{
    sim::PanelModel panel;
    panel.set_switch(1, true, 0);
    panel.set_switch(0, true, 0);
    panel.set_switch(0, false, 0);
    EXPECT_EQ(panel.switch_state(), 2);
    EXPECT_EQ(take_all(panel, 0),
              (Bytes{0x53, 0x05, 0x00, 0x02, 0x53, 0x05, 0x00, 0x01, 0x53, 0x05, 0x00, 0x02}));
}

}  // namespace
