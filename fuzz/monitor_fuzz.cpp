// The switch monitor on the simulated PC, fed any stream of bytes from the panel with
// any gaps, and a key at any time, at a port with a working UART or none at all
// (monitor_input.h); held against a small model of what it must do. No byte may be lost
// while the receive queue has room, and at most SERIAL_QUEUE_ROOM bytes are sent, so
// none may be lost at all.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"
#include "testbench/monitor_frames.h"
#include "testbench/monitor_input.h"

namespace {

using monitor_input::LOOP_FROM;
using sim::Nanos;
using sim::NANOS_PER_MILLI;
using sim::NANOS_PER_SECOND;

[[noreturn]] void diverged(const std::string& what)
{
    std::fprintf(stderr, "monitor diverged from its model: %s\n", what.c_str());
    std::abort();
}

struct Expected {
    std::vector<std::string> texts;
    bool mid_frame = false;
};

// The loop's rules on the bytes it got to read: leads, types, data, states.
Expected model(const std::vector<std::uint8_t>& stream)
{
    enum { Between, AfterLead, AfterType, AwaitingState } place = Between;
    Expected out;
    for (std::uint8_t b : stream) {
        switch (place) {
        case Between: place = b == 0x53 ? AfterLead : Between; break;
        case AfterLead: place = b == 0x05 ? AfterType : Between; break;
        case AfterType: place = AwaitingState; break;
        case AwaitingState:
            if (b == 1) out.texts.push_back("Sw0 Pressed");
            if (b == 2) out.texts.push_back("Sw1 Pressed");
            if (b == 0) out.texts.push_back("Sw  Release");
            place = Between;
            break;
        }
    }
    out.mid_frame = place != Between;
    return out;
}

// No chip, or a dead transmitter: the monitor ends by itself within a second, with the
// line that says why, and writes nothing to THR.
void check_port_that_takes_nothing(const sim::SimPc& pc, const sim::RunResult& result,
                                   Nanos ended)
{
    bool no_chip = pc.uart().form() == sim::UartForm::NoChip;
    std::string wanted = no_chip ? "No serial port at COM1 (3F8h)\r\n"
                                 : "RS232 Communication Time out\r\n";
    if (result.status != (no_chip ? 4 : 1) || pc.console() != wanted) {
        diverged("a port that takes nothing: status " + std::to_string(result.status));
    }
    if (ended > NANOS_PER_SECOND) {
        diverged("a port that takes nothing kept the monitor past a second");
    }
    if (!pc.uart().thr_writes().empty()) {
        diverged("THR written at a port that takes nothing");
    }
    if (!pc.violations().empty()) {
        diverged("forbidden access: " + pc.violations().front());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    Nanos key_at = monitor_input::set_up(data, size, pc, panel);

    sim::RunResult result = pc.run({"PANELMON"});
    // The loop takes no byte once the main flow has ended; the program's end waits on for
    // the transmitter, reading LSR alone.
    Nanos ended = result.main_ended;
    if (pc.uart().form() == sim::UartForm::Chip && !result.by_program_exit &&
        pc.sent().size() != pc.uart().thr_writes().size()) {
        diverged("the program ended before its last byte had left the line");
    }
    pc.advance(NANOS_PER_SECOND);

    if (pc.uart().form() != sim::UartForm::Chip) {
        check_port_that_takes_nothing(pc, result, ended);
        return 0;
    }

    // The bytes of the loop that the monitor took from RBR, in order. One that another
    // overran while the monitor still ran was lost.
    const auto& received = pc.uart().received();
    std::vector<std::uint8_t> stream;
    Nanos last_landed = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const sim::ReceivedByte& b = received[i];
        if (b.landed < LOOP_FROM) {
            continue;
        }
        if (b.fate == sim::ReceivedByte::Fate::Overrun && received[i + 1].landed < ended) {
            diverged("a byte was lost to an overrun while the queue had room");
        }
        if (b.fate == sim::ReceivedByte::Fate::Read) {
            stream.push_back(b.value);
            last_landed = b.landed;
        }
    }
    Expected expected = model(stream);

    auto frames = panel.frames_from_pc();
    if (frames.size() < monitor_frames::START_UP_FRAMES ||
        sim::describe(frames[3]) != "PC → write line 0 \"ID=A042         \"") {
        diverged("start-up frames");
    }
    monitor_frames::LoopWrites writes = monitor_frames::loop_writes(panel);
    if (!writes.others.empty()) {
        diverged("a frame other than a line-1 write in the loop: " + writes.others.front());
    }
    const std::vector<std::string>& texts = writes.line1_texts;
    if (result.status == 1) {
        // The queue is empty whenever a receive waits, so every byte taken was used.
        if (texts != expected.texts) {
            diverged("line-1 texts before the time-out: " + std::to_string(texts.size()) +
                     " written, " + std::to_string(expected.texts.size()) + " due");
        }
        if (!expected.mid_frame || pc.console() != "RS232 Communication Time out\r\n") {
            diverged("timed out between frames");
        }
        if (ended - std::max(last_landed, LOOP_FROM) < 850 * NANOS_PER_MILLI) {
            diverged("timed out with bytes still coming");
        }
    } else {
        if (result.status != 0 || !pc.console().empty() || pc.key_reads() != 1) {
            diverged("ended between frames but not by the key");
        }
        if (ended < key_at) {
            diverged("ended before the key was typed");
        }
        // Queued bytes that the key came before stay unused: the texts so far are due in
        // order. A key after everything finds every frame dealt with.
        bool all_due = data[0] == 0;
        if (texts.size() > expected.texts.size() ||
            !std::equal(texts.begin(), texts.end(), expected.texts.begin()) ||
            (all_due && (texts != expected.texts || expected.mid_frame))) {
            diverged("line-1 texts: " + std::to_string(texts.size()) + " written, " +
                     std::to_string(expected.texts.size()) + " due");
        }
    }
    if (!pc.violations().empty()) {
        diverged("forbidden access: " + pc.violations().front());
    }
    return 0;
}
