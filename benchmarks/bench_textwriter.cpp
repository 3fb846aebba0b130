// paneltext on the simulated PC: how busy it keeps the line, and when it ends.
#include <string>

#include "sim/pc/sim_pc.h"
#include "testbench/figures.h"

int main(int argc, char** argv)
{
    sim::SimPc pc(SERIAL_BASE);
    std::string line0(126, 'A');
    std::string line1(126, 'B');
    sim::RunResult result = pc.run({"PANELTEXT", line0, line1});
    // The program ends once the transmitter is empty: after the last stop bit, within
    // a pass of that wait.
    sim::Nanos ended = pc.now();
    sim::Nanos last_stop_bit = pc.sent().back().end;
    pc.advance(sim::NANOS_PER_SECOND);
    bool all_out = pc.sent().back().end == last_stop_bit;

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
                  {"paneltext: first start bit to last stop bit", double(span) / 1e6, "ms", ""},
                  {"paneltext: main flow's end to the program's end",
                   double(ended - result.main_ended) / 1e6, "ms", ""},
                  {"paneltext: last stop bit to the program's end",
                   double(ended - last_stop_bit) / 1e3, "us", ">= 0, every byte out",
                   all_out && ended >= last_stop_bit}},
                 argc, argv);
}
