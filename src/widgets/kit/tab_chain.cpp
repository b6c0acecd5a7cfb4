#include "widgets/kit/tab_chain.h"

#include <QApplication>
#include <QScrollArea>
#include <QWidget>

namespace quorvan {

QList<QWidget*> tabChain(const QWidget* root)
{
    // findChildren goes depth first, each parent before its children.
    QList<QWidget*> chain;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isWindow() && !w->focusProxy() && w->isVisibleTo(root) && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus)) {
            chain << w;
        }
    }
    return chain;
}

bool moveAlongTabChain(const QList<QWidget*>& chain, bool next)
{
    if (chain.isEmpty()) {
        return false;
    }
    const int at = chain.indexOf(QApplication::focusWidget());
    const int n = static_cast<int>(chain.size());
    const int target = at < 0 ? (next ? 0 : n - 1) : ((at + (next ? 1 : -1)) % n + n) % n;
    QWidget* control = chain[target];
    control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Reached from outside the scrolling part it lies in (Shift+Tab from below it), the control is
    // scrolled into sight as a move inside that part scrolls it.
    for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w);
            area && area->widget() && area->widget()->isAncestorOf(control)) {
            area->ensureWidgetVisible(control);
        }
    }
    return true;
}

} // namespace quorvan
