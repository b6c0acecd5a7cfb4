/*
 * Builds SELECT and INSERT texts for whole tables from names the caller gives. SQLite cannot bind
 * an identifier as a parameter, so the table name first passes the fixed list of copyable tables
 * and explicit column names are then looked up in that table's schema before they are quoted into
 * the text. The import of a ResultSet turns its rows into argument lists and hands them to the
 * import with explicit columns, which holds the insert logic once. No transaction is opened here,
 * so a caller that needs a copy to be all or nothing must hold one around the call.
 */
#include "database/db/table_copy.h"

#include "database/db/database_exception.h"

namespace quorvan::db {

namespace {

// The schema of a table that may be copied; throws for any other name.
const TableSchema& copyable(const QString& table)
{
    if (!copyableTables().contains(table)) {
        throw DatabaseException(QStringLiteral("Not a table that can be copied: ") + table);
    }
    return tableSchema(table);
}

// `"a", "b"` of the columns, each checked against the table's schema.
QString checkedColumns(const TableSchema& schema, const QStringList& columns)
{
    if (columns.isEmpty()) {
        throw DatabaseException(QStringLiteral("No columns given to copy of ") + schema.name);
    }
    QStringList quoted;
    for (const QString& column : columns) {
        if (!schema.column(column)) {
            throw DatabaseException(QStringLiteral("Table ") + schema.name +
                                    QStringLiteral(" has no column ") + column);
        }
        quoted << u'"' + column + u'"';
    }
    return quoted.join(QStringLiteral(", "));
}

} // namespace

const QStringList& copyableTables()
{
    static const QStringList tables{
        QStringLiteral("items"),         QStringLiteral("links"),
        QStringLiteral("app_settings"),  QStringLiteral("change_log"),
        QStringLiteral("note_indices"),  QStringLiteral("task_indices"),
        QStringLiteral("vault_files"),   QStringLiteral("allowed_devices"),
        QStringLiteral("sync_metadata"), QStringLiteral("sharing_contacts"),
        QStringLiteral("shared_items"),  QStringLiteral("retired_devices"),
    };
    return tables;
}

ResultSet copyRowsOut(Connection& c, const QString& table, const QStringList& columns,
                      const std::optional<CopyExclusion>& exclude)
{
    const TableSchema& schema = copyable(table);
    QString sql = QStringLiteral("SELECT ") + checkedColumns(schema, columns) + QStringLiteral(" FROM \"") +
                  schema.name + u'"';
    SqlArgs args;
    if (exclude) {
        // The exclusion column goes through the same schema check as the copied ones, while the
        // pattern is bound, so % and _ in it work as LIKE wildcards.
        sql += QStringLiteral(" WHERE ") + checkedColumns(schema, {exclude->column}) +
               QStringLiteral(" NOT LIKE ?");
        args.emplace_back(exclude->likePattern);
    }
    return c.query(sql + QStringLiteral(" ORDER BY rowid"), args);
}

ResultSet copyAllRowsOut(Connection& c, const QString& table)
{
    const TableSchema& schema = copyable(table);
    return c.query(QStringLiteral("SELECT * FROM \"") + schema.name + QStringLiteral("\" ORDER BY rowid"));
}

void copyRowsIn(Connection& c, const QString& table, const QStringList& columns,
                const std::vector<SqlArgs>& rows, InsertMode mode)
{
    const TableSchema& schema = copyable(table);
    const QString names = checkedColumns(schema, columns);
    // Stands after both checks on purpose: a wrong table or column name throws even when there is
    // nothing to insert.
    if (rows.empty()) {
        return;
    }
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        marks << QStringLiteral("?");
    }
    const QString insert = mode == InsertMode::Replace ? QStringLiteral("INSERT OR REPLACE INTO \"")
                                                       : QStringLiteral("INSERT INTO \"");
    auto statement = c.prepare(insert + schema.name + QStringLiteral("\" (") + names +
                               QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + u')');
    for (const SqlArgs& row : rows) {
        // Checked row by row during the insert, so a row of the wrong length throws after the rows
        // before it have already been written.
        if (row.size() != size_t(columns.size())) {
            throw DatabaseException(QStringLiteral("A row of ") + schema.name +
                                    QStringLiteral(" does not match its columns"));
        }
        statement->run(row);
    }
}

void copyRowsIn(Connection& c, const QString& table, const ResultSet& rows, InsertMode mode)
{
    // With no rows there is no front row to take the column names from; only the table name can
    // still be checked, and an unknown one throws here too.
    if (rows.empty()) {
        copyable(table);
        return;
    }
    std::vector<SqlArgs> values;
    values.reserve(rows.size());
    for (const QueryRow& row : rows) {
        SqlArgs args;
        for (int i = 0; i < row.columnNames().size(); ++i) {
            args.push_back(row.at(i));
        }
        values.push_back(std::move(args));
    }
    copyRowsIn(c, table, rows.front().columnNames(), values, mode);
}

} // namespace quorvan::db
