/*
 * Works as an event filter on both the search field and the list, plus a connection for Return in
 * the field. Up and Down in the field move the list's current row, and that row is what Return
 * takes later, so the list's own selection is the only state. Both ways of choosing end in take(),
 * which checks the row again before it calls the callback.
 */
#include "widgets/kit/search_list_keys.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>

namespace quorvan {

namespace {

// Null is accepted and refused as a choice, so callers can pass currentItem() without a check of
// their own.
bool choosable(const QListWidgetItem* item)
{
    return item && !item->isHidden() && item->flags().testFlag(Qt::ItemIsEnabled);
}

} // namespace

SearchListKeys::SearchListKeys(QLineEdit* search, QListWidget* list, Choose choose)
    : QObject(list), m_search(search), m_list(list), m_choose(std::move(choose))
{
    connect(search, &QLineEdit::returnPressed, this, [this] { take(target(m_list)); });
    search->installEventFilter(this);
    list->installEventFilter(this);
}

void SearchListKeys::install(QLineEdit* search, QListWidget* list, Choose choose)
{
    // Not leaked: the constructor makes the list the parent, which deletes this object with
    // itself.
    new SearchListKeys(search, list, std::move(choose));
}

// A current row that the filter has hidden no longer counts, so the search for the first choosable
// row starts from the top. Null means no row can be taken, and take() then does nothing.
QListWidgetItem* SearchListKeys::target(const QListWidget* list)
{
    if (choosable(list->currentItem())) {
        return list->currentItem();
    }
    for (int i = 0; i < list->count(); ++i) {
        if (choosable(list->item(i))) {
            return list->item(i);
        }
    }
    return nullptr;
}

void SearchListKeys::take(QListWidgetItem* item)
{
    if (choosable(item)) {
        m_choose(item);
    }
}

bool SearchListKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    if (watched == m_search && (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up)) {
        const int step = key->key() == Qt::Key_Down ? 1 : -1;
        // With no current row either arrow starts at row 0. From row 2 with row 3 disabled, Down
        // tries 3, skips it and lands on 4.
        int row = m_list->currentItem() ? m_list->currentRow() + step : 0;
        while (row >= 0 && row < m_list->count() && !choosable(m_list->item(row))) {
            row += step;
        }
        // Running past either end leaves the highlight where it was; there is no wrapping. The key
        // is consumed all the same.
        if (row >= 0 && row < m_list->count()) {
            m_list->setCurrentRow(row);
            m_list->scrollToItem(m_list->currentItem());
        }
        return true;
    }
    // The view itself would only select on Space and pass Return on to the window as well.
    const bool press =
        key->key() == Qt::Key_Space || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Enter on the number pad carries KeypadModifier, so that bit is masked out before the test.
    // Combinations such as Ctrl+Return go on to the normal handling.
    if (watched == m_list && press && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        take(m_list->currentItem());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quorvan
