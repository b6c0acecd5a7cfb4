#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/sync/pairing_dialogs.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

#include <QLineEdit>
#include <QMenu>
class QScrollArea;

namespace quorvan {

class SyncPeerSheet;

struct LocalSyncScreenServices : SyncScreenServices {
    // The vault title setting as stored.
    std::function<QString()> vaultTitle;
    // Opens the device-name dialog and stores the new title.
    std::function<QCoro::Task<void>(const QWidget* context)> editVaultTitle;
    // Hands an invitation link to the system; false when nothing opened it.
    std::function<bool(const QUrl&)> openLink;
};

struct LocalSyncScreenOptions {
    // Shown inside the content pane: no app bar.
    bool embedded = false;
    bool openPairingOnStart = false;
    bool openSharingPairingOnStart = false;
};

// Where the user turns local sync on and off and manages this device, the other paired devices
// and the people items are shared with.
class LocalSyncScreen : public QWidget {
    Q_OBJECT
  public:
    LocalSyncScreen(LocalSyncScreenServices services, LocalSyncScreenOptions options = {},
                    QWidget* parent = nullptr);

    bool isSyncingAll() const { return m_syncingAll; }
    SplitActionButton* syncAllButton() const { return m_syncAll; }

    // Turning local sync off, after the confirmation.
    QCoro::Task<void> confirmDisable();
    QCoro::Task<void> syncAll();
    // What a pull on the list (or the refresh key) does.
    QCoro::Task<void> refreshAll();
    void showDeviceSheet(const QString& deviceId);
    void showContactSheet(const QString& contactId);
    void showSiblingUserSheet(const QString& userIdHash);
    void showAddPersonSheet();
    // The network help card, when the menu asks for it.
    void openNetworkHelp();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    // Each section's header stays at the top of the list while its rows scroll under it.
    void pinSectionHeaders();
    QWidget* enablePrompt();
    QWidget* thisDeviceHeader(bool narrow);
    QWidget* statusRow();
    QWidget* syncAllBlock(bool stacked);
    QWidget* networkHelpCard();
    QWidget* devicesSection();
    QWidget* peopleSection();
    bool isBusy() const;
    std::optional<QString> shownVaultTitle() const;

    QCoro::Task<void> syncWithDevice(QString deviceId, bool fullSync);
    void rePairDevice(const QString& deviceId);
    QCoro::Task<void> confirmRemoveDevice(QString deviceId, QString name);
    QCoro::Task<void> syncContact(QString contactId, bool everything);
    void rePairSharingContact(const QString& contactId);
    QCoro::Task<void> confirmRemoveSharingContact(QString contactId, QString name, bool wholeUser);
    QCoro::Task<void> confirmSwitchConnection(QString userIdHash);
    void openSetupSharing();
    void sendInvite();
    void openPairing(PairingDialogOptions options);
    void showMessage(const QString& text);
    QCoro::Task<void> promptGatewayConflict(QList<db::SharingContact> contacts);

    LocalSyncScreenServices m_s;
    LocalSyncScreenOptions m_options;
    bool m_syncingAll = false;
    bool m_devicesExpanded = false;
    bool m_peopleExpanded = false;
    bool m_networkHelpRequested = false;
    bool m_networkHelpDismissed = false;
    bool m_gatewayPromptOpen = false;
    bool m_lastNarrow = false;
    QString m_inviteEmail;
    QPointer<QWidget> m_body;
    QPointer<QScrollArea> m_scroll;
    QPointer<SplitActionButton> m_syncAll;
    QPointer<QLineEdit> m_inviteField;
    TaskScope m_tasks{QStringLiteral("LocalSyncScreen")};
};

} // namespace quorvan
