/*
 * Turns the line's bytes, the panel model's decoded frames and the run's own events into JSON
 * lines, text lines and a bit-level capture. Bytes go to the capture and the JSON log as they
 * come; frames are pulled from the model, and they and events go to the JSON log and through one
 * shared text path. That path also feeds the short list of recent lines the view shows. finish()
 * belongs at the end, since it gives up the capture.
 */
#include "panelsim/log.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "panelsim/messages.h"

namespace panelsim {

namespace {

constexpr std::size_t RECENT_MAX = 200;

const char* kind_name(sim::FrameKind kind)
{
    switch (kind) {
    case sim::FrameKind::Command: return "command";
    case sim::FrameKind::GetId: return "get_id";
    case sim::FrameKind::WriteLine: return "write_line";
    case sim::FrameKind::Stray: return "stray";
    case sim::FrameKind::IdReply: return "id_reply";
    case sim::FrameKind::Switch: return "switch";
    case sim::FrameKind::Raw: return "raw";
    }
    // A value without a case above is logged as "?". The switch has no default, so a compiler that
    // warns of unhandled enumerators can point at a new kind.
    return "?";
}

const char* from(sim::Direction direction)
{
    return direction == sim::Direction::FromPc ? "pc" : "panel";
}

void write_json(Appender& out, const nlohmann::json& entry)
{
    // Indent -1 keeps the entry on one line, as JSON lines need; replace puts U+FFFD where a
    // string is no valid UTF-8, where the default handler would throw.
    out.line(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string seconds(sim::Nanos at)
{
    char text[32];
    // Nine places wide, so the column stays aligned up to 99999.999: 1.5 s becomes four spaces and
    // "1.500".
    std::snprintf(text, sizeof text, "%9.3f", double(at) / double(sim::NANOS_PER_SECOND));
    return text;
}

Log::Log(const std::string& json_path, const std::string& text_path, bool text_to_stdout,
         const std::string& capture_path)
{
    if (!capture_path.empty()) {
        // Set before the opening is tried, and kept because finish() names the capture in its own
        // error.
        capture_name_ = "the capture " + quote(capture_path);
        try {
            capture_ = std::make_unique<sim::LineCapture>(capture_path);
        } catch (const std::system_error& e) {
            throw FileError("cannot write " + capture_name_ + ": " + e.code().message());
        }
    }
    if (!json_path.empty()) {
        json_ = Appender::open(json_path, "the log");
    }
    if (!text_path.empty()) {
        text_ = Appender::open(text_path, "the frames file");
    } else if (text_to_stdout) {
        text_ = Appender::standard_output();
    }
}

void Log::byte(sim::Nanos at, sim::Direction direction, std::uint8_t value, bool begins_frame)
{
    if (capture_) {
        // A byte from the PC has been received whole: its start bit was a character
        // time before. The panel's starts as it is written.
        static const sim::Nanos character = sim::character_nanos(sim::PANEL_LINE);
        if (direction == sim::Direction::FromPc) {
            capture_->character(sim::Wire::Txd, at > character ? at - character : 0, value,
                                sim::LINE_BITS_PER_SECOND, sim::Handed{at, begins_frame});
        } else {
            capture_->character(sim::Wire::Rxd, at, value, sim::LINE_BITS_PER_SECOND,
                                sim::Handed{at, begins_frame});
        }
    }
    // Without --log, nothing is made of a byte: a long run sees millions.
    if (json_) {
        write_json(json_, {{"t", double(at) / 1e9}, {"from", from(direction)}, {"byte", value}});
    }
}

void Log::new_frames(const sim::PanelModel& panel)
{
    // The count lasts between calls, so each call starts at the first frame not yet written and
    // does nothing when there is none.
    for (; frames_written_ < panel.frame_count(); ++frames_written_) {
        const sim::Frame& frame = panel.frame(frames_written_);
        const std::string text = sim::describe(frame);
        if (json_) {
            nlohmann::json entry = {{"t", double(frame.time) / 1e9},
                                    {"from", from(frame.direction)},
                                    {"frame", kind_name(frame.kind)},
                                    {"bytes", frame.bytes},
                                    {"text", text}};
            if (frame.kind == sim::FrameKind::WriteLine) {
                // Relies on a frame of this kind having at least four bytes: the third is the
                // line, and the characters run from the fifth to the end.
                entry["line"] = frame.bytes[2];
                entry["chars"] = sim::Bytes(frame.bytes.begin() + 4, frame.bytes.end());
            }
            write_json(json_, entry);
        }
        text_line(seconds(frame.time) + "  " + text);
    }
}

void Log::event(sim::Nanos at, const std::string& name, const std::string& detail)
{
    if (json_) {
        write_json(json_, {{"t", double(at) / 1e9}, {"event", name}, {"detail", detail}});
    }
    text_line(seconds(at) + "  -- " + name + (detail.empty() ? "" : ": " + detail));
}

void Log::finish(sim::Nanos at)
{
    if (capture_) {
        // Moved out first, so the capture is gone on return even if finishing throws, and a second
        // call does nothing.
        auto capture = std::move(capture_);
        try {
            capture->finish(at);
        } catch (const std::system_error& e) {
            throw FileError("cannot write " + capture_name_ + ": " + e.code().message());
        }
    }
}

void Log::text_line(const std::string& line)
{
    text_.line(line);
    recent_.push_back(line);
    // Lines come one at a time, so dropping one is enough to hold the list at 200.
    if (recent_.size() > RECENT_MAX) {
        recent_.pop_front();
    }
}

}  // namespace panelsim
