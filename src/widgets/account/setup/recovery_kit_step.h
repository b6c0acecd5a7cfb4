#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorvan {

class AppCheckbox;
class PrimaryButton;
class RegistrationOrchestrator;

// Creates the account's recovery key, shows it, lets the user copy it and save the recovery kit
// PDF, asks for confirmation, then stores the recovery material at the service and locally.
// Uses services.auth, .clipboard (optional), .saveFile (optional).
class RecoveryKitStep : public QWidget {
    Q_OBJECT
  public:
    RecoveryKitStep(SignInServices services, RegistrationOrchestrator* orchestrator,
                    std::function<void()> onComplete, std::function<void(QString)> onError, bool embedded,
                    QWidget* parent = nullptr);

    QCoro::Task<> generate();
    QCoro::Task<> copyToClipboard();
    QCoro::Task<> downloadPdf();
    QCoro::Task<> saveAndProceed();
    void setConfirmed(bool confirmed);

    bool isBusy() const { return m_busy; }
    bool pdfSaved() const { return m_pdfSaved; }
    bool copied() const { return m_copied; }
    bool canContinue() const { return (m_copied || m_pdfSaved) && m_confirmed && !m_saving; }
    QString shownKey() const;

  Q_SIGNALS:
    void stateChanged();

  protected:
    // A click on the sentence beside the box ticks it, as on the box itself; the key's box
    // fits the key to its width.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    // Gives the copy button the keys once the key shows, unless the user has put them elsewhere.
    void focusCopyOnceShown();
    // The key on one line at the largest size that fits the box, from 14 pt down to 9.
    void fitKey();

    SignInServices m_services;
    QPointer<RegistrationOrchestrator> m_orchestrator;
    std::function<void()> m_onComplete;
    std::function<void(QString)> m_onError;
    bool m_busy = false;
    bool m_pdfSaved = false;
    bool m_copied = false;
    bool m_confirmed = false;
    bool m_saving = false;
    bool m_generated = false;

    QWidget* m_progress = nullptr;
    QWidget* m_keyArea = nullptr;
    QLabel* m_key = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_pdf = nullptr;
    AppCheckbox* m_confirm = nullptr;
    QLabel* m_confirmText = nullptr;
    QLabel* m_confirmHint = nullptr;
    PrimaryButton* m_continue = nullptr;
    TaskScope m_tasks{QStringLiteral("RecoveryKitStep")};
};

// Groups a recovery key into fours joined by "-" (a trailing "-" dropped).
QString groupRecoveryKey(const QString& key);

} // namespace quorvan
