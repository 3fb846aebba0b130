// What panelsim writes down: every byte and frame with its time, as JSON lines for
// machines, and the decoded frames as text for people.
#ifndef PANELSIM_LOG_H
#define PANELSIM_LOG_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "panel_model/panel_model.h"

namespace panelsim {

class Log {
public:
    // Empty paths write nothing there.
    Log(const std::string& json_path, const std::string& text_path);

    void byte(sim::Nanos at, sim::Direction direction, std::uint8_t value);
    // Writes the frames of the model that were not written yet.
    void new_frames(const sim::PanelModel& panel);
    void event(sim::Nanos at, const std::string& name, const std::string& detail = "");

    // The decoded lines so far, newest last, for the view.
    const std::vector<std::string>& recent() const { return recent_; }

private:
    void text_line(const std::string& line);

    std::ofstream json_;
    std::ofstream text_;
    std::size_t frames_written_ = 0;
    std::vector<std::string> recent_;
};

std::string seconds(sim::Nanos at);

}  // namespace panelsim

#endif
