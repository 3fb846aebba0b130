// The drain both native forms run when they give the device back: it waits while the
// queue to the line moves, however slowly, and gives up once it has stood still for the
// receive's time-out window, on either form's look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/native/waits.h"

namespace {

constexpr int64_t LINUX_LOOK = serial_byte_time(1'000'000'000);         // 8.33 ms
constexpr int64_t WINDOWS_LOOK = serial_byte_time_up(1000) * 1'000'000;  // 9 ms
constexpr long STUCK = 1'000'000;  // a queue that stays once its script has run out

// A device's queue as the drain sees it: the bytes still queued at each look, the last
// one kept for ever.
struct FakeQueue {
    std::vector<long> script;
    std::size_t looks = 0;
};

long queued(void* device)
{
    auto* queue = static_cast<FakeQueue*>(device);
    return queue->script[std::min(queue->looks, queue->script.size() - 1)];
}

void look(void* device)
{
    ++static_cast<FakeQueue*>(device)->looks;
}

// The queue leaves one byte every `every` looks, from `from` bytes.
std::vector<long> leaving(long from, int every)
{
    std::vector<long> script;
    for (long left = from; left >= 0; --left) {
        script.insert(script.end(), std::size_t(every), left);
    }
    return script;
}

struct Drain {
    const char* what;
    std::vector<long> script;
    bool drained;
    long left;  // what is still queued once it returns: nothing, when it says drained
};

class DrainTest : public testing::TestWithParam<int64_t> {};

TEST_P(DrainTest, WaitsWhileTheQueueMovesAndGivesUpOnlyOnceItStoodStillForTheWindow)
{
    const int64_t look_nanos = GetParam();
    // The looks in which a queue may stand still and still be waited for.
    const int still = int(DRAIN_STILL_NANOS / look_nanos);
    const Drain drains[] = {
        {"empty", {0}, true, 0},
        {"the device cannot tell", {-1}, true, -1},
        {"a byte a look", leaving(300, 1), true, 0},
        // Slower than the window in all, but each byte within it.
        {"a byte just within the window", leaving(3, still), true, 0},
        {"the last byte slow to leave", {2, 1, 1, 1, 0}, true, 0},
        {"stalled", {5}, false, 5},
        {"stalled after moving", {9, 8, 7, 7}, false, 7},
        {"stalled on the last byte", {3, 2, 1}, false, 1},
    };
    for (const Drain& d : drains) {
        FakeQueue queue{d.script};
        EXPECT_EQ(native_drain(&queue, queued, look, look_nanos), d.drained) << d.what;
        EXPECT_EQ(queued(&queue), d.left) << d.what;
    }
}

TEST_P(DrainTest, AStalledQueueIsGivenUpOnWithinALookOfTheWindow)
{
    const int64_t look_nanos = GetParam();
    FakeQueue queue{{12, 11, STUCK}};
    ASSERT_FALSE(native_drain(&queue, queued, look, look_nanos));
    // Stood still from the third look on.
    const int64_t still_for = int64_t(queue.looks - 2) * look_nanos;
    EXPECT_GE(still_for, DRAIN_STILL_NANOS);
    EXPECT_LT(still_for, DRAIN_STILL_NANOS + 2 * look_nanos);
}

INSTANTIATE_TEST_SUITE_P(FormsLooks, DrainTest, testing::Values(LINUX_LOOK, WINDOWS_LOOK),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return info.param == LINUX_LOOK ? "Linux" : "Windows";
                         });

}  // namespace
