#pragma once

#include "database/models/reminder_entry.h"

#include <QDateTime>
#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;

namespace quorvan {

class AppLocalizations;

// One upcoming reminder in the reminders dialog: type icon, name, what it is and how soon,
// and the task's status (changeable when the dialog allows it).
class ReminderTile : public QFrame {
    Q_OBJECT
  public:
    ReminderTile(const ReminderEntry& reminder, std::function<void()> onTap,
                 std::function<void(const QString& statusId)> onStatusChanged = {},
                 const QDateTime& now = QDateTime::currentDateTime(), QWidget* parent = nullptr);

    // "Yesterday", "3 days ago", "In 5 days", a date past a week; none for today and tomorrow.
    static std::optional<QString> statusText(const ReminderEntry& reminder, const QDateTime& now,
                                             const AppLocalizations& l);
    // A task's list (or item) name; a date field's shown label; else none.
    static std::optional<QString> contextText(const ReminderEntry& reminder, const AppLocalizations& l);

    QString subtitle() const;
    // "warning", "schedule", "status-chip", "status-dropdown" or empty.
    QString trailingKind() const { return m_trailing; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::function<void()> m_onTap;
    QLabel* m_subtitle = nullptr;
    QString m_trailing;
};

} // namespace quorvan
