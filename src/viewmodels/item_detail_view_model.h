#pragma once

#include "database/models/item_payload.h"
#include "database/models/vault_file.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/records/link_service.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class AuthService;
class ItemsRepository;
class VaultFilesRepository;

// One share row of an item, outgoing or received.
struct ItemShare {
    QString shareId;
    QString accessLevel; // "read" or "edit"
    bool revoked = false;
    std::optional<qint64> expiresAt; // milliseconds since the epoch
    std::optional<QString> ownerContactId;
    std::optional<QString> recipientContactId;

    bool isExpired(qint64 nowMs) const { return expiresAt && *expiresAt <= nowMs; }
    bool operator==(const ItemShare&) const = default;
};

// What the read view needs of the sharing store; without one an item has no shares.
class ItemSharesSource {
  public:
    virtual ~ItemSharesSource() = default;
    virtual QCoro::Task<QList<ItemShare>> getSharesForItem(QString itemId) = 0;
    // Once the sharing services have ended the shares of the deleted item (they decline those
    // received from others on the item store's notice): whether every owner heard of it (true
    // when there was none).
    virtual QCoro::Task<bool> ownersToldOfDeletion(QString itemId) = 0;
};

struct ItemDetailServices {
    ItemsRepository* items = nullptr;
    LinkService* links = nullptr;
    AuthService* auth = nullptr;
    VaultFilesRepository* files = nullptr; // optional
    ItemSharesSource* shares = nullptr;    // optional
};

// The state behind the read view of one item: the item, its opened payload, links both ways
// and the items at their other ends, attachments and shares; reloads when links change or the
// vault's feed tells of a change to what it shows, and offers link, delete and duplicate.
class ItemDetailViewModel : public QObject {
    Q_OBJECT
  public:
    ItemDetailViewModel(ItemDetailServices services, QString itemId, QObject* parent = nullptr);
    ~ItemDetailViewModel() override;

    const QString& itemId() const { return m_itemId; }
    const std::optional<VaultItem>& item() const { return m_item; }
    const std::optional<OrderedJson>& payload() const { return m_payload; }
    bool payloadUndecryptable() const { return m_payloadUndecryptable; }
    const QList<Link>& forwardLinks() const { return m_forwardLinks; }
    const QList<Link>& reverseLinks() const { return m_reverseLinks; }
    const QList<VaultItem>& linkedItems() const { return m_linkedItems; }
    const QList<VaultFile>& files() const { return m_files; }
    const QList<ItemShare>& shares() const { return m_shares; }
    bool isLoading() const { return m_isLoading; }
    bool deletedElsewhere() const { return m_deletedElsewhere; }
    bool deletingHere() const { return m_deletingHere; }
    bool isReceivedShare() const;
    bool isReadOnlyReceived() const;
    // Not a read-only received share and the payload opened.
    bool editingAllowed() const { return !isReadOnlyReceived() && !m_payloadUndecryptable; }
    // Plain text of the item without its secrets (copy all, send).
    std::optional<QString> copyText() const;

    // A newer load supersedes a running one: only the newest sets the fields.
    // Completes once the item's state is current: a load overtaken by a newer one (a change
    // elsewhere came in meanwhile) ends quietly, the newer one showing the newer state.
    QCoro::Task<void> loadData(bool silent = false);
    QCoro::Task<bool> addLink(QString targetItemId);
    std::optional<Link> findLink(const QString& otherItemId) const;
    QCoro::Task<bool> removeLinkToItem(QString otherItemId);
    QCoro::Task<void> reloadShares();
    // Deleting an item received from others also declines their shares of it, as every delete
    // does: kept, the owner's next edit would bring it back. Whether every owner was told (true
    // for an item of one's own).
    QCoro::Task<bool> deleteItem();
    QCoro::Task<std::optional<QString>> duplicateItem(bool includeLinks);
    // Marks a task field done or open; refused for a read-only received share.
    QCoro::Task<void> setTaskComplete(QString fieldKey, bool completed);

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> loadOnce(bool silent);
    void onLinksChanged();
    QList<ItemShare> activeReceivedShares() const;
    QString filesSignature() const;
    QString sharesSignature() const;
    QCoro::Task<void> removeDuplicateLinks(TaskGuard alive);
    QCoro::Task<void> loadLinkedItems(TaskGuard alive);

    ItemDetailServices m_s;
    QString m_itemId;
    std::optional<VaultItem> m_item;
    std::optional<OrderedJson> m_payload;
    bool m_payloadUndecryptable = false;
    QList<Link> m_forwardLinks;
    QList<Link> m_reverseLinks;
    QList<VaultItem> m_linkedItems;
    QList<VaultFile> m_files;
    QList<ItemShare> m_shares;
    bool m_isLoading = false;
    // Set once a load starts changing what is held, cleared when a load ends: still set at the start
    // of a load, an overtaken load changed it and no one was told.
    bool m_unannounced = false;
    bool m_deletedElsewhere = false;
    bool m_deletingHere = false;
    // A files notice came since the last load ended.
    bool m_filesNoticed = false;
    // Our own link clean-up must not start the reload it would otherwise cause.
    int m_ownLinkWrites = 0;
    TaskScope m_tasks{QStringLiteral("ItemDetailViewModel")};
};

} // namespace quorvan
