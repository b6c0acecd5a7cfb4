#include "store/records/search_row_batch.h"

#include "database/db/sqlite_connection.h"

#include <algorithm>

namespace quorvan {

SearchRowBatch::SearchRowBatch(const QList<SearchIndexService::ItemTokens>& items)
{
    qsizetype count = 0;
    for (const auto& item : items) {
        for (const auto& slot : item.tokenSlots) {
            count += slot.tokens.size();
        }
    }
    m_rows.reserve(size_t(count));
    m_ids.reserve(items.size());
    for (const auto& item : items) {
        m_ids.append(item.itemId);
        for (const auto& slot : item.tokenSlots) {
            m_fieldKeys.append(slot.fieldKey);
            for (const auto& token : slot.tokens) {
                m_rows.push_back({token, m_ids.size() - 1, m_fieldKeys.size() - 1});
            }
        }
    }
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [](const Row& a, const Row& b) { return a.token < b.token; });
}

void SearchRowBatch::insert(db::Connection& c, const std::vector<bool>* written) const
{
    // One row per statement: a statement inserting several rows would keep a statement journal
    // (a copy of every page it touches, to undo it alone), which costs more than it saves.
    auto statement = c.prepare(QStringLiteral(
        "INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES (?, ?, ?, 1)"));
    db::SqlArgs args;
    args.reserve(3);
    for (const Row& row : m_rows) {
        if (written != nullptr && !(*written)[size_t(row.item)]) {
            continue;
        }
        args.clear();
        args.emplace_back(row.token);
        args.emplace_back(m_ids[row.item]);
        const std::optional<QString>& key = m_fieldKeys[row.slot];
        args.push_back(key ? db::SqlValue(*key) : db::SqlValue());
        statement->run(args);
    }
}

} // namespace quorvan
