// panelsim's session apart from its line, driven in virtual time as the line would
// drive it: each byte it takes goes out at once, and it is stepped again when it asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "panelsim/session.h"
#include "tests/named_case.h"

namespace {

using panelsim::KeyAction;
using panelsim::Session;
using sim::Bytes;
using sim::Nanos;

const Bytes SW0_PRESSED_ON_LINE_1 = {0x4D, 0x0C, 0x01, 0x0B, 'S', 'w', '0', ' ', 'P',
                                     'r',  'e',  's',  's',  'e', 'd'};

// A panel on a bench for days: a million switch events, each answered by the PC's
// write of line 1, while a script sleeps through it all before a wait.
TEST(PanelsimSession, AMillionSwitchEventsKeepNoFramesBehind)
{
    constexpr int EVENTS = 1'000'000;
    sim::PanelModel panel;
    panelsim::Log log("", "", false);
    std::istringstream script("sleep 86400000\nwait write 1 \"Sw0 Pressed\"\n");
    Session session(panel, log, panelsim::parse_script(script), panelsim::TimeLimit{});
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
    std::optional<std::vector<panelsim::Step>> script;
    if (c.script) {
        std::istringstream in(c.script);
        script = panelsim::parse_script(in);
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

}  // namespace
