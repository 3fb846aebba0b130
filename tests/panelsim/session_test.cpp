// panelsim's session apart from its line, driven in virtual time as the line would
// drive it: each byte it takes goes out at once, and it is stepped again when it asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "panelsim/session.h"
#include "tests/named_case.h"

namespace {

using panelsim::KeyAction;
using panelsim::Session;
using sim::Bytes;
using sim::Nanos;

const Nanos CHARACTER = sim::character_nanos(sim::PANEL_LINE);

const Bytes SW0_PRESSED_ON_LINE_1 = {0x4D, 0x0C, 0x01, 0x0B, 'S', 'w', '0', ' ', 'P',
                                     'r',  'e',  's',  's',  'e', 'd'};

// A panel on a bench for days: a million switch events, each answered by the PC's
// write of line 1, while a script sleeps through it all before a wait.
TEST(PanelsimSession, AMillionSwitchEventsKeepNoFramesBehind)
{
    constexpr int EVENTS = 1'000'000;
    sim::PanelModel panel;
    panelsim::Log log("", "", false);
    Session session(panel, log,
                    panelsim::parse_script("sleep 86400000\nwait write 1 \"Sw0 Pressed\"\n"),
                    panelsim::TimeLimit{});
    Nanos now = 0;
    std::size_t most_kept = 0;
    for (int event = 0; event < EVENTS; ++event) {
        session.act(KeyAction::FlipSw0, now);
        do {
            ASSERT_FALSE(session.step(now));
            if (session.byte_to_send()) {
                session.sent(now);
            }
            most_kept = std::max(most_kept, panel.frames().size());
            now = session.wake_time(now);
        } while (!panel.idle() || session.byte_to_send());
        session.received(SW0_PRESSED_ON_LINE_1.data(), SW0_PRESSED_ON_LINE_1.size(), now);
        most_kept = std::max(most_kept, panel.frames().size());
    }
    EXPECT_EQ(panel.frame_count(), 2u * EVENTS);  // every frame was made and passed on
    // At most the frame whose first byte waits for the line.
    EXPECT_LE(most_kept, 1u);
    EXPECT_LE(log.recent().size(), 200u);
}

// How a run ends, in what it says and logs and the status it ends with. A by-hand
// run (no script) ends when the PC closes the line: said as a normal end, though with
// the status of a PC gone before a script ended.
struct EndCase : NamedCase {
    const char* script;  // none, played to its end at once, or waiting for the PC
    enum { Closed, Failed, TimeLimit } end;
    int status;
    const char* message;
    const char* logged;  // the log's last line, from its "-- " on
};

class PanelsimSessionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PanelsimSessionEnd, SaysWhatHappened)
{
    const EndCase& c = GetParam();
    sim::PanelModel panel;
    panelsim::Log log("", "", false);
    std::optional<panelsim::Script> script;
    if (c.script) {
        script = panelsim::parse_script(c.script);
    }
    Session session(panel, log, std::move(script), panelsim::TimeLimit{2});
    ASSERT_FALSE(session.step(0));
    std::optional<panelsim::Outcome> end;
    switch (c.end) {
    case EndCase::Closed: end = session.gone(sim::NANOS_PER_SECOND, ""); break;
    case EndCase::Failed:
        end = session.gone(sim::NANOS_PER_SECOND, "Connection reset by peer");
        break;
    case EndCase::TimeLimit: end = session.step(2 * sim::NANOS_PER_SECOND); break;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->message, c.message);
    ASSERT_FALSE(log.recent().empty());
    const std::string& last = log.recent().back();
    EXPECT_EQ(last.substr(last.find("-- ")), c.logged);
}

constexpr const char* PLAYED = "switch 1\n";
constexpr const char* WAITING = "wait write 1 \"Sw0 Pressed\"\n";

INSTANTIATE_TEST_SUITE_P(
    Ends, PanelsimSessionEnd,
    ::testing::Values(
        EndCase{{"ByHandThePcClosesTheLine"}, nullptr, EndCase::Closed, panelsim::STATUS_PEER_GONE,
                "the PC closed the line", "-- peer gone: closed the line"},
        EndCase{{"ByHandTheLineFails"}, nullptr, EndCase::Failed, panelsim::STATUS_PEER_GONE,
                "the PC went away: Connection reset by peer",
                "-- peer gone: Connection reset by peer"},
        EndCase{{"ScriptPlayedThePcClosesTheLine"}, PLAYED, EndCase::Closed,
                panelsim::STATUS_OK, "the PC closed the line", "-- peer gone: closed the line"},
        EndCase{{"ScriptPlayedTheLineFails"}, PLAYED, EndCase::Failed, panelsim::STATUS_OK,
                "the PC went away: Connection reset by peer",
                "-- peer gone: Connection reset by peer"},
        EndCase{{"ScriptWaitingThePcClosesTheLine"}, WAITING, EndCase::Closed,
                panelsim::STATUS_PEER_GONE, "the PC went away before the script ended",
                "-- peer gone: before the script ended"},
        EndCase{{"ScriptWaitingTheLineFails"}, WAITING, EndCase::Failed,
                panelsim::STATUS_PEER_GONE,
                "the PC went away before the script ended: Connection reset by peer",
                "-- peer gone: before the script ended: Connection reset by peer"},
        EndCase{{"TheTimeLimitIsReached"}, nullptr, EndCase::TimeLimit,
                panelsim::STATUS_TIME_LIMIT, "stopped at the time limit of 2 s",
                "-- time limit"}),
    by_name);

// A raw step of `count` bytes, switch frames one after another.
std::string raw_switch_frames(std::size_t count)
{
    std::string step = "raw";
    for (std::size_t i = 0; i < count; ++i) {
        step += i % 4 == 0 ? " 53" : i % 4 == 1 ? " 05" : i % 4 == 2 ? " 00" : " 01";
    }
    return step + "\n";
}

// The line's schedule as the line owner meets it: every wake-up comes a little late
// (poll() counts whole milliseconds, and the machine has other work), and one may come
// much later. Each byte goes as soon as the session hands it over.
struct PaceCase : NamedCase {
    Nanos late;              // of every wake-up
    std::size_t stalled_at;  // the byte whose wake-up comes later still
    Nanos stall;             // by this much more
    Nanos last_byte;         // when the last of 800 goes
};

class PanelsimSessionPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PanelsimSessionPace, KeepsTheLinesSchedule)
{
    const PaceCase& c = GetParam();
    constexpr std::size_t BYTES = 800;
    sim::PanelModel panel;
    panelsim::Log log("", "", false);
    Session session(panel, log, panelsim::parse_script(raw_switch_frames(BYTES) + "quit\n"),
                    panelsim::TimeLimit{});
    std::vector<Nanos> sent;
    Nanos now = 0;
    while (!session.step(now) && sent.size() <= BYTES) {
        if (session.byte_to_send()) {
            session.sent(now);
            sent.push_back(now);
        }
        now = session.wake_time(now) + c.late + (sent.size() == c.stalled_at ? c.stall : 0);
    }
    ASSERT_EQ(sent.size(), BYTES);
    EXPECT_EQ(sent.back(), c.last_byte);
    for (std::size_t k = 1; k < BYTES; ++k) {
        ASSERT_GE(sent[k], k * CHARACTER) << "byte " << k << " went before its time";
    }
}

constexpr Nanos LATE = 900 * sim::NANOS_PER_MICRO;

INSTANTIATE_TEST_SUITE_P(
    Pace, PanelsimSessionPace,
    ::testing::Values(
        // 800 bytes in 799 character times: 6.658 s, however late each write woke.
        PaceCase{{"EveryWakeUpLate"}, LATE, 0, 0, 799 * CHARACTER + LATE},
        // The bytes that were due meanwhile go at once, and the schedule goes on.
        PaceCase{{"OneWakeUpFiveCharactersLate"}, LATE, 100, 5 * CHARACTER,
                 799 * CHARACTER + LATE},
        // Stopped for a second (Ctrl-Z), the run takes a new schedule from the byte that
        // was held rather than send the 120 it missed in one burst.
        PaceCase{{"AStoppedRunStartsANewSchedule"}, LATE, 100, sim::NANOS_PER_SECOND,
                 799 * CHARACTER + 2 * LATE + sim::NANOS_PER_SECOND}),
    by_name);

// A signal ends a raw step at the next frame the PC can tell in its bytes, or at once
// between bytes that make none: a lead with a switch event's or an identifier's type
// and two more bytes, a lead with another type and that type (dropped together), any
// other byte alone.
struct RawStopCase : NamedCase {
    const char* step;
    std::size_t sent_before;  // the signal comes once this many bytes have gone
    std::size_t sent;         // bytes sent in all
};

class PanelsimSessionRawStop : public ::testing::TestWithParam<RawStopCase> {};

TEST_P(PanelsimSessionRawStop, EndsAtTheNextFrame)
{
    const RawStopCase& c = GetParam();
    sim::PanelModel panel;
    panelsim::Log log("", "", false);
    Session session(panel, log, panelsim::parse_script(std::string(c.step) + "\npress 0\n"),
                    panelsim::TimeLimit{});
    std::size_t sent = 0;
    Nanos now = 0;
    std::optional<panelsim::Outcome> end;
    while (!(end = session.step(now)) && sent < 100) {
        if (session.byte_to_send()) {
            session.sent(now);
            if (++sent == c.sent_before) {
                session.stop(SIGTERM);
            }
        }
        now = session.wake_time(now);
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, -SIGTERM);
    EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    RawStops, PanelsimSessionRawStop,
    ::testing::Values(
        RawStopCase{{"InASwitchFrame"}, "raw 53 05 00 01 53 05 00 02 53 05 00 00", 1, 4},
        RawStopCase{{"AtTheEndOfASwitchFrame"}, "raw 53 05 00 01 53 05 00 02 53 05 00 00", 4, 4},
        RawStopCase{{"InTheSecondSwitchFrame"}, "raw 53 05 00 01 53 05 00 02 53 05 00 00", 6, 8},
        RawStopCase{{"InAnIdentifierReply"}, "raw 53 01 00 2A 53 05 00 01", 2, 4},
        RawStopCase{{"AfterALeadOfAnotherType"}, "raw 53 07 53 05 00 01", 1, 2},
        RawStopCase{{"InAFrameAfterALeadOfAnotherType"}, "raw 53 07 53 05 00 01 AA", 3, 6},
        RawStopCase{{"BytesOfNoFrame"}, "raw 01 02 03 04 05 06", 1, 1},
        RawStopCase{{"AFrameCutShortByTheStep"}, "raw 53 05 00", 1, 3},
        // The press after the raw step is a frame of its own: it does not go.
        RawStopCase{{"AtTheEndOfTheStep"}, "raw 53 05 00 01", 4, 4}),
    by_name);

}  // namespace

namespace {

// The adapter's key does something only on a line with an adapter; the power's key on
// any line. Each toggles, and the session tells the line's owner of each change once.
TEST(PanelsimSessionKeys, TheAdapterAndThePowerToggle)
{
    for (bool adapter : {false, true}) {
        sim::PanelModel panel;
        panelsim::Log log("", "", false);
        Session session(panel, log, std::nullopt, panelsim::TimeLimit{}, adapter);
        session.act(KeyAction::Adapter, 0);
        EXPECT_EQ(session.take_adapter_change(), adapter ? std::optional(false) : std::nullopt);
        EXPECT_EQ(session.take_adapter_change(), std::nullopt);
        EXPECT_EQ(session.plugged_in(), !adapter);
        session.act(KeyAction::Adapter, 0);
        EXPECT_EQ(session.take_adapter_change(), adapter ? std::optional(true) : std::nullopt);
        EXPECT_TRUE(session.plugged_in());
        session.act(KeyAction::Power, 0);
        EXPECT_FALSE(panel.powered());
        EXPECT_EQ(session.status(), "the panel's power is off");
        session.act(KeyAction::Power, 0);
        EXPECT_TRUE(panel.powered());
        EXPECT_NE(log.recent().back().find("-- power on"), std::string::npos);
    }
    EXPECT_EQ(panelsim::key_action('p'), KeyAction::Power);
    EXPECT_EQ(panelsim::key_action('u'), KeyAction::Adapter);
}

}  // namespace
