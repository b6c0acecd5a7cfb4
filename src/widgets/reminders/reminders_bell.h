#pragma once

#include "database/models/reminder_entry.h"
#include "foundation/runtime/task_scope.h"
#include "widgets/reminders/reminders_dialog.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QWidget;

namespace quorvan {

class RemindersButton;
class RemindersViewModel;

// Drives the bell buttons of the main interface from the reminders view model: their counts,
// the shake after new reminders, the dialog on a tap, and the dialog once after sign-in.
class RemindersBell : public QObject {
    Q_OBJECT
  public:
    RemindersBell(RemindersViewModel& model, std::function<void(const ReminderEntry&)> onSelect,
                  ReminderTaskStatus& status, QObject* parent = nullptr);

    // A new bell for one of the header bars; it follows the model while it lives.
    RemindersButton* makeButton();
    // The main interface was shown: load with the shake and open the after-login dialog when due.
    QCoro::Task<void> start();
    void startOnce() { m_tasks.start(start(), "first load"); }
    // Opens the dialog over the window of `context`.
    QCoro::Task<void> openDialog(const QWidget* context, bool afterLogin);

    // Test seam: how long the bells shake after a trigger; the application uses 10 s.
    void setShakeMs(int ms) { m_shakeOff.setInterval(ms); }

  private:
    void refresh();

    RemindersViewModel& m_model;
    std::function<void(const ReminderEntry&)> m_onSelect;
    ReminderTaskStatus& m_status;
    QList<QPointer<RemindersButton>> m_buttons;
    bool m_shaking = false;
    QTimer m_shakeOff;
    TaskScope m_tasks{QStringLiteral("RemindersBell")};
};

} // namespace quorvan
