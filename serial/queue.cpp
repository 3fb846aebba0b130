#include "serial/queue.h"

#include "serial/serial.h"

namespace {

// One slot for each value of an 8-bit index, so the indices run free and wrap at 256
// by themselves; their difference is the number of bytes held. Static storage, cleared
// by the start-up.
static_assert(SERIAL_QUEUE_SIZE == 256, "indexed by uint8_t");
uint8_t queue[SERIAL_QUEUE_SIZE];
uint8_t queue_in;
uint8_t queue_out;

}  // namespace

bool serial_queue_has_room()
{
    return uint8_t(queue_in - queue_out) != SERIAL_QUEUE_ROOM;
}

void serial_queue_put(uint8_t value)
{
    queue[queue_in++] = value;
}

bool serial_queue_empty()
{
    return queue_in == queue_out;
}

uint8_t serial_queue_take()
{
    return queue[queue_out++];
}
