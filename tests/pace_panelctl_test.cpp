// panelctl at event speed leaves the very trace that stepping through every poll leaves,
// for every input of its fuzz corpus: the frames, the event lines and messages, and every
// access to the UART, at the same moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corpus_cases.h"
#include "native_stream_fake.h"

namespace {

using stream_fake::NativeStreamFake;
using stream_fake::Read;

struct Trace {
    std::optional<sim::RunResult> result;  // none: the run got stuck
    stream_fake::Transcript transcript;
    std::vector<sim::SentByte> sent;
    std::vector<sim::UartAccess> accesses;
    std::vector<sim::ReceivedByte> received;
    std::vector<std::string> frames;  // both directions, with their times
    bool operator==(const Trace&) const = default;
};

Trace run_at(sim::Pace pace, const std::vector<Read>& reads)
{
    sim::SimPc pc(SERIAL_BASE, pace);
    sim::PanelModel panel;
    pc.connect(panel);
    NativeStreamFake stream(pc, panel, reads);
    Trace out;
    try {
        out.result = stream.run();
    } catch (const sim::Stuck&) {
    }
    out.transcript = stream.transcript();
    out.sent = pc.sent();
    out.accesses = pc.uart().accesses();
    out.received = pc.uart().received();
    for (const sim::Frame& frame : panel.frames()) {
        out.frames.push_back(std::to_string(frame.time) + " " + sim::describe(frame));
    }
    return out;
}

class PanelctlCorpusPace : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(PanelctlCorpusPace, SameTraceAtBothPaces)
{
    std::ifstream in(GetParam(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::vector<Read> reads = stream_fake::reads_of(data.data(), data.size());
    Trace stepping = run_at(sim::Pace::Stepping, reads);
    Trace event_speed = run_at(sim::Pace::EventSpeed, reads);
    EXPECT_TRUE(stepping.result.has_value()) << "stuck";
    EXPECT_EQ(stepping.transcript, event_speed.transcript);
    EXPECT_EQ(stepping.frames, event_speed.frames);
    EXPECT_TRUE(stepping == event_speed) << "the UART's log or the line differ";
}

INSTANTIATE_TEST_SUITE_P(Corpus, PanelctlCorpusPace,
                         ::testing::ValuesIn(corpus_cases::files(PANELCTL_CORPUS_DIR)),
                         corpus_cases::name<::testing::TestParamInfo<std::filesystem::path>>);

}  // namespace
