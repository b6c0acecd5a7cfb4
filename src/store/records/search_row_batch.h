#pragma once

#include "store/records/search_index_service.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace quorvan {

namespace db {
class Connection;
}

// The search rows of many new items in the order they are written: by token, rows of the same
// token in item order, so each page of the token index is written once per batch. Ordering runs
// where the batch is made (off the database thread); the database worker only inserts.
class SearchRowBatch {
  public:
    SearchRowBatch() = default;
    explicit SearchRowBatch(const QList<SearchIndexService::ItemTokens>& items);

    qsizetype itemCount() const { return m_ids.size(); }
    qsizetype rowCount() const { return qsizetype(m_rows.size()); }
    // Inserts the rows of every item, or only of those whose entry in `written` is true (one
    // entry per item, in the order given).
    void insert(db::Connection& connection, const std::vector<bool>* written = nullptr) const;

  private:
    struct Row {
        QString token;
        qsizetype item;
        qsizetype slot;
    };
    QStringList m_ids;
    QList<std::optional<QString>> m_fieldKeys;
    std::vector<Row> m_rows;
};

} // namespace quorvan
