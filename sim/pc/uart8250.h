// A model of the PC's 8250 UART, for tests: the register file switched by DLAB, a
// transmit holding register feeding a shift register that takes one character time
// at the programmed divisor, a one-byte receive buffer with overrun. It logs every
// access; which of them the panel driver may make is judged apart (uart_rules.h).
#ifndef SIM_PC_UART8250_H
#define SIM_PC_UART8250_H

#include <cstdint>
#include <optional>
#include <vector>

#include "serial/uart_regs.h"
#include "sim/line/timing.h"

namespace sim {

// The byte a stuck receiver shows for ever: a reply's lead, the most a reader can take
// it for.
constexpr std::uint8_t STUCK_RECEIVER_BYTE = 0x53;

// One register access, or a run of the same access repeated at a fixed spacing by a
// polling loop: `count` accesses at time, time + spacing, ...
struct UartAccess {
    Nanos time;
    std::uint16_t address;
    std::uint8_t value;
    bool write;
    std::uint64_t count = 1;
    Nanos spacing = 0;
    bool operator==(const UartAccess&) const = default;
};

struct SentByte {
    Nanos start;  // first bit on the line
    Nanos end;    // last stop bit done
    std::uint8_t value;
    LineSettings settings;
    bool operator==(const SentByte&) const = default;
};

// Every character that landed in RBR, and what became of it.
struct ReceivedByte {
    enum class Fate { Waiting, Read, Overrun };
    Nanos landed;
    std::uint8_t value;
    Fate fate = Fate::Waiting;
    Nanos read_at = 0;
    bool operator==(const ReceivedByte&) const = default;
};

// What answers at the UART's addresses: the 8250, or what a PC may have there instead.
enum class UartForm {
    Chip,             // the 8250
    NoChip,           // nothing answers: the bus floats high, every read gives FFh
    DeadTransmitter,  // LSR reads 00h: THR never empties and nothing ever arrives
    StuckReceiver,    // LSR shows a byte waiting and THR empty for ever, RBR the same byte
    NeverEmpty,       // LSR reads 20h: THR takes every byte, the transmitter never empties
};

// What the CPU reaches; IIR is made from the others when it is read.
struct UartRegisters {
    std::uint8_t rbr = 0;
    std::uint8_t thr = 0;
    std::uint8_t ier = 0;
    std::uint8_t lcr = 0;
    std::uint8_t mcr = 0;
    std::uint8_t lsr = UART_LSR_THRE | UART_LSR_TEMT;
    std::uint8_t msr = 0;
    std::uint8_t scr = 0;
    std::uint8_t dll = 0;
    std::uint8_t dlm = 0;
};

class Uart8250 {
public:
    explicit Uart8250(std::uint16_t base) : base_(base) {}

    // Anything but a chip takes no write, sends nothing and receives nothing.
    void set_form(UartForm form) { form_ = form; }
    UartForm form() const { return form_; }

    std::uint16_t base() const { return base_; }
    bool owns(std::uint16_t port) const
    {
        return port >= base_ && port < base_ + UART_REGISTER_COUNT;
    }

    // The CPU's side. Time has been advanced to `now` by the caller.
    std::uint8_t read(std::uint16_t port, Nanos now);
    void write(std::uint16_t port, std::uint8_t value, Nanos now);
    // Logs `count` more reads of LSR, from `first` on at `spacing`, that found it as it
    // is: the caller has made sure that nothing changes it meanwhile.
    void log_lsr_reads(Nanos first, Nanos spacing, std::uint64_t count);

    // When the character in the shift register is done, if one is going out.
    std::optional<Nanos> next_transmit_done() const;
    // Finishes the character in the shift register and moves THR on; returns it.
    SentByte finish_transmit();

    // The line's side: a character has been received whole at `now`.
    void receive(std::uint8_t value, Nanos now);

    const UartRegisters& registers() const { return regs_; }
    // What a read of LSR would give now.
    std::uint8_t lsr() const;
    LineSettings settings() const { return {divisor(), regs_.lcr}; }
    std::uint16_t divisor() const { return std::uint16_t(regs_.dlm << 8 | regs_.dll); }
    bool data_ready() const { return (lsr() & UART_LSR_DR) != 0; }
    int overruns() const { return overruns_; }
    const std::vector<ReceivedByte>& received() const { return received_; }
    int thr_overwrites() const { return thr_overwrites_; }

    const std::vector<UartAccess>& accesses() const { return accesses_; }
    // The bytes the CPU wrote to THR, from the log: what a program tried to send, whether
    // or not anything at the port took them.
    Bytes thr_writes() const;
    // How many times the CPU read the register at this offset from the base.
    std::uint64_t reads_of(std::uint16_t offset) const;
    // LCR as it was when the log began, for whoever replays it.
    std::uint8_t lcr_at_log_start() const { return lcr_at_log_start_; }
    void clear_log();

private:
    bool dlab() const { return (regs_.lcr & UART_LCR_DLAB) != 0; }
    void log(const UartAccess& access);
    void start_transmit(Nanos now);
    std::uint8_t read_register(std::uint16_t offset, Nanos now);
    // A read where no working 8250 answers.
    std::uint8_t other_read(std::uint16_t offset) const;

    std::uint16_t base_;
    UartForm form_ = UartForm::Chip;
    UartRegisters regs_;
    // Hidden state: the shift register and the character in it.
    struct Shift {
        bool busy = false;
        std::uint8_t value = 0;
        Nanos start = 0;
        Nanos done = 0;
        LineSettings settings{};
    } shift_;

    int overruns_ = 0;
    int thr_overwrites_ = 0;
    std::vector<UartAccess> accesses_;
    std::uint8_t lcr_at_log_start_ = 0;
    std::vector<ReceivedByte> received_;
};

}  // namespace sim

#endif
