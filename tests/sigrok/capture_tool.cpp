// Captures for the decoder's cases that panelsim cannot make over a pty: the DOS
// monitor's main flow on the simulated PC, its bytes at the 8250's own times, and
// characters laid out by hand at given times and rates (a wrong rate, gaps either side
// of the PC's time-out). Both through the writer panelsim uses.
//
//     capture_tool monitor OUT
//     capture_tool line OUT ITEM...
//     capture_tool busy OUT SECONDS
//
// The line's items, in order: txd or rxd (the wire the bytes after it go on, txd at
// first), @MS (the time the next byte may start, in milliseconds), rate=N (bit/s, 300
// to 115200, 1200 at first), a hex byte, end@MS (the capture's end). A busy line, for
// the benchmarks: a switch event every second (Sw0, released, Sw1, released in turn)
// and the monitor's answer to it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sim/line/capture.h"
#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"

namespace {

using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "capture_tool: %s\n", message.c_str());
    std::exit(2);
}

unsigned long number(std::string_view text, int base, unsigned long low, unsigned long high)
{
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        fail("not a value from " + std::to_string(low) + " to " + std::to_string(high) + ": " +
             std::string(text));
    }
    return value;
}

// The monitor on COM1 against the panel model: its start, three switch events, and a
// key that ends it once the last answer has gone.
void capture_monitor(const std::string& path)
{
    sim::PanelModel panel;
    sim::SimPc pc(0x3F8);
    pc.connect(panel);
    const Nanos loop = 2 * NANOS_PER_SECOND;  // start-up takes about half a second
    panel.set_switch(0, true, loop);
    panel.set_switch(0, false, loop + 500 * NANOS_PER_MILLI);
    panel.set_switch(1, true, loop + 1000 * NANOS_PER_MILLI);
    pc.type_key(loop + 2000 * NANOS_PER_MILLI, 'q');
    const sim::RunResult result = pc.run({"C:\\PANELMON.COM"});
    if (result.status != 0) {
        fail("the monitor ended with status " + std::to_string(result.status));
    }
    // The two wires' characters in the order they started.
    struct Character {
        Nanos start;
        sim::Wire wire;
        std::uint8_t value;
        unsigned rate;
    };
    std::vector<Character> characters;
    for (const sim::SentByte& b : pc.sent()) {
        const Nanos bits = Nanos(sim::character_bits(b.settings.lcr));
        characters.push_back({b.start, sim::Wire::Txd, b.value,
                              unsigned(bits * NANOS_PER_SECOND / (b.end - b.start))});
    }
    const Nanos character = sim::character_nanos(sim::PANEL_LINE);
    for (const sim::ReceivedByte& b : pc.uart().received()) {
        characters.push_back({b.landed - character, sim::Wire::Rxd, b.value,
                              sim::LINE_BITS_PER_SECOND});
    }
    std::stable_sort(characters.begin(), characters.end(),
                     [](const Character& a, const Character& b) { return a.start < b.start; });
    sim::LineCapture capture(path);
    for (const Character& c : characters) {
        capture.character(c.wire, c.start, c.value, c.rate);
    }
    capture.finish(pc.now() + NANOS_PER_SECOND / 10);
}

void capture_line(const std::string& path, const std::vector<std::string_view>& items)
{
    sim::LineCapture capture(path);
    sim::Wire wire = sim::Wire::Txd;
    Nanos at = 0;
    Nanos end = 0;
    unsigned rate = sim::LINE_BITS_PER_SECOND;
    for (std::string_view item : items) {
        if (item == "txd" || item == "rxd") {
            wire = item == "txd" ? sim::Wire::Txd : sim::Wire::Rxd;
        } else if (item.substr(0, 1) == "@") {
            at = Nanos(number(item.substr(1), 10, 0, 86'400'000)) * NANOS_PER_MILLI;
        } else if (item.substr(0, 4) == "end@") {
            end = Nanos(number(item.substr(4), 10, 0, 86'400'000)) * NANOS_PER_MILLI;
        } else if (item.substr(0, 5) == "rate=") {
            rate = unsigned(number(item.substr(5), 10, 300, 115'200));
        } else {
            capture.character(wire, at, std::uint8_t(number(item, 16, 0, 255)), rate);
        }
    }
    capture.finish(end);
}

void capture_busy(const std::string& path, Nanos seconds)
{
    static const char* const TEXTS[] = {"Sw0 Pressed", "Sw  Release", "Sw1 Pressed", "Sw  Release"};
    static const std::uint8_t STATES[] = {1, 0, 2, 0};
    const Nanos character = sim::character_nanos(sim::PANEL_LINE);
    sim::LineCapture capture(path);
    for (Nanos second = 1; second < seconds; ++second) {
        const Nanos at = second * NANOS_PER_SECOND;
        const int turn = int(second % 4);
        for (std::uint8_t b : {std::uint8_t(0x53), std::uint8_t(0x05), std::uint8_t(0),
                               STATES[turn]}) {
            capture.character(sim::Wire::Rxd, at, b);
        }
        // The monitor answers once the event's four bytes are in.
        const Nanos answer = at + 4 * character + NANOS_PER_MILLI;
        const std::string text = TEXTS[turn];
        capture.character(sim::Wire::Txd, answer, 0x4D);
        capture.character(sim::Wire::Txd, answer, 0x0C);
        capture.character(sim::Wire::Txd, answer, 0x01);
        capture.character(sim::Wire::Txd, answer, std::uint8_t(text.size()));
        for (char c : text) {
            capture.character(sim::Wire::Txd, answer, std::uint8_t(c));
        }
    }
    capture.finish(seconds * NANOS_PER_SECOND);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "monitor") {
            capture_monitor(std::string(args[1]));
        } else if (args.size() >= 2 && args[0] == "line") {
            capture_line(std::string(args[1]), {args.begin() + 2, args.end()});
        } else if (args.size() == 3 && args[0] == "busy") {
            capture_busy(std::string(args[1]), Nanos(number(args[2], 10, 1, 86'400)));
        } else {
            fail("usage: capture_tool monitor OUT | capture_tool line OUT ITEM... | "
                 "capture_tool busy OUT SECONDS");
        }
    } catch (const std::system_error& e) {
        fail("cannot write " + std::string(args[1]) + ": " + e.code().message());
    } catch (const sim::Stuck& e) {
        fail(e.what());
    }
    return 0;
}
