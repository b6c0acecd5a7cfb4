#pragma once

// The limit a bulk write is measured against: the rows the project wrote (its items rows and
// their search index rows, read back from its own vault file) written again by a plain program
// straight through the SQLite C API, into the same tables with the same indices (their creation
// statements are the schema code's own), one transaction per batch, nothing sealed, hashed or
// logged. The file is set up as the vault's (WAL, the same page cache, a synced commit), so what
// the ratio shows is what the project does besides writing those rows.

#include "database/db/table.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvan::bench {

class PlainModel {
  public:
    // Items written per transaction by the plain program.
    static constexpr int kBatch = 1000;

    // Reads the items and search index rows of the vault file at `vaultPath` (in the order they
    // were written) into memory; the reading is not timed.
    explicit PlainModel(const QString& vaultPath)
    {
        sqlite3* source = open(vaultPath, SQLITE_OPEN_READONLY);
        std::map<std::string, int> itemIndex;
        each(source, "SELECT " + columns("items") + " FROM items ORDER BY rowid", [&](sqlite3_stmt* s) {
            ItemRow row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                row.values.push_back(sqlite3_value_dup(sqlite3_column_value(s, i)));
            }
            itemIndex.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), int(m_items.size()));
            m_items.push_back(std::move(row));
        });
        std::map<std::string, int> fieldIndex;
        each(source, "SELECT token_hash, item_id, field_key, weight FROM search_index ORDER BY rowid",
             [&](sqlite3_stmt* s) {
                 SearchRow row;
                 std::memcpy(row.token, sqlite3_column_text(s, 0), std::min(32, sqlite3_column_bytes(s, 0)));
                 row.tokenBytes = std::min(32, sqlite3_column_bytes(s, 0));
                 row.item = itemIndex.at(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
                 if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
                     const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
                     const auto [it, fresh] = fieldIndex.emplace(key, int(m_fieldKeys.size()));
                     if (fresh) {
                         m_fieldKeys.push_back(key);
                     }
                     row.fieldKey = it->second;
                 }
                 row.weight = sqlite3_column_int64(s, 3);
                 m_items[size_t(row.item)].searchRows.push_back(row);
                 ++m_searchRows;
             });
        sqlite3_close_v2(source);
    }

    ~PlainModel()
    {
        for (ItemRow& row : m_items) {
            for (sqlite3_value* v : row.values) {
                sqlite3_value_free(v);
            }
        }
    }

    PlainModel(const PlainModel&) = delete;
    PlainModel& operator=(const PlainModel&) = delete;

    qint64 itemRows() const { return qint64(m_items.size()); }
    qint64 searchRows() const { return m_searchRows; }

    // Writes every row into a new file at `path` and gives the time it took in milliseconds.
    double writeInto(const QString& path) const
    {
        sqlite3* db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        exec(db, "PRAGMA journal_mode = WAL");
        exec(db, "PRAGMA synchronous = FULL");
        exec(db, "PRAGMA cache_size = -65536");
        exec(db, db::tableSchema(QStringLiteral("items")).createSql().toStdString());
        exec(db, db::tableSchema(QStringLiteral("search_index")).createSql().toStdString());
        // The lookups of the search index; those of the note and task rows go with tables the
        // model does not write.
        for (const db::SchemaIndex& index : db::lookupIndices()) {
            if (index.createSql.contains(QLatin1String(" ON search_index "))) {
                exec(db, index.createSql.toStdString());
            }
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string columnList = columns("items");
        std::string marks = "?";
        for (size_t i = 1; i < m_items.front().values.size(); ++i) {
            marks += ", ?";
        }
        sqlite3_stmt* insertItem =
            prepare(db, "INSERT INTO items (" + columnList + ") VALUES (" + marks + ")");
        sqlite3_stmt* insertToken = prepare(
            db, "INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES (?, ?, ?, ?)");
        for (size_t first = 0; first < m_items.size(); first += kBatch) {
            exec(db, "BEGIN IMMEDIATE");
            const size_t end = std::min(m_items.size(), first + kBatch);
            for (size_t i = first; i < end; ++i) {
                for (size_t c = 0; c < m_items[i].values.size(); ++c) {
                    sqlite3_bind_value(insertItem, int(c) + 1, m_items[i].values[c]);
                }
                step(db, insertItem);
            }
            for (size_t i = first; i < end; ++i) {
                const ItemRow& item = m_items[i];
                for (const SearchRow& row : item.searchRows) {
                    sqlite3_bind_text(insertToken, 1, row.token, row.tokenBytes, SQLITE_STATIC);
                    sqlite3_bind_value(insertToken, 2, item.values[0]);
                    if (row.fieldKey < 0) {
                        sqlite3_bind_null(insertToken, 3);
                    } else {
                        const std::string& key = m_fieldKeys[size_t(row.fieldKey)];
                        sqlite3_bind_text(insertToken, 3, key.data(), int(key.size()), SQLITE_STATIC);
                    }
                    sqlite3_bind_int64(insertToken, 4, row.weight);
                    step(db, insertToken);
                }
            }
            exec(db, "COMMIT");
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        sqlite3_finalize(insertItem);
        sqlite3_finalize(insertToken);
        sqlite3_close_v2(db);
        return ms;
    }

    // "create 10k: 8.2 s, plain model 2.1 s, ratio 3.9x"
    static void print(const char* step, double projectMs, double plainMs)
    {
        std::printf("%s: %.2f s, plain model %.2f s, ratio %.2fx\n", step, projectMs / 1000.0,
                    plainMs / 1000.0, plainMs > 0 ? projectMs / plainMs : 0.0);
    }

  private:
    struct SearchRow {
        char token[32] = {};
        int tokenBytes = 0;
        int item = 0;
        int fieldKey = -1; // none: the item's name
        qint64 weight = 1;
    };
    struct ItemRow {
        std::vector<sqlite3_value*> values; // every column of items, id first
        std::vector<SearchRow> searchRows;
    };

    static std::string columns(const char* table)
    {
        return db::tableSchema(QString::fromLatin1(table)).columnList().toStdString();
    }

    static sqlite3* open(const QString& path, int flags)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("plain model: cannot open ") + path.toStdString());
        }
        return db;
    }

    static void exec(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error("plain model: " + sql + ": " + sqlite3_errmsg(db));
        }
    }

    static sqlite3_stmt* prepare(sqlite3* db, const std::string& sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error("plain model: " + sql + ": " + sqlite3_errmsg(db));
        }
        return s;
    }

    static void step(sqlite3* db, sqlite3_stmt* s)
    {
        if (sqlite3_step(s) != SQLITE_DONE) {
            throw std::runtime_error(std::string("plain model: insert: ") + sqlite3_errmsg(db));
        }
        sqlite3_reset(s);
    }

    template <typename OnRow> static void each(sqlite3* db, const std::string& sql, OnRow onRow)
    {
        sqlite3_stmt* s = prepare(db, sql);
        while (sqlite3_step(s) == SQLITE_ROW) {
            onRow(s);
        }
        sqlite3_finalize(s);
    }

    std::vector<ItemRow> m_items;
    std::vector<std::string> m_fieldKeys;
    qint64 m_searchRows = 0;
};

} // namespace quorvan::bench
