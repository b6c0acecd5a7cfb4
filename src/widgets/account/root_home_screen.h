#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedLayout;

namespace quorvan {

class RegistrationOrchestrator;

enum class RegistrationStep { registration, recoveryKit, emailVerification, remoteLogin, setup, done };
// "_RegistrationStep." followed by the value's name.
QString toString(RegistrationStep step);

// What the home screen needs beyond the sign-in services; every member is optional.
struct RootHomeHooks {
    // The main interface; given the action that shows the e-mail verification step.
    std::function<QWidget*(std::function<void()> onShowEmailVerification)> makeHomeContent;
    // Entry tasks over the main interface, once per life of the screen.
    std::function<QCoro::Task<>(QWidget* context)> showWhatsNew;
    std::function<QCoro::Task<>(QWidget* context, TaskGuard alive)> backupLocationPrompt;
    std::function<void(QWidget* context)> checkForUpdates;
    // Records the running version as the last one whose release notes were shown.
    std::function<QCoro::Task<>()> markWhatsNewShown;
};

// Decides what fills the window: the first-launch check, a registration step, the login screen,
// the e-mail verification screen or the main interface; moves between registration steps and
// resumes an unfinished setup after sign-in. It watches AuthService and SessionManager.
class RootHomeScreen : public QWidget {
    Q_OBJECT
  public:
    RootHomeScreen(SignInServices services, RootHomeHooks hooks = {}, QWidget* parent = nullptr);
    ~RootHomeScreen() override;

    std::optional<RegistrationStep> step() const { return m_step; }
    // The view shown now (object names: "homeProgress", "registrationScreen", "loginScreen", ...).
    QWidget* currentView() const { return m_current; }
    RegistrationOrchestrator* orchestrator() const { return m_orchestrator; }

  Q_SIGNALS:
    void viewChanged(QWidget* view);

  private:
    bool needsVerification() const;
    QCoro::Task<> checkFirstLaunch();
    QCoro::Task<> navigateToNextRegistrationStep();
    QCoro::Task<> maybeResumeSetup();
    QCoro::Task<> checkRecoveryKitStatus();
    QCoro::Task<> runWhatsNewThenBackupPrompt();
    QCoro::Task<> onSetupComplete();
    QCoro::Task<> onRecoveryKitComplete();
    void onAuthChanged();
    void onRegistrationError(const QString& message);
    void setStep(std::optional<RegistrationStep> step);
    void rebuild();
    void showView(const QString& key, const std::function<QWidget*()>& make);

    SignInServices m_services;
    RootHomeHooks m_hooks;
    RegistrationOrchestrator* m_orchestrator;
    std::optional<RegistrationStep> m_step;
    bool m_checkingFirstLaunch = true;
    bool m_firstLaunch = false;
    bool m_updateScheduled = false;
    bool m_releaseNotesScheduled = false;
    bool m_kitReminderScheduled = false;
    bool m_wizardWithRecoveryKey = false;
    bool m_wizardKitSaved = false;
    bool m_wizardExistingAccount = false;
    bool m_resumeChecked = false;
    bool m_resumingSetup = false;
    std::optional<QString> m_remoteLoginEmail;
    std::shared_ptr<std::function<void()>> m_promptHandler;

    QStackedLayout* m_stack;
    QPointer<QWidget> m_current;
    QString m_currentKey;
    TaskScope m_tasks{QStringLiteral("RootHomeScreen")};
};

} // namespace quorvan
