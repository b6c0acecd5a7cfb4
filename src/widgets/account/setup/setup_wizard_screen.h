#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace quorvan {

class RegistrationOrchestrator;
class StepProgressIndicator;
class ThemedLabel;

enum class SetupStep { recoveryKey, backupLocation, biometric, done };

std::vector<SetupStep> setupStepsFor(bool biometricsAvailable, bool includeRecoveryKey);
int initialSetupStepIndex(const std::vector<SetupStep>& steps, bool recoveryKitSaved);

struct SetupWizardOptions {
    bool includeRecoveryKey = true;
    bool recoveryKitSaved = false;
    bool existingAccount = false;
    // The recovery key and the master password of the flow (the biometric step takes it).
    RegistrationOrchestrator* orchestrator = nullptr;
    std::function<void()> onComplete;
    std::function<void(QString message)> onError;
};

// The first-run setup: recovery key, backup location, biometric unlock (only where available)
// and done, strictly forward, under a progress header.
class SetupWizardScreen : public QWidget {
    Q_OBJECT
  public:
    SetupWizardScreen(SignInServices services, SetupWizardOptions options, QWidget* parent = nullptr);

    const std::vector<SetupStep>& steps() const { return m_steps; }
    int currentIndex() const { return m_index; }
    std::optional<SetupStep> currentStep() const;
    QWidget* currentStepView() const { return m_stepView; }
    void next();

  Q_SIGNALS:
    void stepChanged();

  private:
    QCoro::Task<> resolveSteps();
    void showStep();
    // Wipes the flow's password once no step ahead asks for it.
    void releasePasswordWhenDone();

    SignInServices m_services;
    SetupWizardOptions m_options;
    std::vector<SetupStep> m_steps;
    int m_index = 0;
    QVBoxLayout* m_column;
    QWidget* m_header = nullptr;
    StepProgressIndicator* m_indicator = nullptr;
    ThemedLabel* m_stepOf = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPointer<QWidget> m_stepView;
    TaskScope m_tasks{QStringLiteral("SetupWizardScreen")};
};

} // namespace quorvan
