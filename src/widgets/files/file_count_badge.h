#pragma once

#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace quorvan {

class AppLocalizations;

// The paper-clip pill with an item's number of files, drawn by the files badge widget and by
// the item rows and cards. `size` is the clip's edge: 16 in list rows, 14 on grid cards.
namespace file_count_badge {

// Nothing (an empty size) below one file.
QSize size(int count, int iconSize);
// Draws the pill with its top-left corner at `topLeft`.
void paint(QPainter* painter, QPoint topLeft, int count, int iconSize);
// "1 file attached", "12 files attached"; empty below one.
QString toolTip(int count, const AppLocalizations& l10n);

} // namespace file_count_badge

} // namespace quorvan
