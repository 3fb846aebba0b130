/*
 * Answers the CPU's reads and writes from one register set, and carries bytes from THR through the
 * shift register to the line. A write to THR starts the shift register if it is idle; the caller
 * then asks next_transmit_done for the time and calls finish_transmit, which returns the byte sent
 * and takes up the next. Characters from the line enter by receive and wait in RBR until read or
 * overrun. For forms other than Chip, reads give fixed values, and writes and arriving characters
 * leave the registers alone.
 */
#include "sim/pc/uart8250.h"

#include "sim/pc/runs.h"

namespace sim {

namespace {

// Leaves out time, count and spacing: those describe a run, not the access that it repeats.
bool same_access(const UartAccess& a, const UartAccess& b)
{
    return a.address == b.address && a.value == b.value && a.write == b.write;
}

}  // namespace

void Uart8250::log(const UartAccess& access)
{
    append_one(accesses_, access, same_access);
}

void Uart8250::log_lsr_reads(Nanos first, Nanos spacing, std::uint64_t count)
{
    // lsr() clears nothing, so the run shows one value throughout. With an error bit set that
    // would be untrue of real reads, the first of which clears it.
    append_repeated(accesses_, UartAccess{first, std::uint16_t(base_ + UART_LSR), lsr(), false},
                    spacing, count, same_access);
}

Bytes Uart8250::thr_writes() const
{
    Bytes written;
    // DLAB decides whether a write at offset 0 is data or DLL, so LCR is followed through the log.
    // For example LCR 80h, offset 0 = 60h, LCR 03h, offset 0 = 41h gives the single byte 41h.
    std::uint8_t lcr = lcr_at_log_start_;
    for (const UartAccess& a : accesses_) {
        if (!a.write) {
            continue;
        }
        if (a.address == base_ + UART_LCR) {
            lcr = a.value;
        } else if (a.address == base_ + UART_THR && !(lcr & UART_LCR_DLAB)) {
            written.insert(written.end(), a.count, a.value);
        }
    }
    return written;
}

// Goes by address alone, so offset 0 counts RBR and DLL reads alike.
std::uint64_t Uart8250::reads_of(std::uint16_t offset) const
{
    std::uint64_t reads = 0;
    for (const UartAccess& a : accesses_) {
        if (!a.write && a.address == base_ + offset) {
            reads += a.count;
        }
    }
    return reads;
}

void Uart8250::clear_log()
{
    accesses_.clear();
    // Without this, thr_writes would replay the new log with a stale DLAB.
    lcr_at_log_start_ = regs_.lcr;
}

std::uint8_t Uart8250::lsr() const
{
    switch (form_) {
    case UartForm::Chip:
        return regs_.lsr;
    case UartForm::NoChip:
        return 0xFF;
    case UartForm::DeadTransmitter:
        return 0x00;
    case UartForm::StuckReceiver:
        return UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT;
    case UartForm::NeverEmpty:
        return UART_LSR_THRE;
    }
    return 0xFF;
}

std::uint8_t Uart8250::read(std::uint16_t port, Nanos now)
{
    // A port below the base wraps to a large offset, which matches no register.
    std::uint16_t offset = std::uint16_t(port - base_);
    std::uint8_t value = form_ == UartForm::Chip ? read_register(offset, now) : other_read(offset);
    log({now, port, value, false});
    return value;
}

std::uint8_t Uart8250::other_read(std::uint16_t offset) const
{
    if (form_ == UartForm::NoChip || offset == UART_LSR) {
        return lsr();
    }
    if (form_ == UartForm::StuckReceiver && offset == UART_RBR) {
        return STUCK_RECEIVER_BYTE;
    }
    return 0x00;
}

std::uint8_t Uart8250::read_register(std::uint16_t offset, Nanos now)
{
    std::uint8_t value = 0xFF;
    switch (offset) {
    case UART_RBR:  // or DLL
        if (dlab()) {
            value = regs_.dll;
            break;
        }
        value = regs_.rbr;
        // DR is set only by receive, which also adds the entry, so back() exists and is the byte
        // in RBR. A second read returns the same byte and marks nothing.
        if (regs_.lsr & UART_LSR_DR) {
            received_.back().fate = ReceivedByte::Fate::Read;
            received_.back().read_at = now;
        }
        regs_.lsr &= std::uint8_t(~UART_LSR_DR);
        break;
    case UART_IER:  // or DLM
        value = dlab() ? regs_.dlm : regs_.ier;
        break;
    case UART_IIR:
        value = UART_IIR_NO_INTERRUPT;  // nothing here raises an interrupt
        break;
    case UART_LCR:
        value = regs_.lcr;
        break;
    case UART_MCR:
        value = regs_.mcr;
        break;
    case UART_LSR:
        value = regs_.lsr;
        regs_.lsr &= std::uint8_t(~UART_LSR_ERRORS);
        break;
    case UART_MSR:
        value = regs_.msr;
        break;
    case UART_SCR:
        value = regs_.scr;
        break;
    }
    return value;
}

void Uart8250::write(std::uint16_t port, std::uint8_t value, Nanos now)
{
    // Logged ahead of the form check, so thr_writes also sees bytes written where no chip takes
    // them.
    log({now, port, value, true});
    if (form_ != UartForm::Chip) {
        return;
    }
    switch (port - base_) {
    case UART_THR:  // or DLL
        if (dlab()) {
            regs_.dll = value;
            break;
        }
        if (!(regs_.lsr & UART_LSR_THRE)) {
            ++thr_overwrites_;  // the byte in THR is lost
        }
        regs_.thr = value;
        // With the shift register idle, start_transmit sets THRE again at once and only TEMT stays
        // clear; behind a busy one both stay clear.
        regs_.lsr &= std::uint8_t(~(UART_LSR_THRE | UART_LSR_TEMT));
        if (!shift_.busy) {
            start_transmit(now);
        }
        break;
    case UART_IER:  // or DLM
        if (dlab()) {
            regs_.dlm = value;
        } else {
            regs_.ier = value;
        }
        break;
    case UART_FCR:
        break;  // the 8250 has no FIFO
    case UART_LCR:
        regs_.lcr = value;
        break;
    case UART_MCR:
        regs_.mcr = value;
        break;
    case UART_LSR:
    case UART_MSR:
        break;  // read-only on the 8250
    case UART_SCR:
        regs_.scr = value;
        break;
    }
}

void Uart8250::start_transmit(Nanos now)
{
    shift_.busy = true;
    shift_.value = regs_.thr;
    // Settings are fixed at the start of a character, so a later change of divisor or LCR does not
    // alter the one going out.
    shift_.settings = settings();
    shift_.start = now;
    shift_.done = now + character_nanos(shift_.settings);
    regs_.lsr |= UART_LSR_THRE;
}

std::optional<Nanos> Uart8250::next_transmit_done() const
{
    if (!shift_.busy) {
        return std::nullopt;
    }
    return shift_.done;
}

// Call only while next_transmit_done gives a time; with the shift register idle this would return
// old contents.
SentByte Uart8250::finish_transmit()
{
    SentByte sent{shift_.start, shift_.done, shift_.value, shift_.settings};
    shift_.busy = false;
    if (!(regs_.lsr & UART_LSR_THRE)) {
        // Starts at the end of the last character, not at the caller's time, so queued bytes
        // follow without a gap.
        start_transmit(shift_.done);
    } else {
        regs_.lsr |= UART_LSR_TEMT;
    }
    return sent;
}

void Uart8250::receive(std::uint8_t value, Nanos now)
{
    if (form_ != UartForm::Chip) {
        return;
    }
    // The new character takes RBR; the one not yet read is lost.
    if (regs_.lsr & UART_LSR_DR) {
        regs_.lsr |= UART_LSR_OE;
        ++overruns_;
        // Must come before the push_back below, while back() is still the lost character.
        received_.back().fate = ReceivedByte::Fate::Overrun;
    }
    regs_.rbr = value;
    regs_.lsr |= UART_LSR_DR;
    received_.push_back({now, value});
}

}  // namespace sim
