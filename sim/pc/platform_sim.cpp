// The platform operations on the simulated PC. Each poll says where in the program it
// was made, so that the SimPc can tell a loop from calls that look alike.
#include "platform/platform.h"
#include "sim/pc/sim_pc.h"

using sim::SimPc;

uint8_t port_read_byte(uint16_t port)
{
    return SimPc::current().port_read(port, __builtin_return_address(0));
}

void port_write_byte(uint16_t port, uint8_t value)
{
    SimPc::current().port_write(port, value);
}

uint8_t clock_hundredths()
{
    return SimPc::current().clock_hundredths(__builtin_return_address(0));
}

// The simulated PC polls, as DOS does: every clock reading is counted.
void clock_idle_until(uint8_t, uint8_t)
{
}

bool key_waiting()
{
    return SimPc::current().key_waiting(__builtin_return_address(0));
}

uint8_t key_read()
{
    return SimPc::current().key_read();
}

void program_exit(int status)
{
    SimPc::current().program_exit(status);
}

void program_exit_with_message(const char* text, int status)
{
    SimPc::current().program_exit_with_message(text, status);
}
