// paneld's panel link on a fake clock and line: timed scripts of what the panel sends and
// when, and what the link reports and writes. The line runs at 1200 bit/s, the panel reads
// each frame as it leaves the line and answers after it, byte by byte.
#include "daemon/paneld/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/daemon/fake_line.h"
#include "tests/named_case.h"

namespace {

using paneld::PanelState;

struct Recorder : paneld::Reports {
    std::vector<std::string> log;
    uint64_t shown = 0;

    static std::string id_word(uint16_t id)
    {
        return id == PANEL_NO_ID ? "none" : std::to_string(id);
    }
    void back(uint16_t id) override { log.push_back("back " + id_word(id)); }
    void answered(uint16_t id) override { log.push_back("answered " + id_word(id)); }
    void gone() override { log.push_back("gone"); }
    void no_answer() override {}
    void switched(uint8_t state) override { log.push_back("switched " + std::to_string(state)); }
    void shows(uint64_t change) override { shown = change; }
    void port_failed(int error) override { log.push_back("failed " + std::to_string(error)); }
};

// The daemon's loop around the link, a millisecond at a time: the loop acts only when
// its poll() would have returned (a byte come, the port writable with a frame on its
// way, the link's own wake due).
struct Sim {
    // check: the --check period in whole seconds; the link takes milliseconds.
    explicit Sim(int check) : link(line, clock, reports, int64_t(check) * 1000) {}

    fake::Clock clock;
    fake::Line line{clock};
    Recorder reports;
    paneld::Link link;

    void step()
    {
        line.deliver();
        bool due = wake >= 0 && wake <= clock.now;
        if (!line.readable() && !(link.writing() && line.writable()) && !due) {
            return;
        }
        std::vector<uint8_t> bytes = line.arrived();
        link.received(bytes.data(), bytes.size());
        link.tick();
        pump();
    }
    // The top of the loop: what is due written, and when to wake if nothing comes.
    void pump()
    {
        link.pump();
        wake = link.next_wake();
    }
    int64_t wake = -1;
    void run_until(int64_t ms)
    {
        while (clock.now < ms) {
            ++clock.now;
            step();
        }
    }
    int64_t now_us() const { return clock.now * fake::US_PER_MS; }
    std::vector<std::string> switches() const
    {
        std::vector<std::string> told;
        for (const auto& word : reports.log) {
            if (word.rfind("switched", 0) == 0) {
                told.push_back(word);
            }
        }
        return told;
    }
};

// What the panel or the test does at a time.
struct Step {
    enum Kind { press, bytes, power_off, power_on, mute, unmute, ask } kind;
    int64_t at = 0;
    uint8_t state = 0;            // press
    std::vector<uint8_t> raw{};   // bytes: sent by the panel as they are, byte by byte
};

struct Script : NamedCase {
    int check = 5;
    uint8_t answer_type = PANEL_REPLY_ID;
    uint16_t id = 42;
    std::vector<Step> steps;
    int64_t until = 3000;
    std::vector<std::string> reports;
};

constexpr uint8_t S = PANEL_REPLY_LEAD;
constexpr uint8_t SW = PANEL_REPLY_SWITCH;

const Script SCRIPTS[] = {
    {{"readied"}, 5, PANEL_REPLY_ID, 42, {}, 1500, {"back 42", "answered 42"}},
    // The panel answers the identifier's request with a switch frame: no identifier, and
    // no press, as the programs read it.
    {{"a_switch_frame_in_place_of_the_readyings_answer"},
     5,
     PANEL_REPLY_SWITCH,
     SWITCH_SW0,
     {{Step::press, 1000, SWITCH_SW1}},
     1500,
     {"back none", "answered none", "switched 2"}},
    // A press begun before the identifier's request has left the line: its frame comes
    // first, the answer after it; the press is told once the panel is back.
    {{"a_press_as_the_readying_asks"},
     5,
     PANEL_REPLY_ID,
     42,
     {{Step::press, 140, SWITCH_SW0}, {Step::press, 1000, SWITCH_NONE}},
     1500,
     {"back 42", "answered 42", "switched 1", "switched 0"}},
    {{"a_reply_cut_by_the_receive_window"},
     5,
     PANEL_REPLY_ID,
     42,
     {{Step::bytes, 500, 0, {S, SW, 0}},
      {Step::press, 1500, SWITCH_SW1},
      {Step::bytes, 2000, 0, {S}},
      {Step::bytes, 2950, 0, {SW, 0, SWITCH_SW0}}},
     3500,
     {"back 42", "answered 42", "switched 2"}},
    {{"a_reply_slow_within_the_receive_window"},
     5,
     PANEL_REPLY_ID,
     42,
     {{Step::bytes, 500, 0, {S, SW}}, {Step::bytes, 1300, 0, {0, SWITCH_SW1}}},
     2000,
     {"back 42", "answered 42", "switched 2"}},
    // Its data bytes look like the start of a switch frame: they are no frame.
    {{"an_answer_of_another_type"},
     5,
     0x07,
     uint16_t(S << 8 | SW),
     {{Step::press, 1000, SWITCH_SW1}, {Step::press, 1200, SWITCH_NONE}},
     2000,
     {"back none", "answered none", "switched 2", "switched 0"}},
    {{"a_silent_check_gone_answered_back"},
     1,
     PANEL_REPLY_ID,
     42,
     {{Step::power_off, 1500}, {Step::power_on, 4500}, {Step::press, 7000, SWITCH_SW0}},
     8000,
     {"back 42", "answered 42", "answered 42", "gone", "back 42", "answered 42", "switched 1",
      "answered 42"}},
    // A panel that missed a check but sends a switch frame speaks: it is readied, and the
    // press is told once it is back.
    {{"a_press_from_a_silent_panel_readies_it"},
     5,
     PANEL_REPLY_ID,
     42,
     {{Step::mute, 1000}, {Step::unmute, 6500}, {Step::press, 7000, SWITCH_SW0}},
     9000,
     {"back 42", "answered 42", "gone", "back 42", "answered 42", "switched 1"}},
    // --check 0: the panel off at the start is asked again when a client asks.
    {{"check_0_asks_when_asked"},
     0,
     PANEL_REPLY_ID,
     42,
     {{Step::power_off, 0}, {Step::power_on, 2000}, {Step::ask, 3000}},
     4000,
     {"gone", "back 42", "answered 42"}},
};

class LinkScript : public ::testing::TestWithParam<Script> {};

TEST_P(LinkScript, ReportsAndWholeFrames)
{
    const Script& script = GetParam();
    Sim sim(script.check);
    sim.line.panel.answer_type = script.answer_type;
    sim.line.panel.id = script.id;
    std::size_t next = 0;
    auto due = [&] {
        while (next < script.steps.size() && script.steps[next].at <= sim.clock.now) {
            const Step& step = script.steps[next++];
            auto& panel = sim.line.panel;
            switch (step.kind) {
            case Step::press:
                panel.press(sim.now_us(), step.state);
                break;
            case Step::bytes:
                for (std::size_t i = 0; i < step.raw.size(); ++i) {
                    panel.send(sim.now_us(), {step.raw[i]});
                }
                break;
            case Step::power_off:
                panel.powered = false;
                break;
            case Step::power_on:
                panel.powered = true;
                break;
            case Step::mute:
                panel.answers = false;
                break;
            case Step::unmute:
                panel.answers = true;
                break;
            case Step::ask:
                // A client's command: the loop goes on to its top.
                sim.link.ask_id();
                sim.pump();
                break;
            }
        }
    };
    due();
    sim.link.opened();
    sim.pump();
    while (sim.clock.now < script.until) {
        ++sim.clock.now;
        due();
        sim.step();
    }
    EXPECT_EQ(sim.reports.log, script.reports);
    for (const auto& frame : fake::frames_of(sim.line.taken)) {
        EXPECT_EQ(frame.rfind("cut:", 0), std::string::npos) << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Link, LinkScript, ::testing::ValuesIn(SCRIPTS), by_name);

// A check may go out at any moment of a switch frame coming in, and of the gap between
// two: every press and release is told once, in order, none made up.
TEST(LinkCheck, MeetsSwitchFramesAtEveryMoment)
{
    for (int64_t offset = 1100; offset <= 1300; ++offset) {
        Sim sim(1);
        sim.link.opened();
        sim.pump();
        std::vector<std::string> sent;
        std::vector<std::pair<int64_t, uint8_t>> presses = {
            {offset, SWITCH_SW0}, {offset + 40, SWITCH_NONE}, {offset + 70, SWITCH_SW1},
            {offset + 110, SWITCH_NONE}};
        std::size_t next = 0;
        while (sim.clock.now < 3000) {
            ++sim.clock.now;
            while (next < presses.size() && presses[next].first <= sim.clock.now) {
                sim.line.panel.press(sim.now_us(), presses[next].second);
                sent.push_back("switched " + std::to_string(presses[next].second));
                ++next;
            }
            sim.step();
        }
        ASSERT_EQ(sim.switches(), sent) << "presses from " << offset << " ms";
        EXPECT_EQ(sim.link.state(), PanelState::present) << "presses from " << offset << " ms";
    }
}

// Presses faster than their frames take: the panel's frames go back to back, its answer
// to a check waits behind them. Every press is told, and the panel is never gone.
TEST(LinkCheck, MeetsAStreamOfSwitchFrames)
{
    Sim sim(1);
    sim.link.opened();
    sim.pump();
    std::vector<std::string> sent;
    for (int64_t at = 500; at < 6500; at += 25) {
        sim.run_until(at);
        uint8_t state = sent.size() % 2 ? SWITCH_NONE : SWITCH_SW0;
        sim.line.panel.press(sim.now_us(), state);
        sent.push_back("switched " + std::to_string(state));
    }
    sim.run_until(20000);
    EXPECT_EQ(sim.switches(), sent);
    EXPECT_EQ(std::count(sim.reports.log.begin(), sim.reports.log.end(), "gone"), 0);
    EXPECT_GE(std::count(sim.reports.log.begin(), sim.reports.log.end(), "answered 42"), 5);
}

// The sync's word: the lines show a change only once its frame has left the port.
TEST(LinkLines, ShownOnceTheFrameHasLeftThePort)
{
    Sim sim(5);
    sim.link.opened();
    sim.pump();
    sim.run_until(500);
    sim.link.front({"hello", ""}, true);
    sim.link.queue_text(0, "hello");
    uint64_t change = sim.link.changes();
    sim.pump();
    EXPECT_LT(sim.reports.shown, change);
    // 9 bytes: 75 ms on the line.
    sim.run_until(sim.clock.now + 70);
    EXPECT_LT(sim.reports.shown, change);
    sim.run_until(sim.clock.now + 20);
    EXPECT_EQ(sim.reports.shown, change);
    EXPECT_EQ(sim.line.panel.lines[0], "hello");
}

// A line whose text ends as it began is shown only once the frames between have left.
TEST(LinkLines, ATextThatComesBackIsShownAfterItsFrames)
{
    Sim sim(5);
    sim.link.opened();
    sim.pump();
    sim.run_until(500);
    for (const char* text : {"AAAA", "BBBB", "AAAA"}) {
        sim.link.front({text, ""}, false);
        sim.link.queue_text(0, text);
    }
    uint64_t change = sim.link.changes();
    sim.pump();
    // Each frame 8 bytes, 67 ms; the first gone after 70 ms.
    sim.run_until(sim.clock.now + 80);
    EXPECT_LT(sim.reports.shown, change);
    sim.run_until(sim.clock.now + 200);
    EXPECT_EQ(sim.reports.shown, change);
    EXPECT_EQ(fake::frames_of(sim.line.taken),
              (std::vector<std::string>{"28", "0D", "00", "0:AAAA", "0:BBBB", "0:AAAA"}));
}

// An ending signal: the frame on its way is finished, nothing new begins.
TEST(LinkEnding, TheFrameOnItsWayIsFinishedAndNoOtherBegun)
{
    Sim sim(5);
    sim.link.opened();
    sim.pump();
    sim.run_until(500);
    sim.line.room = 64;  // a long frame waits for the line
    std::string text(255, 'x');
    sim.link.front({text, "second"}, true);
    sim.link.queue_text(0, text);
    sim.link.queue_text(1, "second");
    sim.pump();
    ASSERT_TRUE(sim.link.writing());
    sim.run_until(sim.clock.now + 100);
    sim.link.ending();
    sim.pump();
    EXPECT_FALSE(sim.link.may_end());
    while (!sim.link.may_end() && sim.clock.now < 10000) {
        sim.run_until(sim.clock.now + 1);
    }
    EXPECT_EQ(fake::frames_of(sim.line.taken),
              (std::vector<std::string>{"28", "0D", "00", "0:" + text}));
    sim.run_until(sim.clock.now + 3000);
    EXPECT_EQ(fake::frames_of(sim.line.taken).size(), 4u);
}

// An ending signal while the port takes nothing: let go after STALL_LIMIT_MS of nothing
// taken, counted from the signal.
TEST(LinkEnding, AStalledFrameIsLetGoAfterTheLimit)
{
    Sim sim(5);
    sim.link.opened();
    sim.pump();
    sim.run_until(500);
    sim.line.room = 64;
    std::string text(255, 'y');
    sim.link.front({text, ""}, true);
    sim.link.queue_text(0, text);
    sim.pump();
    sim.run_until(sim.clock.now + 100);
    sim.line.stalled = true;
    sim.run_until(sim.clock.now + 2000);  // stalled for long before the signal
    sim.link.ending();
    sim.pump();
    int64_t signalled = sim.clock.now;
    while (!sim.link.may_end() && sim.clock.now < signalled + 10000) {
        sim.run_until(sim.clock.now + 1);
    }
    EXPECT_GT(sim.clock.now - signalled, paneld::STALL_LIMIT_MS);
    EXPECT_LE(sim.clock.now - signalled, paneld::STALL_LIMIT_MS + 2);
}

// A port that takes one byte at a time, and a port that fails.
TEST(LinkPort, OneByteAtATimeStillWholeFrames)
{
    Sim sim(1);
    sim.line.take_at_most = 1;
    sim.link.opened();
    sim.pump();
    sim.run_until(500);
    for (int turn = 0; turn < 20; ++turn) {
        std::string text(std::size_t(turn * 13 % 40), char('a' + turn));
        sim.link.front({text, std::to_string(turn)}, false);
        sim.link.queue_text(0, text);
        sim.link.queue_text(1, std::to_string(turn));
        sim.pump();
        sim.run_until(sim.clock.now + 37);
    }
    sim.run_until(sim.clock.now + 5000);
    for (const auto& frame : fake::frames_of(sim.line.taken)) {
        EXPECT_EQ(frame.rfind("cut:", 0), std::string::npos) << frame;
    }
    EXPECT_EQ(sim.line.panel.lines[1], "19");
    EXPECT_EQ(sim.line.panel.lines[0], std::string(19 * 13 % 40, 't'));
}

TEST(LinkPort, AFailureIsReportedAndNothingMoreWritten)
{
    Sim sim(5);
    sim.link.opened();
    sim.line.fail = 5;
    sim.link.pump();
    EXPECT_EQ(sim.reports.log, std::vector<std::string>{"failed 5"});
    sim.link.closed();
    EXPECT_EQ(sim.link.state(), PanelState::absent);
    EXPECT_EQ(sim.link.next_wake(), -1);
}

}  // namespace
