// The panel's byte protocol. Command frames from the PC start with 'M' and a code;
// reply frames from the panel are four bytes: 'S', a type and two data bytes.
// No acknowledgements, checksums or end marks: a frame's length follows from its code.
#ifndef PANEL_PANEL_H
#define PANEL_PANEL_H

#include <stdint.h>

constexpr uint8_t PANEL_COMMAND_LEAD = 0x4D;  // 'M'
constexpr uint8_t PANEL_REPLY_LEAD = 0x53;    // 'S'

constexpr uint8_t PANEL_CMD_GET_ID = 0x00;     // answered by one PANEL_REPLY_ID frame
constexpr uint8_t PANEL_CMD_WRITE_LINE = 0x0C; // line, length, characters
constexpr uint8_t PANEL_CMD_0D = 0x0D;         // readies the panel; no reply is read
constexpr uint8_t PANEL_CMD_28 = 0x28;         // sent by the monitor before PANEL_CMD_0D

constexpr uint8_t PANEL_REPLY_ID = 0x01;       // identifier, high byte then low byte
constexpr uint8_t PANEL_REPLY_SWITCH = 0x05;   // a byte of no meaning, then the switch state

constexpr uint8_t SWITCH_NONE = 0;
constexpr uint8_t SWITCH_SW0 = 1;
constexpr uint8_t SWITCH_SW1 = 2;
// What panel_receive_switch gives for bytes that were no switch frame; no switch state.
constexpr uint8_t SWITCH_NO_FRAME = 0xFF;

// Stands for an answer that was no identifier reply; a panel whose identifier is
// 0xFFFF cannot be told from it.
constexpr uint16_t PANEL_NO_ID = 0xFFFF;

// The length byte of a text frame cannot count more.
constexpr uint16_t PANEL_TEXT_MAX = 255;

constexpr int ID_LINE_SIZE = 17;      // 16 characters and the terminating zero
constexpr char ID_LINE_TEMPLATE[ID_LINE_SIZE] = "ID=A            ";
constexpr int ID_LINE_DIGITS_AT = 4;  // first position of the identifier's digits

// Sends PANEL_COMMAND_LEAD and the code.
void panel_command(uint8_t code);
// Drops bytes already waiting, sends PANEL_CMD_GET_ID and reads the answer: the
// identifier, or PANEL_NO_ID for an answer of another kind. A silent panel ends the
// program through the serial time-out.
uint16_t panel_request_id();
// Readies the panel as the monitor does: PANEL_CMD_28, a pause of a tenth of a second,
// PANEL_CMD_0D, then the identifier's request; its answer as panel_request_id gives it.
uint16_t panel_ready();
// Sends one PANEL_CMD_WRITE_LINE frame: the line's low 8 bits, the text's length and
// its characters, at most PANEL_TEXT_MAX of them.
void panel_write_line(int line, const char* text);
// The same for a text of length bytes, any of them zero; at most PANEL_TEXT_MAX are sent.
void panel_write_text(int line, const char* text, uint16_t length);
// Reads one reply frame once a byte of it waits: the switch state (SWITCH_NONE,
// SWITCH_SW0, SWITCH_SW1, or another value, which stands for nothing) of a switch frame,
// or SWITCH_NO_FRAME. A byte that is no lead is dropped alone, a lead followed by another
// type with it; nothing is put back. A frame cut short ends the program through the
// serial time-out.
uint8_t panel_receive_switch();
// Writes the identifier's decimal digits into a copy of ID_LINE_TEMPLATE from
// position 4: three with leading zeros up to 999, four or five above. PANEL_NO_ID
// leaves the template's text.
void format_id_line(char* buffer, uint16_t id);

#endif
