#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/unlock_widgets.h"

#include <QWidget>

class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace quorvan {

class AuthAccountChip;
class FieldError;
class LoginViewModel;
class PrimaryButton;
class RegistrationOrchestrator;
class SignInNotice;
class ThemedLabel;

// Sign-in while nobody is signed in on this device: account service (with second factor) and
// local vault with one master password. It never navigates: AuthService notifies and the home
// screen decides what comes next. Uses services.auth, .signInFlow, .settings, .biometrics,
// .autoLock (optional ones may be null).
class LoginScreen : public QWidget {
    Q_OBJECT
  public:
    LoginScreen(SignInServices services, RegistrationOrchestrator& orchestrator, QWidget* parent = nullptr);

    LoginViewModel* viewModel() const { return m_vm; }
    UnlockStage stage() const { return m_stage; }
    bool hasRememberedEmail() const { return m_rememberedEmail; }
    // Validates the form and runs the sign-in (login button and Enter).
    void submit();

  Q_SIGNALS:
    void ready();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QCoro::Task<> loadUserData();
    // Gives `field` the keys once the screen shows in its window: the remembered address may
    // arrive before the screen is placed there, when the window's size is not yet known.
    void focusWhenShown(QLineEdit* field, bool desktopOnly);
    QCoro::Task<> promptForBiometricEnrollment(QString password);
    QCoro::Task<> accountDeleted();
    void refresh();
    void showRecovered();

    SignInServices m_services;
    LoginViewModel* m_vm;
    UnlockStage m_stage;
    bool m_rememberedEmail = false;
    bool m_biometricAttempted = false;
    bool m_promptBusy = false;
    // A sign-in typed into the form is running.
    bool m_submitted = false;
    QLineEdit* m_focusOnShow = nullptr;
    // The field the form starts in, for the keys when the screen shows again.
    QLineEdit* m_startField = nullptr;
    bool m_focusDesktopOnly = false;

    QWidget* m_chipSlot = nullptr;
    QStackedWidget* m_stages = nullptr;
    QWidget* m_emailRow = nullptr;
    QLineEdit* m_email = nullptr;
    FieldError* m_emailError = nullptr;
    QLineEdit* m_password = nullptr;
    FieldError* m_passwordError = nullptr;
    SignInNotice* m_notice = nullptr;
    // After an account recovery from here: the master password changed, sign in with the new one.
    ThemedLabel* m_recovered = nullptr;
    PrimaryButton* m_login = nullptr;
    class BiometricRetryButton* m_retry = nullptr;
    TaskScope m_tasks{QStringLiteral("LoginScreen")};
};

} // namespace quorvan
