/*
 * Turns the change log rows a peer has not seen yet into one page of changes to send. Rows are
 * first gathered per origin device, then the current state of the items they name is loaded in
 * bulk, and each row is joined with that state or with its own decoded payload. The count limit
 * cuts the page while rows are read, the size budget while changes are built. Either cut sets
 * hasMore, and the highest sequence handled per device records how far the page got.
 */
#include "store/sync/changelog_selector.h"

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/utils/json_input.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

namespace {

// Item ids per IN list: well below SQLite's bound on parameters.
constexpr qsizetype kIdsPerQuery = 500;

// One change_log row, held until the items of the whole page can be loaded together. The payload
// is empty for create, update and delete rows, because the query returns NULL for them.
struct Candidate {
    QString opId;
    QString itemId;
    QString opType;
    qint64 timestamp = 0;
    QString deviceId;
    qint64 sequence = 0;
    std::optional<QByteArray> payload;
};

// Lookup tables by item id, filled once per page. A missing key means that no such row was found
// for the item.
struct Companions {
    QHash<QString, db::QueryRow> items;
    QHash<QString, QList<Json>> links;
    QHash<QString, Json> taskIndex;
    QHash<QString, Json> noteIndex;
};

// SQL NULL becomes JSON null, so the key stays in the object and differs from an empty string.
Json textOrNull(const db::SqlValue& v)
{
    return v.isNull() ? Json(nullptr) : Json(v.toText().toStdString());
}
Json intOrNull(const db::SqlValue& v)
{
    return v.isNull() ? Json(nullptr) : Json(v.toInt());
}

// Calls fn with a parenthesised list of marks and the matching arguments for each chunk: 1200 ids
// give calls with 500, 500 and 200. An empty list gives no call, so the SQL never contains an
// empty IN list, and each chunk has at least the one id its first mark stands for.
template <class Fn> void inChunks(const QStringList& ids, Fn fn)
{
    for (qsizetype i = 0; i < ids.size(); i += kIdsPerQuery) {
        const QStringList chunk = ids.mid(i, kIdsPerQuery);
        QString marks = QStringLiteral("?");
        for (qsizetype k = 1; k < chunk.size(); ++k) {
            marks += QStringLiteral(",?");
        }
        db::SqlArgs args;
        for (const QString& id : chunk) {
            args.emplace_back(id);
        }
        fn(QStringLiteral("(") + marks + QStringLiteral(")"), args);
    }
}

Companions loadCompanions(db::Connection& c, const QStringList& itemIds)
{
    Companions out;
    inChunks(itemIds, [&](const QString& in, const db::SqlArgs& args) {
        for (const db::QueryRow& r : c.query(
                 QStringLiteral("SELECT id, type, encrypted_name, encrypted_blob, version, last_modified, "
                                "tombstone, size, last_edited_by_device_id, last_edited_by_label, "
                                "content_modified_at FROM items WHERE id IN ") +
                     in,
                 args)) {
            out.items.insert(r.at(0).toText(), r);
        }
        // The links query uses the IN list twice and its marks are positional, so the ids are
        // bound twice: a full chunk of 500 binds 1000 parameters.
        db::SqlArgs twice = args;
        twice.insert(twice.end(), args.begin(), args.end());
        for (const db::QueryRow& r :
             c.query(QStringLiteral("SELECT id, from_id, to_id, role, created_at, size FROM "
                                    "links WHERE from_id IN ") +
                         in + QStringLiteral(" OR to_id IN ") + in,
                     twice)) {
            Json link;
            link["id"] = r.at(0).toText().toStdString();
            link["fromId"] = r.at(1).toText().toStdString();
            link["toId"] = r.at(2).toText().toStdString();
            link["role"] = r.at(3).toText().toStdString();
            link["createdAt"] = r.at(4).toInt();
            link["size"] = r.at(5).toInt();
            const QString from = r.at(1).toText();
            const QString to = r.at(2).toText();
            out.links[from].append(link);
            // A link is filed under both of its ends, so a change to either item carries it; one
            // from an item to itself is filed once.
            if (to != from) {
                out.links[to].append(link);
            }
        }
        for (const db::QueryRow& r :
             c.query(QStringLiteral(
                         "SELECT item_id, is_completed, due_date, reminder_time, list_id, last_modified, "
                         "field_key, completed_at, status FROM task_indices WHERE item_id IN ") +
                         in + QStringLiteral(" ORDER BY id ASC"),
                     args)) {
            const QString id = r.at(0).toText();
            // Rows arrive by ascending id, so the one with the lowest id wins when an item has
            // several.
            if (out.taskIndex.contains(id)) {
                continue;
            }
            Json t;
            t["itemId"] = id.toStdString();
            t["isCompleted"] = r.at(1).toBool();
            t["dueDate"] = intOrNull(r.at(2));
            t["reminderTime"] = intOrNull(r.at(3));
            t["listId"] = textOrNull(r.at(4));
            t["lastModified"] = r.at(5).toInt();
            t["fieldKey"] = textOrNull(r.at(6));
            t["completedAt"] = intOrNull(r.at(7));
            t["status"] = textOrNull(r.at(8));
            out.taskIndex.insert(id, t);
        }
        for (const db::QueryRow& r :
             c.query(QStringLiteral(
                         "SELECT item_id, field_key, last_modified FROM note_indices WHERE item_id IN ") +
                         in + QStringLiteral(" ORDER BY id ASC"),
                     args)) {
            const QString id = r.at(0).toText();
            if (out.noteIndex.contains(id)) {
                continue;
            }
            Json n;
            n["itemId"] = id.toStdString();
            n["fieldKey"] = r.at(1).toText().toStdString();
            n["lastModified"] = r.at(2).toInt();
            out.noteIndex.insert(id, n);
        }
    });
    return out;
}

// Reads columns by position, in the order of the items SELECT in loadCompanions; change both
// together. Binary columns travel as base64 text, and a NULL name stays null.
Json itemBody(const db::QueryRow& r)
{
    Json item;
    item["id"] = r.at(0).toText().toStdString();
    item["type"] = r.at(1).toText().toStdString();
    item["encryptedName"] =
        r.at(2).isNull() ? Json(nullptr) : Json(base64::encode(r.at(2).toBytes()).toStdString());
    item["encryptedBlob"] = base64::encode(r.at(3).toBytes()).toStdString();
    item["version"] = r.at(4).toInt();
    item["lastModified"] = r.at(5).toInt();
    item["tombstone"] = r.at(6).toBool();
    item["size"] = r.at(7).toInt();
    item["lastEditedByDeviceId"] = textOrNull(r.at(8));
    item["lastEditedByLabel"] = textOrNull(r.at(9));
    item["contentModifiedAt"] = intOrNull(r.at(10));
    return item;
}

// Only a share or contact operation whose payload does not decode yields nothing. A file operation
// is still returned without its body, and an item operation whose row is gone from items is
// returned without an item.
std::optional<SyncChange> buildChange(const Candidate& row, const Companions& companions)
{
    SyncChange c;
    c.opId = row.opId;
    c.itemId = row.itemId;
    c.opType = row.opType;
    c.timestamp = row.timestamp;
    c.sourceDeviceId = row.deviceId;
    c.sequence = row.sequence;
    if (c.isVacant()) {
        return c;
    }
    if (c.isShareOp() || c.isContactOp()) {
        auto body = ChangelogSelector::decodePayload(row.payload);
        if (!body) {
            return std::nullopt;
        }
        (c.isShareOp() ? c.share : c.contact) = std::move(body);
        return c;
    }
    if (c.isFileOp()) {
        c.file = ChangelogSelector::decodePayload(row.payload);
        return c;
    }
    if (const auto it = companions.items.constFind(row.itemId); it != companions.items.cend()) {
        c.item = itemBody(*it);
    }
    // An item without links gets an empty list here, not an absent one.
    c.links = companions.links.value(row.itemId);
    if (const auto it = companions.taskIndex.constFind(row.itemId); it != companions.taskIndex.cend()) {
        c.taskIndex = *it;
    }
    if (const auto it = companions.noteIndex.constFind(row.itemId); it != companions.noteIndex.cend()) {
        c.noteIndex = *it;
    }
    return c;
}

// Counts the bytes of the string as stored in the JSON, thus after base64; a missing or null field
// counts 0.
qint64 textLength(const Json& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? qint64(it->get_ref<const std::string&>().size()) : 0;
}

} // namespace

std::optional<Json> ChangelogSelector::decodePayload(const std::optional<QByteArray>& payload)
{
    if (!payload) {
        return std::nullopt;
    }
    auto json = parseJsonInput<Json>(*payload);
    // Arrays, numbers and plain strings count as no payload, since callers look up fields by key.
    if (!json.is_object()) {
        return std::nullopt;
    }
    return json;
}

// A rough weight for the page budget, not the serialized size: the long sealed texts are measured,
// the rest is covered by fixed amounts. Task and note indexes add nothing of their own.
qint64 ChangelogSelector::estimateSize(const SyncChange& change)
{
    qint64 size = kBaseEstimate;
    if (change.item) {
        size += textLength(*change.item, "encryptedBlob") + textLength(*change.item, "encryptedName");
    }
    if (change.links) {
        size += kLinkEstimate * change.links->size();
    }
    if (change.share) {
        size += kShareEstimate;
    }
    if (change.contact) {
        size += kContactEstimate;
    }
    if (change.file) {
        size += textLength(*change.file, "encryptedName") + textLength(*change.file, "encryptedMimeType") +
                textLength(*change.file, "dekWrapped") + kFileEstimate;
    }
    return size;
}

ChangelogPage ChangelogSelector::select(db::Connection& c, const VersionVector& peer,
                                        std::optional<int> limit)
{
    // Rows above the peer's entry of their origin, by origin then sequence. Each origin's rows
    // are one range of the (device_id, sequence) index, read origin by origin, so a page costs
    // the rows it returns rather than every row earlier pages already sent. The count limit is
    // applied while reading (one row more tells whether anything is left).
    const bool limited = limit && *limit > 0;
    const qint64 wanted = limited ? qint64(*limit) + 1 : -1;
    ChangelogPage page;
    QList<Candidate> candidates;
    QStringList itemIds;
    qint64 read = 0;
    std::optional<db::SqlValue> origin =
        c.queryValue(QStringLiteral("SELECT MIN(device_id) FROM change_log"));
    while (origin && !origin->isNull() && !page.hasMore) {
        const QString device = origin->toText();
        QString sql =
            QStringLiteral("SELECT op_id, item_id, op_type, timestamp, device_id, sequence, "
                           "CASE WHEN op_type IN ('create', 'update', 'delete') THEN NULL ELSE payload END "
                           "FROM change_log WHERE device_id = ? AND sequence > ? ORDER BY sequence ASC");
        // An origin the peer has no entry for starts at 0, so its rows from sequence 1 up are
        // read.
        db::SqlArgs args{device, peer.entries().value(device, 0)};
        if (limited) {
            sql += QStringLiteral(" LIMIT ?");
            // The remaining allowance shrinks across origins. With a limit of 100, a first origin
            // with 60 rows leaves LIMIT 41 for the second; a 41st row there proves that more is
            // left. The allowance is at least 1 here, since reading the extra row ends the loop.
            args.emplace_back(wanted - read);
        }
        for (const db::QueryRow& r : c.query(sql, args)) {
            ++read;
            // The extra row only sets hasMore. It never becomes a candidate, so the reported
            // sequences do not pass over it.
            if (limited && candidates.size() >= *limit) {
                page.hasMore = true;
                break;
            }
            Candidate cand{r.at(0).toText(),
                           r.at(1).toText(),
                           r.at(2).toText(),
                           r.at(3).toInt(),
                           r.at(4).toText(),
                           r.at(5).toInt(),
                           r.at(6).isNull() ? std::nullopt : std::optional<QByteArray>(r.at(6).toBytes())};
            if (SyncChange::isItemOpType(cand.opType)) {
                itemIds.append(cand.itemId);
            }
            candidates.append(std::move(cand));
        }
        origin = c.queryValue(QStringLiteral("SELECT MIN(device_id) FROM change_log WHERE device_id > ?"),
                              {device});
    }
    // An item edited three times is loaded once, and its three changes all carry the same current
    // state.
    itemIds.removeDuplicates();
    const Companions companions = itemIds.isEmpty() ? Companions{} : loadCompanions(c, itemIds);
    qint64 running = 0;
    for (const Candidate& cand : candidates) {
        // Checked before a change is added, so the last one may overshoot the budget. The first
        // change always goes in, however large, otherwise an item above the budget would yield an
        // empty page every time.
        if (running >= kSizeBudget && !page.changes.isEmpty()) {
            page.hasMore = true;
            break;
        }
        if (auto change = buildChange(cand, companions)) {
            running += estimateSize(*change);
            page.changes.append(std::move(*change));
        }
        // Advanced even when buildChange gave nothing, so a row that cannot be decoded is passed
        // over instead of holding the position back. Rows after a budget break are not counted,
        // because the loop left before this point.
        qint64& reached = page.maxSequencePerDevice[cand.deviceId];
        reached = std::max(reached, cand.sequence);
    }
    return page;
}

QCoro::Task<ChangelogPage> ChangelogSelector::select(VersionVector peer, std::optional<int> limit) const
{
    // The peer vector and limit are captured by value, so the queued work holds its own copies;
    // all queries of a page run in this one call on one connection.
    co_return co_await m_database.run([peer, limit](db::Connection& c) { return select(c, peer, limit); });
}

} // namespace quorvan::sync
