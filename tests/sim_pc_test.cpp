// The simulated PC's models that the driver tests stand on: the UART must flag what
// the driver may never do and keep the receive buffer as the hardware does; the DOS
// clock must move as DOS's does.
#include <gtest/gtest.h>

#include "sim_pc/sim_pc.h"
#include "sim_pc/uart8250.h"

namespace {

constexpr std::uint16_t BASE = 0x3F8;

struct Access {
    std::uint16_t offset;
    bool write;
    bool dlab;
    bool allowed;
};

TEST(UartModel, FlagsEveryAccessOutsideTheDriversSet)
{
    const Access accesses[] = {
        {0, false, false, true},  // RBR
        {0, true, false, true},   // THR
        {0, true, true, true},    // DLL
        {1, true, true, true},    // DLM
        {3, true, false, true},   // LCR
        {5, false, false, true},  // LSR
        {0, false, true, false},  // DLL read
        {1, true, false, false},  // IER
        {1, false, false, false}, // IER read
        {2, false, false, false}, // IIR
        {2, true, false, false},  // FCR
        {3, false, false, false}, // LCR read
        {4, true, false, false},  // MCR
        {6, false, false, false}, // MSR
        {7, true, false, false},  // scratch
        {7, false, false, false},
    };
    for (const Access& a : accesses) {
        sim::Uart8250 uart(BASE);
        uart.write(BASE + 3, a.dlab ? 0x80 : 0x03, 0);
        if (a.write) {
            uart.write(BASE + a.offset, 0x00, 0);
        } else {
            uart.read(BASE + a.offset, 0);
        }
        EXPECT_EQ(uart.violations().empty(), a.allowed)
            << "offset " << a.offset << (a.write ? " write" : " read") << " DLAB " << a.dlab;
    }
}

TEST(UartModel, ByteLandingBeforeTheLastWasReadOverrunsIt)
{
    sim::Uart8250 uart(BASE);
    uart.write(BASE + 3, 0x03, 0);
    uart.receive(0x11, 0);
    uart.receive(0x22, 1);
    EXPECT_EQ(uart.read(BASE + 5, 2) & 0x03, 0x03);  // DR and OE
    EXPECT_EQ(uart.read(BASE + 5, 3) & 0x03, 0x01);  // OE cleared by the read
    EXPECT_EQ(uart.read(BASE + 0, 4), 0x22);
    EXPECT_EQ(uart.read(BASE + 5, 5) & 0x01, 0x00);
    EXPECT_EQ(uart.overruns(), 1);
}

TEST(UartModel, ShiftRegisterTakesTenBitTimesAtTheDivisor)
{
    EXPECT_EQ(sim::character_nanos(sim::PANEL_LINE), 8'333'333u);
    EXPECT_EQ(sim::character_nanos({0x0C, 0x03}), 1'041'667u);  // 9600 bit/s
    EXPECT_EQ(sim::character_bits(0x1F), 1 + 8 + 1 + 2);        // 8E2

    sim::Uart8250 uart(BASE);
    uart.write(BASE + 3, 0x80, 0);
    uart.write(BASE + 0, 0x60, 0);
    uart.write(BASE + 1, 0x00, 0);
    uart.write(BASE + 3, 0x03, 0);
    uart.write(BASE + 0, 0x41, 100);
    EXPECT_EQ(uart.read(BASE + 5, 101) & 0x60, 0x20);  // THR free again, still sending
    uart.write(BASE + 0, 0x42, 102);
    EXPECT_EQ(uart.read(BASE + 5, 103) & 0x60, 0x00);
    EXPECT_EQ(uart.next_transmit_done(), 100 + 8'333'333u);
    sim::SentByte first = uart.finish_transmit();
    EXPECT_EQ(first.value, 0x41);
    EXPECT_EQ(uart.next_transmit_done(), 100 + 2 * 8'333'333u) << "the next follows at once";
}

TEST(DosClock, HundredthsMoveInStepsOfFiveOrSixWithTheTimerTick)
{
    sim::SimPc pc(BASE);
    int last = pc.clock_hundredths();
    int changes = 0;
    while (pc.now() < 10 * sim::NANOS_PER_SECOND) {
        pc.advance(sim::NANOS_PER_MILLI);
        int now = pc.clock_hundredths();
        if (now != last) {
            int step = (now + 100 - last) % 100;
            EXPECT_TRUE(step == 5 || step == 6) << "step " << step << " at " << pc.now();
            ++changes;
            last = now;
        }
    }
    EXPECT_NEAR(changes, 182, 1);  // 18.2 ticks a second
}

}  // namespace
