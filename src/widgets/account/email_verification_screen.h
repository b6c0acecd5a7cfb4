#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QPushButton;

namespace quorvan {

class PrimaryButton;
class RegistrationOrchestrator;
class ThemedLabel;

// Asks a signed-in user to confirm the account's e-mail address, counting down to the
// verification deadline; when it has passed unverified the account data leaves this device.
// Uses services.auth, .session, .openSupportEmail.
class EmailVerificationScreen : public QWidget {
    Q_OBJECT
  public:
    EmailVerificationScreen(SignInServices services, RegistrationOrchestrator* orchestrator,
                            std::function<QCoro::Task<>()> onVerified, QWidget* parent = nullptr);

    static QString formatRemaining(std::chrono::milliseconds remaining);
    QCoro::Task<> checkVerification();
    QCoro::Task<> resendVerificationEmail();
    // One tick of the deadline countdown (the timer runs it every second).
    void onDeadlineTick();
    bool deadlineHandled() const { return m_deadlineHandled; }
    QString linkMessage() const;
    QString remainingText() const;

  private:
    QCoro::Task<> loadEmail();
    QCoro::Task<> onDeadlinePassed();
    void refresh();
    // Gives the keys to the filled button while they are on this screen or nowhere.
    void takeKeys();

    SignInServices m_services;
    QPointer<RegistrationOrchestrator> m_orchestrator;
    std::function<QCoro::Task<>()> m_onVerified;
    std::optional<QString> m_email;
    std::optional<QDateTime> m_rateLimitEnd;
    bool m_resending = false;
    bool m_checking = false;
    bool m_deadlineHandled = false;
    QTimer m_timer;

    ThemedLabel* m_link;
    QWidget* m_deadlineCard;
    ThemedLabel* m_remaining;
    PrimaryButton* m_check;
    QPushButton* m_resend;
    ThemedLabel* m_rateLimit;
    TaskScope m_tasks{QStringLiteral("EmailVerificationScreen")};
};

} // namespace quorvan
