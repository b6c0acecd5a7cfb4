#pragma once

// Whole tables read and written by column name: what a backup carries out of the vault and what
// a restore writes back. Only the tables listed here can be copied, and every table and column
// name is checked against the vault's own schema before it reaches a statement, so names read
// from a file never steer one; values are always bound.

#include "database/db/sql_value.h"
#include "database/db/sqlite_connection.h"
#include "database/db/table.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorvan::db {

// The tables whose rows may be copied out and written back by column name.
const QStringList& copyableTables();

// Rows whose text column matches an SQL LIKE pattern, to be left out of a copy.
struct CopyExclusion {
    QString column;
    QString likePattern;
};

// The named columns of every row of the table, in the order the rows were stored. Throws
// DatabaseException for a table that cannot be copied or a column it does not have.
ResultSet copyRowsOut(Connection& c, const QString& table, const QStringList& columns,
                      const std::optional<CopyExclusion>& exclude = std::nullopt);
// Every column of every row, for rows a restore keeps and puts back with copyRowsIn.
ResultSet copyAllRowsOut(Connection& c, const QString& table);

// Inserts the rows, one value per named column each, with one prepared statement. The names are
// checked before anything is written.
void copyRowsIn(Connection& c, const QString& table, const QStringList& columns,
                const std::vector<SqlArgs>& rows, InsertMode mode = InsertMode::Insert);
// Puts back rows read by copyAllRowsOut (or copyRowsOut) under their own column names.
void copyRowsIn(Connection& c, const QString& table, const ResultSet& rows, InsertMode mode);

} // namespace quorvan::db
