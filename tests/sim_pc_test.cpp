// The simulated PC's models that the driver tests stand on: the UART must flag what
// the driver may never do and keep the receive buffer as the hardware does; the DOS
// clock must move as DOS's does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/uart_regs.h"
#include "sim/pc/runs.h"
#include "sim/pc/sim_pc.h"
#include "sim/pc/uart8250.h"
#include "sim/pc/uart_rules.h"

namespace {

constexpr std::uint16_t BASE = 0x3F8;

struct Access {
    std::uint16_t offset;
    bool write;
    bool dlab;
    bool allowed;
};

// The whole register file, both directions and both DLAB states where they differ.
TEST(UartRules, FlagEveryAccessOutsideTheDriversSet)
{
    const Access accesses[] = {
        {UART_RBR, false, false, true},   // RBR
        {UART_THR, true, false, true},    // THR, after LSR showed it empty
        {UART_DLL, true, true, true},     // DLL
        {UART_DLM, true, true, true},     // DLM
        {UART_LCR, true, false, true},    // LCR
        {UART_LSR, false, false, true},   // LSR
        {UART_DLL, false, true, false},   // DLL read
        {UART_DLM, false, true, false},   // DLM read
        {UART_IER, true, false, false},   // IER
        {UART_IER, false, false, false},  // IER read
        {UART_IIR, false, false, false},  // IIR
        {UART_FCR, true, false, false},   // FCR
        {UART_LCR, false, false, false},  // LCR read
        {UART_MCR, true, false, false},   // MCR
        {UART_MCR, false, false, false},  // MCR read
        {UART_LSR, true, false, false},   // LSR write
        {UART_MSR, false, false, false},  // MSR
        {UART_MSR, true, false, false},   // MSR write
        {UART_SCR, true, false, false},   // scratch
        {UART_SCR, false, false, false},
    };
    for (const Access& a : accesses) {
        sim::Uart8250 uart(BASE);
        uart.write(BASE + UART_LCR, a.dlab ? UART_LCR_DLAB : UART_LCR_WLEN8, 0);
        uart.read(BASE + UART_LSR, 1);
        if (a.write) {
            uart.write(BASE + a.offset, 0x00, 2);
        } else {
            uart.read(BASE + a.offset, 2);
        }
        EXPECT_EQ(sim::check_driver_accesses(uart).empty(), a.allowed)
            << "offset " << a.offset << (a.write ? " write" : " read") << " DLAB " << a.dlab;
    }
}

TEST(UartRules, ThrIsWrittenOnlyOnceLsrShowedItEmptySinceTheLastWrite)
{
    struct Case {
        const char* name;
        std::vector<const char*> steps;  // "lsr": a read of LSR, "thr": a write of THR
        bool allowed;
    };
    const Case cases[] = {
        {"PolledFirst", {"lsr", "thr"}, true},
        {"NotPolled", {"thr"}, false},
        {"PolledOnceForTwo", {"lsr", "thr", "thr"}, false},
        // The first byte moves on to the shift register at once, the second fills THR,
        // and the last read shows it full.
        {"PolledButFull", {"lsr", "thr", "lsr", "thr", "lsr", "thr"}, false},
        {"PolledForEach", {"lsr", "thr", "lsr", "thr"}, true},
    };
    for (const Case& c : cases) {
        sim::Uart8250 uart(BASE);
        uart.write(BASE + UART_LCR, UART_LCR_WLEN8, 0);
        sim::Nanos t = 1;
        for (const char* step : c.steps) {
            if (std::string(step) == "thr") {
                uart.write(BASE + UART_THR, 0x41, t);
            } else {
                uart.read(BASE + UART_LSR, t);
            }
            ++t;
        }
        EXPECT_EQ(sim::check_driver_accesses(uart).empty(), c.allowed) << c.name;
    }
}

TEST(UartModel, LsrIsTheRegisterByteWithItsBitsSetWhereTheChipSetsThem)
{
    sim::Uart8250 uart(BASE);
    uart.write(BASE + UART_LCR, UART_LCR_WLEN8, 0);
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE | UART_LSR_TEMT) << "idle";
    uart.write(BASE + UART_THR, 0x41, 1);
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE) << "THR moved on at once, the shift register busy";
    uart.write(BASE + UART_THR, 0x42, 2);
    EXPECT_EQ(uart.lsr(), 0) << "both full";
    uart.finish_transmit();
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE);
    uart.finish_transmit();
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE | UART_LSR_TEMT);
    uart.receive(0x11, 3);
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE | UART_LSR_TEMT | UART_LSR_DR);
    EXPECT_EQ(uart.read(BASE + UART_RBR, 4), 0x11);
    EXPECT_EQ(uart.lsr(), UART_LSR_THRE | UART_LSR_TEMT) << "reading RBR clears DR";
}

TEST(UartModel, ByteLandingBeforeTheLastWasReadOverrunsIt)
{
    sim::Uart8250 uart(BASE);
    constexpr std::uint8_t DR_OE = UART_LSR_DR | UART_LSR_OE;
    uart.write(BASE + UART_LCR, UART_LCR_WLEN8, 0);
    uart.receive(0x11, 0);
    uart.receive(0x22, 1);
    EXPECT_EQ(uart.read(BASE + UART_LSR, 2) & DR_OE, DR_OE);
    EXPECT_EQ(uart.read(BASE + UART_LSR, 3) & DR_OE, UART_LSR_DR) << "OE cleared by the read";
    EXPECT_EQ(uart.read(BASE + UART_RBR, 4), 0x22);
    EXPECT_EQ(uart.read(BASE + UART_LSR, 5) & UART_LSR_DR, 0);
    EXPECT_EQ(uart.overruns(), 1);
}

TEST(UartModel, ShiftRegisterTakesTenBitTimesAtTheDivisor)
{
    EXPECT_EQ(sim::character_nanos(sim::PANEL_LINE), 8'333'333u);
    EXPECT_EQ(sim::character_nanos({0x0C, 0x03}), 1'041'667u);  // 9600 bit/s
    EXPECT_EQ(sim::character_bits(0x1F), 1 + 8 + 1 + 2);        // 8E2

    sim::Uart8250 uart(BASE);
    constexpr std::uint8_t THRE_TEMT = UART_LSR_THRE | UART_LSR_TEMT;
    uart.write(BASE + UART_LCR, UART_LCR_DLAB, 0);
    uart.write(BASE + UART_DLL, 0x60, 0);
    uart.write(BASE + UART_DLM, 0x00, 0);
    uart.write(BASE + UART_LCR, UART_LCR_WLEN8, 0);
    uart.write(BASE + UART_THR, 0x41, 100);
    EXPECT_EQ(uart.read(BASE + UART_LSR, 101) & THRE_TEMT, UART_LSR_THRE)
        << "THR free again, still sending";
    uart.write(BASE + UART_THR, 0x42, 102);
    EXPECT_EQ(uart.read(BASE + UART_LSR, 103) & THRE_TEMT, 0);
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

// A run appended in one go is kept as the same entries appended one by one, so the
// logs of both paces compare equal.
TEST(Runs, AppendedInOneGoAsOneByOne)
{
    struct Case {
        std::vector<sim::Nanos> before;  // single entries first
        sim::Nanos first;
        sim::Nanos spacing;
        std::uint64_t count;
    };
    const Case cases[] = {
        {{}, 10, 3, 5},
        {{4}, 10, 3, 5},            // a lone entry of another spacing before it
        {{4, 7}, 10, 3, 5},         // continues a run of the same spacing
        {{4, 6}, 10, 3, 5},         // a run of another spacing
        {{4, 6, 8}, 10, 3, 1},
        {{1, 2, 3}, 4, 1, 1000000}, // a long one
    };
    for (const Case& c : cases) {
        std::vector<sim::Run> one_by_one;
        std::vector<sim::Run> in_one_go;
        for (sim::Nanos t : c.before) {
            sim::append_one(one_by_one, sim::Run{t}, sim::same_run);
            sim::append_one(in_one_go, sim::Run{t}, sim::same_run);
        }
        for (std::uint64_t i = 0; i < c.count; ++i) {
            sim::append_one(one_by_one, sim::Run{c.first + i * c.spacing}, sim::same_run);
        }
        sim::append_repeated(in_one_go, sim::Run{c.first}, c.spacing, c.count, sim::same_run);
        EXPECT_EQ(in_one_go, one_by_one) << "first " << c.first << " spacing " << c.spacing;
        std::uint64_t total = 0;
        for (const sim::Run& run : in_one_go) {
            total += run.count;
        }
        EXPECT_EQ(total, c.before.size() + c.count);
    }
}

TEST(Runs, CountBetweenTakesTheEndsIn)
{
    sim::Run run{100, 5, 10};  // 100, 110, 120, 130, 140
    EXPECT_EQ(run.count_between(0, 1000), 5u);
    EXPECT_EQ(run.count_between(110, 130), 3u);
    EXPECT_EQ(run.count_between(111, 129), 1u);
    EXPECT_EQ(run.count_between(141, 200), 0u);
    EXPECT_EQ(run.count_between(0, 99), 0u);
    EXPECT_EQ(run.count_between(140, 140), 1u);
}

}  // namespace
