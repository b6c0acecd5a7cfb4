#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/local_sync_backend.h"

#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <QLineEdit>

namespace quorvan {

class AppDialog;
class LocalSyncViewModel;

namespace syncui {
class SyncPeopleSource;
}

// What the local sync screens and dialogs work with.
struct SyncScreenServices {
    LocalSyncViewModel* sync = nullptr;
    syncui::SyncPeopleSource* people = nullptr;
};

struct PairingDialogOptions {
    std::optional<syncui::NearbyDevice> preSelectedDevice;
    QString pairingType = QStringLiteral("sync");
    // List every discovered device instead of this user's unpaired own devices.
    bool liveSharingDevices = false;
    QSet<QString> excludeDeviceIds;
    bool bridgeMove = false;
};

// This device as the initiator of a pairing: pick a nearby device, show the six-digit code, follow
// the other device until it confirms, rejects or refuses, or the code expires.
class PairingDialog : public QWidget {
    Q_OBJECT
  public:
    enum class Step { discover, waitingForCode, syncingShares, success, failure };

    PairingDialog(SyncScreenServices services, PairingDialogOptions options, QWidget* parent = nullptr);

    // True when closed with Done after a successful pairing; false otherwise.
    static QCoro::Task<bool> show(const QWidget* context, SyncScreenServices services,
                                  PairingDialogOptions options = {});

    Step step() const { return m_step; }
    const std::optional<QString>& errorText() const { return m_error; }
    const QString& pairingType() const { return m_options.pairingType; }

  private:
    void start();
    QCoro::Task<void> startDiscovery();
    QCoro::Task<void> selectDevice(syncui::NearbyDevice device);
    QCoro::Task<void> complete();
    void followPairing();
    void fail(const QString& text);
    void setStep(Step step);
    void rebuild();
    QWidget* discoverContent();
    QList<syncui::NearbyDevice> candidates() const;
    void cancel();

    SyncScreenServices m_s;
    PairingDialogOptions m_options;
    Step m_step = Step::discover;
    std::optional<syncui::NearbyDevice> m_selected;
    std::optional<QString> m_code;
    std::optional<QString> m_error;
    bool m_busy = false;
    // Cancelled while the other device was being asked: closes once the request has ended.
    bool m_cancelling = false;
    bool m_starting = false;
    bool m_completing = false;
    QTimer m_countdown;
    QPointer<AppDialog> m_dialog;
    TaskScope m_tasks{QStringLiteral("PairingDialog")};
};

// The responder side: who asks, the code field, accept or reject.
class IncomingPairingDialog : public QWidget {
    Q_OBJECT
  public:
    enum class Step { enterCode, processing, success, failure };

    IncomingPairingDialog(SyncScreenServices services, sync::PairRequest request, QWidget* parent = nullptr);
    ~IncomingPairingDialog() override;

    Step step() const { return m_step; }
    QLineEdit* codeField() const { return m_field; }

  private:
    QCoro::Task<void> accept();
    void reject();
    void dismiss();
    void onModelChanged();
    void rebuild();

    SyncScreenServices m_s;
    // The model told that this dialog is on screen, while it lives.
    QPointer<LocalSyncViewModel> m_shownTo;
    sync::PairRequest m_request;
    Step m_step = Step::enterCode;
    QString m_code;
    std::optional<QString> m_error;
    bool m_dismissing = false;
    QPointer<QLineEdit> m_field;
    QPointer<AppDialog> m_dialog;
    TaskScope m_tasks{QStringLiteral("IncomingPairingDialog")};
};

// Opens the incoming pairing dialog over the window whenever another device asks to pair, one
// dialog per requesting device at a time.
class PairingRequestListener : public QObject {
    Q_OBJECT
  public:
    // host: the window content the dialog covers.
    PairingRequestListener(SyncScreenServices services, QWidget* host);

  private:
    void check();
    QCoro::Task<void> open(sync::PairRequest request);

    SyncScreenServices m_s;
    QPointer<QWidget> m_host;
    std::optional<QString> m_shownFor;
    TaskScope m_tasks{QStringLiteral("PairingRequestListener")};
};

} // namespace quorvan
