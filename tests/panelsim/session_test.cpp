// panelsim's session apart from its line, driven in virtual time as the line would
// drive it: each byte it takes goes out at once, and it is stepped again when it asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "panelsim/session.h"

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

}  // namespace
