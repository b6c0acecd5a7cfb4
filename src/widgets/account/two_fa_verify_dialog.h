#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/account/rate_limit_wait.h"

#include <QCoro/QCoroTask>

class QLineEdit;

namespace quorvan {

class AppCheckbox;
class PrimaryButton;
class SessionManager;

// Asks for the authenticator code of a sign-in that stopped at the second factor and completes
// the sign-in with it.
class TwoFaVerifyDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    TwoFaVerifyDialog(SessionManager& session, QString preAuthToken, QWidget* parent = nullptr);

    // True after the service accepted a code, false after Cancel.
    static QCoro::Task<bool> show(QWidget* context, SessionManager& session, QString preAuthToken);

    QString errorText() const { return m_errorBox->text(); }

  private:
    void refresh();
    QCoro::Task<> verify();

    SessionManager& m_session;
    QString m_preAuthToken;
    bool m_verifying = false;
    bool m_trust = false;
    // The sign-in this code belonged to has expired: only a new sign-in helps.
    bool m_signInExpired = false;
    std::optional<QString> m_error;
    RateLimitWait m_wait;
    QLineEdit* m_code = nullptr;
    ErrorBox* m_errorBox = nullptr;
    QWidget* m_countdownSlot = nullptr;
    QWidget* m_countdown = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_verify = nullptr;
    TaskScope m_tasks{QStringLiteral("TwoFaVerifyDialog")};
};

} // namespace quorvan
