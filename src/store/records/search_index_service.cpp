/*
 * Maintains a table of keyed hashes of word prefixes, one set per item slot, and answers queries
 * by finding the slots that hold every query token. The hashing key is derived from the data key
 * and cached until that key changes or goes away. Indexing and searching hash on the worker
 * service and run their SQL on the database, checking after the hashing that the service still
 * exists. Writers with a transaction of their own use the static row functions, which take tokens
 * hashed beforehand.
 */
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

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quorvan {

namespace {

// No field key becomes SQL NULL, the mark of the name slot.
db::SqlValue keyValue(const std::optional<QString>& fieldKey)
{
    return fieldKey ? db::SqlValue(*fieldKey) : db::SqlValue();
}

// A slot holding a prefix holds every shorter prefix of the same word, so only the query
// prefixes that begin no other query prefix need looking up.
QStringList maximalTokens(const QString& query, const QStringList& hashed)
{
    QStringList out;
    // The positions index the token list of the same query, so `hashed` must be in that token
    // order. If the prefixes were "ca" and "cat", only "cat" would be kept. A position out of
    // range falls back to all tokens, which costs more reads but loses no condition.
    for (const qsizetype position : searchTokenLeaves(query)) {
        if (position >= hashed.size()) {
            return hashed;
        }
        out.append(hashed[position]);
    }
    return out.isEmpty() ? hashed : out;
}

// A slot's identity as bytes: the item id's length and bytes, then whether a field key is
// present and its bytes. Bytes compare as SQLite's grouping of the text columns does.
void readSlotKey(const db::Statement& row, std::string& out)
{
    // Column numbers follow the SELECT in slotsHoldingAll: 0 is the row id, 1 the item id, 2 the
    // field key.
    const QByteArrayView item = row.columnTextView(1);
    const auto length = quint32(item.size());
    out.assign(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(item.data(), size_t(item.size()));
    // The marker byte keeps a NULL field key apart from an empty one: the first ends in 0, the
    // second in 1 with nothing after it.
    if (row.isNull(2)) {
        out.push_back('\0');
        return;
    }
    out.push_back('\1');
    const QByteArrayView field = row.columnTextView(2);
    out.append(field.data(), size_t(field.size()));
}

SearchMatch slotOfKey(QByteArrayView key)
{
    quint32 length = 0;
    // Copied out because the key bytes need not be aligned for a quint32. The length is in native
    // byte order, which is enough for keys that live only during one search.
    std::memcpy(&length, key.data(), sizeof length);
    const QByteArrayView item = key.sliced(sizeof length, length);
    const QByteArrayView rest = key.sliced(sizeof length + length);
    std::optional<QString> field;
    if (rest.front() == '\1') {
        field = QString::fromUtf8(rest.sliced(1));
    }
    return SearchMatch{QString::fromUtf8(item), field};
}

// The slots a search has met, kept flat (open addressing over one array of slots and one of
// their key bytes): a search over a large vault looks slots up tens of thousands of times, and a
// node per slot had those lookups chase pointers all over memory.
class SlotTable {
  public:
    struct Slot {
        size_t hash;
        // An offset, not a pointer, because m_keys may move its bytes when it grows.
        qsizetype keyStart;
        qsizetype keyLength;
        qint64 firstRow;
        // How many tokens, counted from the first without a gap, this slot has held.
        int tokensHeld;
    };

    // The returned pointer is valid only until the next add, which may move the slots.
    Slot* find(QByteArrayView key, size_t hash)
    {
        if (m_buckets.empty()) {
            return nullptr;
        }
        // The bucket count is 1024 doubled any number of times, so it is a power of two and the
        // mask acts as a modulo. At least half of the buckets stay free, so the probing below
        // meets a free one and ends.
        const size_t mask = m_buckets.size() - 1;
        for (size_t b = hash & mask;; b = (b + 1) & mask) {
            const quint32 entry = m_buckets[b];
            if (entry == 0) {
                return nullptr;
            }
            Slot& slot = m_slots[entry - 1];
            // Comparing the stored hash first avoids most byte comparisons of unequal keys that
            // share a probe run.
            if (slot.hash == hash && keyOf(slot) == key) {
                return &slot;
            }
        }
    }

    // The key must not be held yet.
    void add(QByteArrayView key, size_t hash, qint64 row)
    {
        // Keeps the table at most half full: with 1024 buckets the 512th slot still fits, while
        // the 513th needs 1026 and doubles the table to 2048.
        if ((m_slots.size() + 1) * 2 > m_buckets.size()) {
            rehash(std::max<size_t>(1024, m_buckets.size() * 2));
        }
        // m_keys.size() is where the new key will start, so the slot must be pushed before the key
        // is appended. The count starts at 1 because slots are added only while the first token is
        // read.
        m_slots.push_back(Slot{hash, m_keys.size(), key.size(), row, 1});
        m_keys.append(key);
        place(m_slots.size() - 1);
    }

    const std::vector<Slot>& all() const { return m_slots; }
    QByteArrayView keyOf(const Slot& slot) const
    {
        return QByteArrayView(m_keys).sliced(slot.keyStart, slot.keyLength);
    }

  private:
    void place(size_t index)
    {
        const size_t mask = m_buckets.size() - 1;
        size_t b = m_slots[index].hash & mask;
        while (m_buckets[b] != 0) {
            b = (b + 1) & mask;
        }
        m_buckets[b] = quint32(index + 1);
    }

    void rehash(size_t buckets)
    {
        // Bucket positions depend on the mask, so every slot is placed anew; the stored hashes
        // spare reading the keys again.
        m_buckets.assign(buckets, 0);
        for (size_t i = 0; i < m_slots.size(); ++i) {
            place(i);
        }
    }

    std::vector<Slot> m_slots;
    std::vector<quint32> m_buckets; // index + 1 into m_slots; 0 for a free bucket
    QByteArray m_keys;
};

// The slots holding every token, in the order of their lowest row id among the rows of the
// tokens (the order of first rows a scan of the table gives). The rows are read token by token
// and gathered here: grouping them inside SQLite sorted every row of every token twice over, which
// on a large vault cost more than reading them. A slot is only followed while it has held every
// token so far, and the reading stops once none has.
QList<SearchMatch> slotsHoldingAll(db::Connection& c, const QStringList& tokens)
{
    // Example with two tokens: slot X has row 7 for the first and row 3 for the second, slot Y
    // only row 5 for the first. X ends with tokensHeld 2 and firstRow 3, Y stays at 1 and is
    // dropped.
    SlotTable held;
    std::string key;
    auto statement = c.prepare(QStringLiteral("SELECT rowid, item_id, field_key FROM search_index WHERE ") +
                               db::searchTokenIn(1));
    for (int t = 0; t < tokens.size(); ++t) {
        statement->bindAll({tokens[t]});
        qsizetype holding = 0;
        while (statement->step()) {
            readSlotKey(*statement, key);
            const QByteArrayView keyView(key.data(), qsizetype(key.size()));
            const size_t hash = qHash(keyView);
            const qint64 row = statement->columnInt(0);
            SlotTable::Slot* slot = held.find(keyView, hash);
            if (!slot) {
                // A slot first met at a later token lacks the first one and cannot match, so only
                // the first token adds slots.
                if (t == 0) {
                    held.add(keyView, hash, row);
                    ++holding;
                }
                continue;
            }
            // This slot missed an earlier token; counting it now would hide the gap.
            if (slot->tokensHeld < t) {
                continue;
            }
            // True only for the slot's first row of this token. A further row of the same token
            // finds t + 1 here and can only lower firstRow, so repeated rows do not inflate the
            // count.
            if (slot->tokensHeld == t) {
                slot->tokensHeld = t + 1;
                ++holding;
            }
            slot->firstRow = std::min(slot->firstRow, row);
        }
        // The statement is prepared once and must be reset before the next token is bound.
        statement->reset();
        if (holding == 0) {
            return {};
        }
    }
    // Pointers into the slot table are fine from here on, as nothing is added any more.
    std::vector<std::pair<qint64, const SlotTable::Slot*>> found;
    for (const auto& slot : held.all()) {
        if (slot.tokensHeld == int(tokens.size())) {
            found.emplace_back(slot.firstRow, &slot);
        }
    }
    // A row belongs to one slot, so the row ids differ and the order never falls to comparing
    // pointers.
    std::sort(found.begin(), found.end());
    QList<SearchMatch> result;
    result.reserve(qsizetype(found.size()));
    for (const auto& [row, slot] : found) {
        result.append(slotOfKey(held.keyOf(*slot)));
    }
    return result;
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
    // A plain copy of the data key, wiped when the function is left, also by an exception.
    QByteArray ikm = dataKey.bytes();
    WipeOnExit wipeIkm(ikm);
    // The derivation is deterministic: the same data key gives the same search key again, so rows
    // hashed earlier still match later queries.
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
    // The address alone would not do, since a new key may be allocated where an old one was freed.
    // The weak pointer proves it is the same live object, without keeping the data key alive.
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
    // Destroys the shared key object itself, so a pointer returned earlier by currentSearchKey
    // then refers to a destroyed key. Code that awaits therefore copies the bytes first.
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
        // An empty text still gives a slot, only without tokens, so the result has one entry per
        // input text in the same order.
        out.append(SlotTokens{text.fieldKey,
                              text.text.isEmpty() ? QStringList() : hashSearchTokens(text.text, searchKey)});
    }
    return out;
}

void SearchIndexService::replaceItemRows(db::Connection& c, const QString& itemId,
                                         const QList<SlotTokens>& tokenSlots)
{
    // Both steps belong in the caller's transaction; otherwise a failed insert would leave the
    // item without rows.
    removeItemRows(c, itemId);
    insertItemRows(c, itemId, tokenSlots);
}

// Removes nothing first, so an item that already has rows must go through replaceItemRows.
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
    // Taken before the first await; check() follows each await after which this coroutine goes on
    // to use the service.
    const auto alive = m_scope.guard();
    // The old rows go before the text and the key are examined, so an empty text or a missing key
    // leaves the slot empty, not stale. IS is needed because = never matches the NULL of the name
    // slot.
    auto pending = onDb(m_database, [itemId, fieldKey](db::Connection& c) {
        c.execute(QStringLiteral("DELETE FROM search_index WHERE ") + db::searchItemIn(1) +
                      QStringLiteral(" AND field_key IS ?2"),
                  {itemId, keyValue(fieldKey)});
    });
    co_await pending;
    alive.check();
    if (text.isEmpty()) {
        co_return;
    }
    const SecretKeyPtr searchKey = currentSearchKey(key);
    if (!searchKey) {
        qCInfo(lcItemStore).noquote()
            << "SearchIndexService: vault key unavailable, " + itemId + " not indexed";
        co_return;
    }
    // An own copy, so that clearKeyCache running during the await cannot destroy the bytes in use.
    QByteArray keyBytes = searchKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QStringList tokens = co_await m_worker.hashTokens(text, keyBytes);
    alive.check();
    // A transaction apart from the delete above: a search in between finds nothing in this slot,
    // but never just part of its new tokens.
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
    const auto alive = m_scope.guard();
    QByteArray keyBytes = searchKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QStringList hashed = co_await m_worker.hashTokens(query, keyBytes);
    alive.check();
    // A query can be non-blank and still yield no tokens; it matches nothing rather than
    // everything.
    if (hashed.isEmpty()) {
        co_return {};
    }
    QStringList tokens = maximalTokens(query, hashed);
    // A repeated word would only have the same rows read again.
    tokens.removeDuplicates();
    auto pending3 = onDb(m_database, [tokens](db::Connection& c) { return slotsHoldingAll(c, tokens); });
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
    // Deletes the row instead of storing false, because isRebuildPending looks only at whether the
    // row exists.
    co_await m_database.appSettings().deleteKey(setting::searchIndexRebuildPending.name());
}

} // namespace quorvan
