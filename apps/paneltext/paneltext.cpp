// The text writer: readies the panel and writes the command line's one or two texts
// to line 0 and line 1. It only sends; a missing panel goes unnoticed.
#include "panel/panel.h"
#include "platform/platform.h"
#include "serial/serial.h"

int program_main(int argc, char** argv)
{
    serial_setup();
    panel_command(PANEL_CMD_0D);
    // Three texts or more write nothing, not even the first two.
    if (argc == 2 || argc == 3) {
        panel_write_line(0, argv[1]);
    }
    if (argc == 3) {
        panel_write_line(1, argv[2]);
    }
    // The start-up waits for the last byte to leave the UART before DOS ends the program.
    return 0;
}
