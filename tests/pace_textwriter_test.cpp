// The text writer at event speed leaves the very trace that stepping leaves.
#include <gtest/gtest.h>

#include "named_case.h"
#include "trace.h"

namespace {

using sim::Pace;

// Still an aggregate: the inner braces of a case fill the NamedCase base, and args follows.
// by_name reads the name through that base.
struct TextCase : NamedCase {
    std::vector<std::string> args;
};

class TextWriterPace : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextWriterPace, SameTraceAtBothPaces)
{
    // No key or panel event is set up, so the run has to end by itself.
    auto nothing = [](sim::SimPc&, sim::PanelModel&) {};
    trace::Trace stepping = trace::run(Pace::Stepping, {}, GetParam().args, nothing);
    trace::Trace event_speed = trace::run(Pace::EventSpeed, {}, GetParam().args, nothing);
    EXPECT_EQ(trace::difference(stepping, event_speed), "");
    EXPECT_TRUE(stepping == event_speed);
}

// The first argument is the program's name, so NoText runs it without any text.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextWriterPace,
    ::testing::Values(
        // The benchmark's run.
        TextCase{{"TwoLongTexts"}, {"PANELTEXT", std::string(126, 'A'), std::string(126, 'B')}},
        TextCase{{"OneText"}, {"PANELTEXT", "Hello"}},
        TextCase{{"NoText"}, {"PANELTEXT"}}),
    by_name);

}  // namespace
