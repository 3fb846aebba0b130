// paneltext on the simulated PC: how busy it keeps the line.
#include <string>

#include "sim_pc/sim_pc.h"
#include "testbench/figures.h"

int main(int argc, char** argv)
{
    sim::SimPc pc(SERIAL_BASE);
    std::string line0(126, 'A');
    std::string line1(126, 'B');
    pc.run({"PANELTEXT", line0, line1});
    pc.advance(sim::NANOS_PER_SECOND);

    const auto& sent = pc.sent();
    sim::Nanos busy = 0;
    for (const sim::SentByte& b : sent) {
        busy += b.end - b.start;
    }
    sim::Nanos span = sent.back().end - sent.front().start;
    double efficiency = 100.0 * double(busy) / double(span);
    bench::print({{"paneltext, two 126-character texts: bytes on the line", double(sent.size()),
                   "bytes", ""},
                  {"paneltext: line busy / first start bit to last stop bit", efficiency, "%",
                   ">= 99.9 %", efficiency >= 99.9},
                  {"paneltext: first start bit to last stop bit", double(span) / 1e6, "ms", ""}},
                 argc, argv);
}
