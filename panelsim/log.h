// What panelsim writes down: every byte and frame with its time, as JSON lines for
// machines, the decoded frames as text for people, and both wires at the bit level for
// a logic analyser's software.
#ifndef PANELSIM_LOG_H
#define PANELSIM_LOG_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sim/line/capture.h"
#include "sim/panel/panel_model.h"
#include "panelsim/files.h"

namespace panelsim {

class Log {
public:
    // Both files are appended to; an empty path writes nothing there. The text goes to
    // standard output when asked and no path is given. The capture is written anew.
    // Throws FileError.
    Log(const std::string& json_path, const std::string& text_path, bool text_to_stdout,
        const std::string& capture_path = "");

    // `begins_frame`: the byte is the first of a frame (for the capture's layout).
    void byte(sim::Nanos at, sim::Direction direction, std::uint8_t value,
              bool begins_frame = false);
    // Writes the frames of the model that were not written yet.
    void new_frames(const sim::PanelModel& panel);
    void event(sim::Nanos at, const std::string& name, const std::string& detail = "");
    // Ends the capture with the quiet line up to `at`. Throws FileError if any of it
    // could not be written.
    void finish(sim::Nanos at);

    // The decoded lines so far, newest last, for the view.
    const std::deque<std::string>& recent() const { return recent_; }

private:
    void text_line(const std::string& line);

    Appender json_;
    Appender text_;
    std::unique_ptr<sim::LineCapture> capture_;
    std::string capture_name_;  // for messages: "the capture 'run.vcd'"
    std::size_t frames_written_ = 0;
    std::deque<std::string> recent_;
};

std::string seconds(sim::Nanos at);

}  // namespace panelsim

#endif
