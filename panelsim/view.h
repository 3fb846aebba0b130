// The terminal view: the panel's two lines as a drawn display, its identifier and
// switches, the keys, and the decoded log of the line.
#ifndef PANELSIM_VIEW_H
#define PANELSIM_VIEW_H

#include <string>

#include "panel_model/panel_model.h"
#include "panelsim/log.h"

namespace panelsim {

class View {
public:
    View();
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    void draw(const sim::PanelModel& panel, const Log& log, const std::string& status);
    // The key typed, or -1 when none waits.
    int key();
};

}  // namespace panelsim

#endif
