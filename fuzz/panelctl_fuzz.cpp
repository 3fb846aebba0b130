// panelctl's command reader on the simulated PC, fed any bytes as standard input, split
// into reads by the input itself, with the panel answering its identifier's request and
// pressing switches between the reads (stream_fake::reads_of in tests/native_stream_fake.h).
// Held against the rules of a command line: each line gives one whole write frame to its panel line or
// one message, in order; every event line is a switch frame the panel sent, in order
// (those still on the line when the input ends may go unreported).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"
#include "tests/native_stream_fake.h"

namespace {

using stream_fake::Read;
using stream_fake::Transcript;

// The frames before the first command: 0x28, 0x0D, the identifier's request.
constexpr std::size_t START_FRAMES = 3;

[[noreturn]] void diverged(const std::string& what)
{
    std::fprintf(stderr, "panelctl diverged from the rules of a command line: %s\n",
                 what.c_str());
    std::abort();
}

std::string written(int line, const std::string& text)
{
    return "PC → write line " + std::to_string(line) + " \"" + sim::escape_bytes(text) + "\"";
}

// What each line of the input must give, in order: a write frame or a message.
Transcript rules(const std::string& input)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t end = input.find('\n', at);
        if (end == std::string::npos) {
            end = input.size();  // a last line without its line feed
        }
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    Transcript due;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string number = "err: line " + std::to_string(i + 1);
        if (line.empty() || (line[0] != '0' && line[0] != '1')) {
            due.push_back(number + ": not a command (0 TEXT or 1 TEXT), nothing sent");
        } else if (line.size() < 2 || line[1] != ' ') {
            due.push_back(number + ": no blank after the line's number " + line[0] +
                          ", nothing sent");
        } else {
            due.push_back(written(line[0] - '0', line.substr(2, PANEL_TEXT_MAX)));
        }
    }
    return due;
}

std::string event_of(const sim::Frame& frame)
{
    switch (frame.bytes[3]) {
    case SWITCH_NONE: return "out: released";
    case SWITCH_SW0: return "out: pressed 0";
    case SWITCH_SW1: return "out: pressed 1";
    }
    diverged("the panel sent a switch state the harness never asks for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::SimPc pc(SERIAL_BASE);
    sim::PanelModel panel;
    pc.connect(panel);
    std::vector<Read> reads = stream_fake::reads_of(data, size);
    std::string input;
    for (const Read& read : reads) {
        input += read.bytes;
    }
    stream_fake::NativeStreamFake stream(pc, panel, reads);
    sim::RunResult result = stream.run();
    if (result.status != 0 || result.by_program_exit) {
        diverged("ended with status " + std::to_string(result.status));
    }
    if (pc.sent_bytes() != pc.uart().thr_writes()) {
        diverged("the program ended before its last byte had left the line");
    }
    if (panel.receiving_frame()) {
        diverged("the panel was left inside a frame");
    }
    if (!pc.violations().empty()) {
        diverged("forbidden access: " + pc.violations().front());
    }
    if (!stream.writes_were_lines()) {
        diverged("an event written as less or more than one line");
    }

    // The frames and messages, and apart from them the event lines, in the order made.
    Transcript got = stream.transcript();
    const Transcript start = {"PC → command 0x28", "PC → command 0x0D", "PC → get identifier"};
    if (got.size() < START_FRAMES || !std::equal(start.begin(), start.end(), got.begin())) {
        diverged("the start's frames");
    }
    Transcript commands;
    Transcript events;
    for (auto entry = got.begin() + START_FRAMES; entry != got.end(); ++entry) {
        (entry->rfind("out: ", 0) == 0 ? events : commands).push_back(*entry);
    }
    Transcript due = rules(input);
    if (commands.size() != due.size()) {
        diverged(std::to_string(commands.size()) + " frames and messages for " +
                 std::to_string(due.size()) + " lines");
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (commands[i] != due[i]) {
            diverged("line " + std::to_string(i + 1) + " gave " + commands[i] + ", due " +
                     due[i]);
        }
    }

    // Every switch frame the panel sent is an event line, in order; those still on the
    // line at the end of the input may be left unreported. An event comes among the
    // writes: once its frame has come whole, the line being written is the last before
    // it, so no later line's write begins before the event is reported.
    const std::vector<sim::Nanos>& send_times = stream.send_times();
    std::vector<sim::Nanos> frame_starts;  // of the command frames, in order
    std::size_t byte = 0;
    for (const sim::Frame& frame : panel.frames_from_pc()) {
        if (frame.kind == sim::FrameKind::WriteLine) {
            frame_starts.push_back(send_times.at(byte));
        }
        byte += frame.bytes.size();
    }
    const std::vector<sim::ReceivedByte>& received = pc.uart().received();
    std::size_t frames_before = 0;
    std::size_t event = 0;  // event lines after the identifier's
    auto event_in_time = [&](std::size_t frames_written) {
        // The switch frames come after the identifier's answer, four bytes each.
        std::size_t last_byte = 4 + 4 * event + 3;
        if (last_byte >= received.size()) {
            return;
        }
        sim::Nanos whole = received[last_byte].landed;
        std::size_t begun_after = 0;
        for (std::size_t f = 0; f < frames_written; ++f) {
            if (frame_starts[f] > whole && ++begun_after == 2) {
                diverged("the event of switch frame " + std::to_string(event + 1) +
                         " came after " + std::to_string(f + 1) +
                         " writes, the second of them begun after the frame had come");
            }
        }
    };
    for (auto entry = got.begin() + START_FRAMES; entry != got.end(); ++entry) {
        if (entry->rfind("PC → ", 0) == 0) {
            ++frames_before;
        } else if (entry->rfind("out: ", 0) == 0 && *entry != "out: id 42") {
            event_in_time(frames_before);
            ++event;
        }
    }
    // The frames that came and went unreported: the same rule to the last write.
    for (; 4 + 4 * event + 3 < received.size(); ++event) {
        event_in_time(frame_starts.size());
    }

    Transcript sent = {"out: id 42"};
    for (const sim::Frame& frame : panel.frames()) {
        if (frame.direction == sim::Direction::FromPanel && frame.kind == sim::FrameKind::Switch) {
            sent.push_back(event_of(frame));
        }
    }
    if (events.empty() || events.size() > sent.size() ||
        !std::equal(events.begin(), events.end(), sent.begin())) {
        diverged(std::to_string(events.size()) + " event lines for " +
                 std::to_string(sent.size() - 1) + " switch frames, or not theirs in order");
    }
    return 0;
}
