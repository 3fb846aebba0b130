// Small helpers that read like the protocol, for tests on the simulated PC.
#ifndef TESTS_SIM_TEST_SUPPORT_H
#define TESTS_SIM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"

namespace sim_test {

using sim::Bytes;
using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

constexpr Nanos CHARACTER = 8'333'333;  // one byte at 1200 bit/s, 10 bits

inline Bytes write_line_frame(int line, const std::string& text)
{
    Bytes frame(4 + text.size());
    frame[0] = 0x4D;
    frame[1] = 0x0C;
    frame[2] = std::uint8_t(line);
    frame[3] = std::uint8_t(text.size());
    std::copy(text.begin(), text.end(), frame.begin() + 4);
    return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

inline const std::string TIMEOUT_MESSAGE = "RS232 Communication Time out\r\n";
// What the programs print, as DOS ends the line, where no UART answers at SERIAL_BASE.
inline const std::string NO_PORT_MESSAGE = SERIAL_BASE == 0x3F8
                                               ? "No serial port at COM1 (3F8h)\r\n"
                                               : "No serial port at COM2 (2F8h)\r\n";


// A PC at SERIAL_BASE with a panel on its line. Every test ends by checking that
// nothing touched a register or port the driver must leave alone.
class SimPcTest : public ::testing::Test {
protected:
    SimPcTest() { pc.connect(panel); }
    void TearDown() override
    {
        for (const std::string& v : pc.violations()) {
            ADD_FAILURE() << "forbidden access: " << v;
        }
    }

    // Runs a call of the driver that may end the program; gives the exit status, or -1.
    int exit_status_of(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const sim::ProgramExit& exit) {
            return exit.status;
        }
        return -1;
    }

    sim::SimPc pc{SERIAL_BASE};
    sim::PanelModel panel;
};

}  // namespace sim_test

#endif
