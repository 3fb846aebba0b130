// What panelsim writes down: every byte and frame with its time, as JSON lines for
// machines, and the decoded frames as text for people.
#ifndef PANELSIM_LOG_H
#define PANELSIM_LOG_H

#include <cstdint>
#include <deque>
#include <string>

#include "sim/panel/panel_model.h"
#include "panelsim/files.h"

namespace panelsim {

class Log {
public:
    // Both files are appended to; an empty path writes nothing there. The text goes to
    // standard output when asked and no path is given. Throws FileError.
    Log(const std::string& json_path, const std::string& text_path, bool text_to_stdout);

    void byte(sim::Nanos at, sim::Direction direction, std::uint8_t value);
    // Writes the frames of the model that were not written yet.
    void new_frames(const sim::PanelModel& panel);
    void event(sim::Nanos at, const std::string& name, const std::string& detail = "");

    // The decoded lines so far, newest last, for the view.
    const std::deque<std::string>& recent() const { return recent_; }

private:
    void text_line(const std::string& line);

    Appender json_;
    Appender text_;
    std::size_t frames_written_ = 0;
    std::deque<std::string> recent_;
};

std::string seconds(sim::Nanos at);

}  // namespace panelsim

#endif
