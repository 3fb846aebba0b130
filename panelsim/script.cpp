/*
 * Turns a script's text into a flat list of steps and plays that list against the panel model.
 * parse_script() takes one line at a time, splits it into words, checks them by their verb and
 * appends a step; raw bytes and wait texts go into one shared string that steps refer to by
 * offset. The first mistake throws ScriptError, so no half-read script is played. ScriptRunner
 * walks the list with one cursor for the step to play and another for the first wait not yet met,
 * which frames can move ahead of play. A third index holds that wait back behind a change of the
 * line.
 */
#include "panelsim/script.h"

#include <algorithm>
#include <charconv>

#include "panelsim/messages.h"

namespace panelsim {

namespace {

constexpr std::uint32_t DEFAULT_WAIT_MS = 10'000;
// Small enough for the 32-bit duration_ms, so the casts of checked numbers below lose nothing.
constexpr long MS_MAX = 86'400'000;  // a day
// The usage text of 'raw' spells this number out, so the two must change together. keep() has two
// bytes for a length, which sets a ceiling of 65,535.
constexpr std::size_t RAW_MAX = 4096;
constexpr std::size_t TEXT_MAX = 255;  // a write-line frame's length is one byte

[[noreturn]] void fail(int line, const std::string& why)
{
    throw ScriptError("script line " + std::to_string(line) + ": " + why);
}

// `at` is a byte's place in the line; its column counts characters (of UTF-8), from 1.
[[noreturn]] void fail_at(int line, std::string_view text, std::size_t at, const std::string& why)
{
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        // Adds one for each byte that is not a UTF-8 continuation (10xxxxxx). After a two-byte
        // character C3 A9 at the start of the line, `at` is 2 and the column is 2.
        column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    throw ScriptError("script line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": " + why);
}

// The character that begins at `at`: one byte, or a whole UTF-8 sequence.
std::string_view character_at(std::string_view text, std::size_t at)
{
    std::size_t end = at + 1;
    // Four bytes is the longest UTF-8 sequence; the bound keeps a run of stray continuation bytes
    // from being taken whole.
    while (end < text.size() && end < at + 4 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return text.substr(at, end - at);
}

long number(const std::string& word, int line, long low, long high)
{
    long value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be used up, so "10x" and an empty word fail, and a value too big for
    // long comes back as an error rather than wrapped.
    if (error != std::errc() || end != word.data() + word.size() || value < low || value > high) {
        fail(line, quote(word) + " is not a number from " + std::to_string(low) + " to " +
                       std::to_string(high));
    }
    return value;
}

std::uint8_t hex_byte(const std::string& word, int line)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // One or two digits: "F" gives 0F. The limit on the size keeps the value within a byte and
    // also turns down "0x1F".
    if (word.size() > 2 || error != std::errc() || end != word.data() + word.size()) {
        fail(line, quote(word) + " is no hex byte (00 to FF)");
    }
    return std::uint8_t(value);
}

// Quotes and escapes are already gone from `text`, so `quoted` is what tells "10" from 10; where a
// number or a keyword is due, a quoted word is refused.
struct Word {
    std::string text;
    bool quoted = false;  // a "..." text
};

bool is_blank(char c)
{
    // The carriage return counts, so CRLF line ends leave nothing on a line's last word. The line
    // feed must not: most_steps() skips blanks over the whole script and has to stop at each
    // line's end.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of one line up to its comment. A quoted text keeps blanks and '#'; in it
// \" stands for a quote and \\ for a backslash, and any other backslash is a mistake
// (one left to mean itself would change its meaning the day it is given one).
std::vector<Word> split(std::string_view text, int line)
{
    std::vector<Word> words;
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && is_blank(text[at])) {
            ++at;
        }
        if (at == text.size() || text[at] == '#') {
            return words;
        }
        Word word;
        if (text[at] == '"') {
            word.quoted = true;
            for (++at;; ++at) {
                if (at == text.size()) {
                    fail(line, "the text " + quote(word.text) + " has no closing quote");
                }
                if (text[at] == '"') {
                    break;
                }
                // A backslash that is the line's last byte falls through as itself, and the next
                // turn reports the missing closing quote.
                if (text[at] == '\\' && at + 1 < text.size()) {
                    if (text[at + 1] != '"' && text[at + 1] != '\\') {
                        fail_at(line, text, at,
                                "a backslash before " + quote(character_at(text, at + 1)) +
                                    " is no escape in a text; only \\\" (a quote) and \\\\ (a "
                                    "backslash) are");
                    }
                    // Steps over the backslash, so that the escaped character is appended below
                    // without being taken for a closing quote.
                    ++at;
                }
                word.text += text[at];
            }
            ++at;
            if (at < text.size() && !is_blank(text[at]) && text[at] != '#') {
                // When nothing stops the search, npos - at still reaches beyond the line, and
                // substr cuts it at the end.
                fail(line, "the text " + quote(word.text) + " runs into " +
                               quote(text.substr(at, text.find_first_of(" \t#", at) - at)));
            }
        } else {
            // A '#' ends a plain word even without a blank before it: sleep 5#x gives "sleep" and
            // "5". A quote inside a plain word is an ordinary character.
            while (at < text.size() && !is_blank(text[at]) && text[at] != '#') {
                word.text += text[at++];
            }
        }
        words.push_back(std::move(word));
    }
}

[[noreturn]] void too_long()
{
    throw ScriptError("the script is longer than " + std::to_string(SCRIPT_BYTES_MAX >> 20) +
                      " MiB");
}

// The next line of at most LINE_BYTES_MAX bytes from `at` on, without its line feed;
// false at the end. Past SCRIPT_BYTES_MAX bytes the script is too long, wherever the
// line is.
bool read_line(std::string_view script, std::size_t& at, std::string_view& text, int line)
{
    // A line feed at the very end of the script therefore starts no further, empty line.
    if (at == script.size()) {
        return false;
    }
    std::size_t end = std::min(script.find('\n', at), script.size());
    if (end - at > LINE_BYTES_MAX) {
        // Said of whichever limit the line reaches first.
        if (at + LINE_BYTES_MAX >= SCRIPT_BYTES_MAX) {
            too_long();
        }
        fail(line, "longer than " + std::to_string(LINE_BYTES_MAX) + " bytes");
    }
    const std::size_t next = std::min(end + 1, script.size());
    // A script of exactly SCRIPT_BYTES_MAX bytes passes. Since lines are parsed as they are read,
    // a mistake on an earlier line is reported before this one.
    if (next > SCRIPT_BYTES_MAX) {
        too_long();
    }
    text = script.substr(at, end - at);
    at = next;
    return true;
}

// The steps a script can hold at most: its lines that begin with more than blanks and
// a comment. Reserved at once, they are never copied as the list grows.
std::size_t most_steps(std::string_view script)
{
    std::size_t count = 0;
    // read_line() lets no line reach past SCRIPT_BYTES_MAX, so counting stops there and an
    // overlong script reserves no more than the limit allows.
    for (std::size_t at = 0; at < script.size() && at < SCRIPT_BYTES_MAX;) {
        while (at < script.size() && is_blank(script[at])) {
            ++at;
        }
        if (at < script.size() && script[at] != '#' && script[at] != '\n') {
            ++count;
        }
        at = script.find('\n', at);
        at = at == std::string_view::npos ? script.size() : at + 1;
    }
    return count;
}

// A raw step's bytes or a wait's text, after their length.
std::uint32_t keep(std::string& payload, std::string_view bytes)
{
    // An offset, not a pointer: the string may move in memory as later steps add to it.
    const auto at = std::uint32_t(payload.size());
    // The length goes low byte first: 300 bytes are stored as 2C 01 and then the bytes. The
    // callers' limits, RAW_MAX and TEXT_MAX, keep it within 16 bits.
    payload += char(bytes.size() & 0xFF);
    payload += char(bytes.size() >> 8);
    payload += bytes;
    return at;
}

}  // namespace

sim::Bytes Script::bytes(const Step& step) const
{
    // For steps with a payload; a raw step has one, since parsing demands at least one byte.
    const std::string_view held = *text(step);
    return sim::Bytes(held.begin(), held.end());
}

std::optional<std::string_view> Script::text(const Step& step) const
{
    if (step.payload == Step::NO_PAYLOAD) {
        return std::nullopt;
    }
    // Unsigned, or a length byte of 80 and above would be negative and spoil the sum: 2C 01 must
    // give 44 + 256 = 300.
    const auto* length = reinterpret_cast<const unsigned char*>(payload.data() + step.payload);
    // The view points into `payload`, so it holds only while the script stays where it is and
    // unchanged.
    return std::string_view(payload).substr(step.payload + 2, length[0] | length[1] << 8);
}

// Lets run_panel() refuse, before the logs and the line are opened, a script that needs an adapter
// when there is none. The pointer is into `steps`; null means no such step.
const Step* Script::first_adapter_step() const
{
    auto found = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
        return step.kind == StepKind::Unplug || step.kind == StepKind::Plug;
    });
    return found == steps.end() ? nullptr : &*found;
}

Script parse_script(std::string_view script)
{
    Script parsed;
    parsed.steps.reserve(most_steps(script));
    std::string_view text;
    std::size_t at = 0;
    for (int line = 1; read_line(script, at, text, line); ++line) {
        std::vector<Word> words = split(text, line);
        // A blank or comment line makes no step but still counts, so that source_line is the
        // line's place in the file.
        if (words.empty()) {
            continue;
        }
        const std::string verb = words[0].text;
        std::vector<Word> args(words.begin() + 1, words.end());
        Step step;
        step.source_line = std::uint32_t(line);
        // The limits count the arguments without the verb. The verbs that use this call it before
        // they touch args[0], as there may be no arguments; 'wait' has its own checks because it
        // may take a quoted text.
        auto takes = [&](std::size_t low, std::size_t high, const char* usage) {
            bool quotes = std::any_of(args.begin(), args.end(), [](const Word& w) {
                return w.quoted;
            });
            if (words[0].quoted || quotes || args.size() < low || args.size() > high) {
                fail(line, "'" + verb + "' takes " + usage);
            }
        };
        // Comes before the verbs are compared, or "sleep" in quotes would pass for the word.
        if (words[0].quoted) {
            fail(line, "a step begins with a word, not the text " + quote(verb));
        } else if (verb == "wait") {
            const char* usage = "write LINE [\"TEXT\"] [MS], or ready [MS]";
            // The order matters: args[0] and args[1] are looked at only once they are known to
            // exist.
            if (args.empty() || args[0].quoted ||
                (args[0].text != "write" && args[0].text != "ready") ||
                (args[0].text == "write" && (args.size() < 2 || args[1].quoted))) {
                fail(line, std::string("'wait' takes ") + usage);
            }
            step.duration_ms = DEFAULT_WAIT_MS;
            // The next argument to use. For wait write 1 "OK" 500 it goes from 1 (the line number)
            // to 2 (the text), 3 (the time) and 4, the end.
            std::size_t next = 1;
            if (args[0].text == "ready") {
                step.kind = StepKind::WaitReady;
            } else {
                step.kind = StepKind::WaitWrite;
                step.number = std::uint8_t(number(args[next++].text, line, 0, 1));
                if (next < args.size() && args[next].quoted) {
                    if (args[next].text.size() > TEXT_MAX) {
                        fail(line, "the text " + quote(args[next].text) + " is longer than " +
                                       std::to_string(TEXT_MAX) + " bytes");
                    }
                    // Without a text, whatever the PC writes on that line meets the wait. An empty
                    // "" is a payload too, and is met only by a write with no characters.
                    step.payload = keep(parsed.payload, args[next++].text);
                }
            }
            if (next < args.size() && !args[next].quoted) {
                // From 1, while a sleep may be 0: a wait of 0 ms would fail in the very poll that
                // starts it unless its frame had already come.
                step.duration_ms = std::uint32_t(number(args[next++].text, line, 1, MS_MAX));
            }
            // Catches a text after the time, a text after 'ready', and anything left over.
            if (next < args.size()) {
                fail(line, "unexpected " + quote(args[next].text) + "; 'wait' takes " + usage);
            }
        } else if (verb == "sleep") {
            takes(1, 1, "MS");
            step.kind = StepKind::Sleep;
            step.duration_ms = std::uint32_t(number(args[0].text, line, 0, MS_MAX));
        } else if (verb == "switch") {
            takes(1, 2, "STATE [DATA]");
            step.kind = StepKind::Switch;
            step.state = std::uint8_t(number(args[0].text, line, 0, 255));
            step.data = args.size() > 1 ? std::uint8_t(number(args[1].text, line, 0, 255)) : 0;
        } else if (verb == "press" || verb == "release") {
            takes(1, 1, "N (0 or 1)");
            step.kind = verb == "press" ? StepKind::Press : StepKind::Release;
            step.number = std::uint8_t(number(args[0].text, line, 0, 1));
        } else if (verb == "raw") {
            takes(1, RAW_MAX, "1 to 4096 hex bytes");
            step.kind = StepKind::Raw;
            std::string bytes;
            for (const Word& byte : args) {
                bytes += char(hex_byte(byte.text, line));
            }
            step.payload = keep(parsed.payload, bytes);
        } else if (verb == "unplug" || verb == "plug") {
            takes(0, 0, "nothing more");
            step.kind = verb == "unplug" ? StepKind::Unplug : StepKind::Plug;
        } else if (verb == "power") {
            takes(1, 1, "off or on");
            if (args[0].text != "off" && args[0].text != "on") {
                fail(line, "'power' takes off or on, not " + quote(args[0].text));
            }
            step.kind = args[0].text == "off" ? StepKind::PowerOff : StepKind::PowerOn;
        } else if (verb == "quit") {
            takes(0, 0, "nothing more");
            step.kind = StepKind::Quit;
        } else {
            fail(line, "unknown step " + quote(verb));
        }
        parsed.steps.push_back(step);
    }
    return parsed;
}

namespace {

bool is_wait(StepKind kind)
{
    return kind == StepKind::WaitWrite || kind == StepKind::WaitReady;
}

bool changes_the_line(StepKind kind)
{
    return kind == StepKind::Unplug || kind == StepKind::Plug || kind == StepKind::PowerOff ||
           kind == StepKind::PowerOn;
}

}  // namespace

// Both searches read script_, so it must be declared, and thereby initialised, before the two
// indexes.
ScriptRunner::ScriptRunner(Script script, sim::PanelModel& panel)
    : script_(std::move(script)),
      panel_(panel),
      open_wait_(next_wait(0)),
      line_change_(next_line_change(0))
{
}

// Gives the size of the list when no wait is left, an index that no step has.
std::size_t ScriptRunner::next_wait(std::size_t from) const
{
    while (from < script_.steps.size() && !is_wait(script_.steps[from].kind)) {
        ++from;
    }
    return from;
}

std::size_t ScriptRunner::next_line_change(std::size_t from) const
{
    while (from < script_.steps.size() && !changes_the_line(script_.steps[from].kind)) {
        ++from;
    }
    return from;
}

// Each frame is matched against the open wait as it is read, whatever step is playing,
// so that no frame needs to be kept for a wait still to come; a wait behind a change
// of the line that has not played yet takes nothing.
void ScriptRunner::read_frames()
{
    // A frame is offered once, to the wait open at that moment, and then passed over whether it
    // matched or not. Two equal waits in a row thus need two frames.
    for (; frames_read_ < panel_.frame_count(); ++frames_read_) {
        // With the steps wait write, power off, power on, wait ready (0 to 3), the first wait's
        // frame moves open_wait_ to 3 while line_change_ is 1, so later frames match nothing.
        // Playing the power steps moves line_change_ to 2 and then to 4, and the last wait opens.
        // When no wait is left, both sides can at most be equal, so the list is not read past its
        // end.
        if (open_wait_ < line_change_ &&
            matches(panel_.frame(frames_read_), script_.steps[open_wait_])) {
            open_wait_ = next_wait(open_wait_ + 1);
        }
    }
}

bool ScriptRunner::matches(const sim::Frame& frame, const Step& step) const
{
    // The list of frames also holds the panel's own, which must not meet a wait for the PC.
    if (frame.direction != sim::Direction::FromPc) {
        return false;
    }
    if (step.kind == StepKind::WaitReady) {
        return frame.kind == sim::FrameKind::GetId;
    }
    // The kind is tested first, because byte 2 is the line number in a write-line frame.
    if (frame.kind != sim::FrameKind::WriteLine || frame.bytes[2] != step.number) {
        return false;
    }
    const auto text = script_.text(step);
    const auto* written = reinterpret_cast<const char*>(frame.bytes.data());
    // The text runs from byte 4 to the frame's end and must be equal as a whole: "OK" is not met
    // by "OK ". The frame must have at least four bytes, or the size would wrap.
    return !text || *text == std::string_view(written + 4, frame.bytes.size() - 4);
}

std::string ScriptRunner::missed(const Step& step) const
{
    const std::string where = "script line " + std::to_string(step.source_line) + ": ";
    if (step.kind == StepKind::WaitReady) {
        return where + "the PC did not ready the panel (no identifier request) in time";
    }
    const auto text = script_.text(step);
    return where + "the PC did not write line " + std::to_string(step.number) +
           (text ? " \"" + sim::escape_bytes(std::string(*text)) + "\"" : "") + " in time";
}

void ScriptRunner::poll(Nanos now)
{
    // Before the deadlines are looked at, so that a frame already here wins over a time limit that
    // ran out before this call.
    read_frames();
    // Plays as many steps as are due in one call. A requested adapter change stops it, so that the
    // steps behind an unplug or plug do not play until the change has been taken.
    while (!done() && !quit_ && failure_.empty() && !adapter_change_) {
        const Step& step = script_.steps[next_];
        // A step's time runs from the poll that reaches it, so lateness adds up: if a sleep of 100
        // ms is seen to end at 103, the next step starts at 103.
        if (!step_started_) {
            step_started_ = now;
        }
        switch (step.kind) {
        case StepKind::Sleep:
            if (now < *step_started_ + step.duration()) {
                return;
            }
            break;
        case StepKind::Switch:
            panel_.send_switch(step.state, now, step.data);
            break;
        case StepKind::Press:
        case StepKind::Release:
            panel_.set_switch(step.number, step.kind == StepKind::Press, now);
            break;
        case StepKind::Raw:
            panel_.send_raw(script_.bytes(step), now);
            break;
        case StepKind::WaitWrite:
        case StepKind::WaitReady:
            // Equal means the frame has not come. Otherwise open_wait_ has moved on, perhaps long
            // before this step was reached, and the wait is met.
            if (open_wait_ == next_) {
                if (now >= *step_started_ + step.duration()) {
                    failure_ = missed(step);
                }
                return;
            }
            // A ready wait ends once the panel's answer has gone, so that the PC has it
            // before whatever the next steps do.
            if (step.kind == StepKind::WaitReady && panel_.answering()) {
                // The step's time limit no longer counts here: the request came, and the answer
                // may take longer to go out.
                return;
            }
            break;
        case StepKind::Unplug:
        case StepKind::Plug:
            // True asks for the adapter to be put back, false for it to be pulled out. The runner
            // only notes this; the line belongs to the run's loop.
            adapter_change_ = step.kind == StepKind::Plug;
            break;
        case StepKind::PowerOff:
        case StepKind::PowerOn:
            panel_.set_power(step.kind == StepKind::PowerOn);
            break;
        case StepKind::Quit:
            quit_ = true;
            break;
        }
        // Moves the barrier to the next change, which opens the waits between the two to frames
        // from the next read_frames() on.
        if (changes_the_line(step.kind)) {
            line_change_ = next_line_change(next_ + 1);
        }
        ++next_;
        // The next step must take its own start, not inherit this one's.
        step_started_.reset();
    }
}

// True between the PC's request and the poll() that passes the ready wait. wake_time() has no time
// to give for that stretch, so the caller must watch for the answer's end.
bool ScriptRunner::waits_for_answer() const
{
    return !done() && !quit_ && failure_.empty() &&
           script_.steps[next_].kind == StepKind::WaitReady && open_wait_ != next_;
}

std::optional<Nanos> ScriptRunner::wake_time() const
{
    // No start time means that no poll() has reached the step yet, so there is nothing to count
    // from.
    if (done() || quit_ || !failure_.empty() || !step_started_) {
        return std::nullopt;
    }
    const Step& step = script_.steps[next_];
    if (is_wait(step.kind) && open_wait_ != next_) {
        // Its request came: a ready wait is due once the answer has gone, which the
        // line's owner wakes for; a write wait at once.
        return step.kind == StepKind::WaitReady ? std::nullopt : std::optional(*step_started_);
    }
    // The end of a sleep, or the moment an unmet wait fails.
    if (step.kind == StepKind::Sleep || is_wait(step.kind)) {
        return *step_started_ + step.duration();
    }
    // The other kinds play in the poll() that reaches them, so they have no time to wake for.
    return std::nullopt;
}

}  // namespace panelsim
