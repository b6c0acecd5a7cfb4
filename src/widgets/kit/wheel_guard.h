#pragma once

class QWidget;

namespace quorvan {

// For a value field in a scrolling form (a drop-down, a date or time field): the mouse wheel
// over it scrolls the page and leaves the value alone unless the user has focused the field on
// purpose (clicked it, tabbed to it, opened it). The wheel itself never focuses it.
void leaveWheelToPage(QWidget* field);

} // namespace quorvan
