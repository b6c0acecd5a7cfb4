#include "store/records/search_index_service.h"

#include "database/db/db_access.h"
#include "database/db/table.h"
#include "database/models/item_store_log.h"
#include "database/models/setting_keys.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/purpose_labels.h"
#include "foundation/crypto/search_tokens.h"
#include "foundation/worker/worker_service.h"
#include "store/records/search_row_batch.h"

#include <QHash>
#include <QSet>

namespace quorvan {

namespace {

db::SqlValue keyValue(const std::optional<QString>& fieldKey)
{
    return fieldKey ? db::SqlValue(*fieldKey) : db::SqlValue();
}

// A slot holding a prefix holds every shorter prefix of the same word, so only the query
// prefixes that begin no other query prefix need looking up.
QStringList maximalTokens(const QString& query, const QStringList& hashed)
{
    QStringList out;
    for (const qsizetype position : searchTokenLeaves(query)) {
        if (position >= hashed.size()) {
            return hashed;
        }
        out.append(hashed[position]);
    }
    return out.isEmpty() ? hashed : out;
}

} // namespace

size_t qHash(const SearchMatch& match, size_t seed)
{
    return ::qHash(match.itemId, seed) ^ (match.fieldKey ? ::qHash(*match.fieldKey, seed) : seed);
}

SearchIndexService::SearchIndexService(db::AppDatabase& database, WorkerService& worker,
                                       DataKeyProvider keyProvider, QObject* parent)
    : QObject(parent), m_database(database), m_worker(worker), m_keyProvider(std::move(keyProvider))
{
}

SecretKeyPtr SearchIndexService::deriveSearchKey(const SecretKey& dataKey)
{
    QByteArray ikm = dataKey.bytes();
    WipeOnExit wipeIkm(ikm);
    QByteArray derived = ossl::hkdfSha256(
        ikm, QByteArray(), QByteArray(labels::kSearchKey.data(), qsizetype(labels::kSearchKey.size())), 32);
    return SecretKey::wipeAndTake(derived);
}

SecretKeyPtr SearchIndexService::currentSearchKey(SecretKeyPtr key)
{
    if (!key && m_keyProvider) {
        key = m_keyProvider();
    }
    if (!key || key->isDestroyed()) {
        clearKeyCache();
        return nullptr;
    }
    if (m_cachedSearchKey && m_cachedIdentity == key.get() && m_cachedFor.lock() == key) {
        return m_cachedSearchKey;
    }
    clearKeyCache();
    m_cachedSearchKey = deriveSearchKey(*key);
    m_cachedFor = key;
    m_cachedIdentity = key.get();
    return m_cachedSearchKey;
}

void SearchIndexService::clearKeyCache()
{
    if (m_cachedSearchKey) {
        m_cachedSearchKey->destroy();
    }
    m_cachedSearchKey.reset();
    m_cachedFor.reset();
    m_cachedIdentity = nullptr;
}

QList<SearchableText> SearchIndexService::searchableFieldTexts(const QByteArray& payload)
{
    return quorvan::searchableFieldTexts(payload);
}

QList<SlotTokens> SearchIndexService::hashSlots(const QList<SearchableText>& texts,
                                                const QByteArray& searchKey)
{
    QList<SlotTokens> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        out.append(SlotTokens{text.fieldKey,
                              text.text.isEmpty() ? QStringList() : hashSearchTokens(text.text, searchKey)});
    }
    return out;
}

void SearchIndexService::replaceItemRows(db::Connection& c, const QString& itemId,
                                         const QList<SlotTokens>& tokenSlots)
{
    removeItemRows(c, itemId);
    insertItemRows(c, itemId, tokenSlots);
}

void SearchIndexService::insertItemRows(db::Connection& c, const QString& itemId,
                                        const QList<SlotTokens>& tokenSlots)
{
    auto statement = c.prepare(QStringLiteral(
        "INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES (?, ?, ?, 1)"));
    for (const auto& slot : tokenSlots) {
        const db::SqlValue field = keyValue(slot.fieldKey);
        for (const auto& token : slot.tokens) {
            statement->run({token, itemId, field});
        }
    }
}

void SearchIndexService::insertManyItemRows(db::Connection& c, const QList<ItemTokens>& items)
{
    SearchRowBatch(items).insert(c);
}

void SearchIndexService::removeItemRows(db::Connection& c, const QString& itemId)
{
    c.execute(QStringLiteral("DELETE FROM search_index WHERE ") + db::searchItemIn(1), {itemId});
}

QCoro::Task<void> SearchIndexService::indexItem(QString itemId, QString text, SecretKeyPtr key,
                                                std::optional<QString> fieldKey)
{
    auto pending = onDb(m_database, [itemId, fieldKey](db::Connection& c) {
        c.execute(QStringLiteral("DELETE FROM search_index WHERE ") + db::searchItemIn(1) +
                      QStringLiteral(" AND field_key IS ?2"),
                  {itemId, keyValue(fieldKey)});
    });
    co_await pending;
    if (text.isEmpty()) {
        co_return;
    }
    const SecretKeyPtr searchKey = currentSearchKey(key);
    if (!searchKey) {
        qCInfo(lcItemStore).noquote()
            << "SearchIndexService: vault key unavailable, " + itemId + " not indexed";
        co_return;
    }
    QByteArray keyBytes = searchKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QStringList tokens = co_await m_worker.hashTokens(text, keyBytes);
    auto pending2 = inTransaction(m_database, [itemId, fieldKey, tokens](db::Connection& c) {
        const db::SqlValue field = keyValue(fieldKey);
        for (const auto& token : tokens) {
            c.execute(
                QStringLiteral(
                    "INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES (?, ?, ?, 1)"),
                {token, itemId, field});
        }
    });
    co_await pending2;
}

QCoro::Task<QList<SearchMatch>> SearchIndexService::search(QString query)
{
    if (query.trimmed().isEmpty()) {
        co_return {};
    }
    const SecretKeyPtr searchKey = currentSearchKey();
    if (!searchKey) {
        co_return {};
    }
    QByteArray keyBytes = searchKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QStringList hashed = co_await m_worker.hashTokens(query, keyBytes);
    if (hashed.isEmpty()) {
        co_return {};
    }
    const QStringList tokens = maximalTokens(query, hashed);
    // One pass over the index for all tokens, grouped inside SQLite: a slot matches when it
    // holds every token. Slots come in the order of their first matching row in the table, as a
    // scan of the table would give them.
    QStringList distinct = tokens;
    distinct.removeDuplicates();
    auto pending3 = onDb(m_database, [distinct](db::Connection& c) {
        db::SqlArgs args;
        for (const auto& token : distinct) {
            args.emplace_back(token);
        }
        args.emplace_back(qint64(distinct.size()));
        const int tokens = int(distinct.size());
        auto statement = c.prepare(QStringLiteral("SELECT item_id, field_key FROM search_index WHERE ") +
                                   db::searchTokenIn(1, tokens) +
                                   QStringLiteral(" GROUP BY item_id, field_key HAVING COUNT(DISTINCT "
                                                  "token_hash) = ?%1 ORDER BY MIN(rowid)")
                                       .arg(tokens + 1));
        statement->bindAll(args);
        QList<SearchMatch> result;
        while (statement->step()) {
            result.append(SearchMatch{
                statement->columnText(0),
                statement->isNull(1) ? std::nullopt : std::optional<QString>(statement->columnText(1))});
        }
        statement->reset();
        return result;
    });
    co_return co_await pending3;
}

QCoro::Task<void> SearchIndexService::clearAll()
{
    auto pending4 =
        onDb(m_database, [](db::Connection& c) { c.execute(QStringLiteral("DELETE FROM search_index")); });
    co_await pending4;
}

QCoro::Task<bool> SearchIndexService::isRebuildPending()
{
    // The flag counts by its row, whatever the value.
    const auto value = co_await m_database.appSettings().read(setting::searchIndexRebuildPending.name());
    co_return value.has_value();
}

QCoro::Task<void> SearchIndexService::clearRebuildPending()
{
    co_await m_database.appSettings().deleteKey(setting::searchIndexRebuildPending.name());
}

} // namespace quorvan
