// The switch monitor's main flow, the same code the DOS build links, on the simulated PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "named_case.h"
#include "platform/platform.h"
#include "sim_test_support.h"
#include "testbench/monitor_frames.h"

namespace {

using namespace sim_test;
using sim::FrameKind;

// The monitor is in its loop well before this: start-up takes about half a second.
constexpr Nanos IN_THE_LOOP = 2 * NANOS_PER_SECOND;
constexpr Nanos SETTLED = 1 * NANOS_PER_SECOND;

class MonitorTest : public SimPcTest {
protected:
    sim::RunResult run_monitor()
    {
        // The program ends once its last byte has left the line.
        return pc.run({"C:\\PANELMON.COM"});
    }

    // What the PC sent, as the panel decoded it.
    std::vector<std::string> frames_sent() const { return sim::describe(panel.frames_from_pc()); }

    // Texts written to line 1 after the "Sw  Release" of the start-up.
    std::vector<std::string> switch_texts() const
    {
        monitor_frames::LoopWrites writes = monitor_frames::loop_writes(panel);
        EXPECT_EQ(writes.others, std::vector<std::string>{}) << "only line 1 is written in the loop";
        return writes.line1_texts;
    }
};

const std::vector<std::string> START_FRAMES = {
    "PC → command 0x28",
    "PC → command 0x0D",
    "PC → get identifier",
    "PC → write line 0 \"ID=A042         \"",
    "PC → write line 1 \"Sw  Release\"",
};

TEST_F(MonitorTest, StartsUpShowsTheIdentifierAndEndsOnAKeyWithStatus0)
{
    pc.type_key(IN_THE_LOOP, 'q');
    sim::RunResult result = run_monitor();
    EXPECT_EQ(frames_sent(), START_FRAMES);
    EXPECT_EQ(panel.line(0), "ID=A042         ");
    EXPECT_EQ(panel.line(1), "Sw  Release");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(pc.console(), "");
    EXPECT_EQ(pc.key_reads(), 1);
}

TEST_F(MonitorTest, PausesATenthBetweenTheTwoReadyCommands)
{
    pc.type_key(0, 'q');
    run_monitor();
    auto frames = panel.frames_from_pc();
    ASSERT_GE(frames.size(), 2u);
    // frames[0] ends when 0x28 is received whole; 0x0D's lead follows the pause.
    Nanos gap = frames[1].time - 2 * CHARACTER - frames[0].time;
    EXPECT_GE(gap, 45 * NANOS_PER_MILLI);
    EXPECT_LE(gap, 115 * NANOS_PER_MILLI);
}

TEST_F(MonitorTest, KeyTypedAheadEndsRightAfterTheStartUpAndOnlyOneIsRead)
{
    pc.type_extended_key(0, 0x3B);  // F1: 0x00, then 0x3B
    panel.send_switch(1, 0);
    sim::RunResult result = run_monitor();
    EXPECT_EQ(frames_sent(), START_FRAMES);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(pc.key_reads(), 1);
    EXPECT_EQ(pc.keys_left(), 1u) << "the second code stays unread";
}

struct IdCase : NamedCase {
    sim::PanelConfig config;
    const char* line0;
};

class MonitorIdTest : public MonitorTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(MonitorIdTest, ShowsItOnLine0)
{
    panel.config() = GetParam().config;
    pc.type_key(IN_THE_LOOP, ' ');
    EXPECT_EQ(run_monitor().status, 0);
    EXPECT_EQ(panel.line(0), GetParam().line0);
    EXPECT_EQ(panel.line(1), "Sw  Release");
}

sim::PanelConfig answering(std::uint16_t id)
{
    sim::PanelConfig config;
    config.id = id;
    return config;
}

sim::PanelConfig answering_wrong(sim::Bytes reply)
{
    sim::PanelConfig config;
    config.answer = sim::IdAnswer::WrongKind;
    config.wrong_reply = std::move(reply);
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, MonitorIdTest,
    ::testing::Values(IdCase{{"Id42"}, answering(42), "ID=A042         "},
                      IdCase{{"Id0"}, answering(0), "ID=A000         "},
                      IdCase{{"Id999"}, answering(999), "ID=A999         "},
                      IdCase{{"Id1234"}, answering(1234), "ID=A1234        "},
                      IdCase{{"Id65534"}, answering(65534), "ID=A65534       "},
                      IdCase{{"WrongKind"}, answering_wrong({0x53, 0x05, 0x00, 0x01}),
                             "ID=A            "},
                      IdCase{{"NoLead"}, answering_wrong({0x00}), "ID=A            "}),
    by_name);

class MonitorSilentTest : public MonitorTest, public ::testing::WithParamInterface<int> {};

// Silence from the start (0 bytes), or an identifier reply cut off after 1 to 3 bytes.
TEST_P(MonitorSilentTest, EndsWithTheTimeOutBeforeAnyLineIsWritten)
{
    panel.config().answer = sim::IdAnswer::CutOff;
    panel.config().cut_after = GetParam();
    sim::RunResult result = run_monitor();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.by_program_exit);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    EXPECT_EQ(frames_sent(),
              std::vector<std::string>(START_FRAMES.begin(), START_FRAMES.begin() + 3));
    EXPECT_EQ(panel.line(0), "");
    EXPECT_EQ(panel.line(1), "");
}

INSTANTIATE_TEST_SUITE_P(ReplyBytes, MonitorSilentTest, ::testing::Values(0, 1, 2, 3),
                         numbered("After", "Bytes"));

// What may answer at the port's address instead of a working 8250. The monitor ends by
// itself, with a line that says why, before it has sent anything.
struct PortCase : NamedCase {
    sim::UartForm form;
    int status;
    const std::string& message;
};

class MonitorPortTest : public MonitorTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(MonitorPortTest, EndsWithinASecondSayingWhyAndSendsNothing)
{
    pc.uart().set_form(GetParam().form);
    pc.type_key(IN_THE_LOOP, 'q');  // never reached
    sim::RunResult result = pc.run({"C:\\PANELMON.COM"});
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(pc.console(), GetParam().message);
    EXPECT_LE(pc.now(), NANOS_PER_SECOND);
    EXPECT_EQ(pc.uart().thr_writes(), Bytes{});
    EXPECT_EQ(pc.key_reads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AtThePort, MonitorPortTest,
    ::testing::Values(PortCase{{"NoChip"}, sim::UartForm::NoChip, 4, NO_PORT_MESSAGE},
                      PortCase{{"DeadTransmitter"}, sim::UartForm::DeadTransmitter, 1,
                               TIMEOUT_MESSAGE}),
    by_name);

// A receiver that shows the same byte waiting for ever (a lead, 0x53): the drain before
// the identifier request takes no more than the port can hold, the answer is no
// identifier, and the loop, which reads on and on, still sees the key.
TEST_F(MonitorTest, ReceiverStuckOnAByteStillEndsOnAKey)
{
    pc.uart().set_form(sim::UartForm::StuckReceiver);
    pc.type_key(IN_THE_LOOP, 'q');
    sim::RunResult result = pc.run({"C:\\PANELMON.COM"});
    EXPECT_EQ(result.status, 0);
    EXPECT_LE(pc.now(), IN_THE_LOOP + 10 * NANOS_PER_MILLI);
    EXPECT_EQ(pc.uart().thr_writes(),
              concat({{0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00}, write_line_frame(0, "ID=A            "),
                      write_line_frame(1, "Sw  Release")}));
}

struct LoopCase : NamedCase {
    // Bursts of bytes, each back to back, a burst every BURST_GAP once the monitor is in
    // its loop: writing line 1 takes 15 characters, and bytes arriving meanwhile would
    // overrun the UART's one-byte receive buffer.
    std::vector<Bytes> from_panel;
    std::vector<std::string> texts;
    bool times_out;  // else a key ends the run, well after the bytes
};

class MonitorLoopTest : public MonitorTest, public ::testing::WithParamInterface<LoopCase> {};

constexpr Nanos BURST_GAP = 300 * NANOS_PER_MILLI;

TEST_P(MonitorLoopTest, WritesLine1ForEachSwitchEvent)
{
    Nanos at = IN_THE_LOOP;
    for (const Bytes& burst : GetParam().from_panel) {
        panel.send_raw(burst, at);
        at += BURST_GAP;
    }
    if (!GetParam().times_out) {
        pc.type_key(at + SETTLED, 'x');
    }
    sim::RunResult result = run_monitor();
    EXPECT_EQ(switch_texts(), GetParam().texts);
    if (GetParam().times_out) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(pc.console(), "");
    }
    EXPECT_EQ(pc.uart().overruns(), 0);
}

const std::string SW0 = "Sw0 Pressed";
const std::string SW1 = "Sw1 Pressed";
const std::string RELEASE = "Sw  Release";

INSTANTIATE_TEST_SUITE_P(
    Events, MonitorLoopTest,
    ::testing::Values(
        LoopCase{{"Sw0"}, {{0x53, 0x05, 0x00, 0x01}}, {SW0}, false},
        LoopCase{{"Sw1"}, {{0x53, 0x05, 0xAA, 0x02}}, {SW1}, false},
        LoopCase{{"Release"}, {{0x53, 0x05, 0x00, 0x00}}, {RELEASE}, false},
        LoopCase{{"StateOutsideTheTableWritesNothing"}, {{0x53, 0x05, 0x00, 0x07}}, {}, false},
        LoopCase{{"PressAndRelease"}, {{0x53, 0x05, 0x00, 0x01}, {0x53, 0x05, 0x00, 0x00}},
                 {SW0, RELEASE}, false},
        LoopCase{{"SameStateTwiceIsWrittenTwice"},
                 {{0x53, 0x05, 0x00, 0x02}, {0x53, 0x05, 0x00, 0x02}}, {SW1, SW1}, false},
        LoopCase{{"StrayBytesBeforeTheLeadAreDropped"},
                 {{0x11, 0x4D, 0xFF, 0x53, 0x05, 0x00, 0x01}}, {SW0}, false},
        LoopCase{{"LeadIsDataInsideAFrame"}, {{0x53, 0x05, 0x53, 0x01}}, {SW0}, false},
        // A late identifier reply loses its lead and type; its data bytes are then
        // looked at as leads, and here they happen to begin an event.
        LoopCase{{"OtherTypeDropsLeadAndType"}, {{0x53, 0x01, 0x53, 0x05, 0x00, 0x02}}, {SW1},
                 false},
        LoopCase{{"LoneLeadTimesOut"}, {{0x53}}, {}, true},
        LoopCase{{"StopAfterTheTypeTimesOut"}, {{0x53, 0x05}}, {}, true},
        LoopCase{{"StopBeforeTheStateTimesOut"}, {{0x53, 0x05, 0x00}}, {}, true},
        LoopCase{{"EventThenStopMidFrame"}, {{0x53, 0x05, 0x00, 0x01}, {0x53}}, {SW0}, true}),
    by_name);

TEST_F(MonitorTest, KeyDuringAFrameWaitsForTheFrameToBeHandled)
{
    panel.send_switch(2, IN_THE_LOOP);
    pc.type_key(IN_THE_LOOP + 2 * CHARACTER, 'k');  // between the type and the data byte
    sim::RunResult result = run_monitor();
    EXPECT_EQ(switch_texts(), std::vector<std::string>{SW1});
    EXPECT_EQ(panel.line(1), SW1);
    EXPECT_EQ(result.status, 0);
    // The key is seen once the write is in the UART, with its last two bytes to go out:
    // the program ends when they have.
    EXPECT_LT(result.main_ended, pc.sent().end()[-2].end);
    EXPECT_GE(pc.now(), pc.sent().back().end);
    EXPECT_LE(pc.now(), pc.sent().back().end + sim::PORT_ACCESS_NANOS + sim::DOS_CALL_NANOS);
}

TEST_F(MonitorTest, EventsAreFollowedAsTheyComeUntilTheKey)
{
    const std::uint8_t states[] = {1, 0, 2, 0, 1, 2, 0};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(states); ++i) {
        panel.send_switch(states[i], IN_THE_LOOP + i * 300 * NANOS_PER_MILLI);
        expected.push_back(states[i] == 1 ? SW0 : states[i] == 2 ? SW1 : RELEASE);
    }
    panel.send_switch(1, IN_THE_LOOP + 10 * NANOS_PER_SECOND);  // after the key: never read
    pc.type_key(IN_THE_LOOP + 5 * NANOS_PER_SECOND, 'z');
    EXPECT_EQ(run_monitor().status, 0);
    EXPECT_EQ(switch_texts(), expected);
}

// The loop checks the keyboard some 48,000 times a second; the simulated PC keeps an
// idle stretch of them, and of the status reads beside them, as one run each.
TEST_F(MonitorTest, AMinuteIdleInTheLoopIsKeptAsAFewRunsOfChecks)
{
    constexpr Nanos MINUTE = 60 * NANOS_PER_SECOND;
    pc.type_key(IN_THE_LOOP + MINUTE, 'q');
    EXPECT_EQ(run_monitor().status, 0);
    constexpr Nanos PASS = sim::DOS_CALL_NANOS + sim::PORT_ACCESS_NANOS;
    EXPECT_NEAR(double(pc.key_checks_between(IN_THE_LOOP, IN_THE_LOOP + MINUTE)),
                double(MINUTE / PASS), 1.0);
    EXPECT_LT(pc.key_checks().size(), 5u);
    EXPECT_LT(pc.uart().accesses().size(), 1000u);
}

// Events that arrive while the monitor writes. RBR holds one byte; the receive queue
// keeps the others, so each event is written in its turn and line 1 ends on the
// panel's last state.
std::string text_of(std::uint8_t state)
{
    return state == 1 ? SW0 : state == 2 ? SW1 : RELEASE;
}

class MonitorTapTest : public MonitorTest,
                       public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(MonitorTapTest, LeavesLine1ShowingTheRelease)
{
    auto [which, gap_ms] = GetParam();
    panel.set_switch(which, true, IN_THE_LOOP);
    panel.set_switch(which, false, IN_THE_LOOP + Nanos(gap_ms) * NANOS_PER_MILLI);
    pc.type_key(IN_THE_LOOP + 2 * NANOS_PER_SECOND, 'k');
    EXPECT_EQ(run_monitor().status, 0);
    EXPECT_EQ(switch_texts(), (std::vector<std::string>{which == 0 ? SW0 : SW1, RELEASE}));
    EXPECT_EQ(panel.line(1), RELEASE);
    EXPECT_EQ(pc.uart().overruns(), 0);
}

// A gap of 0 puts the release frame right behind the press frame on the line.
INSTANTIATE_TEST_SUITE_P(
    PressThenRelease, MonitorTapTest,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values(0, 5, 10, 20, 30, 40, 50, 60, 80, 100, 120)),
    [](const auto& info) {
        return "Sw" + std::to_string(std::get<0>(info.param)) + "Gap" +
               std::to_string(std::get<1>(info.param)) + "ms";
    });

class MonitorBurstTest : public MonitorTest, public ::testing::WithParamInterface<int> {};

// Frames back to back at the line's full rate, the states going round 1, 2, 0.
TEST_P(MonitorBurstTest, WritesEveryFrameInOrder)
{
    std::vector<std::string> expected;
    for (int i = 0; i < GetParam(); ++i) {
        std::uint8_t state = std::uint8_t((i + 1) % 3);
        panel.send_switch(state, IN_THE_LOOP);
        expected.push_back(text_of(state));
    }
    pc.type_key(IN_THE_LOOP + 4 * NANOS_PER_SECOND, 'k');
    EXPECT_EQ(run_monitor().status, 0);
    EXPECT_EQ(switch_texts(), expected);
    EXPECT_EQ(panel.line(1), expected.back());
    EXPECT_EQ(pc.uart().overruns(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, MonitorBurstTest, ::testing::Values(2, 3, 4, 5, 6),
                         [](const auto& info) { return std::to_string(info.param) + "Frames"; });

TEST_F(MonitorTest, BurstPastTheQueuesRoomKeepsEveryFrameBeforeTheFirstLoss)
{
    // 100 frames back to back: more than the queue holds while line 1 is written for each.
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        std::uint8_t state = std::uint8_t((i + 1) % 3);
        panel.send_switch(state, IN_THE_LOOP);
        sent.push_back(text_of(state));
    }
    pc.type_key(IN_THE_LOOP + 20 * NANOS_PER_SECOND, 'k');
    run_monitor();
    ASSERT_GT(pc.uart().overruns(), 0) << "the queue must have run full";
    // The first byte lost is one that the UART overran: RBR held it while the queue was
    // full. Every frame whole before it is written, in order.
    std::vector<sim::ReceivedByte> burst;
    for (const sim::ReceivedByte& b : pc.uart().received()) {
        if (b.landed >= IN_THE_LOOP) {
            burst.push_back(b);
        }
    }
    auto lost = std::find_if(burst.begin(), burst.end(), [](const sim::ReceivedByte& b) {
        return b.fate == sim::ReceivedByte::Fate::Overrun;
    });
    std::size_t whole = std::size_t(lost - burst.begin()) / 4;
    EXPECT_GE(whole, 87u);
    auto texts = switch_texts();
    ASSERT_GE(texts.size(), whole);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + whole),
              std::vector<std::string>(sent.begin(), sent.begin() + whole));
}

class MonitorStartUpEventTest : public MonitorTest, public ::testing::WithParamInterface<int> {};

// A press and its release while the identifier line and "Sw  Release" go out (about
// 180 to 470 ms after the start): both are written once the start-up is done.
TEST_P(MonitorStartUpEventTest, EventsDuringTheStartUpLinesAreWrittenAfterThem)
{
    Nanos at = Nanos(GetParam()) * NANOS_PER_MILLI;
    panel.set_switch(1, true, at);
    panel.set_switch(1, false, at + 40 * NANOS_PER_MILLI);
    pc.type_key(IN_THE_LOOP + NANOS_PER_SECOND, 'k');
    EXPECT_EQ(run_monitor().status, 0);
    auto sent = frames_sent();
    ASSERT_GE(sent.size(), START_FRAMES.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5), START_FRAMES);
    EXPECT_EQ(switch_texts(), (std::vector<std::string>{SW1, RELEASE}));
    EXPECT_EQ(panel.line(1), RELEASE);
    EXPECT_EQ(pc.uart().overruns(), 0);

    // The case is only worth its name if the press left while the start-up lines did.
    auto frames = panel.frames();
    auto first = [&](FrameKind kind) {
        return *std::find_if(frames.begin(), frames.end(),
                             [&](const sim::Frame& f) { return f.kind == kind; });
    };
    Nanos reply_end = first(FrameKind::IdReply).time + 4 * CHARACTER;
    Nanos line1_done = panel.frames_from_pc()[4].time;
    EXPECT_GE(first(FrameKind::Switch).time, reply_end);
    EXPECT_LT(first(FrameKind::Switch).time, line1_done);
}

INSTANTIATE_TEST_SUITE_P(MillisecondsAfterTheStart, MonitorStartUpEventTest,
                         ::testing::Values(200, 250, 300, 350, 400, 440),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

TEST_F(MonitorTest, QueuedLeadWithNothingAfterItTimesOutOnceTheQueueIsEmpty)
{
    // The lead and type land while line 1 is written for the event before them.
    panel.send_switch(1, IN_THE_LOOP);
    panel.send_raw({0x53, 0x05}, IN_THE_LOOP);
    sim::RunResult result = run_monitor();
    EXPECT_EQ(switch_texts(), std::vector<std::string>{SW0});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    // The wait for the data byte starts once the queued bytes are used, after the write.
    Nanos write_done = panel.frames_from_pc().back().time;
    EXPECT_GE(pc.now() - write_done, 850 * NANOS_PER_MILLI);
    EXPECT_EQ(pc.uart().overruns(), 0);
}

}  // namespace
