#include "sim/line/capture.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sim {

namespace {

constexpr char WIRE_CODE[2] = {'!', '"'};
constexpr Nanos CAPTURE_LEAD_IN_NANOS = NANOS_PER_SECOND / LINE_BITS_PER_SECOND;
// Changes are held this long before they are written: a character handed over later
// may start up to a character time before the one just handed over (two characters at
// 300 bit/s, the slowest rate written).
constexpr Nanos HOLD_NANOS = 2 * CAPTURE_CHARACTER_BITS * NANOS_PER_SECOND / 300;

constexpr const char HEADER[] =
    "$comment paneltools: the panel's serial line, 8N1, idle high; TXD is the PC's transmit"
    " line, RXD the panel's $end\n"
    "$timescale 10 us $end\n"
    "$scope module line $end\n"
    "$var wire 1 ! TXD $end\n"
    "$var wire 1 \" RXD $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n"
    "#0\n"
    "$dumpvars\n1!\n1\"\n$end\n";

}  // namespace

LineCapture::LineCapture(const std::string& path) : out_(std::fopen(path.c_str(), "w"))
{
    if (out_ == nullptr) {
        throw std::system_error(errno, std::generic_category());
    }
    std::setvbuf(out_, nullptr, _IOFBF, 1 << 16);
    wrote(std::fputs(HEADER, out_));
}

LineCapture::~LineCapture()
{
    if (out_ != nullptr) {
        try {
            finish(written_to_);
        } catch (const std::system_error&) {
            // Nobody is left to tell.
        }
    }
}

void LineCapture::character(Wire wire, Nanos earliest, std::uint8_t value,
                            unsigned bits_per_second, std::optional<Handed> handed_over)
{
    const int w = int(wire);
    const Nanos handed = handed_over ? handed_over->at : earliest;
    // The idle line shows for a bit time at least before the first start bit.
    Nanos start = std::max({earliest, wire_free_[w], written_to_, CAPTURE_LEAD_IN_NANOS});
    if (handed_over && handed_over->begins_frame) {
        for (const Laid& other : recent_[1 - w]) {
            if (other.handed < handed) {
                start = std::max(start, other.end);
            }
        }
    }
    // Each edge from the character's start, so that rounding does not add up.
    auto bit_time = [&](int bit) {
        return start + (Nanos(bit) * NANOS_PER_SECOND + bits_per_second / 2) / bits_per_second;
    };
    bool level = true;  // the idle line before the start bit
    for (int bit = 0; bit < CAPTURE_CHARACTER_BITS; ++bit) {
        const bool high = bit == 0 ? false
                          : bit == CAPTURE_CHARACTER_BITS - 1 ? true
                                                              : ((value >> (bit - 1)) & 1) != 0;
        if (high != level) {
            held_.push_back({bit_time(bit), wire, high});
            level = high;
        }
    }
    wire_free_[w] = bit_time(CAPTURE_CHARACTER_BITS);
    if (handed_over) {
        recent_[w].push_back({handed, wire_free_[w]});
    }
    latest_handed_ = std::max(latest_handed_, handed);
    if (latest_handed_ > HOLD_NANOS) {
        // A later character begins no more than a character time before this one was
        // handed over: what comes before the horizon is settled.
        const Nanos horizon = latest_handed_ - HOLD_NANOS;
        write_until(horizon);
        for (auto& laid : recent_) {
            std::erase_if(laid, [&](const Laid& l) { return l.end < horizon; });
        }
    }
}

void LineCapture::wrote(int result)
{
    if (result < 0 && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

void LineCapture::write_until(Nanos horizon)
{
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    std::size_t done = 0;
    for (; done < held_.size() && held_[done].at <= horizon; ++done) {
        const Change& change = held_[done];
        write_time(change.at);
        wrote(std::fprintf(out_, "%c%c\n", change.high ? '1' : '0', WIRE_CODE[int(change.wire)]));
    }
    held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(done));
}

void LineCapture::write_time(Nanos at)
{
    const Nanos tick = (at + CAPTURE_TICK_NANOS / 2) / CAPTURE_TICK_NANOS;
    const Nanos last = (written_to_ + CAPTURE_TICK_NANOS / 2) / CAPTURE_TICK_NANOS;
    if (tick <= last) {
        return;  // the header's #0, or a tick already written
    }
    wrote(std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(tick)));
    written_to_ = at;
}

void LineCapture::finish(Nanos end)
{
    if (out_ == nullptr) {
        return;
    }
    write_until(~Nanos(0));
    // The quiet line after the last character is part of the capture too: a reader
    // tells from it how long nothing came.
    write_time(std::max(end, std::max(wire_free_[0], wire_free_[1])));
    wrote(std::fflush(out_) == 0 && std::ferror(out_) == 0 ? 0 : -1);
    wrote(std::fclose(out_) == 0 ? 0 : -1);
    out_ = nullptr;
    if (error_ != 0) {
        throw std::system_error(error_, std::generic_category());
    }
}

}  // namespace sim
