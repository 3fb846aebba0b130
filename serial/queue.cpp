#include "serial/queue.h"

#include "serial/serial.h"

namespace {

static_assert((SERIAL_QUEUE_SIZE & (SERIAL_QUEUE_SIZE - 1)) == 0, "a power of two");
constexpr uint8_t QUEUE_MASK = SERIAL_QUEUE_SIZE - 1;

// The indices run free and wrap at 256; their difference is the number of bytes held.
// Static storage, cleared by the start-up.
uint8_t queue[SERIAL_QUEUE_SIZE];
uint8_t queue_in;
uint8_t queue_out;

}  // namespace

bool serial_queue_has_room()
{
    return uint8_t(queue_in - queue_out) != SERIAL_QUEUE_SIZE;
}

void serial_queue_put(uint8_t value)
{
    queue[queue_in++ & QUEUE_MASK] = value;
}

bool serial_queue_empty()
{
    return queue_in == queue_out;
}

uint8_t serial_queue_take()
{
    return queue[queue_out++ & QUEUE_MASK];
}
