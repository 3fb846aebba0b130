#include "panel/panel.h"

#include "serial/serial.h"

namespace {

constexpr uint8_t READY_PAUSE_HUNDREDTHS = 10;  // between PANEL_CMD_28 and PANEL_CMD_0D

}  // namespace

void panel_command(uint8_t code)
{
    serial_frame_begin();
    serial_send(PANEL_COMMAND_LEAD);
    serial_send(code);
    serial_frame_end();
}

uint16_t panel_request_id()
{
    // Whatever the panel said after the earlier commands must not pass for the answer.
    // No more can have come than the port holds at once: a port that reports data for
    // ever must not hold the program here.
    for (uint16_t taken = 0; taken < SERIAL_HELD_MAX && serial_ready(); ++taken) {
        serial_receive();
    }
    panel_command(PANEL_CMD_GET_ID);
    // Stop at the first byte that does not fit: the rest stays for whoever reads next.
    if (serial_receive() != PANEL_REPLY_LEAD) {
        return PANEL_NO_ID;
    }
    if (serial_receive() != PANEL_REPLY_ID) {
        return PANEL_NO_ID;
    }
    uint16_t high = serial_receive();
    return uint16_t(high << 8 | serial_receive());
}

uint16_t panel_ready()
{
    panel_command(PANEL_CMD_28);
    pause_hundredths(READY_PAUSE_HUNDREDTHS);
    panel_command(PANEL_CMD_0D);
    return panel_request_id();
}

uint8_t panel_receive_switch()
{
    if (serial_receive() != PANEL_REPLY_LEAD) {
        return SWITCH_NO_FRAME;
    }
    if (serial_receive() != PANEL_REPLY_SWITCH) {
        return SWITCH_NO_FRAME;
    }
    serial_receive();  // first data byte: carries nothing
    return serial_receive();
}

void panel_write_text(int line, const char* text, uint16_t length)
{
    if (length > PANEL_TEXT_MAX) {
        length = PANEL_TEXT_MAX;
    }
    serial_frame_begin();
    serial_send(PANEL_COMMAND_LEAD);
    serial_send(PANEL_CMD_WRITE_LINE);
    serial_send(uint8_t(line));
    serial_send(uint8_t(length));
    for (uint16_t i = 0; i < length; ++i) {
        serial_send(uint8_t(text[i]));
    }
    serial_frame_end();
}

void panel_write_line(int line, const char* text)
{
    // A longer text would wrap the length byte, and its tail would reach the panel as
    // if it were command frames.
    uint16_t length = 0;
    while (length < PANEL_TEXT_MAX && text[length] != 0) {
        ++length;
    }
    panel_write_text(line, text, length);
}

void format_id_line(char* buffer, uint16_t id)
{
    if (id == PANEL_NO_ID) {
        return;
    }
    int digits = id >= 10000 ? 5 : id >= 1000 ? 4 : 3;
    for (int i = digits - 1; i >= 0; --i) {
        buffer[ID_LINE_DIGITS_AT + i] = char('0' + id % 10);
        id /= 10;
    }
}
