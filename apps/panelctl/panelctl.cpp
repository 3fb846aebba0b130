// The panel for scripts: readies the panel as the monitor does, then holds the line and
// does both jobs at once. Each command read on standard input ("0 TEXT", "1 TEXT") is
// written to its line as soon as it is read, and each switch frame the monitor would act
// on becomes an event line on standard output ("pressed 0", "pressed 1", "released"),
// after one line for the identifier ("id N", "id none"). It ends at the end of the
// commands once every byte is on the line, or with --follow goes on reporting events.
#include "panel/panel.h"
#include "platform/native/native.h"
#include "platform/platform.h"
#include "serial/serial.h"

namespace {

constexpr char EVENT_ID[] = "id ";
constexpr char EVENT_NO_ID[] = "id none\n";
constexpr char EVENT_SW0[] = "pressed 0\n";
constexpr char EVENT_SW1[] = "pressed 1\n";
constexpr char EVENT_RELEASE[] = "released\n";

// A command: the line's digit, one blank, and the text to the end of the line.
constexpr int COMMAND_HEAD = 2;
constexpr char COMMAND_BLANK = ' ';
constexpr char LINE_END = '\n';
constexpr char CARRIAGE_RETURN = '\r';

// What one read takes from standard input at most.
constexpr int INPUT_CHUNK = 512;
// "id ", five digits, the line feed and the terminating zero.
constexpr int ID_EVENT_SIZE = 16;

// The command line being read: its first bytes, its text (cut at PANEL_TEXT_MAX as
// paneltext cuts, the rest of a longer line dropped) and a carriage return held back
// until the next byte shows whether it ends the line.
unsigned long line_number = 0;
char head[COMMAND_HEAD];
int head_length = 0;
char text[PANEL_TEXT_MAX];
uint16_t text_length = 0;
bool return_held = false;
bool line_begun = false;

// Nothing of a line read yet.
void line_clear()
{
    head_length = 0;
    text_length = 0;
    return_held = false;
    line_begun = false;
}

void event_for(uint8_t state)
{
    if (state == SWITCH_SW0) {
        native_stream_write(EVENT_SW0);
    } else if (state == SWITCH_SW1) {
        native_stream_write(EVENT_SW1);
    } else if (state == SWITCH_NONE) {
        native_stream_write(EVENT_RELEASE);
    }
}

// Every switch frame that has come, each as its event, in order.
void events_waiting()
{
    while (serial_ready()) {
        event_for(panel_receive_switch());
    }
}

void id_event(uint16_t id)
{
    if (id == PANEL_NO_ID) {
        native_stream_write(EVENT_NO_ID);
        return;
    }
    char line[ID_EVENT_SIZE];
    int at = 0;
    for (; EVENT_ID[at] != 0; ++at) {
        line[at] = EVENT_ID[at];
    }
    char digits[ID_EVENT_SIZE];
    int count = 0;
    do {
        digits[count++] = char('0' + id % 10);
        id = uint16_t(id / 10);
    } while (id != 0);
    while (count > 0) {
        line[at++] = digits[--count];
    }
    line[at++] = LINE_END;
    line[at] = 0;
    native_stream_write(line);
}

void text_keep(char byte)
{
    if (text_length < PANEL_TEXT_MAX) {
        text[text_length++] = byte;
    }
}

void command_byte(char byte)
{
    line_begun = true;
    if (return_held) {
        return_held = false;
        if (head_length < COMMAND_HEAD) {
            head[head_length++] = CARRIAGE_RETURN;
        } else {
            text_keep(CARRIAGE_RETURN);
        }
    }
    if (byte == CARRIAGE_RETURN) {
        return_held = true;
    } else if (head_length < COMMAND_HEAD) {
        head[head_length++] = byte;
    } else {
        text_keep(byte);
    }
}

// The line has ended (at its line feed, or at the end of the input): written to its
// panel line, or one message naming it and why it is no command.
void command_end()
{
    ++line_number;
    if (head_length == 0 || (head[0] != '0' && head[0] != '1')) {
        report("line %lu: not a command (0 TEXT or 1 TEXT), nothing sent", line_number);
    } else if (head_length < COMMAND_HEAD || head[1] != COMMAND_BLANK) {
        report("line %lu: no blank after the line's number %c, nothing sent", line_number,
               head[0]);
    } else {
        panel_write_text(head[0] - '0', text, text_length);
    }
    line_clear();
}

// Takes what standard input has: false at its end.
bool commands_read()
{
    char chunk[INPUT_CHUNK];
    int got = native_stream_read(chunk, INPUT_CHUNK);
    if (got < 0) {
        return true;
    }
    if (got == 0) {
        // A last line without its line feed is a line all the same.
        if (line_begun) {
            command_end();
        }
        return false;
    }
    for (int i = 0; i < got; ++i) {
        if (chunk[i] != LINE_END) {
            command_byte(chunk[i]);
            continue;
        }
        command_end();
        // The events that came while the command went out, before the next one; and a
        // reader that has gone meanwhile is seen here.
        if (native_stream_wait(false, false) & NATIVE_WOKE_DEVICE) {
            events_waiting();
        }
    }
    return true;
}

}  // namespace

int program_main(int, char**)
{
    // The first line comes next, with nothing of it read: on every run of the main flow,
    // of which the tests on the simulated PC make many in one process.
    line_number = 0;
    line_clear();
    serial_setup();
    id_event(panel_ready());

    bool input_open = true;
    for (;;) {
        events_waiting();
        if (!input_open && !native_option_given) {
            break;
        }
        int woke = native_stream_wait(input_open, true);
        if (woke & NATIVE_WOKE_INPUT) {
            input_open = commands_read();
        }
    }
    // The core drains the line before it gives the device back.
    return 0;
}
