/*
 * Works out which setup steps apply on this device and walks through them in one direction. The
 * constructor puts up a spinner and starts resolveSteps(), which waits for the biometric check,
 * fills m_steps and m_index, builds the header and scroll area and then calls showStep(). The step
 * views get a callback to next(), which raises m_index and shows the following step, or calls
 * onComplete from the last one. While the check is pending m_steps is empty, so currentStep()
 * gives nothing.
 */
#include "widgets/account/setup/setup_wizard_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/biometric_service.h"
#include "services/app/registration_orchestrator.h"
#include "widgets/account/setup/recovery_kit_step.h"
#include "widgets/account/setup/setup_steps.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/focus_ring.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSetupWizard, "quorvan.setupwizard")

std::vector<SetupStep> setupStepsFor(bool biometricsAvailable, bool includeRecoveryKey)
{
    // The order here is the order on screen, and done is always last. With both flags true the
    // result is recoveryKey, backupLocation, biometric, done; with both false it is
    // backupLocation, done.
    std::vector<SetupStep> steps;
    if (includeRecoveryKey) {
        steps.push_back(SetupStep::recoveryKey);
    }
    steps.push_back(SetupStep::backupLocation);
    if (biometricsAvailable) {
        steps.push_back(SetupStep::biometric);
    }
    steps.push_back(SetupStep::done);
    return steps;
}

int initialSetupStepIndex(const std::vector<SetupStep>& steps, bool recoveryKitSaved)
{
    // Index 1 is used only when recoveryKey really is in front. A saved kit with no such step must
    // give 0, or backupLocation would be skipped.
    return recoveryKitSaved && !steps.empty() && steps.front() == SetupStep::recoveryKey ? 1 : 0;
}

SetupWizardScreen::SetupWizardScreen(SignInServices services, SetupWizardOptions options, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_options(std::move(options))
{
    setObjectName(QStringLiteral("setupWizard"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    auto* progress = new BusySpinner(32);
    progress->setObjectName(QStringLiteral("setupResolving"));
    m_column->addWidget(progress, 0, Qt::AlignCenter);
    // Started last because a QCoro task runs at once up to its first wait. With no biometric
    // service, or one that is ready, the first step is built inside this constructor and its
    // stepChanged() comes before a caller can connect, so callers read currentStep() as well.
    m_tasks.start(resolveSteps(), "working out the setup steps");
}

std::optional<SetupStep> SetupWizardScreen::currentStep() const
{
    if (m_index < 0 || m_index >= int(m_steps.size())) {
        return std::nullopt;
    }
    return m_steps[size_t(m_index)];
}

QCoro::Task<> SetupWizardScreen::resolveSteps()
{
    const auto alive = m_tasks.guard();
    BiometricService* biometrics = m_services.biometrics;
    // isReady() is asked first because the wait ends only at the next ready signal. A null service
    // counts as no biometrics.
    if (biometrics && !biometrics->isReady()) {
        try {
            co_await qCoro(biometrics, &BiometricService::ready);
        } catch (const std::exception& error) {
            qCWarning(lcSetupWizard).noquote()
                << "SetupWizard: biometric check failed: " + QString::fromUtf8(error.what());
        }
    }
    if (!alive) {
        co_return;
    }
    m_steps = setupStepsFor(biometrics && biometrics->isAvailable(), m_options.includeRecoveryKey);
    m_index = initialSetupStepIndex(m_steps, m_options.recoveryKitSaved);

    // takeAt() hands the item over to the caller, so the spinner and its layout item are both
    // deleted here.
    while (auto* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    m_header = new QFrame;
    m_header->setObjectName(QStringLiteral("setup-progress"));
    auto* headerColumn = new QVBoxLayout(m_header);
    if (m_options.existingAccount) {
        auto* title =
            new ThemedLabel(l.format(l10n::key::quickSetupNewDeviceTitle, l.text(l10n::key::appTitle)),
                            TextRole::titleMedium, {}, 600);
        title->setAlignment(Qt::AlignCenter);
        title->setObjectName(QStringLiteral("setupDeviceTitle"));
        headerColumn->addWidget(title);
    }
    m_indicator = new StepProgressIndicator(int(m_steps.size()), m_index, 32, 40);
    headerColumn->addWidget(m_indicator, 0, Qt::AlignHCenter);
    m_stepOf = new ThemedLabel(QString(), TextRole::bodySmall);
    m_stepOf->setObjectName(QStringLiteral("setupStepOf"));
    m_stepOf->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(m_stepOf);
    m_column->addWidget(m_header);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    m_column->addWidget(line);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_column->addWidget(m_scroll, 1);
    showStep();
}

void SetupWizardScreen::showStep()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const auto step = currentStep();
    if (!step) {
        return;
    }
    m_indicator->setCurrentStep(m_index);
    m_stepOf->setText(
        FormatUtils::localizeDigits(l.format(l10n::key::quickSetupStepOf, m_index + 1, int(m_steps.size()))));
    QWidget* view = nullptr;
    const auto next = [this] { this->next(); };
    switch (*step) {
    case SetupStep::recoveryKey:
        view = new RecoveryKitStep(m_services, m_options.orchestrator, next, m_options.onError, true);
        break;
    case SetupStep::backupLocation:
        view = new BackupLocationStep(m_services, next);
        break;
    case SetupStep::biometric:
        view = new BiometricStep(m_services, next,
                                 m_options.orchestrator ? m_options.orchestrator->password() : std::nullopt);
        break;
    case SetupStep::done:
        view = new SetupDoneStep(next);
        break;
    }
    // The stretches on both sides take what is left once the view has reached its 500 pixels.
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->addStretch();
    view->setMaximumWidth(500);
    row->addWidget(view, 1);
    row->addStretch();
    // next() can be running from a callback of the old step, so that view is taken out first and
    // deleted later. Left in place, setWidget() would delete it at once.
    if (QWidget* old = m_scroll->takeWidget()) {
        old->deleteLater();
    }
    m_scroll->setWidget(holder);
    m_scroll->verticalScrollBar()->setValue(0);
    m_stepView = view;
    if (view->focusProxy()) {
        // Once shown: the step before held the keys, and they went with it. The wizard is walked
        // from the keyboard, so the focus is given as the keyboard gives it and the ring shows.
        QTimer::singleShot(0, view, [view] { FocusRing::focusFromKeyboard(view); });
    }
    // Must come after the view is built: BiometricStep is handed the password in its constructor
    // call.
    releasePasswordWhenDone();
    Q_EMIT stepChanged();
}

void SetupWizardScreen::releasePasswordWhenDone()
{
    if (!m_options.orchestrator) {
        return;
    }
    // Looks only at the steps after the current one. With backupLocation at 1, biometric at 2 and
    // done at 3, the password is kept at index 1 and forgotten at index 2. On the last step the
    // range is empty.
    const auto ahead = m_steps.begin() + std::min(qsizetype(m_index) + 1, qsizetype(m_steps.size()));
    if (std::find(ahead, m_steps.end(), SetupStep::biometric) == m_steps.end()) {
        m_options.orchestrator->forgetPassword();
    }
}

void SetupWizardScreen::next()
{
    if (m_index < int(m_steps.size()) - 1) {
        ++m_index;
        showStep();
        return;
    }
    if (m_options.onComplete) {
        m_options.onComplete();
    }
}

} // namespace quorvan
