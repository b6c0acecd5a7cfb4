#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/account/account_dialog_parts.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLineEdit;

namespace quorvan {

class PrimaryButton;
class SessionManager;

// The result of a step-up: the token for "X-Step-Up-Token", absent when the account service
// does not know step-up for the action.
struct StepUpOutcome {
    std::optional<QString> stepUpToken;
};

// Confirms a sensitive account action with the master password again (and the authenticator
// code when the account has the second factor on). obtain() is the one entry point.
class StepUpDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    StepUpDialog(SessionManager& session, QString action, std::optional<QString> password,
                 QWidget* parent = nullptr);
    ~StepUpDialog() override;

    // Silent when the password is given and no code is needed; otherwise the dialog asks for
    // what is missing. None when the user cancels (or the caller's view went away).
    static QCoro::Task<std::optional<StepUpOutcome>> obtain(QWidget* context, SessionManager& session,
                                                            QString action,
                                                            std::optional<QString> password = std::nullopt);

    bool asksCode() const { return m_askCode; }

  private:
    void setAskCode(bool ask);
    void setBusy(bool busy);
    QCoro::Task<> confirm();

    SessionManager& m_session;
    QString m_action;
    std::optional<QString> m_password;
    bool m_askCode = false;
    bool m_busy = false;
    ThemedLabel* m_message = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLineEdit* m_codeField = nullptr;
    ThemedLabel* m_fieldError = nullptr;
    ThemedLabel* m_error = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_confirm = nullptr;
    TaskScope m_tasks{QStringLiteral("StepUpDialog")};
};

} // namespace quorvan
