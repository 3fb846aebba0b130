// panelctl's main flow on the simulated PC: its line stream (standard input and output)
// and its messages, faked at the native core's boundary (platform/native/native.h), so
// that a test or a fuzz target gives the commands as a list of reads and gets back, in
// the order the program made them, the frames it wrote to the panel, its event lines and
// its messages. The serial layer under it is the 8250 form on the simulated PC, the
// panel model at the line's far end.
#ifndef TESTS_NATIVE_STREAM_FAKE_H
#define TESTS_NATIVE_STREAM_FAKE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/panel/panel_model.h"
#include "sim/pc/sim_pc.h"

namespace stream_fake {

// One read of standard input, as the program makes it.
struct Read {
    // A read is its bytes, unless said otherwise.
    Read(std::string given = {}) : bytes(std::move(given)) {}

    std::string bytes;
    // The read finds nothing now (-1): a wake-up that brought no byte.
    bool nothing_now = false;
    // How long the input stays quiet before this read has its bytes: the program
    // sleeps meanwhile, woken by the device if the panel sends.
    sim::Nanos after = 0;
    // A switch frame (the state byte) that the panel begins to send as the read is
    // taken, unless it is still sending one.
    std::optional<std::uint8_t> panel_switch;
};

// The input's bytes split into reads of the given sizes, the rest in one last read.
std::vector<Read> split(const std::string& bytes, const std::vector<std::size_t>& sizes);

// Any bytes as reads, as the fuzz target takes them. Each read begins with a byte of its
// own, then its bytes:
//   bits 0-4  how many bytes of the input the read brings (0: it finds nothing now)
//   bit 5     the input is quiet for a few characters' time before it
//   bits 6-7  0, or the panel begins a switch frame as the read is taken (unless it is
//             still sending one), its state the value less one (released, Sw0, Sw1)
std::vector<Read> reads_of(const std::uint8_t* data, std::size_t size);

// What the program did, in order: "PC → ..." for a frame the panel got whole (as the
// panel model describes it), "out: ..." for a line on standard output, "err: ..." for a
// message, each without its line feed.
using Transcript = std::vector<std::string>;

// The fake of the program's standard streams while it runs on pc, with panel at the
// line's far end; one may be alive at a time. After the reads, standard input is at its
// end. Each read is there as soon as its quiet time has passed: the program never waits
// on standard input for longer.
class NativeStreamFake {
public:
    NativeStreamFake(sim::SimPc& pc, sim::PanelModel& panel, std::vector<Read> reads);
    ~NativeStreamFake();
    NativeStreamFake(const NativeStreamFake&) = delete;
    NativeStreamFake& operator=(const NativeStreamFake&) = delete;

    static NativeStreamFake& current();

    // The native core's side (native.h): native_stream_wait, native_stream_read,
    // native_stream_write, report.
    int wait(bool watch_input, bool sleep);
    int read(char* buffer, int size);
    void write(const char* text);
    void report(const std::string& message);

    // Runs panelctl (its main flow) to its end: every read taken, every byte on the line.
    sim::RunResult run();

    // The frames (decoded by the panel model from what reached it), the lines written
    // and the messages, in the order the program made them.
    Transcript transcript() const;
    // Every write to standard output was one whole line.
    bool writes_were_lines() const { return writes_were_lines_; }
    // When the program wrote each byte it sent to THR, in order.
    const std::vector<sim::Nanos>& send_times()
    {
        sent_so_far();
        return send_times_;
    }

private:
    struct Said {
        std::size_t sent_before;  // bytes the program had written to THR by then
        std::string line;         // "out: ..." or "err: ..."
    };

    bool input_due() const;
    // The bytes the program has written to THR so far, reading the UART's log on from
    // where the last call left it.
    std::size_t sent_so_far();

    sim::SimPc& pc_;
    sim::PanelModel& panel_;
    std::vector<Read> reads_;
    std::size_t next_read_ = 0;
    std::size_t taken_of_read_ = 0;  // of a read larger than the program's buffer
    sim::Nanos quiet_from_ = 0;      // when the input last gave bytes
    std::vector<Said> said_;
    bool writes_were_lines_ = true;
    std::size_t log_scanned_ = 0;
    std::vector<sim::Nanos> send_times_;
    std::uint8_t lcr_ = 0;
};

}  // namespace stream_fake

#endif
