#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

// The account and security actions started from the settings screen. Each takes the view it
// acts from and stops quietly once that view is gone.
class SettingsAccountFlows : public QObject {
    Q_OBJECT
  public:
    SettingsAccountFlows(SignInServices services, std::function<void()> onShowEmailVerification,
                         QObject* parent = nullptr);

    // Asks for the master password; none when cancelled.
    static QCoro::Task<std::optional<QString>> askPassword(QWidget* context);

    // The account tile: account details with a remote session, else connects the local vault.
    QCoro::Task<void> accountTileTapped(QWidget* context);
    QCoro::Task<void> connectAccount(QWidget* context);
    QCoro::Task<void> showAccountDetails(QWidget* context);
    QCoro::Task<void> refresh(QWidget* context);
    QCoro::Task<void> logout(QWidget* context);
    void openEmailVerification(QWidget* context);
    // The service says the account is gone: explains, asks for the master password and only
    // then wipes this device. Without a confirmed password nothing local is removed.
    QCoro::Task<void> handleAccountDeleted(QWidget* context);
    QCoro::Task<void> recoveryKey(QWidget* context, bool hasKey);
    QCoro::Task<void> twoFactor(QWidget* context);
    QCoro::Task<void> toggleBiometric(QWidget* context, bool enable);

  private:
    QCoro::Task<bool> reachable(QWidget* context);

    SignInServices m_s;
    std::function<void()> m_onShowEmailVerification;
    TaskScope m_tasks{QStringLiteral("SettingsAccountFlows")};
};

} // namespace quorvan
