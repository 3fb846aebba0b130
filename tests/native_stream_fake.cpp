#include "native_stream_fake.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/native/native.h"
#include "serial/serial.h"
#include "serial/uart_regs.h"

namespace stream_fake {

namespace {

NativeStreamFake* alive = nullptr;

// A program that sleeps on the device alone while the panel has nothing more to send
// waits for ever: after this many quiet characters it is taken to.
constexpr int QUIET_CHARACTERS_LIMIT = 2;
// How finely a sleep looks for its wake-up.
constexpr int WAKE_STEPS_A_CHARACTER = 32;
// What a call on the standard streams costs the program, as a system call does. Charged
// apart from the PC's own costs, it also shows the simulated PC that the program did
// something between two polls of LSR: a loop that takes input is no idle polling.
constexpr sim::Nanos STREAM_CALL_NANOS = 5 * sim::NANOS_PER_MICRO;

// The fuzz target's input as reads.
constexpr std::uint8_t READ_LENGTH = 0x1F;
constexpr std::uint8_t READ_AFTER_QUIET = 0x20;
constexpr int READ_SWITCH_SHIFT = 6;
constexpr int QUIET_CHARACTERS = 3;

}  // namespace

std::vector<Read> reads_of(const std::uint8_t* data, std::size_t size)
{
    const sim::Nanos character = sim::character_nanos(sim::PANEL_LINE);
    std::vector<Read> reads;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t control = data[at++];
        Read read;
        std::size_t length = std::min<std::size_t>(control & READ_LENGTH, size - at);
        read.bytes.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        read.nothing_now = length == 0;
        if (control & READ_AFTER_QUIET) {
            read.after = QUIET_CHARACTERS * character;
        }
        if (int press = control >> READ_SWITCH_SHIFT; press != 0) {
            read.panel_switch = std::uint8_t(press - 1);
        }
        reads.push_back(read);
    }
    return reads;
}

std::vector<Read> split(const std::string& bytes, const std::vector<std::size_t>& sizes)
{
    std::vector<Read> reads;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        reads.push_back({bytes.substr(at, size)});
        at = std::min(bytes.size(), at + size);
    }
    if (at < bytes.size()) {
        reads.push_back({bytes.substr(at)});
    }
    return reads;
}

NativeStreamFake::NativeStreamFake(sim::SimPc& pc, sim::PanelModel& panel,
                                   std::vector<Read> reads)
    : pc_(pc), panel_(panel), reads_(std::move(reads)), lcr_(pc.uart().lcr_at_log_start())
{
    if (alive != nullptr) {
        throw std::logic_error("one fake of the line stream at a time");
    }
    alive = this;
}

NativeStreamFake::~NativeStreamFake()
{
    alive = nullptr;
}

NativeStreamFake& NativeStreamFake::current()
{
    if (alive == nullptr) {
        throw std::logic_error("no fake of the line stream is alive");
    }
    return *alive;
}

sim::RunResult NativeStreamFake::run()
{
    native_option_given = false;
    return pc_.run({"panelctl"});
}

bool NativeStreamFake::input_due() const
{
    return next_read_ == reads_.size() || pc_.now() >= quiet_from_ + reads_[next_read_].after;
}

int NativeStreamFake::wait(bool watch_input, bool sleep)
{
    pc_.advance(STREAM_CALL_NANOS);
    int woke = serial_ready() != 0 ? NATIVE_WOKE_DEVICE : 0;
    if (watch_input && input_due()) {
        woke |= NATIVE_WOKE_INPUT;
    }
    if (woke != 0 || !sleep) {
        return woke;
    }
    // Asleep: no byte waits in the driver's queue or in RBR. The program makes no access
    // until it is woken, as soon as a byte lands in RBR (an 8250 holds one: the program
    // must have it before the next one lands) or the input has its next read.
    const sim::Nanos character = sim::character_nanos(pc_.uart().settings());
    const sim::Nanos step = character / WAKE_STEPS_A_CHARACTER;
    for (sim::Nanos quiet = 0; !pc_.uart().data_ready(); quiet += step) {
        if (watch_input) {
            sim::Nanos due = quiet_from_ + reads_[next_read_].after;
            if (pc_.now() >= due) {
                return NATIVE_WOKE_INPUT;
            }
            pc_.advance(std::min(step, due - pc_.now()));
            continue;
        }
        if (panel_.idle() && quiet > QUIET_CHARACTERS_LIMIT * character) {
            throw sim::Stuck("panelctl sleeps on a line the panel sends nothing more on");
        }
        pc_.advance(step);
    }
    return NATIVE_WOKE_DEVICE | (watch_input && input_due() ? NATIVE_WOKE_INPUT : 0);
}

int NativeStreamFake::read(char* buffer, int size)
{
    pc_.advance(STREAM_CALL_NANOS);
    if (!input_due()) {
        throw std::logic_error("panelctl read standard input before it was woken for it");
    }
    if (next_read_ == reads_.size()) {
        return 0;
    }
    Read& read = reads_[next_read_];
    // One switch frame at a time, as a hand presses: frames back to back all through a
    // long line's write (over 2 s) would fill the 8250 form's receive queue of 255
    // bytes, a limit of that form and no fault of the reader.
    if (taken_of_read_ == 0 && read.panel_switch && panel_.idle()) {
        panel_.send_switch(*read.panel_switch, pc_.now());
    }
    int count = -1;
    if (!read.nothing_now) {
        count = int(std::min<std::size_t>(std::size_t(size), read.bytes.size() - taken_of_read_));
        std::memcpy(buffer, read.bytes.data() + taken_of_read_, std::size_t(count));
        taken_of_read_ += std::size_t(count);
    }
    if (read.nothing_now || taken_of_read_ == read.bytes.size()) {
        ++next_read_;
        taken_of_read_ = 0;
        quiet_from_ = pc_.now();
    }
    return count;
}

void NativeStreamFake::write(const char* text)
{
    pc_.advance(STREAM_CALL_NANOS);
    std::string line = text;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
        writes_were_lines_ = false;
    } else {
        line.pop_back();
    }
    said_.push_back({sent_so_far(), "out: " + line});
}

void NativeStreamFake::report(const std::string& message)
{
    pc_.advance(STREAM_CALL_NANOS);
    said_.push_back({sent_so_far(), "err: " + message});
}

std::size_t NativeStreamFake::sent_so_far()
{
    const std::vector<sim::UartAccess>& log = pc_.uart().accesses();
    const std::uint16_t base = pc_.uart().base();
    // Writes are logged one by one, never folded into a run of the same access, so an
    // entry read once is final.
    for (; log_scanned_ < log.size(); ++log_scanned_) {
        const sim::UartAccess& access = log[log_scanned_];
        if (!access.write) {
            continue;
        }
        if (access.address == base + UART_LCR) {
            lcr_ = access.value;
        } else if (access.address == base + UART_THR && (lcr_ & UART_LCR_DLAB) == 0) {
            send_times_.insert(send_times_.end(), std::size_t(access.count), access.time);
        }
    }
    return send_times_.size();
}

Transcript NativeStreamFake::transcript() const
{
    Transcript lines;
    std::vector<sim::Frame> frames = panel_.frames_from_pc();
    std::size_t frame = 0;
    std::size_t frame_end = frames.empty() ? 0 : frames[0].bytes.size();
    auto frames_until = [&](std::size_t sent) {
        while (frame < frames.size() && frame_end <= sent) {
            lines.push_back(sim::describe(frames[frame]));
            if (++frame < frames.size()) {
                frame_end += frames[frame].bytes.size();
            }
        }
    };
    for (const Said& said : said_) {
        frames_until(said.sent_before);
        lines.push_back(said.line);
    }
    frames_until(SIZE_MAX);
    return lines;
}

}  // namespace stream_fake

using stream_fake::NativeStreamFake;

bool native_option_given = false;

int native_stream_wait(bool watch_input, bool sleep)
{
    return NativeStreamFake::current().wait(watch_input, sleep);
}

int native_stream_read(char* buffer, int size)
{
    return NativeStreamFake::current().read(buffer, size);
}

void native_stream_write(const char* text)
{
    NativeStreamFake::current().write(text);
}

void report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    NativeStreamFake::current().report(line);
}
