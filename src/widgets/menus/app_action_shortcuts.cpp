#include "widgets/menus/app_action_shortcuts.h"

#include "widgets/kit/navigation.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace quorvan {

bool shortcutMatches(const KeyCombo& combo, int key, Qt::KeyboardModifiers modifiers)
{
    if (combo.key != key) {
        return false;
    }
    return modifiers.testFlag(Qt::ControlModifier) == combo.ctrl &&
           modifiers.testFlag(Qt::ShiftModifier) == combo.shift &&
           modifiers.testFlag(Qt::AltModifier) == combo.alt && !modifiers.testFlag(Qt::MetaModifier);
}

AppActionShortcuts::AppActionShortcuts(QWidget* view, std::function<std::vector<AppAction>()> actions,
                                       const AppActionTargets& targets, QObject* parent)
    : QObject(parent), m_view(view), m_actions(std::move(actions)), m_targets(targets)
{
    QCoreApplication::instance()->installEventFilter(this);
}

AppActionShortcuts::~AppActionShortcuts()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

bool AppActionShortcuts::onKey(const QKeyEvent* event)
{
    if (event->type() != QEvent::KeyPress || event->isAutoRepeat()) {
        return false;
    }
    if (!m_view || !m_view->isVisible()) {
        return false;
    }
    // Keys typed into another window of the application (a file dialog, the backups window)
    // belong to that window, not to the main interface behind it.
    if (const QWidget* active = QApplication::activeWindow(); active && active != m_view->window()) {
        return false;
    }
    if (Navigator* nav = Navigator::of(m_view); nav && !nav->isTopmost(m_view)) {
        return false;
    }
    if (m_targets.vaultIsLocked()) {
        return false;
    }
    for (const AppAction& row : m_actions()) {
        if (!row.shortcut || !shortcutMatches(*row.shortcut, event->key(), event->modifiers())) {
            continue;
        }
        // The first candidate decides, available or not.
        if (!row.availableIn(m_view)) {
            return false;
        }
        AppActionRunner::run(row, m_view, m_tasks);
        return true;
    }
    return false;
}

bool AppActionShortcuts::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && typedInto(watched)) {
        return onKey(static_cast<QKeyEvent*>(event));
    }
    return false;
}

bool AppActionShortcuts::typedInto(const QObject* receiver) const
{
    // Every handler sees every key of the process; with more than one main window in it (a
    // second account's, as tests open) each answers only the keys typed into its own.
    if (!m_view) {
        return false;
    }
    const QWidget* window = m_view->window();
    if (const auto* widget = qobject_cast<const QWidget*>(receiver)) {
        return widget->window() == window;
    }
    if (const auto* handle = qobject_cast<const QWindow*>(receiver)) {
        return window->windowHandle() == handle;
    }
    return false;
}

} // namespace quorvan
