#pragma once

#include <QLayout>
#include <QWidget>

namespace quorvan {

// Takes `view` out of sight and out of its parent's layout at once and deletes it once the event
// loop is back; its parent still owns it until then. A view replaced in answer to a call of its own
// (a click it handles, the next step of one of its coroutines, a signal it emits) is still running
// that call: freeing it there would pull the call's object out from under it. Nothing when `view`
// is null.
inline void retireView(QWidget* view)
{
    if (!view) {
        return;
    }
    view->hide();
    if (QWidget* parent = view->parentWidget(); parent && parent->layout()) {
        parent->layout()->removeWidget(view);
    }
    view->deleteLater();
}

} // namespace quorvan
