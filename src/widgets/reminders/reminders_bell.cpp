/*
 * Keeps the live bell buttons in step with the reminders view model and opens the reminders
 * dialog, on a click or after a load when the model says it is due. A model change leads to
 * refresh(), which pushes count, mute and shake state into the buttons, while a single-shot timer
 * ends the shake. The coroutines take a guard from m_tasks before they wait.
 */
#include "widgets/reminders/reminders_bell.h"

#include "viewmodels/reminders_view_model.h"
#include "widgets/reminders/reminders_button.h"
#include "widgets/reminders/reminders_dialog.h"

#include <QWidget>

namespace quorvan {

RemindersBell::RemindersBell(RemindersViewModel& model, std::function<void(const ReminderEntry&)> onSelect,
                             ReminderTaskStatus& status, QObject* parent)
    : QObject(parent), m_model(model), m_onSelect(std::move(onSelect)), m_status(status)
{
    m_shakeOff.setSingleShot(true);
    m_shakeOff.setInterval(10000);
    connect(&m_shakeOff, &QTimer::timeout, this, [this] {
        m_shaking = false;
        refresh();
    });
    connect(&m_model, &RemindersViewModel::changed, this, &RemindersBell::refresh);
}

RemindersButton* RemindersBell::makeButton()
{
    auto* button = new RemindersButton({});
    // Connected here rather than through the constructor's onTap, because the handler needs the
    // button itself as the dialog's context.
    connect(button, &QToolButton::clicked, this,
            [this, button] { m_tasks.start(openDialog(button, false), "open the reminders"); });
    m_buttons.append(button);
    refresh();
    return button;
}

void RemindersBell::refresh()
{
    if (m_model.shakeTrigger()) {
        // The trigger is cleared as it is read, so a later refresh without a new one leaves the
        // running timeout alone.
        m_model.clearAnimationTrigger();
        m_shaking = true;
        m_shakeOff.start();
    }
    m_buttons.removeAll(nullptr);
    for (const QPointer<RemindersButton>& b : m_buttons) {
        // Count and mute go first: they decide whether the button is visible, and a shake starts
        // only on a visible one.
        b->setCount(m_model.reminderCount());
        b->setMuted(!m_model.alertsEnabled());
        b->setShake(m_shaking);
    }
}

QCoro::Task<void> RemindersBell::start()
{
    const auto alive = m_tasks.guard();
    co_await m_model.loadReminders(true);
    alive.check();
    m_buttons.removeAll(nullptr);
    // Asked once whatever the answer, so the dialog opens at most once per sign-in.
    const bool due = m_model.takeLoginDialogDue();
    if (due && !m_buttons.isEmpty()) {
        co_await openDialog(m_buttons.first().data(), true);
    }
}

QCoro::Task<void> RemindersBell::openDialog(const QWidget* context, bool afterLogin)
{
    if (!context) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    RemindersViewModel* model = &m_model;
    std::function<QCoro::Task<void>()> hide;
    if (afterLogin) {
        hide = [model]() { return model->hideLoginDialogToday(); };
    }
    co_await RemindersDialog::show(context, hide, m_onSelect, m_model, m_status);
    alive.check();
}

} // namespace quorvan
