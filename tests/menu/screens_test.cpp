// panelmenu's parts on a fake clock: the screens and keys (the long press at its
// threshold, the idle time from a command's end, a shown item's refresh, presses while a
// command runs), a command's limit and grace, the words of its result, and the options.
#include <gtest/gtest.h>
#include <errno.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "daemon/panelmenu/commands.h"
#include "daemon/panelmenu/options.h"
#include "daemon/panelmenu/screens.h"
#include "tests/named_case.h"

namespace {

using namespace panelmenu;
using Lines = std::array<std::string, 2>;

constexpr int64_t LONG_MS = 1000;
constexpr int64_t IDLE_MS = 30000;
// Far below LONG_MS, so that press() lets go before the threshold.
constexpr int64_t SHORT_MS = 50;  // a short press's hold

// The order counts: the tests step from "Run" to the others by pressing key 0, and item() finds
// the submenu at index 4.
const char MENU[] =
    "title \"Top\"\n"
    "run \"Run\" = true\n"
    "show \"Show\" every 5 = date\n"
    "confirm \"Ask\" = reboot\n"
    "menu \"Sub\"\n"
    "  run \"Inner\" = true\n"
    "  back \"Back\"\n"
    "end\n";

// The screens of MENU on a clock the test moves: every step at a time of its own, in
// milliseconds from 0.
class ScreensTest : public ::testing::Test {
protected:
    // Hands screens_ a reference into menu_, which must therefore be built first; see the order of
    // the members below.
    ScreensTest() : menu_(parsed()), screens_(*menu_, LONG_MS, IDLE_MS) {}

    // Static, as it runs while the fixture's members are still being built. The check is an EXPECT
    // because an ASSERT returns without a value, which a function that returns one cannot do.
    static std::unique_ptr<Menu> parsed()
    {
        MenuError error;
        auto menu = menu_parse(MENU, error);
        EXPECT_TRUE(menu) << error.why;
        return menu;
    }

    // A short press of key beginning at at.
    void press(int key, int64_t at)
    {
        // The clock is moved on before each key event, so a timer due by then acts before the key
        // does. press(1, 3000) is down at 3000 and up at 3050, and an idle time after it is
        // counted from 3050.
        screens_.tick(at);
        screens_.pressed(key, at);
        screens_.tick(at + SHORT_MS);
        screens_.released(at + SHORT_MS);
    }
    // The clock moved on to at, the timers run as the loop runs them: at each time one
    // is due, then at at.
    void until(int64_t at)
    {
        // Takes each due time in turn instead of jumping to the end, so what one timer sets off
        // can set the next. When nothing is waiting next_at() is INT64_MAX, which ends the loop.
        for (int64_t next = screens_.next_at(); next <= at; next = screens_.next_at()) {
            screens_.tick(next);
            // A tick that leaves the same time due would loop for ever, as happens when the
            // screens wait for the test to act.
            if (screens_.next_at() == next) {
                break;
            }
        }
        screens_.tick(at);
    }
    Lines lines() const { return screens_.lines(); }
    // Returns the item inside menu_, not a copy: the tests compare its address with the pointer
    // take_start() gives. A label not found at the top gets the submenu's first item, "Inner",
    // whatever the label was, so a misspelt one is not reported.
    const Item& item(const char* label) const
    {
        for (const Item& item : menu_->items) {
            if (item.label == label) {
                return item;
            }
        }
        return menu_->items[4].submenu->items.at(0);
    }

    // Must stay above screens_: members are built in the order they are declared and destroyed in
    // reverse, so the menu outlives the screens that refer to it.
    std::unique_ptr<Menu> menu_;
    Screens screens_;
};

TEST_F(ScreensTest, TheFirstPressBringsTheTopAndDoesNothingMore)
{
    EXPECT_FALSE(screens_.in_front());
    EXPECT_EQ(screens_.next_at(), INT64_MAX);  // behind, nothing waits for the time
    press(1, 0);
    EXPECT_EQ(screens_.screen(), Screen::browse);
    EXPECT_EQ(lines(), (Lines{"Top", "Run"}));
    // Key 1 on "Run" would start its command; no start here shows that the press was used up by
    // bringing the menu to the front.
    EXPECT_EQ(screens_.take_start(), nullptr);
}

TEST_F(ScreensTest, ALongPressActsAtItsThresholdNotAtItsRelease)
{
    // The first press brings the menu up at "Run"; the next three step to "Show", "Ask" and "Sub",
    // and key 1 opens the submenu.
    press(0, 0);
    press(0, 1000);
    press(0, 2000);
    press(0, 3000);
    press(1, 4000);
    ASSERT_EQ(lines(), (Lines{"Sub", "Inner"}));
    screens_.pressed(0, 5000);
    EXPECT_EQ(screens_.next_at(), 5000 + LONG_MS);
    // At 5999 the hold is 999 ms and nothing has changed; at 6000 it is 1000 ms and the screen
    // goes back with the key still down.
    screens_.tick(5000 + LONG_MS - 1);
    EXPECT_EQ(lines(), (Lines{"Sub", "Inner"}));
    screens_.tick(5000 + LONG_MS);
    EXPECT_EQ(lines(), (Lines{"Top", "Sub"}));  // back, where it was
    // Its release, however late, does nothing more.
    screens_.tick(9000);
    screens_.released(9000);
    EXPECT_EQ(lines(), (Lines{"Top", "Sub"}));
    EXPECT_TRUE(screens_.in_front());
}

TEST_F(ScreensTest, ALongPressAtTheTopGoesBehindAtItsThreshold)
{
    press(0, 0);
    screens_.pressed(1, 1000);
    screens_.tick(1000 + LONG_MS - 1);
    EXPECT_FALSE(screens_.take_behind());
    screens_.tick(1000 + LONG_MS);
    // Taking the request clears it, so the same call after the release returns false unless the
    // release asked again.
    EXPECT_TRUE(screens_.take_behind());
    EXPECT_FALSE(screens_.in_front());
    screens_.released(5000);
    EXPECT_FALSE(screens_.in_front());  // the release brings nothing back
    EXPECT_FALSE(screens_.take_behind());
}

TEST_F(ScreensTest, ACommandsEndRestartsTheIdleTime)
{
    press(0, 0);
    press(1, 1000);
    EXPECT_EQ(screens_.take_start(), &item("Run"));
    EXPECT_EQ(lines(), (Lines{"Run", "running..."}));
    // Twice the idle time passes, to 61000, without the screen leaving the command.
    until(1000 + 2 * IDLE_MS);  // it runs on: no idle time while it runs
    EXPECT_EQ(screens_.screen(), Screen::running);
    const int64_t end = 1000 + 2 * IDLE_MS;
    screens_.ended("ok", end);
    EXPECT_EQ(lines(), (Lines{"Run", "ok"}));
    // Counted from the end at 61000, so 91000, and not from the press at 1000, whose idle time ran
    // out long before.
    EXPECT_EQ(screens_.next_at(), end + IDLE_MS);
    until(end + IDLE_MS - 1);
    EXPECT_EQ(lines(), (Lines{"Run", "ok"}));
    EXPECT_FALSE(screens_.take_behind());
    until(end + IDLE_MS);
    EXPECT_TRUE(screens_.take_behind());
}

TEST_F(ScreensTest, AShownItemIsRunAgainEveryNSecondsAfterItsEnd)
{
    press(0, 0);
    press(0, 1000);
    press(1, 2000);
    EXPECT_EQ(screens_.take_start(), &item("Show"));
    screens_.ended("12:00:00", 2300);
    EXPECT_EQ(lines(), (Lines{"Show", "12:00:00"}));
    // The interval starts at the command's end: ended at 2300, run again at 7300. Counted from the
    // press it would come at about 7000, and the check at 7299 would find a start already there.
    EXPECT_EQ(screens_.next_at(), 2300 + 5000);
    until(2300 + 5000 - 1);
    EXPECT_EQ(screens_.take_start(), nullptr);
    until(2300 + 5000);
    EXPECT_EQ(screens_.take_start(), &item("Show"));
    // The shown line stays until the new one is there.
    EXPECT_EQ(lines(), (Lines{"Show", "12:00:00"}));
    screens_.ended("12:00:05", 7400);
    EXPECT_EQ(lines(), (Lines{"Show", "12:00:05"}));
    // The second round is counted from its own end as well: 7400 + 5000 is 12400.
    until(7400 + 5000);
    EXPECT_EQ(screens_.take_start(), &item("Show"));
}

TEST_F(ScreensTest, APressDuringARefreshStartsNoSecondCommand)
{
    press(0, 0);
    press(0, 1000);
    press(1, 2000);
    ASSERT_EQ(screens_.take_start(), &item("Show"));
    screens_.ended("one", 2100);
    // The refresh falls due at 2100 + 5000, so a command is under way from 7100 until ended() at
    // 7400.
    until(7100);
    ASSERT_EQ(screens_.take_start(), &item("Show"));
    press(1, 7200);  // during the refresh: dropped
    EXPECT_EQ(screens_.take_start(), nullptr);
    press(0, 7300);
    // Key 0 is dropped during the refresh too: the item stays on the screen with its old line.
    EXPECT_EQ(lines(), (Lines{"Show", "one"}));
    screens_.ended("two", 7400);
    EXPECT_EQ(lines(), (Lines{"Show", "two"}));
    // At once means at 7500, without waiting for the refresh due at 12400.
    press(1, 7500);  // after it: runs it again at once
    EXPECT_EQ(screens_.take_start(), &item("Show"));
}

TEST_F(ScreensTest, AShownItemGoesBehindAfterTheIdleTime)
{
    press(0, 0);
    press(0, 1000);
    press(1, 2000);
    screens_.take_start();
    int64_t at = 2100;
    screens_.ended("tick", at);
    // Refreshes are no press: behind IDLE_MS after the last press.
    while (!screens_.take_behind()) {
        // Steps of 5000 from 2100 reach 27100 and then 32100. The last press ended at 2050, so
        // 32050 is the earliest time the check at the end allows, and 32100 is the first step past
        // it.
        at += 5000;
        until(at);
        // A refresh that came due is ended 10 ms after the step, so the next can be timed; left
        // running, it would be the only one.
        if (screens_.take_start() != nullptr) {
            screens_.ended("tick", at + 10);
        }
        // Ends the loop with a failure if the menu does not go behind; otherwise it would run for
        // ever.
        ASSERT_LT(at, 2000 + 2 * IDLE_MS);
    }
    EXPECT_GE(at, 2000 + SHORT_MS + IDLE_MS);
}

TEST_F(ScreensTest, PressesWhileACommandRunsAreDropped)
{
    press(0, 0);
    press(1, 1000);
    ASSERT_EQ(screens_.take_start(), &item("Run"));
    press(0, 1100);
    press(1, 1200);
    // Down at 1300 while the command runs, up at 1450 when the result is already shown. The
    // release belongs to a dropped press, so it must not take the result away.
    screens_.pressed(0, 1300);  // held past its end
    screens_.ended("ok", 1400);
    screens_.released(1450);
    EXPECT_EQ(lines(), (Lines{"Run", "ok"}));
    EXPECT_EQ(screens_.take_start(), nullptr);
    press(0, 1500);  // the press after the result: back to the item
    EXPECT_EQ(lines(), (Lines{"Top", "Run"}));
}

TEST_F(ScreensTest, AQuestionLeftOpenIsNo)
{
    press(0, 0);
    press(0, 1000);
    press(0, 2000);
    press(1, 3000);
    EXPECT_EQ(lines(), (Lines{"Ask", SURE_TEXT}));
    // The press that opened the question ended at 3050, so the idle time is over at 33050, and
    // leaving this way starts nothing.
    until(3000 + SHORT_MS + IDLE_MS);
    EXPECT_TRUE(screens_.take_behind());
    EXPECT_EQ(screens_.take_start(), nullptr);
    // The press at 40000 only brings the menu up, at its first item and not at the old question;
    // two more reach "Ask" again, one opens the question and the last says yes.
    press(0, 40000);
    press(0, 41000);
    press(0, 42000);
    press(1, 43000);
    press(1, 44000);  // yes
    EXPECT_EQ(screens_.take_start(), &item("Ask"));
}

TEST_F(ScreensTest, ACommandThatCannotStartShowsWhy)
{
    press(0, 0);
    press(1, 1000);
    ASSERT_EQ(screens_.take_start(), &item("Run"));
    // Told in place of ended() when no process could be made. The reason stays on the screen like
    // a result until a press goes back to the list.
    screens_.not_started("Too many open files", 1000);
    EXPECT_EQ(lines(), (Lines{"Run", "cannot run: Too many open files"}));
    press(1, 2000);
    EXPECT_EQ(lines(), (Lines{"Top", "Run"}));
}

// A command's limit on the same clock: SIGTERM at the limit, SIGKILL 2 s after it.
TEST(CommandLimit, SigtermAtTheLimitSigkillTwoSecondsLater)
{
    Limit limit;
    // The start is in milliseconds and the limit in seconds: 500 + 1 * 1000 is 1500.
    limit.start(500, 1);
    EXPECT_EQ(limit.next_at(), 1500);
    EXPECT_EQ(limit.tick(1499), Limit::Due::nothing);
    EXPECT_EQ(limit.tick(1500), Limit::Due::terminate);
    EXPECT_TRUE(limit.over());
    EXPECT_EQ(limit.next_at(), 1500 + 2000);
    EXPECT_EQ(limit.tick(3499), Limit::Due::nothing);
    EXPECT_EQ(limit.tick(3500), Limit::Due::kill);
    // After the kill nothing more is due, so a loop that sleeps until next_at() is not woken for
    // this command again.
    EXPECT_EQ(limit.next_at(), INT64_MAX);
    EXPECT_EQ(limit.tick(100000), Limit::Due::nothing);
}

TEST(CommandLimit, TheGraceRunsFromTheSigterm)
{
    Limit limit;
    limit.start(0, 30);
    // The limit was due at 30000 but is seen at 30250. The 2 s are counted from there, so the kill
    // comes at 32250 and the command has its full grace after the SIGTERM.
    EXPECT_EQ(limit.tick(30250), Limit::Due::terminate);  // the loop woke late
    EXPECT_EQ(limit.tick(32249), Limit::Due::nothing);
    EXPECT_EQ(limit.tick(32250), Limit::Due::kill);
}

struct EndingCase : NamedCase {
    Ending ending;
    std::string result;
    std::string shown;  // for a show item
};

// Builds a wait status as Linux lays it out, with the exit status in the second byte: exited(3) is
// 768. The bare 9 and 15 in the table are statuses of a process ended by that signal.
constexpr int exited(int status) { return status << 8; }

// An Ending's values are, in order, the errno of a failed start, whether the limit was passed, the
// limit in seconds, the wait status and the output's line. The earlier ones win: ENOENT is told
// rather than status 127, and a command over its limit is told so even with status 0. In the last
// row "ok: " and 255 bytes make 259, so four are cut.
const EndingCase ENDINGS[] = {
    {{"ok"}, {0, false, 30, exited(0), ""}, "ok", ""},
    {{"ok_with_its_line"}, {0, false, 30, exited(0), "192.0.2.7"}, "ok: 192.0.2.7",
     "192.0.2.7"},
    {{"a_status"}, {0, false, 30, exited(3), "Job failed"}, "status 3: Job failed",
     "status 3: Job failed"},
    {{"a_signal"}, {0, false, 30, 9, ""}, "signal 9", "signal 9"},
    {{"over_its_limit"}, {0, true, 1, 15, "endless"}, "over 1 s, ended: endless",
     "over 1 s, ended: endless"},
    {{"over_its_limit_though_it_said_ok"}, {0, true, 60, exited(0), ""}, "over 60 s, ended",
     "over 60 s, ended"},
    {{"not_run"}, {ENOENT, false, 30, exited(127), ""},
     "cannot run: No such file or directory", "cannot run: No such file or directory"},
    {{"a_long_line_cut_at_255"}, {0, false, 30, exited(0), std::string(255, 'y')},
     ("ok: " + std::string(255, 'y')).substr(0, 255), std::string(255, 'y')},
};

class EndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingTest, ItsLine)
{
    EXPECT_EQ(result_text(GetParam().ending), GetParam().result);
    EXPECT_EQ(ending_line(GetParam().ending, ItemKind::run), GetParam().result);
    // Only a success differs for a show item: it has the line alone, without "ok", and nothing at
    // all when there was no output.
    EXPECT_EQ(ending_line(GetParam().ending, ItemKind::show), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Command, EndingTest, ::testing::ValuesIn(ENDINGS), by_name);

TEST(CommandOutput, TheFirstLineKeptTheRestDropped)
{
    Output out;
    std::string big(100000, 'z');
    out.take("first li", 8);
    // The line is split across two calls, and the carriage return before the line feed is not part
    // of it. Once the line is complete, later bytes change nothing.
    out.take("ne\r\nsecond\n", 11);
    out.take(big.data(), big.size());
    EXPECT_EQ(out.line(), "first line");
    Output longer;
    longer.take(big.data(), big.size());
    // Without a line feed the line stops growing at LABEL_MAX, so output of any length takes no
    // more than that.
    EXPECT_EQ(longer.line(), std::string(LABEL_MAX, 'z'));
}

// The options: each row a command line and what it asks.
struct OptionsCase : NamedCase {
    // Without the program's name, which the test puts in front.
    std::vector<std::string> args;
    std::string error;  // "" when it runs
    // The values from here on are what a row expects of a run. A row may leave out the ones at its
    // end that stay at the default, but must write those before the one it changes.
    int priority = PRIORITY_DEFAULT;
    int long_ms = LONG_DEFAULT_MS;
    int idle_seconds = IDLE_DEFAULT_SECONDS;
    std::string socket = "/run/paneld/ttyS0.sock";
};

// Values are given both as the next word and after an equals sign. Bounds are tried at the last
// value taken and the first refused, such as 99 and 100 for the priority. A device leaves the
// socket empty, and after "--" the word "--help" is a file's name.
const OptionsCase OPTIONS[] = {
    {{"the_defaults"}, {"m"}, ""},
    {{"priority_1"}, {"--priority", "1", "m"}, "", 1},
    {{"priority_99"}, {"--priority=99", "m"}, "", 99},
    {{"priority_0_refused"}, {"--priority", "0", "m"},
     "--priority takes a priority from 1 to 99, not 0"},
    {{"priority_100_refused"}, {"--priority", "100", "m"},
     "--priority takes a priority from 1 to 99, not 100"},
    {{"long_and_idle_at_their_bounds"}, {"--long", "100", "--idle=3600", "m"}, "",
     PRIORITY_DEFAULT, 100, 3600},
    {{"long_at_its_most"}, {"--long", "10000", "--idle", "1", "m"}, "", PRIORITY_DEFAULT,
     10000, 1},
    {{"long_over"}, {"--long", "10001", "m"},
     "--long takes milliseconds from 100 to 10000, not 10001"},
    {{"idle_0"}, {"--idle", "0", "m"}, "--idle takes seconds from 1 to 3600, not 0"},
    {{"a_socket"}, {"--socket", "/tmp/p.sock", "m"}, "", PRIORITY_DEFAULT, LONG_DEFAULT_MS,
     IDLE_DEFAULT_SECONDS, "/tmp/p.sock"},
    {{"an_empty_socket"}, {"--socket=", "m"}, "--socket needs a value"},
    {{"a_device_no_socket"}, {"--device", "/dev/ttyUSB0", "m"}, "", PRIORITY_DEFAULT,
     LONG_DEFAULT_MS, IDLE_DEFAULT_SECONDS, ""},
    {{"a_file_after_the_end_of_options"}, {"--", "--help"}, ""},
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, Read)
{
    std::vector<std::string> words{"panelmenu"};
    words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // unchanged after it: adding one could move them.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // A main's argv ends with a null pointer; the count passed below comes from words and leaves
    // it out.
    argv.push_back(nullptr);
    Reading reading = options_read(int(words.size()), argv.data());
    const OptionsCase& want = GetParam();
    // A row with an error ends here, as its other fields hold just the defaults and say nothing
    // about the reading.
    if (!want.error.empty()) {
        EXPECT_EQ(reading.ask, Reading::Ask::usage);
        EXPECT_EQ(reading.error, want.error);
        return;
    }
    ASSERT_EQ(reading.ask, Reading::Ask::run) << reading.error;
    EXPECT_EQ(reading.options.priority, want.priority);
    EXPECT_EQ(reading.options.long_ms, want.long_ms);
    EXPECT_EQ(reading.options.idle_seconds, want.idle_seconds);
    EXPECT_EQ(reading.options.socket, want.socket);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionsTest, ::testing::ValuesIn(OPTIONS), by_name);

}  // namespace
