// A model of the PC's 8250 UART, for tests: registers switched by DLAB, a transmit
// holding register feeding a shift register that takes one character time at the
// programmed divisor, a one-byte receive buffer with overrun. It logs every access
// and flags every access the panel driver must never make.
#ifndef SIM_PC_UART8250_H
#define SIM_PC_UART8250_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_pc/virtual_time.h"

namespace sim {

struct UartAccess {
    Nanos time;
    std::uint16_t address;
    std::uint8_t value;
    bool write;
    bool operator==(const UartAccess&) const = default;
};

// Divisor and line control as they were when a character went out or came in.
struct LineSettings {
    std::uint16_t divisor;
    std::uint8_t lcr;
    bool operator==(const LineSettings&) const = default;
};

constexpr LineSettings PANEL_LINE{0x60, 0x03};  // 1200 bit/s, 8N1

// Bits on the line for one character: start, data, parity, stop.
int character_bits(std::uint8_t lcr);
Nanos character_nanos(LineSettings settings);

struct SentByte {
    Nanos start;  // first bit on the line
    Nanos end;    // last stop bit done
    std::uint8_t value;
    LineSettings settings;
};

// Every character that landed in RBR, and what became of it.
struct ReceivedByte {
    enum class Fate { Waiting, Read, Overrun };
    Nanos landed;
    std::uint8_t value;
    Fate fate = Fate::Waiting;
    Nanos read_at = 0;
};

class Uart8250 {
public:
    explicit Uart8250(std::uint16_t base);

    std::uint16_t base() const { return base_; }
    bool owns(std::uint16_t port) const { return port >= base_ && port < base_ + 8; }

    // The CPU's side. Time has been advanced to `now` by the caller.
    std::uint8_t read(std::uint16_t port, Nanos now);
    void write(std::uint16_t port, std::uint8_t value, Nanos now);

    // When the byte in the shift register is done, if one is going out.
    std::optional<Nanos> next_transmit_done() const;
    // Finishes the character in the shift register and moves THR on; returns it.
    SentByte finish_transmit();

    // The line's side: a character has been received whole at `now`.
    void receive(std::uint8_t value, Nanos now);

    LineSettings settings() const { return {divisor(), lcr_}; }
    std::uint16_t divisor() const { return std::uint16_t(dlm_ << 8 | dll_); }
    bool data_ready() const { return data_ready_; }
    std::uint8_t rbr() const { return rbr_; }
    int overruns() const { return overruns_; }
    const std::vector<ReceivedByte>& received() const { return received_; }
    int thr_overwrites() const { return thr_overwrites_; }

    const std::vector<UartAccess>& accesses() const { return accesses_; }
    const std::vector<std::string>& violations() const { return violations_; }
    void clear_log() { accesses_.clear(); }

private:
    void flag(std::string what) { violations_.push_back(std::move(what)); }
    bool dlab() const { return (lcr_ & 0x80) != 0; }
    void start_transmit(Nanos now);

    std::uint16_t base_;
    // Registers
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::uint8_t lcr_ = 0;
    std::uint8_t rbr_ = 0;
    std::uint8_t thr_ = 0;
    bool thr_full_ = false;
    bool data_ready_ = false;
    bool overrun_ = false;
    // Hidden state: the shift register
    bool shifting_ = false;
    std::uint8_t shift_value_ = 0;
    Nanos shift_start_ = 0;
    Nanos shift_done_ = 0;
    LineSettings shift_settings_{};

    int overruns_ = 0;
    int thr_overwrites_ = 0;
    std::vector<UartAccess> accesses_;
    std::vector<std::string> violations_;
    std::vector<ReceivedByte> received_;
};

}  // namespace sim

#endif
