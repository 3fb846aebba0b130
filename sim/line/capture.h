// Both wires of the panel's serial line at the bit level, written as a Value Change
// Dump that a logic analyser's software reads (sigrok-cli, PulseView, GTKWave): two
// one-bit signals, idle high, each character a low start bit, its data bits least
// significant first and a high stop bit, at the line's rate. TXD is the PC's transmit
// line (its frames to the panel), RXD its receive line (the panel's replies), as on
// the PC's connector.
#ifndef SIM_LINE_CAPTURE_H
#define SIM_LINE_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/line/timing.h"

namespace sim {

enum class Wire { Txd, Rxd };

// One tick of the file's time is 10 us: a sample rate of 100 kHz, many samples to a bit
// at the line's rate.
constexpr Nanos CAPTURE_TICK_NANOS = 10 * NANOS_PER_MICRO;
constexpr unsigned LINE_BITS_PER_SECOND = SERIAL_BITS_PER_SECOND;
// 8N1: start, eight data bits, stop.
constexpr int CAPTURE_CHARACTER_BITS = SERIAL_BITS_PER_BYTE;

// A character as a program handed it over, for a capture of bytes that come faster
// than the line carries them (a program on a pty): the first of a frame may answer
// what the other end had handed over before it, and is laid after all of that has gone,
// so that no answer shows before what it answers. Where bytes come at the line's pace
// (a real device) this moves a character only when both ends send at once, by less
// than a character.
struct Handed {
    Nanos at;
    bool begins_frame;
};

class LineCapture {
public:
    // Writes the header; throws std::system_error with the system's reason.
    explicit LineCapture(const std::string& path);
    // Finishes the file if finish() has not (errors unreported then).
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // A character on `wire` that starts at `earliest`, or once the character before it
    // has gone, whichever is later: bytes that came in one read, or were handed over
    // faster than the line takes them, go back to back. `bits_per_second` is the rate
    // it goes at, 300 and above. Calls come in the order of `earliest`, or of the
    // time handed over where one is given, give or take a character time.
    void character(Wire wire, Nanos earliest, std::uint8_t value,
                   unsigned bits_per_second = LINE_BITS_PER_SECOND,
                   std::optional<Handed> handed = std::nullopt);
    // Writes what is held and the end of the capture at `end` (or at the last change,
    // if later), and closes the file; throws std::system_error if any write failed.
    void finish(Nanos end);

private:
    struct Change {
        Nanos at;
        Wire wire;
        bool high;
    };
    struct Laid {
        Nanos handed;
        Nanos end;
    };

    void write_until(Nanos horizon);
    void write_time(Nanos at);
    // Keeps the first failure's reason.
    void wrote(int result);

    std::FILE* out_ = nullptr;
    std::vector<Laid> recent_[2];  // each wire's handed characters within the hold
    Nanos latest_handed_ = 0;
    std::vector<Change> held_;    // not written yet, since a later call may come before
    Nanos wire_free_[2] = {0, 0};
    Nanos written_to_ = 0;        // the last time written
    int error_ = 0;               // errno of the first write that failed
};

}  // namespace sim

#endif
