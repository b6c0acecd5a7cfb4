#pragma once

#include "widgets/menus/app_actions.h"

#include <QObject>
#include <QPointer>

class QKeyEvent;

namespace quorvan {

// Answers the action table's shortcuts while `view` (the main interface) is shown and topmost,
// its window is the active one and the vault is unlocked (as the window's `targets`, which
// outlive the handler, tell), whatever has the focus.
class AppActionShortcuts : public QObject {
    Q_OBJECT
  public:
    AppActionShortcuts(QWidget* view, std::function<std::vector<AppAction>()> actions,
                       const AppActionTargets& targets, QObject* parent = nullptr);
    ~AppActionShortcuts() override;

    // True exactly when the key event started an action.
    bool onKey(const QKeyEvent* event);
    // The key's receiver lies in the window this handler serves.
    bool typedInto(const QObject* receiver) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> m_view;
    std::function<std::vector<AppAction>()> m_actions;
    const AppActionTargets& m_targets;
    TaskScope m_tasks{QStringLiteral("AppActionShortcuts")};
};

// Whether the held modifiers and key match the combination exactly (Num Lock ignored).
bool shortcutMatches(const KeyCombo& combo, int key, Qt::KeyboardModifiers modifiers);

} // namespace quorvan
