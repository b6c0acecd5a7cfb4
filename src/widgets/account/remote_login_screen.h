#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;

namespace quorvan {

class FieldError;
class PrimaryButton;
class RegistrationOrchestrator;
class RemoteLoginViewModel;
class SignInNotice;

// Sign-in to an existing account on a device without its own vault: fetches the account's
// wrapped key, checks that the password opens it, stores it and marks setup pending.
// The address and password wait in `orchestrator` for the setup that follows. Uses
// services.signInFlow.
class RemoteLoginScreen : public QWidget {
    Q_OBJECT
  public:
    RemoteLoginScreen(SignInServices services, RegistrationOrchestrator& orchestrator,
                      std::optional<QString> email, std::function<void()> onComplete,
                      std::function<void()> onBack, QWidget* parent = nullptr);
    RemoteLoginViewModel* viewModel() const { return m_vm; }
    void submit();

  private:
    void refresh();

    SignInServices m_services;
    RemoteLoginViewModel* m_vm;
    QLineEdit* m_email;
    QLineEdit* m_password;
    FieldError* m_emailError;
    FieldError* m_passwordError;
    SignInNotice* m_notice;
    PrimaryButton* m_login;
    TaskScope m_tasks{QStringLiteral("RemoteLoginScreen")};
};

} // namespace quorvan
