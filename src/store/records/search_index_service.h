#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "store/records/item_index_plan.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class WorkerService;
namespace db {
class AppDatabase;
class Connection;
} // namespace db

// One hit: an item and the field it was found in (none for the name).
struct SearchMatch {
    QString itemId;
    std::optional<QString> fieldKey;
    bool operator==(const SearchMatch&) const = default;
};
size_t qHash(const SearchMatch& match, size_t seed = 0);

// The hashed tokens of one slot of an item.
struct SlotTokens {
    std::optional<QString> fieldKey;
    QStringList tokens;
};

using DataKeyProvider = std::function<SecretKeyPtr()>;

// Keyed blind index: per item slot (name or field) one row per hashed word prefix. Without
// the data key nothing is hashed and nothing is found.
class SearchIndexService : public QObject {
    Q_OBJECT
  public:
    SearchIndexService(db::AppDatabase& database, WorkerService& worker, DataKeyProvider keyProvider,
                       QObject* parent = nullptr);

    // Replaces one slot's rows (fieldKey none: the name slot) with the tokens of `text`.
    QCoro::Task<void> indexItem(QString itemId, QString text, SecretKeyPtr key = {},
                                std::optional<QString> fieldKey = std::nullopt);
    static QList<SearchableText> searchableFieldTexts(const QByteArray& payload);
    // Slots holding every word of the query (as words or word beginnings); empty without a key.
    QCoro::Task<QList<SearchMatch>> search(QString query);
    QCoro::Task<void> clearAll();

    static SecretKeyPtr deriveSearchKey(const SecretKey& dataKey);
    // Derived once per data key object; nullptr when no key is available (the cache is emptied).
    SecretKeyPtr currentSearchKey(SecretKeyPtr key = {});
    void clearKeyCache();

    QCoro::Task<bool> isRebuildPending();
    QCoro::Task<void> clearRebuildPending();

    // ---- for writers that index inside their own transaction ----
    // Synchronous hashing for code already off the main thread.
    static QList<SlotTokens> hashSlots(const QList<SearchableText>& texts, const QByteArray& searchKey);
    // On the database worker: replaces every row of the item with the given tokenSlots.
    static void replaceItemRows(db::Connection& connection, const QString& itemId,
                                const QList<SlotTokens>& tokenSlots);
    static void insertItemRows(db::Connection& connection, const QString& itemId,
                               const QList<SlotTokens>& tokenSlots);
    static void removeItemRows(db::Connection& connection, const QString& itemId);
    // The rows of many new items at once, inserted in token order: each page of the token index
    // is then written once per batch instead of once per row at a scattered place.
    struct ItemTokens {
        QString itemId;
        QList<SlotTokens> tokenSlots;
    };
    static void insertManyItemRows(db::Connection& connection, const QList<ItemTokens>& items);

  private:
    db::AppDatabase& m_database;
    WorkerService& m_worker;
    DataKeyProvider m_keyProvider;
    std::weak_ptr<SecretKey> m_cachedFor;
    const SecretKey* m_cachedIdentity = nullptr;
    SecretKeyPtr m_cachedSearchKey;
    // Words are hashed on the thread pool, which may answer after the index and its database are
    // gone (the vault's stack torn down while a search was typed): the call stops there.
    TaskScope m_scope{QStringLiteral("SearchIndexService")};
};

} // namespace quorvan
