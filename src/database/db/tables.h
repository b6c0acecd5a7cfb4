#pragma once

// Rows, Companions (insert-and-update holders) and table classes of the vault database.
// Row field `fooBar` is SQL column `foo_bar`; a Nullable<T> field is a nullable column.
// Companion fields are Value<...>: `{}` absent, a value present (std::nullopt writes NULL).
// `Companion::insert(required...)` makes the columns an insert must give present; set the
// optional ones afterwards. A Companion's `rowid` is never written.

#include "database/db/table.h"

#include <QMap>

namespace quorvan::db {

// ---------------------------------------------------------------- items

struct Item {
    QString id;
    QString type;
    Nullable<QByteArray> encryptedName;
    QByteArray encryptedBlob;
    qint64 version = 0;
    qint64 lastModified = 0;
    bool tombstone = false;
    qint64 size = 0;
    Nullable<QString> lastEditedByDeviceId;
    Nullable<QString> lastEditedByLabel;
    qint64 fileCount = 0;
    Nullable<qint64> contentModifiedAt;
    QUORVAN_DB_ROW(Item)
};

struct ItemsCompanion {
    Value<QString> id;
    Value<QString> type;
    Value<Nullable<QByteArray>> encryptedName;
    Value<QByteArray> encryptedBlob;
    Value<qint64> version;
    Value<qint64> lastModified;
    Value<bool> tombstone;
    Value<qint64> size;
    Value<Nullable<QString>> lastEditedByDeviceId;
    Value<Nullable<QString>> lastEditedByLabel;
    Value<qint64> fileCount;
    Value<Nullable<qint64>> contentModifiedAt;
    Value<qint64> rowid;
    static ItemsCompanion insert(QString id, QString type, QByteArray encryptedBlob, qint64 version,
                                 qint64 lastModified);
    QUORVAN_DB_COMPANION(ItemsCompanion)
};

// What the items of the vault take up, live and deleted (their size column summed).
struct ItemSizes {
    qint64 live = 0;
    qint64 deleted = 0;
};

class ItemsTable : public Table<Item, ItemsCompanion> {
  public:
    using Table::Table;
    // Every item id, or only those of items not deleted.
    QStringList ids(Connection& c, bool liveOnly) const;
    // Counts and latest changes of the items, their attachments and links in one text: it differs
    // whenever any of them changed since it was taken.
    QString vaultStateToken(Connection& c) const;
    QFuture<QStringList> ids(bool liveOnly) const;
    // Items not deleted that no change-log operation names (written before the log existed).
    QFuture<QStringList> liveIdsWithoutOperations() const;
    qint64 countLive(Connection& c) const;
    qint64 countDeleted(Connection& c) const;
    // Whether the item has a row here and it is deleted.
    bool isDeleted(Connection& c, const QString& id) const;
    ItemSizes sizes(Connection& c) const;
    // Per type, the items not deleted, types in the order their first item was stored.
    QList<std::pair<QString, qint64>> liveTypeCounts(Connection& c) const;
    QList<qint64> liveModifiedTimes(Connection& c) const;
    // Raises the edit counter and the modification time as an edit of `deviceId` that changed no
    // content (its links, attachments or shares changed): whoever moves the time is its last editor.
    int touchEdited(Connection& c, const QString& id, qint64 now, const QString& deviceId) const;
    // Sets file_count to the item's attachments that are not deleted.
    int recountFiles(Connection& c, const QString& id) const;
    // The same for every item.
    int recountAllFiles(Connection& c) const;
};

// ---------------------------------------------------------------- links

struct Link {
    QString id;
    QString fromId;
    QString toId;
    QString role;
    qint64 createdAt = 0;
    qint64 size = 0;
    QUORVAN_DB_ROW(Link)
};

struct LinksCompanion {
    Value<QString> id;
    Value<QString> fromId;
    Value<QString> toId;
    Value<QString> role;
    Value<qint64> createdAt;
    Value<qint64> size;
    Value<qint64> rowid;
    static LinksCompanion insert(QString id, QString fromId, QString toId, QString role, qint64 createdAt);
    QUORVAN_DB_COMPANION(LinksCompanion)
};

class LinksTable : public Table<Link, LinksCompanion> {
  public:
    using Table::Table;
    qint64 count(Connection& c) const;
    qint64 totalSize(Connection& c) const;
    int removeOfItem(Connection& c, const QString& itemId) const;
    // Links whose either end is no longer in items.
    int purgeDangling(Connection& c) const;
};

// ---------------------------------------------------------------- search_index

struct SearchIndexData {
    QString tokenHash;
    QString itemId;
    Nullable<QString> fieldKey;
    qint64 weight = 0;
    QUORVAN_DB_ROW(SearchIndexData)
};

struct SearchIndexCompanion {
    Value<QString> tokenHash;
    Value<QString> itemId;
    Value<Nullable<QString>> fieldKey;
    Value<qint64> weight;
    Value<qint64> rowid;
    static SearchIndexCompanion insert(QString tokenHash, QString itemId, qint64 weight);
    QUORVAN_DB_COMPANION(SearchIndexCompanion)
};

struct SearchMatch {
    QString itemId;
    Nullable<QString> fieldKey; // none for the item's name
    bool operator==(const SearchMatch&) const = default;
    bool operator<(const SearchMatch& o) const;
};

class SearchIndexTable : public Table<SearchIndexData, SearchIndexCompanion> {
  public:
    using Table::Table;
    // Deletes the item's rows of one field (`field_key IS NULL` for the name).
    int clearField(Connection& c, const QString& itemId, const Nullable<QString>& fieldKey) const;
    // One row per hash, weight 1, in one batch.
    void insertTokens(Connection& c, const QString& itemId, const Nullable<QString>& fieldKey,
                      const QStringList& tokenHashes) const;
    // The (item, field) pairs holding every hash; nothing for no hashes.
    QList<SearchMatch> search(Connection& c, const QStringList& tokenHashes) const;
};

// ---------------------------------------------------------------- change_log

struct ChangeLogData {
    QString opId;
    QString itemId;
    QString opType;
    Nullable<QByteArray> payload;
    qint64 timestamp = 0;
    QString deviceId;
    qint64 sequence = 0;
    QUORVAN_DB_ROW(ChangeLogData)
};

struct ChangeLogCompanion {
    Value<QString> opId;
    Value<QString> itemId;
    Value<QString> opType;
    Value<Nullable<QByteArray>> payload;
    Value<qint64> timestamp;
    Value<QString> deviceId;
    Value<qint64> sequence;
    Value<qint64> rowid;
    static ChangeLogCompanion insert(QString opId, QString itemId, QString opType, qint64 timestamp,
                                     QString deviceId);
    QUORVAN_DB_COMPANION(ChangeLogCompanion)
};

class ChangeLogTable : public Table<ChangeLogData, ChangeLogCompanion> {
  public:
    using Table::Table;
    // The device's highest sequence; none without operations of the device.
    QFuture<std::optional<qint64>> highestSequenceOf(const QString& deviceId) const;
    std::optional<ChangeLogData> newestOf(Connection& c, const QString& deviceId) const;
    // The device's operations by sequence.
    QList<ChangeLogData> operationsOf(Connection& c, const QString& deviceId) const;
    // Per origin, the lowest file operation that lacks its payload.
    QMap<QString, qint64> fileOperationHoles(Connection& c) const;
    // Empties change_log, version_vectors and peer_knowledge together.
    void clearAll(Connection& c) const;
};

// ---------------------------------------------------------------- app_settings

struct AppSetting {
    QString key;
    QString value;
    QUORVAN_DB_ROW(AppSetting)
};

struct AppSettingsCompanion {
    Value<QString> key;
    Value<QString> value;
    Value<qint64> rowid;
    static AppSettingsCompanion insert(QString key, QString value);
    QUORVAN_DB_COMPANION(AppSettingsCompanion)
};

class AppSettingsTable : public Table<AppSetting, AppSettingsCompanion> {
  public:
    using Table::Table;
    // The value under exactly this key, or nothing when the setting was never saved.
    std::optional<QString> read(Connection& c, const QString& key) const;
    bool isSet(Connection& c, const QString& key) const { return read(c, key).has_value(); }
    void save(Connection& c, const QString& key, const QString& value) const;
    // Deleting a missing key is no error.
    void deleteKey(Connection& c, const QString& key) const;
    // Every setting whose key matches the SQL LIKE pattern, as key and value.
    QList<AppSetting> readMatching(Connection& c, const QString& likePattern) const;

    QFuture<std::optional<QString>> read(const QString& key) const;
    QFuture<void> save(const QString& key, const QString& value) const;
    QFuture<void> deleteKey(const QString& key) const;
};

// ---------------------------------------------------------------- note_indices

struct NoteIndice {
    qint64 id = 0;
    QString itemId;
    QString fieldKey;
    qint64 lastModified = 0;
    QUORVAN_DB_ROW(NoteIndice)
};

struct NoteIndicesCompanion {
    Value<qint64> id;
    Value<QString> itemId;
    Value<QString> fieldKey;
    Value<qint64> lastModified;
    static NoteIndicesCompanion insert(QString itemId, QString fieldKey, qint64 lastModified);
    QUORVAN_DB_COMPANION(NoteIndicesCompanion)
};

class NoteIndicesTable : public Table<NoteIndice, NoteIndicesCompanion> {
  public:
    using Table::Table;
    int removeOfItem(Connection& c, const QString& itemId) const;
    // Rows whose item is no longer in items.
    int purgeOrphans(Connection& c) const;
};

// ---------------------------------------------------------------- task_indices

struct TaskIndice {
    qint64 id = 0;
    QString itemId;
    bool isCompleted = false;
    Nullable<qint64> dueDate;
    Nullable<qint64> reminderTime;
    Nullable<QString> listId;
    qint64 lastModified = 0;
    Nullable<QString> fieldKey;
    Nullable<qint64> completedAt;
    Nullable<QString> status;
    QUORVAN_DB_ROW(TaskIndice)
};

struct TaskIndicesCompanion {
    Value<qint64> id;
    Value<QString> itemId;
    Value<bool> isCompleted;
    Value<Nullable<qint64>> dueDate;
    Value<Nullable<qint64>> reminderTime;
    Value<Nullable<QString>> listId;
    Value<qint64> lastModified;
    Value<Nullable<QString>> fieldKey;
    Value<Nullable<qint64>> completedAt;
    Value<Nullable<QString>> status;
    static TaskIndicesCompanion insert(QString itemId, qint64 lastModified);
    QUORVAN_DB_COMPANION(TaskIndicesCompanion)
};

// A task due in a time window, with the type of the item that holds it.
struct DueTask {
    QString itemId;
    QString itemType;
    Nullable<QString> fieldKey;
    qint64 dueDate = 0;
    bool isCompleted = false;
    Nullable<QString> status;
};

class TaskIndicesTable : public Table<TaskIndice, TaskIndicesCompanion> {
  public:
    using Table::Table;
    // Tasks of items not deleted due in [from, below), by due date then row.
    QList<DueTask> dueBetween(Connection& c, qint64 from, qint64 below) const;
    // Embedded task rows (field_key neither NULL nor empty) of an item.
    int removeEmbedded(Connection& c, const QString& itemId) const;
    // Rows whose item_id or list_id is the item.
    int removeOfItemOrList(Connection& c, const QString& itemId) const;
    int purgeOrphans(Connection& c) const;
};

// ---------------------------------------------------------------- allowed_devices

struct AllowedDevice {
    QString deviceId;
    QString deviceName;
    QString publicKey;
    qint64 pairedAt = 0;
    Nullable<qint64> lastSyncAt;
    bool autoSync = false;
    bool isActive = true;
    Nullable<QString> userEmail;
    Nullable<QString> attestation;
    Nullable<QString> vaultTitle;
    Nullable<qint64> deactivatedAt;

    // A copy with the given fields replaced; nullable ones through Value so they can be nulled.
    struct Changes {
        std::optional<QString> deviceId, deviceName, publicKey;
        std::optional<qint64> pairedAt;
        Value<Nullable<qint64>> lastSyncAt;
        std::optional<bool> autoSync, isActive;
        Value<Nullable<QString>> userEmail, attestation, vaultTitle;
        Value<Nullable<qint64>> deactivatedAt;
    };
    AllowedDevice copyWith(const Changes& changes) const;
    QUORVAN_DB_ROW(AllowedDevice)
};

struct AllowedDevicesCompanion {
    Value<QString> deviceId;
    Value<QString> deviceName;
    Value<QString> publicKey;
    Value<qint64> pairedAt;
    Value<Nullable<qint64>> lastSyncAt;
    Value<bool> autoSync;
    Value<bool> isActive;
    Value<Nullable<QString>> userEmail;
    Value<Nullable<QString>> attestation;
    Value<Nullable<QString>> vaultTitle;
    Value<Nullable<qint64>> deactivatedAt;
    Value<qint64> rowid;
    static AllowedDevicesCompanion insert(QString deviceId, QString deviceName, QString publicKey,
                                          qint64 pairedAt);
    QUORVAN_DB_COMPANION(AllowedDevicesCompanion)
};

class AllowedDevicesTable : public Table<AllowedDevice, AllowedDevicesCompanion> {
  public:
    using Table::Table;
    // Devices not listed in retired_devices; only active ones when asked.
    QList<AllowedDevice> devices(Connection& c, bool activeOnly) const;
    // Rows marked active, retired or not.
    qint64 countActive(Connection& c) const;
    // Empties sync_metadata, allowed_devices and peer_knowledge together.
    void clearAllPairedData(Connection& c) const;
    // Deletes inactive rows of other ids that are not retired, with their sync_metadata and
    // peer_knowledge rows, together; gives their ids.
    QStringList forgetPeerUnpairs(Connection& c, const QString& keepDeviceId) const;
    // Deletes the device's row with its sync_metadata and peer_knowledge rows.
    void forgetDevice(Connection& c, const QString& deviceId) const;
    // Deletes the device's row with its sync_metadata row.
    void removeWithSyncState(Connection& c, const QString& deviceId) const;
    // Ids of other devices paired with this public key.
    QStringList idsWithKey(Connection& c, const QString& publicKey, const QString& exceptDeviceId) const;
    // Inserts the device as a fresh active pairing, or makes its row one (never synced, not
    // switched off).
    void restorePairing(Connection& c, const AllowedDevice& device) const;
    // Marks the device inactive; the time it was switched off is kept from an earlier switch-off.
    void switchOff(Connection& c, const QString& deviceId, qint64 at) const;
    // (device id, public key) of the active devices that share their key with another active one,
    // by key, newest pairing first.
    QList<std::pair<QString, QString>> activeKeyDuplicates(Connection& c) const;
};

// ---------------------------------------------------------------- sync_metadata

struct SyncMetadataData {
    QString deviceId;
    qint64 lastSyncAt = 0;
    Nullable<QString> lastSyncOpId;
    QString status;
    QUORVAN_DB_ROW(SyncMetadataData)
};

struct SyncMetadataCompanion {
    Value<QString> deviceId;
    Value<qint64> lastSyncAt;
    Value<Nullable<QString>> lastSyncOpId;
    Value<QString> status;
    Value<qint64> rowid;
    static SyncMetadataCompanion insert(QString deviceId, qint64 lastSyncAt);
    QUORVAN_DB_COMPANION(SyncMetadataCompanion)
};

class SyncMetadataTable : public Table<SyncMetadataData, SyncMetadataCompanion> {
  public:
    using Table::Table;
    // Insert-or-update of the peer's last exchange with status "idle"; last_sync_op_id kept.
    void recordExchange(Connection& c, const QString& deviceId, qint64 at) const;
    int removeOf(Connection& c, const QString& deviceId) const;
    // Peers whose sync was under way when the application stopped.
    QFuture<QStringList> syncingDeviceIds() const;
    QFuture<int> markIdle(const QString& deviceId) const;
};

// ---------------------------------------------------------------- sharing_contacts

struct SharingContact {
    QString contactId;
    QString contactName;
    QString publicKey;
    QString userIdHash;
    Nullable<QString> contactEmail;
    qint64 pairedAt = 0;
    Nullable<qint64> lastSeenAt;
    bool isActive = true;
    bool autoSync = true;
    bool isGateway = true;
    Nullable<QString> gatewayDeviceId;
    Nullable<QString> vaultTitle;
    Nullable<QString> heldByDeviceId;
    QUORVAN_DB_ROW(SharingContact)
};

struct SharingContactsCompanion {
    Value<QString> contactId;
    Value<QString> contactName;
    Value<QString> publicKey;
    Value<QString> userIdHash;
    Value<Nullable<QString>> contactEmail;
    Value<qint64> pairedAt;
    Value<Nullable<qint64>> lastSeenAt;
    Value<bool> isActive;
    Value<bool> autoSync;
    Value<bool> isGateway;
    Value<Nullable<QString>> gatewayDeviceId;
    Value<Nullable<QString>> vaultTitle;
    Value<Nullable<QString>> heldByDeviceId;
    Value<qint64> rowid;
    static SharingContactsCompanion insert(QString contactId, QString contactName, QString publicKey,
                                           QString userIdHash, qint64 pairedAt);
    QUORVAN_DB_COMPANION(SharingContactsCompanion)
};

class SharingContactsTable : public Table<SharingContact, SharingContactsCompanion> {
  public:
    using Table::Table;
    // The person's gateway: active, marked gateway, with a key, latest seen first.
    std::optional<SharingContact> gatewayOf(Connection& c, const QString& userIdHash) const;
    // The user hashes of active contacts with a key, each once, sorted.
    QFuture<QStringList> bridgeUserHashes() const;
    QFuture<int> setVaultTitle(const QString& contactId, const Nullable<QString>& title) const;

    // The lists below come in the order the contacts were paired.
    std::optional<SharingContact> contact(Connection& c, const QString& contactId) const;
    QList<SharingContact> active(Connection& c) const;
    QList<SharingContact> activeOfUser(Connection& c, const QString& userIdHash) const;
    QList<SharingContact> otherActiveOfUser(Connection& c, const QString& userIdHash,
                                            const QString& exceptContactId) const;
    // Contacts without a key, active or not.
    QList<SharingContact> keyless(Connection& c) const;
    QList<SharingContact> activeWithKey(Connection& c) const;
    QList<SharingContact> activeGatewaysWithKey(Connection& c) const;
    // Inserts the contact or overwrites its row; an existing row keeps its held_by_device_id.
    void save(Connection& c, const SharingContact& contact) const;
    int setGateway(Connection& c, const QString& contactId, const Nullable<QString>& gatewayDeviceId,
                   bool isGateway) const;
    int setAutoSync(Connection& c, const QString& contactId, bool enabled) const;
    int setLastSeen(Connection& c, const QString& contactId, qint64 time) const;
    // Marks the contact inactive; the row stays.
    int deactivate(Connection& c, const QString& contactId) const;
    // Deletes the person's keyless contacts other than `keepContactId`.
    int removeKeylessOfUser(Connection& c, const QString& userIdHash, const QString& keepContactId) const;
    int removeContacts(Connection& c, const QStringList& contactIds) const;
};

// ---------------------------------------------------------------- shared_items

struct SharedItem {
    QString shareId;
    QString itemId;
    Nullable<QString> ownerContactId;
    Nullable<QString> recipientContactId;
    QString accessLevel;
    Nullable<qint64> expiresAt;
    qint64 sharedAt = 0;
    Nullable<qint64> lastSyncedAt;
    bool isRevoked = false;
    Nullable<QString> originDeviceId;
    Nullable<QString> ownerEmail;
    Nullable<QString> recipientEmail;
    Nullable<QString> recipientUserIdHash;
    Nullable<QString> ownerUserIdHash;
    Nullable<qint64> sharingSetupUpdatedAt;
    Nullable<QString> lastUpdatedByDeviceId;
    Nullable<qint64> lastUpdatedAt;
    Nullable<QString> gatewayOwnDeviceId;
    QUORVAN_DB_ROW(SharedItem)
};

struct SharedItemsCompanion {
    Value<QString> shareId;
    Value<QString> itemId;
    Value<Nullable<QString>> ownerContactId;
    Value<Nullable<QString>> recipientContactId;
    Value<QString> accessLevel;
    Value<Nullable<qint64>> expiresAt;
    Value<qint64> sharedAt;
    Value<Nullable<qint64>> lastSyncedAt;
    Value<bool> isRevoked;
    Value<Nullable<QString>> originDeviceId;
    Value<Nullable<QString>> ownerEmail;
    Value<Nullable<QString>> recipientEmail;
    Value<Nullable<QString>> recipientUserIdHash;
    Value<Nullable<QString>> ownerUserIdHash;
    Value<Nullable<qint64>> sharingSetupUpdatedAt;
    Value<Nullable<QString>> lastUpdatedByDeviceId;
    Value<Nullable<qint64>> lastUpdatedAt;
    Value<Nullable<QString>> gatewayOwnDeviceId;
    Value<qint64> rowid;
    static SharedItemsCompanion insert(QString shareId, QString itemId, QString accessLevel, qint64 sharedAt);
    QUORVAN_DB_COMPANION(SharedItemsCompanion)
};

class SharedItemsTable : public Table<SharedItem, SharedItemsCompanion> {
  public:
    using Table::Table;
    // The items this user holds view-only from someone: each has a live share (not revoked, not
    // past its expiry) received with "read" access, and no live share that lets the user change
    // it (an own share, or one received with more than read access). With `itemId`, only that
    // item is asked about.
    QStringList readOnlyReceivedItemIds(Connection& c, qint64 nowMs, const QString& itemId = QString()) const;

    // ---- single shares ----
    std::optional<SharedItem> share(Connection& c, const QString& shareId) const;
    // Sets the present fields of `changes` on the share; gives the rows changed.
    int change(Connection& c, const QString& shareId, const SharedItemsCompanion& changes) const;
    int removeShare(Connection& c, const QString& shareId) const;
    int removeShares(Connection& c, const QStringList& shareIds) const;

    // ---- lists ("own": shared by this user, owner_contact_id empty; "received": shared with
    // this user, recipient_contact_id empty; "live": not revoked and not past its expiry) ----
    QList<SharedItem> all(Connection& c) const; // by share id
    QList<SharedItem> ofItem(Connection& c, const QString& itemId) const;
    QList<SharedItem> received(Connection& c) const;
    QList<SharedItem> own(Connection& c) const;
    QList<SharedItem> live(Connection& c, qint64 nowMs) const;
    QList<SharedItem> ownTo(Connection& c, const QString& recipientContactId) const;
    QList<SharedItem> receivedFrom(Connection& c, const QString& ownerContactId) const;
    // Received from the contact or, with a hash, from any device of that person.
    QList<SharedItem> receivedFromIdentity(Connection& c, const QString& ownerContactId,
                                           const QString& ownerUserIdHash) const;
    // The same, only those not revoked that let this user edit.
    QList<SharedItem> editableReceivedFromIdentity(Connection& c, const QString& ownerContactId,
                                                   const QString& ownerUserIdHash) const;
    // Own shares not revoked with the contact or, with a hash, with any device of that person.
    QList<SharedItem> activeOwnToIdentity(Connection& c, const QString& recipientContactId,
                                          const QString& recipientUserIdHash) const;
    QList<SharedItem> revokedOwnToUser(Connection& c, const QString& recipientUserIdHash) const;
    QList<SharedItem> revokedOwnToContact(Connection& c, const QString& recipientContactId) const;
    // Own shares of the item with the person, the latest shared first.
    QList<SharedItem> ownOfItemToUser(Connection& c, const QString& itemId,
                                      const QString& recipientUserIdHash) const;
    // The latest own share of the item with the contact, or with the person when a hash is given.
    std::optional<SharedItem> latestOwnOfItem(Connection& c, const QString& itemId,
                                              const QString& recipientContactId,
                                              const QString& recipientUserIdHash) const;
    QList<SharedItem> receivedWithoutOwnerHash(Connection& c) const;
    // Whether somebody else shared the item with this user.
    bool isReceivedItem(Connection& c, const QString& itemId) const;

    // ---- identity repair ----
    // Deletes the other shares of the item received from the person (by hash) or from the
    // contact (without one), keeping `keepShareId`.
    int removeOtherReceivedFromUser(Connection& c, const QString& itemId, const QString& ownerUserIdHash,
                                    const QString& keepShareId) const;
    int removeOtherReceivedFromContact(Connection& c, const QString& itemId, const QString& ownerContactId,
                                       const QString& keepShareId) const;
    // Deletes the other own shares of the item with the person, keeping `keepShareId`.
    int removeOtherOwnToUser(Connection& c, const QString& itemId, const QString& recipientUserIdHash,
                             const QString& keepShareId) const;
    // The other side of a share: the recipient of an own share, the owner of a received one.
    enum class Party { recipient, owner };
    // The shares whose party is the contact, in the order they were stored.
    QList<SharedItem> withParty(Connection& c, Party party, const QString& contactId) const;
    int reassignParty(Connection& c, Party party, const QString& oldContactId,
                      const QString& newContactId) const;
    // Gives the person's hash to the received shares lacking one that came from the contact or,
    // with an e-mail, from that address.
    int fillMissingOwnerHash(Connection& c, const QString& ownerContactId,
                             const Nullable<QString>& ownerEmail, const QString& ownerUserIdHash) const;
    int removeReceivedFromUser(Connection& c, const QString& ownerUserIdHash) const;
    // Shares received from any of the contacts or persons.
    QList<SharedItem> receivedFromPeople(Connection& c, const QStringList& contactIds,
                                         const QStringList& userIdHashes) const;
    // Deletes every share with any of the contacts or persons, received or own.
    int removeWithPeople(Connection& c, const QStringList& contactIds, const QStringList& userIdHashes) const;
};

// ---------------------------------------------------------------- version_vectors

struct VersionVector {
    QString deviceId;
    qint64 lastSequenceSeen = 0;
    QUORVAN_DB_ROW(VersionVector)
};

struct VersionVectorsCompanion {
    Value<QString> deviceId;
    Value<qint64> lastSequenceSeen;
    Value<qint64> rowid;
    static VersionVectorsCompanion insert(QString deviceId);
    QUORVAN_DB_COMPANION(VersionVectorsCompanion)
};

class VersionVectorsTable : public Table<VersionVector, VersionVectorsCompanion> {
  public:
    using Table::Table;
    QMap<QString, qint64> localVector(Connection& c) const;
    // 0 when the device has no entry.
    qint64 entry(Connection& c, const QString& deviceId) const;
    void setEntry(Connection& c, const QString& deviceId, qint64 sequence) const;
    // The highest sequence up to which the origin's change-log rows have no gap (0 without
    // rows), stored as its entry.
    qint64 recomputeContiguous(Connection& c, const QString& origin) const;
    void recomputeAll(Connection& c) const;
    QFuture<int> forget(const QString& deviceId) const;
};

// ---------------------------------------------------------------- peer_knowledge

struct PeerKnowledgeData {
    QString peerDeviceId;
    QString knownVectorJson;
    qint64 lastUpdated = 0;
    QUORVAN_DB_ROW(PeerKnowledgeData)
};

class PeerKnowledgeTable : public Table<PeerKnowledgeData, NoCompanion> {
  public:
    using Table::Table;
    // Each peer's vector; empty text or JSON that is not an object gives an empty vector.
    QMap<QString, QMap<QString, qint64>> allPeerVectors(Connection& c) const;
    static QMap<QString, qint64> decodeVector(const QString& json);
    int removeOf(Connection& c, const QString& peerDeviceId) const;
};

// ---------------------------------------------------------------- sync_snapshots

struct SyncSnapshot {
    QString snapshotId;
    qint64 createdAt = 0;
    QString vectorJson;
    QByteArray compressedStateBlob;
    QUORVAN_DB_ROW(SyncSnapshot)
};

using SyncSnapshotsTable = Table<SyncSnapshot, NoCompanion>;

// ---------------------------------------------------------------- retired_devices

struct RetiredDevice {
    QString retiredId;
    Nullable<QString> supersededBy;
    qint64 retiredAt = 0;
    QString confidence;
    Nullable<QString> reason;
    QUORVAN_DB_ROW(RetiredDevice)
};

struct RetiredDevicesCompanion {
    Value<QString> retiredId;
    Value<Nullable<QString>> supersededBy;
    Value<qint64> retiredAt;
    Value<QString> confidence;
    Value<Nullable<QString>> reason;
    Value<qint64> rowid;
    static RetiredDevicesCompanion insert(QString retiredId, qint64 retiredAt);
    QUORVAN_DB_COMPANION(RetiredDevicesCompanion)
};

class RetiredDevicesTable : public Table<RetiredDevice, RetiredDevicesCompanion> {
  public:
    using Table::Table;
    // Statements of the registry's own transactions, which run where no table object is at hand.
    // The retirement's confidence, successor and reason (retiredAt is not read).
    static std::optional<RetiredDevice> find(Connection& c, const QString& retiredId);
    static std::optional<QString> confidenceOf(Connection& c, const QString& retiredId);
    static bool isRetired(Connection& c, const QString& retiredId);
    // Insert, or on the id's conflict every column of `record`.
    static void upsert(Connection& c, const RetiredDevice& record);
    // Whether a row was deleted.
    static bool unretire(Connection& c, const QString& retiredId);
    static QStringList idsWithReason(Connection& c, const QString& reason);
    static int removeWithReason(Connection& c, const QString& reason);
};

// ---------------------------------------------------------------- paired_extensions

struct PairedExtension {
    QString installId;
    QString label;
    Nullable<QString> browser;
    Nullable<QString> publicKey;
    qint64 pairedAt = 0;
    Nullable<qint64> lastSeenAt;
    QUORVAN_DB_ROW(PairedExtension)
};

using PairedExtensionsTable = Table<PairedExtension, NoCompanion>;

// ---------------------------------------------------------------- vault_files

struct VaultFile {
    QString id;
    QString itemId;
    QByteArray encryptedName;
    QByteArray encryptedMimeType;
    qint64 sizeBytes = 0;
    qint64 cipherSize = 0;
    QString checksum;
    QByteArray dekWrapped;
    qint64 blobFormat = 1;
    bool hasThumbnail = false;
    bool blobAvailable = true;
    qint64 sortOrder = 0;
    qint64 createdAt = 0;
    qint64 lastModified = 0;
    bool tombstone = false;
    Nullable<QString> lastEditedByDeviceId;
    QUORVAN_DB_ROW(VaultFile)
};

struct VaultFilesCompanion {
    Value<QString> id;
    Value<QString> itemId;
    Value<QByteArray> encryptedName;
    Value<QByteArray> encryptedMimeType;
    Value<qint64> sizeBytes;
    Value<qint64> cipherSize;
    Value<QString> checksum;
    Value<QByteArray> dekWrapped;
    Value<qint64> blobFormat;
    Value<bool> hasThumbnail;
    Value<bool> blobAvailable;
    Value<qint64> sortOrder;
    Value<qint64> createdAt;
    Value<qint64> lastModified;
    Value<bool> tombstone;
    Value<Nullable<QString>> lastEditedByDeviceId;
    Value<qint64> rowid;
    static VaultFilesCompanion insert(QString id, QString itemId, QByteArray encryptedName,
                                      QByteArray encryptedMimeType, qint64 sizeBytes, qint64 cipherSize,
                                      QString checksum, QByteArray dekWrapped, qint64 createdAt,
                                      qint64 lastModified);
    QUORVAN_DB_COMPANION(VaultFilesCompanion)
};

struct VaultFileBlob {
    QString checksum;
    qint64 cipherSize = 0;
    bool available = false;
    bool tombstone = false;
};

class VaultFilesTable : public Table<VaultFile, VaultFilesCompanion> {
  public:
    using Table::Table;
    // Attachments of the item that are not deleted.
    qint64 countLive(Connection& c, const QString& itemId) const;
    // The item of a live attachment whose blob is on this device; none otherwise.
    std::optional<QString> itemOfAvailableFile(Connection& c, const QString& fileId) const;
    // One more than the highest sort order of all the item's rows (tombstones too), 0 first.
    qint64 nextSortOrder(Connection& c, const QString& itemId) const;
    // Ids of rows whose item is no longer in items.
    QStringList orphanIds(Connection& c) const;
    // Live rows whose blob is still to fetch, oldest first.
    QList<VaultFile> pendingIncoming(Connection& c, int limit = 50) const;
    int markBlobAvailable(Connection& c, const QString& fileId) const;
    // What the row says of its blob; none without a row.
    std::optional<VaultFileBlob> blobOf(Connection& c, const QString& fileId) const;
};

// ---------------------------------------------------------------- file_transfers

struct FileTransfer {
    QString fileId;
    QString peerDeviceId;
    QString checksum;
    qint64 bytesReceived = 0;
    qint64 totalBytes = 0;
    qint64 updatedAt = 0;
    QUORVAN_DB_ROW(FileTransfer)
};

struct FileTransfersCompanion {
    Value<QString> fileId;
    Value<QString> peerDeviceId;
    Value<QString> checksum;
    Value<qint64> bytesReceived;
    Value<qint64> totalBytes;
    Value<qint64> updatedAt;
    Value<qint64> rowid;
    static FileTransfersCompanion insert(QString fileId, QString peerDeviceId, QString checksum,
                                         qint64 totalBytes, qint64 updatedAt);
    QUORVAN_DB_COMPANION(FileTransfersCompanion)
};

class FileTransfersTable : public Table<FileTransfer, FileTransfersCompanion> {
  public:
    using Table::Table;
    // After an accepted chunk: drops other peers' rows of the file, then writes this one.
    void recordProgress(Connection& c, const QString& fileId, const QString& peerDeviceId,
                        const QString& checksum, qint64 bytesReceived, qint64 totalBytes, qint64 now) const;
    // The newest row of the file with this checksum.
    std::optional<FileTransfer> resumable(Connection& c, const QString& fileId,
                                          const QString& checksum) const;
    int discard(Connection& c, const QString& fileId) const;
    // Files with progress rows from a peer.
    QStringList filesFrom(Connection& c, const QString& peerDeviceId) const;
};

} // namespace quorvan::db
