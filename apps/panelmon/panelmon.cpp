// The switch monitor: shows the panel's identifier on line 0 and follows its switches
// on line 1 until a key is pressed.
#include "panel/panel.h"
#include "platform/platform.h"
#include "serial/serial.h"

namespace {

// All three are eleven characters, so each covers the one before it on line 1.
constexpr char TEXT_RELEASE[] = "Sw  Release";
constexpr char TEXT_SW0[] = "Sw0 Pressed";
constexpr char TEXT_SW1[] = "Sw1 Pressed";

}  // namespace

int program_main(int, char**)
{
    char id_line[ID_LINE_SIZE];
    for (int i = 0; i < ID_LINE_SIZE; ++i) {
        id_line[i] = ID_LINE_TEMPLATE[i];
    }

    serial_setup();
    format_id_line(id_line, panel_ready());
    panel_write_line(0, id_line);
    panel_write_line(1, TEXT_RELEASE);

    // The keyboard is looked at only between frames: a frame whose lead has arrived
    // is read to its end first.
    while (!key_waiting()) {
        if (!serial_ready()) {
            continue;
        }
        // Bytes that began no switch frame (SWITCH_NO_FRAME) and a state outside the
        // three write nothing.
        uint8_t state = panel_receive_switch();
        if (state == SWITCH_SW0) {
            panel_write_line(1, TEXT_SW0);
        } else if (state == SWITCH_SW1) {
            panel_write_line(1, TEXT_SW1);
        } else if (state == SWITCH_NONE) {
            panel_write_line(1, TEXT_RELEASE);
        }
    }
    key_read();
    // The key's code would be the status otherwise; a batch file would take it for a failure.
    return 0;
}
