#pragma once

#include <QList>

class QWidget;

namespace quorvan {

// The controls below `root` that Tab reaches, in the order it reaches them: parent before child,
// children in the order they joined their parent, which is the order the house layouts place them
// in, top to bottom and from the start side. Qt's own chain follows the order widgets joined the
// window instead, so a view made later (a page, a section) would come after everything made with
// the window. Shown and enabled controls only; one that hands its focus to another is left to it.
QList<QWidget*> tabChain(const QWidget* root);

// Moves the keys one step along `chain` from the control that has them (or to its first or last
// one when none has), wrapping at either end, as Tab and Shift+Tab do. False when the chain is
// empty.
bool moveAlongTabChain(const QList<QWidget*>& chain, bool next);

} // namespace quorvan
