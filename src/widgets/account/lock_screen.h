#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/unlock_widgets.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QWidget>

#include <optional>

class QLineEdit;
class QStackedWidget;

namespace quorvan {

class AuthPageLayout;
class PrimaryButton;
class SignInNotice;

// The full-window cover while the vault is locked: master password (or biometrics where the
// device offers them) with the failed-unlock back-off shown as a countdown. The root stack makes
// a new one for every lock and removes it once AuthService reports the vault unlocked.
// Uses services.auth, services.session, services.biometrics (optional).
class LockScreen : public QWidget {
    Q_OBJECT
  public:
    explicit LockScreen(SignInServices services, QWidget* parent = nullptr);
    ~LockScreen() override;

    UnlockStage stage() const { return m_stage; }
    bool isBusy() const { return m_busy; }
    const std::optional<QDateTime>& backoffEnd() const { return m_backoffEnd; }
    const std::optional<QString>& errorText() const { return m_error; }

    // Unlocks with the given password; true when the vault opened.
    QCoro::Task<bool> unlockWithPassword(QString password);

  Q_SIGNALS:
    void stateChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void reattachKeyboard();
    QCoro::Task<> start();
    QCoro::Task<> unlockWithBiometricFirst();
    QCoro::Task<bool> tryBiometricUnlock();
    QCoro::Task<> biometricFromPrompt();
    void showPasswordForm();
    void setStage(UnlockStage stage);
    void refresh();

    SignInServices m_services;
    UnlockStage m_stage;
    bool m_busy = false;
    bool m_biometricUnlocking = false;
    bool m_hadFocusAtPointerDown = false;
    bool m_focusFromPress = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_backoffEnd;
    std::optional<QString> m_email;

    AuthPageLayout* m_page = nullptr;
    QWidget* m_header = nullptr;
    QWidget* m_chipSlot = nullptr;
    QStackedWidget* m_stages = nullptr;
    QWidget* m_biometricSlot = nullptr;
    QLineEdit* m_password = nullptr;
    SignInNotice* m_notice = nullptr;
    PrimaryButton* m_unlock = nullptr;
    class BiometricRetryButton* m_retry = nullptr;
    TaskScope m_tasks{QStringLiteral("LockScreen")};
};

} // namespace quorvan
