/*
 * Claims to be both full and empty, so callers skip it.
 */
#include "serial/queue.h"

bool serial_queue_has_room()
{
    return false;
}

void serial_queue_put(uint8_t) {}

bool serial_queue_empty()
{
    return true;
}

uint8_t serial_queue_take()
{
    return 0;
}
