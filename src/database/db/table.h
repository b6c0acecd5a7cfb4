#pragma once

#include "database/db/sql_value.h"
#include "database/db/sqlite_connection.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace quorvan::db {

class AppDatabase;

enum class ColumnKind { Text, Integer, Boolean, Bytes };

// One column of a table declaration.
struct ColumnInfo {
    QString name;  // SQL name, e.g. "last_sync_at"
    QString field; // row field name, e.g. "lastSyncAt"
    ColumnKind kind = ColumnKind::Text;
    bool nullable = false;
    QString defaultSql; // SQL literal, empty when the column has no default
    QString constraint; // column constraint text besides the boolean check
    bool autoIncrement = false;

    // Non-null, no default and not auto-increment: an insert must give it.
    bool required() const { return !nullable && defaultSql.isEmpty() && !autoIncrement; }
    // `"name" TYPE NOT NULL DEFAULT x CONSTRAINT`, used by CREATE TABLE and ADD COLUMN.
    QString definition() const;
};

// The declaration of one table: name, columns in order, primary key.
struct TableSchema {
    QString name;
    QString rowClass;
    QString companionClass; // empty for the tables nothing writes
    std::vector<ColumnInfo> columns;
    QStringList primaryKey;

    const ColumnInfo* column(const QString& name) const;
    QString createSql() const;
    // `"a", "b"` of every column, optionally qualified by a table alias.
    QString columnList(const QString& qualifier = QString()) const;
};

// A secondary index of the schema: name and its exact creation statement.
struct SchemaIndex {
    QString name;
    QString createSql;
    // An index of earlier builds that this one replaces: the opening that adds this one drops it.
    QString supersedes = {};
};

// The eighteen tables in creation order, and the three indices.
const std::vector<const TableSchema*>& allTableSchemas();
const TableSchema& tableSchema(const QString& sqlName); // throws for an unknown name
const std::vector<SchemaIndex>& allSchemaIndices();
// Lookup indices on search_index (token, item) and on the note and task rows (item) that searches
// and item writes need on large vaults. Not part of the schema's entities: every opening adds
// them when they are missing, so a file written by any build gains them without a version change.
const std::vector<SchemaIndex>& lookupIndices();
// Takes the lookup indices out, or puts them back (each opening also puts back missing ones).
void dropLookupIndices(Connection& connection);
void createLookupIndices(Connection& connection);

// Conditions on search_index in the form its lookup indices serve: the index holds a short key of
// the column, which narrows the search to a handful of rows, and the comparison of the whole
// value keeps the answer exact. Parameters are numbered: `first` .. `first + count - 1`.
QString searchTokenIn(int first, int count = 1);
QString searchItemIn(int first, int count = 1);

// The integrity check over a column map: "<field>: <reason>" per failing column.
QStringList validateColumns(const TableSchema& schema, const ColumnValues& values, bool isInserting);

// The text of an insert naming `presentColumns` (in declaration order), optionally followed by
// the update on a primary-key conflict; values are bound in column order (twice for the update).
QString insertStatementText(const TableSchema& schema, const QStringList& presentColumns,
                            bool onConflictUpdate);

// Deletes every row of the tables, in order, in one transaction (a savepoint inside another).
void emptyTables(Connection& c, const QStringList& tables);

// Holder type of the tables that have no Companion.
struct NoCompanion {
    bool operator==(const NoCompanion&) const = default;
};

enum class InsertMode { Insert, Replace };

template <class Row, class Companion> struct TableSpec; // the typed column bindings, defined in tables.cpp

// Describes one table and builds its statements. Statement methods that take a Connection run
// synchronously and belong on the database worker (inside AppDatabase::run / transaction);
// the others queue one job on the owning AppDatabase and resolve on the main thread.
// `where` and `orderBy` are constant SQL fragments of the caller; values always go in `args`.
template <class Row, class Companion> class Table {
  public:
    using RowType = Row;
    using CompanionType = Companion;

    explicit Table(AppDatabase* db, QString alias = QString());

    const TableSchema& schema() const;
    QString actualTableName() const { return schema().name; }
    // The alias when made by createAlias, else the SQL name.
    QString aliasedName() const { return m_alias.isEmpty() ? schema().name : m_alias; }
    const std::vector<ColumnInfo>& columns() const { return schema().columns; }
    const QStringList& primaryKey() const { return schema().primaryKey; }
    Table createAlias(const QString& alias) const { return Table(m_db, alias); }
    AppDatabase* database() const { return m_db; }

    // Builds a row from a custom query's result; with a prefix reads "<prefix>.<column>".
    Row map(const QueryRow& row, const QString& prefix = QString()) const;
    // The failing fields as "<field>: <reason>"; empty when valid.
    QStringList validateIntegrity(const Companion& holder, bool isInserting) const;
    QStringList validateIntegrity(const Row& row, bool isInserting) const;
    // `"t"."c" AS "t.c", ...` for joins whose rows are read with map(row, "t").
    QString prefixedColumns(const QString& qualifier) const;

    // ---- on the worker ----
    // Inserts the present columns; gives the new row id.
    qint64 insert(Connection& c, const Companion& holder, InsertMode mode = InsertMode::Insert) const;
    qint64 insertRow(Connection& c, const Row& row, InsertMode mode = InsertMode::Insert) const;
    // Insert, or on a primary-key conflict set every present column; absent ones keep their value.
    void insertOnConflictUpdate(Connection& c, const Companion& holder) const;
    // Sets the present columns on every row matching `where`; 0 without sending anything when
    // no column is present.
    int update(Connection& c, const Companion& holder, const QString& where = QString(),
               const SqlArgs& args = {}) const;
    QList<Row> select(Connection& c, const QString& where = QString(), const SqlArgs& args = {},
                      const QString& orderBy = QString(), int limit = -1) const;
    std::optional<Row> selectOne(Connection& c, const QString& where = QString(), const SqlArgs& args = {},
                                 const QString& orderBy = QString()) const;
    int remove(Connection& c, const QString& where = QString(), const SqlArgs& args = {}) const;

    // ---- queued on the owning database ----
    QFuture<qint64> insert(const Companion& holder, InsertMode mode = InsertMode::Insert) const;
    QFuture<void> insertOnConflictUpdate(const Companion& holder) const;
    QFuture<int> update(const Companion& holder, const QString& where = QString(),
                        const SqlArgs& args = {}) const;
    QFuture<QList<Row>> select(const QString& where = QString(), const SqlArgs& args = {},
                               const QString& orderBy = QString(), int limit = -1) const;
    QFuture<std::optional<Row>> selectOne(const QString& where = QString(), const SqlArgs& args = {},
                                          const QString& orderBy = QString()) const;
    QFuture<int> remove(const QString& where = QString(), const SqlArgs& args = {}) const;

  protected:
    const TableSpec<Row, Companion>& spec() const;

  private:
    qint64 insertColumns(Connection& c, const ColumnValues& values, InsertMode mode) const;

    AppDatabase* m_db;
    QString m_alias;
};

// Declares the generated members of a row class.
#define QUORVAN_DB_ROW(Row)                                                                                  \
    bool operator==(const Row&) const = default;                                                             \
    /* SQL column name -> value; null fields of nullable columns are left out */                             \
    ColumnValues toColumns() const;                                                                          \
    nlohmann::ordered_json toJson() const;                                                                   \
    /* Diagnostic text form */                                                                               \
    QString toString() const;                                                                                \
    size_t hash(size_t seed = 0) const;                                                                      \
    friend size_t qHash(const Row& row, size_t seed = 0)                                                     \
    {                                                                                                        \
        return row.hash(seed);                                                                               \
    }

// Declares the generated members of a Companion (insert-and-update holder).
#define QUORVAN_DB_COMPANION(Companion)                                                                      \
    bool operator==(const Companion&) const = default;                                                       \
    /* SQL column name -> value of exactly the present holders */                                            \
    ColumnValues toColumns() const;                                                                          \
    QString toString() const;

} // namespace quorvan::db
