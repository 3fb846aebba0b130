// Bytes taken from RBR while a send waits for THR, kept for serial_ready and
// serial_receive. A program links one of two forms: queue.cpp keeps them (the monitor,
// which must not lose a switch event while it writes); no_queue.cpp, for a program that
// never reads from the panel, has no room, so whatever the panel sends stays in RBR.
#ifndef SERIAL_QUEUE_H
#define SERIAL_QUEUE_H

#include <stdint.h>

bool serial_queue_has_room();
void serial_queue_put(uint8_t value);
bool serial_queue_empty();
// The oldest byte held; only when the queue is not empty.
uint8_t serial_queue_take();

#endif
