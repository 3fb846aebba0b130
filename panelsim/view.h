// The terminal view: the panel's two lines as a drawn display, its identifier and
// switches, the keys, and the decoded log of the line.
#ifndef PANELSIM_VIEW_H
#define PANELSIM_VIEW_H

#include <stdexcept>
#include <string>

#include "sim/panel/panel_model.h"
#include "panelsim/log.h"

struct screen;  // curses' SCREEN

namespace panelsim {

// Why there can be no view: no terminal, or one that curses cannot drive.
struct ViewError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the terminal of standard input and output; restores it as it was when it is
// destroyed. Throws ViewError.
class View {
public:
    View();
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // `adapter`: the line has an adapter to pull out, and its key.
    void draw(const sim::PanelModel& panel, const Log& log, const std::string& status,
              bool adapter);
    // The key typed, or -1 when none waits.
    int key();

private:
    ::screen* screen_ = nullptr;
};

}  // namespace panelsim

#endif
