// What the monitor wrote once its start-up was over, as the panel model decoded it.
#ifndef TESTBENCH_MONITOR_FRAMES_H
#define TESTBENCH_MONITOR_FRAMES_H

#include <string>
#include <vector>

#include "sim/panel/panel_model.h"

namespace monitor_frames {

// 0x28, 0x0D, the identifier request, line 0 and "Sw  Release" on line 1.
constexpr std::size_t START_UP_FRAMES = 5;

struct LoopWrites {
    std::vector<std::string> line1_texts;
    // Frames after the start-up that are no line-1 write, described; the monitor
    // sends none.
    std::vector<std::string> others;
};

inline LoopWrites loop_writes(const sim::PanelModel& panel)
{
    LoopWrites out;
    auto frames = panel.frames_from_pc();
    for (std::size_t i = START_UP_FRAMES; i < frames.size(); ++i) {
        const sim::Frame& frame = frames[i];
        if (frame.kind == sim::FrameKind::WriteLine && frame.bytes[2] == 1) {
            out.line1_texts.emplace_back(frame.bytes.begin() + 4, frame.bytes.end());
        } else {
            out.others.push_back(sim::describe(frame));
        }
    }
    return out;
}

}  // namespace monitor_frames

#endif
