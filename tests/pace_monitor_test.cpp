// The monitor at event speed leaves the very trace that stepping through every poll
// leaves: for every input of the fuzz corpus and every benchmark run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corpus_cases.h"
#include "named_case.h"
#include "testbench/monitor_cases.h"
#include "testbench/monitor_input.h"
#include "trace.h"

namespace {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::Pace;

// Runs one scenario twice on the simulated PC, stepping through every poll and then at event
// speed, and expects equal traces. The tests below differ only in the panel configuration and the
// set-up callback they hand over: fuzz input, a reaction, the start-up, a stream, a tap or a
// burst. The same callback serves both runs, so it must set up the same events each time and carry
// nothing over from the first run to the second.
void expect_same_at_both_paces(sim::PanelConfig config,
                               const std::function<void(sim::SimPc&, sim::PanelModel&)>& set_up)
{
    trace::Trace stepping = trace::run(Pace::Stepping, config, {"PANELMON"}, set_up);
    trace::Trace event_speed = trace::run(Pace::EventSpeed, config, {"PANELMON"}, set_up);
    // Comes first so that a failure prints what differs; the equality check below still fails on a
    // difference that this text leaves out.
    EXPECT_EQ(trace::difference(stepping, event_speed), "");
    EXPECT_TRUE(stepping == event_speed);
}

class MonitorCorpusPace : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(MonitorCorpusPace, SameTraceAtBothPaces)
{
    std::ifstream in(GetParam(), std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read, byte for byte
    // thanks to the binary mode.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    // The skip returns from the test body, so the set-up is never handed a size of 0.
    if (data.empty()) {
        GTEST_SKIP() << "an empty input runs nothing";
    }
    expect_same_at_both_paces({}, [&](sim::SimPc& pc, sim::PanelModel& panel) {
        monitor_input::set_up(data.data(), data.size(), pc, panel);
    });
}

INSTANTIATE_TEST_SUITE_P(Corpus, MonitorCorpusPace,
                         ::testing::ValuesIn(corpus_cases::files(MONITOR_CORPUS_DIR)),
                         corpus_cases::name<::testing::TestParamInfo<std::filesystem::path>>);

class MonitorReactionPace : public ::testing::TestWithParam<int> {};

// The benchmark's event, and the same a few of its landing moments later.
TEST_P(MonitorReactionPace, ReactionToAnEvent)
{
    // The cast comes before the product, which is thus reckoned in Nanos: 199 gives 199,000.
    Nanos shift = Nanos(GetParam()) * sim::NANOS_PER_MICRO;
    expect_same_at_both_paces({}, [&](sim::SimPc& pc, sim::PanelModel& panel) {
        bench::set_up_reaction(pc, panel, shift);
    });
}

INSTANTIATE_TEST_SUITE_P(ShiftsInMicros, MonitorReactionPace, ::testing::Values(0, 7, 13, 199),
                         numbered("Shift", "us"));

TEST(MonitorBenchmarkPace, StartUp)
{
    // Nothing has to be bound here, so the benchmark's set-up is passed as it is, along with a
    // panel configuration of its own instead of the default.
    expect_same_at_both_paces(bench::start_up_panel(), bench::set_up_start_up);
}

class MonitorStreamPace : public ::testing::TestWithParam<int> {};

// The periods the benchmark's search goes through, and the two it measures after.
TEST_P(MonitorStreamPace, StreamOfEvents)
{
    Nanos period = Nanos(GetParam()) * NANOS_PER_MILLI;
    expect_same_at_both_paces({}, [&](sim::SimPc& pc, sim::PanelModel& panel) {
        bench::set_up_stream(pc, panel, period);
    });
}

INSTANTIATE_TEST_SUITE_P(PeriodsInMs, MonitorStreamPace,
                         ::testing::Values(250, 150, 100, 50, 46, 45, 44, 34, 33, 40),
                         numbered("Every", "ms"));

class MonitorTapPace : public ::testing::TestWithParam<int> {};

TEST_P(MonitorTapPace, PressAndRelease)
{
    Nanos gap = Nanos(GetParam()) * NANOS_PER_MILLI;
    expect_same_at_both_paces({}, [&](sim::SimPc& pc, sim::PanelModel& panel) {
        bench::set_up_tap(pc, panel, gap);
    });
}

INSTANTIATE_TEST_SUITE_P(GapsInMs, MonitorTapPace, ::testing::Values(0, 1, 30, 200),
                         numbered("Gap", "ms"));

class MonitorBurstPace : public ::testing::TestWithParam<int> {};

// The benchmark grows a burst until one is no longer written in full.
TEST_P(MonitorBurstPace, FramesBackToBack)
{
    expect_same_at_both_paces({}, [&](sim::SimPc& pc, sim::PanelModel& panel) {
        bench::set_up_burst(pc, panel, GetParam());
    });
}

// The monitor's own tests expect at least 87 whole frames before the first loss in a burst of 100,
// so 87, 88 and 89 go past that floor one frame at a time.
INSTANTIATE_TEST_SUITE_P(Frames, MonitorBurstPace, ::testing::Values(1, 2, 3, 13, 87, 88, 89),
                         numbered("Burst", "Frames"));

}  // namespace
