#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_engine.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvan {

class PrimaryButton;
class SharingViewModel;
struct SharingUser;

// What the share sheet closes with; closing it otherwise gives none.
enum class ShareSheetResult { shared, stoppedSharing, setupSharing };

// One choice of how long a share lasts from the moment it is sent; none lasts for ever.
struct ShareExpiryOption {
    std::string_view label;
    std::optional<qint64> durationMs;
};
const QList<ShareExpiryOption>& shareExpiryOptions();
// The option nearest to an expiry instant, by whole minutes; ties go to the shorter option.
int nearestExpiryOption(std::optional<qint64> expiresAt, qint64 nowMs);

// What the sheet needs besides the view model: the items list's reload, the way to setting up
// sharing with a person, and the mail program for invitations.
struct ShareSheetHooks {
    std::function<QCoro::Task<void>()> reloadSharedState;
    std::function<void(const QWidget* context)> setupSharing;
    std::function<bool(const QUrl&)> openUrl;
    // The product's web-site address in the invitation text.
    QString productSite = QStringLiteral("https://quorvan.app");
};

// The modal sheet in which the user shares one or more items with people paired for sharing:
// who, with which access each, for how long, and stopping what is shared with one person.
class ShareBottomSheet : public QWidget {
    Q_OBJECT
  public:
    ShareBottomSheet(SharingViewModel& viewModel, QStringList itemIds, ShareSheetHooks hooks,
                     QWidget* parent = nullptr);

    // Opens the sheet over `context`'s window; true when sharing changed.
    static QCoro::Task<bool> show(const QWidget* context, SharingViewModel& viewModel, QStringList itemIds,
                                  ShareSheetHooks hooks);

    // ---- state, for tests ----
    QStringList selectedUserIds() const { return m_selected; }
    QString accessFor(const QString& userIdHash) const
    {
        return m_access.value(userIdHash, QStringLiteral("read"));
    }
    QSet<QString> existingShareUserIds() const { return m_existing; }
    int selectedExpiry() const { return m_expiry; }
    bool isSharing() const { return m_isSharing; }
    std::optional<qint64> expiresAtMs() const;
    QPushButton* shareButton() const;
    QSize sizeHint() const override;
    // The pre-fill from the items' current shares has run.
    bool isPrefilled() const { return m_prefilled; }

    void toggleUser(const QString& userIdHash);
    void setAccess(const QString& userIdHash, const QString& level);
    void chooseExpiry(int index);
    QCoro::Task<void> shareItems();
    QCoro::Task<void> confirmStopSharing(SharingUser user);
    QCoro::Task<void> sendInvite();

  Q_SIGNALS:
    void stateChanged();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild();
    void fitToWindow();
    QWidget* buildPersonTile(const SharingUser& user);
    QWidget* buildExpiryTile();
    QWidget* buildInviteSection();
    void refreshShareButton();
    QCoro::Task<void> prefillFromExistingShares();
    void closeWith(std::optional<ShareSheetResult> result);
    void showOutcome(sharing::ShareSendOutcome outcome);

    SharingViewModel& m_vm;
    QStringList m_itemIds;
    ShareSheetHooks m_hooks;
    QStringList m_selected;
    QHash<QString, QString> m_access;
    QSet<QString> m_existing;
    int m_expiry;
    bool m_expiryExpanded = false;
    bool m_inviteExpanded = false;
    bool m_isSharing = false;
    bool m_shareDone = false;
    bool m_inviteSent = false;
    bool m_prefilled = false;
    QString m_inviteText;
    QVBoxLayout* m_content;
    PrimaryButton* m_shareButton = nullptr;
    QLineEdit* m_inviteField = nullptr;
    TaskScope m_tasks{QStringLiteral("ShareBottomSheet")};
};

} // namespace quorvan
