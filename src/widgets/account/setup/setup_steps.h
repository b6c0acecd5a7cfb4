#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace quorvan {

class PrimaryButton;
class SignInNotice;

// The common frame of the setup steps: icon, title, optional small label, body, own views.
class SetupStepLayout : public QWidget {
    Q_OBJECT
  public:
    SetupStepLayout(const QString& icon, const QString& title, const QString& label, const QString& body,
                    const QList<QWidget*>& views, QWidget* parent = nullptr);
};

// Asks where automatic backups go. Uses services.backupLocation (without one it only moves on).
class BackupLocationStep : public QWidget {
    Q_OBJECT
  public:
    BackupLocationStep(SignInServices services, std::function<void()> next, QWidget* parent = nullptr);
    QCoro::Task<> chooseFolder();
    QCoro::Task<> keepOnDevice();
    bool isReady() const { return m_ready; }

  private:
    QCoro::Task<> waitForStartup();
    void rebuild();

    SignInServices m_services;
    std::function<void()> m_next;
    bool m_ready = false;
    bool m_busy = false;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    TaskScope m_tasks{QStringLiteral("BackupLocationStep")};
};

// Offers biometric unlock (only shown where the device has biometrics).
class BiometricStep : public QWidget {
    Q_OBJECT
  public:
    BiometricStep(SignInServices services, std::function<void()> next, std::optional<QString> masterPassword,
                  QWidget* parent = nullptr);
    ~BiometricStep() override;
    QCoro::Task<> enable();
    QCoro::Task<> notNow();

  private:
    QCoro::Task<> markPrompted();
    void refresh();

    SignInServices m_services;
    std::function<void()> m_next;
    std::optional<QString> m_password;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_backoffEnd;
    QLineEdit* m_field = nullptr;
    SignInNotice* m_notice = nullptr;
    PrimaryButton* m_enable = nullptr;
    TaskScope m_tasks{QStringLiteral("BiometricStep")};
};

// The last step: what can be made one's own in Settings, and "Go to My Vault".
class SetupDoneStep : public QWidget {
    Q_OBJECT
  public:
    explicit SetupDoneStep(std::function<void()> next, QWidget* parent = nullptr);
};

} // namespace quorvan
