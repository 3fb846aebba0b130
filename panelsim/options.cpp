/*
 * Turns the command line into an Options value, or throws UsageError with a message that names
 * what is wrong. The parser library mostly just collects strings; numbers, hex bytes and choices
 * are converted afterwards by the helpers here, so that their messages have one form. The checks
 * run in a fixed order: leftover words, repeated options, options that exclude each other, single
 * values, and last the file paths against each other. The value of --answer has to be settled
 * before the options that depend on it are looked at.
 */
#include "panelsim/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "panelsim/files.h"
#include "panelsim/messages.h"

namespace panelsim {

namespace {

// The footer of the help. Nothing ties these numbers to the STATUS_ constants the program returns,
// so a change to one has to be made in both.
constexpr const char* STATUSES = R"(Statuses:
  0  done: quit (q in the view, or the script's quit), or the PC closed the line
     after the script was played
  1  a bad command line
  2  a bad script
  3  a script wait ran out
  4  the PC went away (with a script: before it ended)
  5  the port or device could not be opened
  6  no PC connected within the connect limit
  7  the time limit ran out
  8  a file could not be read or written (the script, --log, --frames, --capture,
     --port-file)
  9  no terminal for the view
  ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT: that signal, once the frame on its way
  is sent (a shell shows 128 + its number: 130 for Ctrl-C))";

// Never returns, so callers need no path for a refused value. A port of 70000 gives: --port
// '70000': not a whole number from 0 to 65535.
[[noreturn]] void bad_value(const std::string& option, const std::string& value,
                            const std::string& why)
{
    throw UsageError(option + " " + quote(value) + ": " + why);
}

long whole_number(const std::string& option, const std::string& text, long low, long high)
{
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "80x" reads as 80 and is
    // refused only because the end was not reached. Empty text and numbers too large for a long
    // come back as an error.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        bad_value(option, text,
                  "not a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

// Seconds above 0, or from 0 when 0 is allowed (it then means "never").
double seconds(const std::string& option, const std::string& text, bool zero_allowed)
{
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                        std::chars_format::fixed | std::chars_format::scientific);
    // from_chars also reads "inf" and "nan", which are refused here. A text that cannot be read
    // leaves the value at 0, which is in range when 0 is allowed, so the error has to be tested as
    // well.
    bool in_range = std::isfinite(value) && value <= LIMIT_MAX &&
                    (zero_allowed ? value >= 0 : value > 0);
    if (error != std::errc() || end != text.data() + text.size() || !in_range) {
        bad_value(option, text,
                  std::string("not a number of seconds ") +
                      (zero_allowed ? "from 0 (never) to " : "above 0, at most ") +
                      seconds_text(LIMIT_MAX));
    }
    return value;
}

// Reads words parted by white space, each of one or two hex digits: "53 5" gives the bytes 0x53
// and 0x05.
sim::Bytes hex_bytes(const std::string& option, const std::string& text)
{
    sim::Bytes bytes;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
        // The limit of two digits keeps the value at 255 or below, so the cast to a byte loses
        // nothing; it also refuses "0x53" and "053".
        if (word.size() > 2 || error != std::errc() || end != word.data() + word.size()) {
            bad_value(option, text, quote(word) + " is no hex byte (00 to FF)");
        }
        bytes.push_back(std::uint8_t(value));
    }
    // Empty text, or nothing but spaces, yields no words and is refused here.
    if (bytes.empty() || bytes.size() > WRONG_REPLY_MAX) {
        bad_value(option, text,
                  "give 1 to " + std::to_string(WRONG_REPLY_MAX) + " hex bytes, e.g. \"53 05 00 00\"");
    }
    return bytes;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    // Values that still need converting wait here as text. Paths are written straight into the
    // options, as they need no conversion.
    struct {
        std::string port, id, answer, cut_after, wrong_reply, connect_limit, time_limit;
    } text;
    CLI::App app{"panelsim: a simulated panel on the far end of the PC's serial line"};
    // Unknown words are then kept in remaining() instead of making the parse fail, and are
    // reported below in this program's own words.
    app.allow_extras();
    app.footer(STATUSES);
    app.set_version_flag("--version", std::string("panelsim ") + PANELSIM_VERSION,
                         "the program's name and version");
    // Taking the last value lets a repeated option through the parse; the count still shows the
    // repeat, which is refused below with the option's name.
    auto add = [&](const char* name, std::string& value, const std::string& help) {
        return app.add_option(name, value, help)
            ->type_name("")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    };
    const std::string port_help = "TCP port on 127.0.0.1 (default " +
                                  std::to_string(DEFAULT_PORT) + "; 0 takes a free one)";
    auto port = add("--port", text.port, port_help)->type_name("N");
    auto device = add("--device", options.device, "serial device or pty instead of TCP")
                      ->type_name("PATH");
    auto pty = add("--pty", options.pty_link,
                   "a pty of panelsim's own instead, an adapter that can be pulled out; "
                   "LINK is made to name its PC's end")
                   ->type_name("LINK");
    auto port_file = add("--port-file", options.port_file, "write the TCP port taken to this file")
                         ->type_name("FILE");
    auto id = add("--id", text.id,
        "the identifier the panel answers with, 0 to 65535 (default " +
            std::to_string(DEFAULT_ID) + ")")
        ->type_name("N");
    auto answer = add("--answer", text.answer,
                      "how to answer the identifier request: identifier (default), wrong, "
                      "silent or cut")
                      ->type_name("HOW");
    auto cut_after = add("--cut-after", text.cut_after,
                         "with --answer cut: bytes sent of the reply, 0 to 3 (default 2)")
                         ->type_name("K");
    auto wrong_reply = add("--wrong-reply", text.wrong_reply,
                           "with --answer wrong: the hex bytes sent (default \"53 05 00 00\")")
                           ->type_name("HEX");
    auto script = add("--script", options.script, "steps to play (see panelsim(1))")
                      ->type_name("FILE");
    auto json_log = add("--log", options.json_log, "append every byte and frame as JSON lines")
                        ->type_name("FILE");
    auto text_log = add("--frames", options.text_log, "append the decoded frames as text")
                        ->type_name("FILE");
    auto capture = add("--capture", options.capture,
                       "write both wires of the line as a VCD file (100 kHz samples)")
                       ->type_name("FILE");
    app.add_flag("--headless", options.headless, "no terminal view; frames go to standard output")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    add("--connect-limit", text.connect_limit,
        "seconds to wait for the PC (default " + seconds_text(DEFAULT_CONNECT_LIMIT) + ")")
        ->type_name("S");
    add("--time-limit", text.time_limit, "seconds after which to give up (default 0: never)")
        ->type_name("S");
    try {
        // Fills the bound strings, so nothing may read them before this. Success is itself a kind
        // of ParseError and has to be caught first, or --help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version: said, and done
        app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        // The library's message can hold an argument just as it was typed, so it is escaped before
        // it is shown.
        throw UsageError(escape(e.what()));
    }
    if (!app.remaining().empty()) {
        const std::string first = app.remaining().front();
        // A lone "-" counts as an argument, not as an option.
        throw UsageError(first.size() > 1 && first[0] == '-'
                             ? "unknown option " + quote(first)
                             : "unexpected argument " + quote(first) +
                                   "; panelsim takes options only");
    }
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 1) {
            throw UsageError(option->get_name() + " is given " + std::to_string(option->count()) +
                             " times; give it once");
        }
    }
    // An option pointer tests true when the option was given, whatever its value, so --port 0 and
    // an empty --device count too.
    if (*port && *device) {
        throw UsageError("--port and --device exclude each other: the line is TCP or a device");
    }
    if (*pty && (*port || *device)) {
        // Port and device cannot both be given at this point, so naming one of them is enough.
        throw UsageError(std::string("--pty and ") + (*port ? "--port" : "--device") +
                         " exclude each other: the line is TCP, a device or a pty");
    }
    if (*port_file && (*device || *pty)) {
        throw UsageError(std::string("--port-file goes with TCP, not with ") +
                         (*device ? "--device" : "--pty"));
    }
    // Caught before the general check of file names below, so that the message speaks of the link.
    if (*pty && options.pty_link.empty()) {
        throw UsageError("--pty '': give the path of the link to make");
    }
    if (*port) {
        // The range checked makes the narrowing cast exact; the same holds for the identifier
        // below.
        options.port = int(whole_number("--port", text.port, 0, 65535));
    }
    if (*device && options.device.empty()) {
        throw UsageError("--device '': give the path of a serial device or pty");
    }
    if (*id) {
        options.panel.id = std::uint16_t(whole_number("--id", text.id, 0, 65535));
    }
    if (*answer) {
        static const std::pair<const char*, sim::IdAnswer> answers[] = {
            {"identifier", sim::IdAnswer::Identifier},
            {"wrong", sim::IdAnswer::WrongKind},
            {"silent", sim::IdAnswer::Silent},
            {"cut", sim::IdAnswer::CutOff},
        };
        // The match is exact, so "Wrong" or "cutoff" is refused.
        auto found = std::find_if(std::begin(answers), std::end(answers),
                                  [&](const auto& a) { return text.answer == a.first; });
        if (found == std::end(answers)) {
            bad_value("--answer", text.answer, "not one of identifier, wrong, silent, cut");
        }
        options.panel.answer = found->second;
    }
    if (*cut_after) {
        // Judged by the answer settled above, not by the order on the command line: --cut-after 1
        // --answer cut is accepted.
        if (options.panel.answer != sim::IdAnswer::CutOff) {
            throw UsageError("--cut-after goes with --answer cut");
        }
        options.panel.cut_after = int(whole_number("--cut-after", text.cut_after, 0, 3));
    }
    if (*wrong_reply) {
        if (options.panel.answer != sim::IdAnswer::WrongKind) {
            throw UsageError("--wrong-reply goes with --answer wrong");
        }
        options.panel.wrong_reply = hex_bytes("--wrong-reply", text.wrong_reply);
    }
    if (app.count("--connect-limit")) {
        // Zero is refused here, while --time-limit below takes it as "never".
        options.connect_limit = seconds("--connect-limit", text.connect_limit, false);
    }
    if (app.count("--time-limit")) {
        options.time_limit = seconds("--time-limit", text.time_limit, true);
    }
    // Two names for one file would mix what is written there, or lose what was.
    const std::pair<CLI::Option*, const std::string*> files[] = {
        {script, &options.script}, {json_log, &options.json_log},
        {text_log, &options.text_log}, {capture, &options.capture},
        {port_file, &options.port_file}, {pty, &options.pty_link}};
    // Runs before the paths are compared, so no given option brings an empty path to same_file.
    for (const auto& [option, path] : files) {
        if (*option && path->empty()) {
            throw UsageError(option->get_name() + " '': give a file name");
        }
    }
    // Compares each pair once: six entries make 15 pairs. Options that were not given are passed
    // over, as their paths name no file the user chose.
    for (std::size_t i = 0; i < std::size(files); ++i) {
        for (std::size_t j = i + 1; j < std::size(files); ++j) {
            if (*files[i].first && *files[j].first && same_file(*files[i].second, *files[j].second)) {
                throw UsageError(files[i].first->get_name() + " and " + files[j].first->get_name() +
                                 " name the same file, " + quote(*files[j].second));
            }
        }
    }
    return options;
}

}  // namespace panelsim
