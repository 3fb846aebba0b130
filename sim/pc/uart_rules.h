// Which UART accesses the panel driver may make, judged over the UART's access log:
// RBR and LSR reads; THR, DLL, DLM and LCR writes; THR written only once LSR has
// shown it empty since the last write. Everything else is a rule broken.
#ifndef SIM_PC_UART_RULES_H
#define SIM_PC_UART_RULES_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/pc/uart8250.h"

namespace sim {

// One text for each access, or run of them, that breaks a rule, in log order.
std::vector<std::string> check_driver_accesses(std::uint16_t base, std::uint8_t lcr_at_start,
                                               const std::vector<UartAccess>& log);

inline std::vector<std::string> check_driver_accesses(const Uart8250& uart)
{
    return check_driver_accesses(uart.base(), uart.lcr_at_log_start(), uart.accesses());
}

}  // namespace sim

#endif
