/*
 * Replays a UART access log in order and turns each broken rule into one text. Two things are
 * carried from access to access: LCR, whose DLAB bit decides what offsets 0 and 1 mean, and
 * whether LSR has shown THR empty since the last THR write. An access forbidden outright is
 * reported by name and takes no part in the later checks.
 */
#include "sim/pc/uart_rules.h"

#include <cstdio>

namespace sim {

namespace {

std::string describe(const char* what, const UartAccess& access)
{
    char text[112];
    if (access.count == 1) {
        std::snprintf(text, sizeof text, "%s at 0x%03X (value 0x%02X)", what, access.address,
                      access.value);
    } else {
        std::snprintf(text, sizeof text, "%s at 0x%03X (value 0x%02X), %llu times", what,
                      access.address, access.value,
                      static_cast<unsigned long long>(access.count));
    }
    return text;
}

// The name of a forbidden access, or none for one the driver may make.
const char* forbidden(std::uint16_t offset, bool write, bool dlab)
{
    switch (offset) {
    case UART_RBR:
        // Groups as (write || !dlab), so only a read with DLAB set is named.
        return write || !dlab ? nullptr : "DLL read";
    case UART_IER:
        if (write) {
            return dlab ? nullptr : "IER write";
        }
        return dlab ? "DLM read" : "IER read";
    case UART_IIR:
        return write ? "FCR write" : "IIR read";
    case UART_LCR:
        return write ? nullptr : "LCR read";
    case UART_MCR:
        return write ? "MCR write" : "MCR read";
    case UART_LSR:
        return write ? "LSR write" : nullptr;
    case UART_MSR:
        return write ? "MSR write" : "MSR read";
    case UART_SCR:
        return write ? "scratch register write" : "scratch register read";
    }
    // Also reached by addresses below the base, whose offset has wrapped round.
    return "access outside the UART";
}

}  // namespace

std::vector<std::string> check_driver_accesses(std::uint16_t base, std::uint8_t lcr_at_start,
                                               const std::vector<UartAccess>& log)
{
    std::vector<std::string> broken;
    std::uint8_t lcr = lcr_at_start;
    bool thr_seen_empty = false;
    for (const UartAccess& access : log) {
        std::uint16_t offset = std::uint16_t(access.address - base);
        // Taken before this access can change LCR, since a write to LCR takes effect from the next
        // one on.
        bool dlab = (lcr & UART_LCR_DLAB) != 0;
        if (const char* what = forbidden(offset, access.write, dlab)) {
            broken.push_back(describe(what, access));
            continue;
        }
        if (!access.write && offset == UART_LSR && (access.value & UART_LSR_THRE)) {
            thr_seen_empty = true;
        }
        if (access.write && offset == UART_THR && !dlab) {
            // A run has no LSR read between its writes, so from the second write on it breaks the
            // rule even when the first was allowed.
            if (!thr_seen_empty || access.count > 1) {
                broken.push_back(describe("THR written before LSR showed it empty", access));
            }
            // Cleared after a reported write too, so that each THR write needs an LSR read of its
            // own.
            thr_seen_empty = false;
        }
        if (access.write && offset == UART_LCR) {
            lcr = access.value;
        }
    }
    return broken;
}

}  // namespace sim
