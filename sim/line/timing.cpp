#include "sim/line/timing.h"

#include "serial/uart_regs.h"

namespace sim {

int character_bits(std::uint8_t lcr)
{
    int data = 5 + (lcr & UART_LCR_WORD_LENGTH);
    int parity = (lcr & UART_LCR_PARITY) ? 1 : 0;
    int stop = (lcr & UART_LCR_STOP2) ? 2 : 1;  // 1.5 for 5 data bits, taken as 2
    return 1 + data + parity + stop;
}

Nanos character_nanos(LineSettings settings)
{
    // A divisor of 0 divides by 65536 on the 8250.
    Nanos divisor = settings.divisor == 0 ? 65536 : settings.divisor;
    Nanos bits = Nanos(character_bits(settings.lcr));
    return (bits * divisor * NANOS_PER_SECOND + UART_BAUD_BASE / 2) / UART_BAUD_BASE;
}

}  // namespace sim
