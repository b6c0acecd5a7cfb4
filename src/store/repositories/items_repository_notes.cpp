/*
 * Lists the notes fields of live items, optionally narrowed by a search. The search runs first,
 * then one database job copies out the joined rows, the matches filter them, and a thread pool job
 * opens the names of those that remain. Payloads are handed on still sealed.
 */
#include "store/repositories/items_repository_parts.h"

#include "database/db/db_access.h"
#include "foundation/utils/off_thread.h"

#include <QSet>

namespace quorvan::items_internal {

QCoro::Task<QList<NoteEntry>> ItemStoreNotes::getNoteEntries(SecretKeyPtr key, QString query)
{
    // Unset means no filter, which differs from a search without hits: that one returns early,
    // before the database or the key is used.
    std::optional<QSet<SearchMatch>> matches;
    if (!query.isEmpty()) {
        const QList<SearchMatch> found = co_await m_search.search(query);
        if (found.isEmpty()) {
            co_return {};
        }
        matches.emplace(found.begin(), found.end());
    }
    struct JoinedNote {
        ItemRow item;
        QString fieldKey;
        qint64 lastModified = 0;
    };
    auto pending10 = onDb(m_database, [](db::Connection& c) {
        auto s = c.prepare(QStringLiteral("SELECT ") + itemColumns(QStringLiteral("i.")) +
                           QStringLiteral(", n.field_key, n.last_modified FROM items i "
                                          "JOIN note_indices n ON n.item_id = i.id WHERE i.tombstone = 0"));
        QList<JoinedNote> rows;
        while (s->step()) {
            // Columns 0 to 10 are the item's, so the two note columns follow at 11 and 12. An item
            // with three notes fields yields three rows.
            rows.append(JoinedNote{readItemRow(*s, 0), s->columnText(11), s->columnInt(12)});
        }
        s->reset();
        return rows;
    });
    QList<JoinedNote> joined = co_await pending10;
    QList<JoinedNote> kept;
    for (auto& row : joined) {
        // Every word must be in that notes field itself, not in the name or another field.
        if (matches && !matches->contains(SearchMatch{row.item.id, row.fieldKey})) {
            continue;
        }
        kept.append(std::move(row));
    }
    QList<ItemRow> items;
    for (const auto& row : kept) {
        items.append(row.item);
    }
    // The job holds its own copies of the rows and the key pointer. Names come back in the order
    // of items, which keeps names[i] paired with kept[i] below.
    auto pending11 = offThread([items, key]() { return namesOf(items, key); });
    const auto names = co_await pending11;
    QList<NoteEntry> out;
    for (int i = 0; i < kept.size(); ++i) {
        const auto& row = kept[i];
        out.append(NoteEntry{row.item.id, row.item.type, names[i], row.fieldKey, row.lastModified,
                             row.item.encryptedBlob, row.item.contentModifiedAt, row.item.version,
                             row.item.tombstone});
    }
    co_return out;
}

} // namespace quorvan::items_internal
