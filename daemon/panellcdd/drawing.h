// The drawing of a screen's widgets on W×2 cells as LCDd's text driver draws them: the
// cells a bar takes, text put inside a window of columns, the icons' characters. The
// widgets themselves are drawn by Server::frame (drawing.cpp). Host-only C++.
#ifndef DAEMON_PANELLCDD_DRAWING_H
#define DAEMON_PANELLCDD_DRAWING_H

#include <string_view>

#include "daemon/panellcdd/server.h"

namespace lcdd {

struct Icon {
    const char* name;
    const char* drawn;
};
// The icon of that name as the text driver draws it; nullptr for a name it has not.
const Icon* icon_named(std::string_view name);

// How many cells of a bar of `pixels` out of `cells` cells of `cell` pixels each are
// drawn: the text driver's rounding, a first cell for any length above none.
int bar_cells(int pixels, int cells, int cell);

// Puts text on a row from column x (1-based), inside the columns left..right.
void put(Frame& frame, int row, int x, std::string_view text, int left, int right);

}  // namespace lcdd

#endif
