/*
 * Works out how long a character takes on the line and acts as the 8250 at its ports. LSR is not
 * stored: a read builds it from the flags for data ready, overrun, THR full and shift register
 * busy. A byte written to THR goes to the shift register at once if that is idle, or else when
 * finish_transmit ends the character before it; next_transmit_done tells the caller when that is
 * due. Accesses are logged, and those the driver should not make are also described to flag as
 * they happen.
 */
#include "sim_pc/uart8250.h"

#include <cstdio>

#include "serial/uart_regs.h"

namespace sim {

namespace {

std::string describe(const char* what, std::uint16_t port, std::uint8_t value)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s at 0x%03X (value 0x%02X)", what, port, value);
    return text;
}

}  // namespace

// Counts the start bit too. LCR 03h gives 1 + 8 + 0 + 1 = 10 bits; parity and a second stop bit
// make it 12.
int character_bits(std::uint8_t lcr)
{
    int data = 5 + (lcr & 0x03);
    int parity = (lcr & UART_LCR_PARITY) ? 1 : 0;
    int stop = (lcr & UART_LCR_STOP2) ? 2 : 1;  // 1.5 for 5 data bits, taken as 2
    return 1 + data + parity + stop;
}

Nanos character_nanos(LineSettings settings)
{
    // A divisor of 0 counts as 65536, which also keeps a character from taking no time at all.
    Nanos divisor = settings.divisor == 0 ? 65536 : settings.divisor;
    Nanos bits = Nanos(character_bits(settings.lcr));
    // Multiplies before dividing, and adds half the divisor to round to the nearest nanosecond.
    // With a base of 115200, 10 bits at divisor 96 take 8333333 ns.
    return (bits * divisor * NANOS_PER_SECOND + UART_BAUD_BASE / 2) / UART_BAUD_BASE;
}

Uart8250::Uart8250(std::uint16_t base) : base_(base) {}

std::uint8_t Uart8250::read(std::uint16_t port, Nanos now)
{
    std::uint16_t offset = port - base_;
    // Stays FFh for an offset that matches no case; such a read is still logged.
    std::uint8_t value = 0xFF;
    switch (offset) {
    case UART_RBR:
        if (dlab()) {
            value = dll_;
            flag(describe("DLL read", port, value));
        } else {
            value = rbr_;
            // data_ready_ is set only by receive, together with a new entry in received_, so
            // back() is the byte being read.
            if (data_ready_) {
                received_.back().fate = ReceivedByte::Fate::Read;
                received_.back().read_at = now;
            }
            data_ready_ = false;
        }
        break;
    case UART_IER:
        // IER is not kept, since writes to it are only flagged, so it reads as 0.
        value = dlab() ? dlm_ : 0;
        flag(describe(dlab() ? "DLM read" : "IER read", port, value));
        break;
    case UART_IIR:
        value = 0x01;  // no interrupt pending
        flag(describe("IIR read", port, value));
        break;
    case UART_LCR:
        value = lcr_;
        flag(describe("LCR read", port, value));
        break;
    case UART_MCR:
        value = 0;
        flag(describe("MCR read", port, value));
        break;
    case UART_LSR:
        // TEMT needs both THR and the shift register empty. With nothing received, an idle UART
        // gives 60h, one byte going out 20h, and a second waiting behind it 00h.
        value = std::uint8_t((data_ready_ ? UART_LSR_DR : 0) | (overrun_ ? UART_LSR_OE : 0) |
                             (thr_full_ ? 0 : UART_LSR_THRE) |
                             (thr_full_ || shifting_ ? 0 : UART_LSR_TEMT));
        // Comes after the value is built, so this read still shows the overrun and the next one
        // does not.
        overrun_ = false;  // reading LSR clears the error bits
        break;
    case UART_MSR:
        value = 0;
        flag(describe("MSR read", port, value));
        break;
    case UART_SCR:
        value = 0;
        flag(describe("scratch register read", port, value));
        break;
    }
    accesses_.push_back({now, port, value, false});
    return value;
}

void Uart8250::write(std::uint16_t port, std::uint8_t value, Nanos now)
{
    accesses_.push_back({now, port, value, true});
    switch (port - base_) {
    case UART_THR:
        if (dlab()) {
            dll_ = value;
        } else {
            // The new byte replaces the waiting one; the character already in the shift register
            // goes on undisturbed.
            if (thr_full_) {
                ++thr_overwrites_;
                flag(describe("THR written while full", port, value));
            }
            thr_ = value;
            thr_full_ = true;
            // start_transmit clears thr_full_ again, so THR stays full only behind a character
            // still going out.
            if (!shifting_) {
                start_transmit(now);
            }
        }
        break;
    case UART_IER:
        if (dlab()) {
            dlm_ = value;
        } else {
            flag(describe("IER write", port, value));
        }
        break;
    case UART_FCR:
        flag(describe("FCR write", port, value));
        break;
    case UART_LCR:
        lcr_ = value;
        break;
    case UART_MCR:
        flag(describe("MCR write", port, value));
        break;
    case UART_LSR:
        flag(describe("LSR write", port, value));
        break;
    case UART_MSR:
        flag(describe("MSR write", port, value));
        break;
    case UART_SCR:
        flag(describe("scratch register write", port, value));
        break;
    }
}

void Uart8250::start_transmit(Nanos now)
{
    shifting_ = true;
    shift_value_ = thr_;
    thr_full_ = false;
    // Kept with the character, so that reprogramming the UART midway changes neither its length
    // nor the settings reported for it.
    shift_settings_ = settings();
    shift_start_ = now;
    shift_done_ = now + character_nanos(shift_settings_);
}

std::optional<Nanos> Uart8250::next_transmit_done() const
{
    if (!shifting_) {
        return std::nullopt;
    }
    return shift_done_;
}

SentByte Uart8250::finish_transmit()
{
    // Copied out first, because start_transmit below overwrites the shift fields.
    SentByte sent{shift_start_, shift_done_, shift_value_, shift_settings_};
    shifting_ = false;
    if (thr_full_) {
        // The next character begins exactly where the last ended, however late the caller comes.
        start_transmit(shift_done_);
    }
    return sent;
}

void Uart8250::receive(std::uint8_t value, Nanos now)
{
    // The new character takes RBR; the one not yet read is lost.
    if (data_ready_) {
        overrun_ = true;
        ++overruns_;
        // Marks the lost character, which is still the last entry until the push_back below.
        received_.back().fate = ReceivedByte::Fate::Overrun;
    }
    rbr_ = value;
    data_ready_ = true;
    received_.push_back({now, value});
}

}  // namespace sim
