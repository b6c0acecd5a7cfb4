#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/rate_limit_wait.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvan {

class AccountRecovery;
class ErrorBox;
class PrimaryButton;
class StepProgressIndicator;
class ThemedLabel;
struct RecoveryVerifyResponse;

// Regains the account with the recovery key when the master password is forgotten: e-mail,
// the mailed six-digit code, then the recovery key and a new password. The vault stays locked;
// afterwards the user signs in with the new password.
class RecoveryEntryScreen : public QWidget {
    Q_OBJECT
  public:
    enum class Step { email, verificationCode, recoveryKeyAndPassword };

    explicit RecoveryEntryScreen(SignInServices services, QWidget* parent = nullptr);
    ~RecoveryEntryScreen() override;

    Step step() const { return m_step; }
    QString errorText() const;
    bool isRateLimited() const { return m_wait.isWaiting(); }

    // The form's own checks; each gives the message to show, none when the text is fine.
    static std::optional<QString> validateEmail(const QString& text, const class AppLocalizations& l);
    static std::optional<QString> validateVerificationCode(const QString& text, const AppLocalizations& l);
    static std::optional<QString> validateRecoveryCode(const QString& text, const AppLocalizations& l);

  Q_SIGNALS:
    // The account was recovered; the screen has closed itself.
    void recovered();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void build();
    void refresh();
    std::optional<QString> validateStep() const;
    void back();
    void restart(const QString& message);
    bool handleFailure(const std::exception_ptr& error, std::string_view ownText);
    QCoro::Task<> run();
    QCoro::Task<> startRecovery();
    QCoro::Task<> verifyCode();
    QCoro::Task<> completeRecovery();

    SignInServices m_services;
    std::unique_ptr<AccountRecovery> m_recovery;
    Step m_step = Step::email;
    bool m_busy = false;
    std::optional<QString> m_error;
    RateLimitWait m_wait;
    std::optional<QString> m_recoveryToken;
    std::unique_ptr<RecoveryVerifyResponse> m_verified;

    StepProgressIndicator* m_progress = nullptr;
    ThemedLabel* m_heading = nullptr;
    ThemedLabel* m_text = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_code = nullptr;
    QLineEdit* m_recoveryKey = nullptr;
    ThemedLabel* m_recoveryHint = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    ThemedLabel* m_twoFaText = nullptr;
    QLineEdit* m_totp = nullptr;
    ThemedLabel* m_fieldError = nullptr;
    ErrorBox* m_errorBox = nullptr;
    QWidget* m_countdownSlot = nullptr;
    QWidget* m_countdown = nullptr;
    PrimaryButton* m_action = nullptr;
    QPushButton* m_back = nullptr;
    TaskScope m_tasks{QStringLiteral("RecoveryEntryScreen")};
};

} // namespace quorvan
