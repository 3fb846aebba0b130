/*
 * Checks the serial driver against a simulated PC with an 8250 UART: setting the line, sending,
 * receiving, the ready test and the pause. Time is virtual. Some tests let it run and measure it,
 * others script the hundredths readings the driver gets from the clock, to hit the exact edge of a
 * time limit. A wait that times out ends the program, which exit_status_of turns into a status to
 * compare. The last group sends while the panel sends, when the driver moves arriving bytes from
 * RBR to a queue that later receives empty first.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <tuple>

#include "named_case.h"
#include "serial/serial.h"
#include "serial/uart_regs.h"
#include "sim_test_support.h"

namespace {

using namespace sim_test;

// Tests of the set-up itself don't use this fixture, as they need a port that has not been set up
// yet.
class SerialTest : public SimPcTest {
protected:
    void SetUp() override
    {
        serial_setup();
        // Drops the accesses of the set-up, so that a test finds only its own in the log.
        pc.uart().clear_log();
    }
};

Bytes all_byte_values()
{
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// The order matters: 80h in LCR opens the divisor latch, which turns offsets 0 and 1 into the
// divisor's low and high byte. 0060h is 96, and 115200 / 96 gives 1200 baud. 03h then closes the
// latch and sets 8 data bits, no parity, 1 stop bit. With the latch closed, 60h would go out as
// data.
TEST(SerialSetup, WritesLcrDivisorLcrAndNothingElse)
{
    sim::SimPc pc(SERIAL_BASE);
    serial_setup();
    std::vector<sim::UartAccess> expected = {
        {0, SERIAL_BASE + 3, 0x80, true},
        {0, SERIAL_BASE + 0, 0x60, true},
        {0, SERIAL_BASE + 1, 0x00, true},
        {0, SERIAL_BASE + 3, 0x03, true},
    };
    auto accesses = pc.uart().accesses();
    for (auto& a : accesses) {
        // Only the order and the values count, so the times are levelled before the lists are
        // compared.
        a.time = 0;
    }
    EXPECT_EQ(accesses, expected);
    EXPECT_TRUE(pc.violations().empty());
}

TEST(SerialSetup, TwiceGivesTheSameLine)
{
    sim::SimPc pc(SERIAL_BASE);
    serial_setup();
    serial_setup();
    EXPECT_EQ(pc.uart().settings(), sim::PANEL_LINE);
    EXPECT_TRUE(pc.violations().empty());
}

TEST_F(SerialTest, EveryByteValueGoesOutUnchangedAndBackToBack)
{
    for (std::uint8_t value : all_byte_values()) {
        serial_send(value);
    }
    // serial_send returns once the UART has taken the byte. Up to two can still be inside, one
    // shifting out and one held, hence two character times.
    pc.advance(2 * CHARACTER);
    ASSERT_EQ(pc.sent_bytes(), all_byte_values());
    for (std::size_t i = 1; i < pc.sent().size(); ++i) {
        EXPECT_EQ(pc.sent()[i].start, pc.sent()[i - 1].end) << "gap before byte " << i;
        EXPECT_EQ(pc.sent()[i].settings, sim::PANEL_LINE);
    }
    EXPECT_EQ(pc.uart().thr_overwrites(), 0);
}

TEST_F(SerialTest, EveryByteValueComesInUnchanged)
{
    panel.send_raw(all_byte_values(), 0);
    Bytes received;
    for (int i = 0; i < 256; ++i) {
        received.push_back(serial_receive());
    }
    EXPECT_EQ(received, all_byte_values());
    EXPECT_EQ(pc.uart().overruns(), 0);
}

TEST_F(SerialTest, ReadyTestLeavesTheByteWaiting)
{
    EXPECT_EQ(serial_ready(), 0);
    panel.send_raw({0x5A}, pc.now());
    pc.advance(CHARACTER);
    EXPECT_EQ(serial_ready(), 1);
    EXPECT_EQ(serial_ready(), 1);
    EXPECT_EQ(serial_receive(), 0x5A);
    EXPECT_EQ(serial_ready(), 0);
}

TEST_F(SerialTest, WaitingByteIsTakenAfterOneClockReading)
{
    panel.send_raw({0x33}, pc.now());
    pc.advance(CHARACTER);
    EXPECT_EQ(serial_receive(), 0x33);
    // The one reading is the start of the wait, taken before the first look at LSR; a byte already
    // there needs no second.
    EXPECT_EQ(pc.clock_reads(), 1);
}

// The two waits under the time limit: a receive that nothing comes to, and a send to a
// transmitter that never takes the byte (LSR reads 00h: a dead chip, or another device
// at the port's address).
enum class Wait { Receive, Send };

std::string name_of(Wait wait)
{
    return wait == Wait::Receive ? "Receive" : "Send";
}

class WaitFixture : public SerialTest {
protected:
    // Makes the UART one that the wait never ends on by itself.
    void set_up(Wait wait)
    {
        // Receiving needs no such change: a panel that sends nothing already keeps that wait open.
        if (wait == Wait::Send) {
            pc.uart().set_form(sim::UartForm::DeadTransmitter);
        }
    }

    static void wait(Wait wait)
    {
        if (wait == Wait::Send) {
            serial_send(0x4D);
        } else {
            serial_receive();
        }
    }
};

class WaitTest : public WaitFixture, public ::testing::WithParamInterface<Wait> {};

// The wait ends at 91 hundredths, nominally 910 ms. The DOS clock moves in ticks of about 55 ms,
// so the measured time may be that much shorter or longer, which the bounds of 850 and 970 ms
// allow for.
TEST_P(WaitTest, NothingForNineTenthsOfASecondEndsTheProgram)
{
    set_up(GetParam());
    Nanos start = pc.now();
    EXPECT_EQ(exit_status_of([] { wait(GetParam()); }), 1);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    Nanos waited = pc.now() - start;
    EXPECT_GE(waited, 850 * NANOS_PER_MILLI);
    EXPECT_LE(waited, 970 * NANOS_PER_MILLI);
    for (const auto& a : pc.uart().accesses()) {
        EXPECT_FALSE(a.write) << "nothing is written to a transmitter that takes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTest, ::testing::Values(Wait::Receive, Wait::Send),
                         [](const auto& info) { return name_of(info.param); });

// Scripted readings of the hundredths field, the first one the start of the wait.
struct ClockCase : NamedCase {
    std::vector<std::uint8_t> readings;
    // When false, the driver asks for one reading more than the script has, and ClockScriptEnded
    // breaks off the wait.
    bool times_out;  // else the wait goes on when the script ends
};

class WaitClockTest : public WaitFixture,
                      public ::testing::WithParamInterface<std::tuple<Wait, ClockCase>> {};

TEST_P(WaitClockTest, TimesOutOnlyInTheWindowAfterNinety)
{
    // Named, not a structured binding: a lambda captures it below.
    const Wait which = std::get<0>(GetParam());
    const ClockCase& clock = std::get<1>(GetParam());
    set_up(which);
    pc.script_clock(clock.readings);
    // Stays -1 if the program was not ended, which tells a broken-off wait from a time-out.
    int status = -1;
    try {
        status = exit_status_of([which] { wait(which); });
    } catch (const sim::ClockScriptEnded&) {
    }
    if (clock.times_out) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    } else {
        EXPECT_EQ(status, -1) << "the wait must go on";
        EXPECT_EQ(pc.console(), "");
    }
}

// Elapsed time is the reading minus the start, modulo 100. From 95, a reading of 85 gives 90,
// still waiting, and 86 gives 91, a time-out. In the longer scripts 80 gives 85 and the next 95
// gives 0: the window from 91 to 99 was jumped over, so the wait goes on until a later second
// lands in it.
INSTANTIATE_TEST_SUITE_P(
    StartAt95, WaitClockTest,
    ::testing::Combine(
        ::testing::Values(Wait::Receive, Wait::Send),
        ::testing::Values(ClockCase{{"Elapsed90KeepsWaiting"}, {95, 85}, false},
                          ClockCase{{"Elapsed91TimesOut"}, {95, 86}, true},
                          ClockCase{{"Elapsed99TimesOut"}, {95, 94}, true},
                          ClockCase{{"JumpOverTheWindowWaitsOn"}, {95, 80, 95, 20, 60, 85}, false},
                          ClockCase{{"WindowInALaterSecondTimesOut"}, {95, 80, 95, 20, 60, 86},
                                    true})),
    [](const auto& info) {
        return name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

TEST_F(SerialTest, TimeOutWinsOverAByteFoundJustAfterIt)
{
    // Land a byte after the first LSR read, while the clock says 91 elapsed.
    Nanos receive_starts = pc.now() + CHARACTER;
    Nanos first_lsr_read = receive_starts + sim::DOS_CALL_NANOS + sim::PORT_ACCESS_NANOS;
    // The byte is complete half a clock call after the first LSR read, so during the second clock
    // reading. One character time is taken off because send_raw is given the start of the byte.
    panel.send_raw({0x44}, first_lsr_read + sim::DOS_CALL_NANOS / 2 - CHARACTER);
    pc.advance(CHARACTER);
    // 86 - 95 is 91 modulo 100. The driver judges this reading without looking at LSR again.
    pc.script_clock({95, 86});
    EXPECT_EQ(exit_status_of([] { serial_receive(); }), 1);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    EXPECT_TRUE(pc.uart().data_ready()) << "the late byte stays unread";
    EXPECT_EQ(pc.uart().registers().rbr, 0x44);
}

struct PauseCase : NamedCase {
    std::uint8_t n;
    std::vector<std::uint8_t> readings;
    bool returns;  // after the last reading; else still waiting when the script ends
};

class PauseClockTest : public SerialTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseClockTest, ReturnsWhenElapsedReachesN)
{
    pc.script_clock(GetParam().readings);
    bool returned = false;
    try {
        pause_hundredths(GetParam().n);
        returned = true;
    } catch (const sim::ClockScriptEnded&) {
    }
    EXPECT_EQ(returned, GetParam().returns);
    if (returned) {
        // It returned on the last scripted reading and not on an earlier one.
        EXPECT_EQ(pc.clock_reads(), int(GetParam().readings.size()));
    }
}

// From 95, a reading of 4 is 9 hundredths later and 5 is 10, which is enough for n = 10. With n =
// 0 the second reading already satisfies the test, but it is still taken.
INSTANTIATE_TEST_SUITE_P(
    StartAt95, PauseClockTest,
    ::testing::Values(PauseCase{{"Elapsed9KeepsWaiting"}, 10, {95, 4}, false},
                      PauseCase{{"Elapsed10Returns"}, 10, {95, 4, 5}, true},
                      PauseCase{{"ZeroReturnsAfterOneMoreReading"}, 0, {95, 95}, true}),
    by_name);

// Two hundredths readings never differ by more than 99 modulo 100, so a pause of 100 or more can't
// be measured by one difference from its start. For n = 100 the bounds are 940 and 1300 ms.
TEST_F(SerialTest, PausesOfASecondOrMoreEndAfterTheirTime)
{
    for (std::uint8_t n : {100, 150, 255}) {
        Nanos start = pc.now();
        pause_hundredths(n);
        Nanos took = pc.now() - start;
        EXPECT_GE(took, (n - 6) * 10 * NANOS_PER_MILLI) << "n = " << int(n);
        EXPECT_LE(took, (n + 30) * 10 * NANOS_PER_MILLI) << "n = " << int(n);
    }
}

TEST_F(SerialTest, ShortPauseTakesItsTimeOnTheTickClock)
{
    Nanos start = pc.now();
    pause_hundredths(10);
    Nanos took = pc.now() - start;
    // One tick of about 55 ms shows only 5 or 6 hundredths, so it takes two to reach 10. The first
    // may come at once or after a full tick, which puts the pause between roughly 55 and 110 ms.
    EXPECT_GE(took, 45 * NANOS_PER_MILLI);
    EXPECT_LE(took, 115 * NANOS_PER_MILLI);
}

// Bytes that the panel sends while the driver sends: RBR holds one, the queue the rest.
class ReceiveWhileSendingTest : public SerialTest {
protected:
    // Sends n bytes back to back while the panel sends `from_panel` from the same moment.
    void send_while_receiving(int n, const Bytes& from_panel)
    {
        panel.send_raw(from_panel, pc.now());
        // The sends are what empties RBR into the queue. A byte that arrives after the last of
        // them stays in RBR, so n decides how many get queued.
        for (int i = 0; i < n; ++i) {
            serial_send(std::uint8_t(i));
        }
    }

    Bytes receive(std::size_t count)
    {
        Bytes got;
        for (std::size_t i = 0; i < count; ++i) {
            got.push_back(serial_receive());
        }
        return got;
    }
};

// Counts up from `first` and wraps from FFh to 00h. From 0 it gives the very bytes that
// send_while_receiving sends.
Bytes numbered(std::size_t count, std::uint8_t first = 0x80)
{
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST_F(ReceiveWhileSendingTest, NothingIsLostAndTheOrderHolds)
{
    // A 20-byte identifier line out while a tap's two frames come in.
    send_while_receiving(20, numbered(8));
    pc.advance(3 * CHARACTER);
    EXPECT_EQ(receive(8), numbered(8));
    EXPECT_EQ(pc.uart().overruns(), 0);
    EXPECT_EQ(pc.sent_bytes(), numbered(20, 0));
}

TEST_F(ReceiveWhileSendingTest, QueuedBytesComeFirstThenTheOneInRbr)
{
    send_while_receiving(5, numbered(2));  // both land while the sends wait
    panel.send_raw({0x55}, pc.now());
    pc.advance(2 * CHARACTER);  // the last one waits in RBR
    EXPECT_TRUE(pc.uart().data_ready());
    // The queue holds the older bytes, so reading RBR first would put 55h ahead of 80h and 81h.
    EXPECT_EQ(receive(3), (Bytes{0x80, 0x81, 0x55}));
}

TEST_F(ReceiveWhileSendingTest, ReadyReportsAQueuedByteWithoutTakingIt)
{
    send_while_receiving(3, {0x5A});
    ASSERT_FALSE(pc.uart().data_ready()) << "the byte has moved to the queue";
    std::uint64_t lsr_reads = pc.uart().reads_of(UART_LSR);
    EXPECT_EQ(serial_ready(), 1);
    EXPECT_EQ(serial_ready(), 1);
    EXPECT_EQ(pc.uart().reads_of(UART_LSR), lsr_reads) << "a queued byte needs no status read";
    EXPECT_EQ(serial_receive(), 0x5A);
}

TEST_F(ReceiveWhileSendingTest, QueuedByteIsTakenWithoutAClockReading)
{
    send_while_receiving(3, {0x33});
    int reads_before = pc.clock_reads();
    pc.script_clock({});  // any reading would end the script
    EXPECT_EQ(serial_receive(), 0x33);
    EXPECT_EQ(pc.clock_reads(), reads_before);
}

TEST_F(ReceiveWhileSendingTest, AfterTheQueueTheWaitAndTheTimeOutAreAsBefore)
{
    send_while_receiving(4, {0x53, 0x05});
    EXPECT_EQ(receive(2), (Bytes{0x53, 0x05}));
    // Taken after the queue is empty: the time limit belongs to the third receive alone and is not
    // shortened by the two before it.
    Nanos start = pc.now();
    EXPECT_EQ(exit_status_of([] { serial_receive(); }), 1);
    EXPECT_EQ(pc.console(), TIMEOUT_MESSAGE);
    EXPECT_GE(pc.now() - start, 850 * NANOS_PER_MILLI);
}

TEST_F(ReceiveWhileSendingTest, FullQueueLeavesTheNextByteInRbrWhereTheOneAfterOverrunsIt)
{
    const std::size_t extra = 4;
    Bytes sent_by_panel = numbered(SERIAL_QUEUE_ROOM + extra);
    // Two sends more than the panel has bytes, so that its last byte also arrives while the driver
    // is still sending.
    send_while_receiving(int(sent_by_panel.size()) + 2, sent_by_panel);
    pc.advance(CHARACTER);
    // The queue took the first SERIAL_QUEUE_ROOM bytes; each later one took RBR from the
    // one before it, as on the bare 8250.
    EXPECT_EQ(pc.uart().overruns(), int(extra) - 1);
    Bytes expected(sent_by_panel.begin(), sent_by_panel.begin() + SERIAL_QUEUE_ROOM);
    // Of the 4 extra bytes the first waits in RBR and the next three each overrun the one before,
    // which makes 3 overruns and leaves the last byte to be read after the queue.
    expected.push_back(sent_by_panel.back());
    EXPECT_EQ(receive(expected.size()), expected);
    EXPECT_EQ(serial_ready(), 0);
}

}  // namespace
