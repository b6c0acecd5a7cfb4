#pragma once

#include "database/db/sql_value.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvan::db {

class Connection;

// One row of a custom query; values are looked up by result column name.
class QueryRow {
  public:
    QueryRow(std::shared_ptr<const QStringList> names, std::vector<SqlValue> values)
        : m_names(std::move(names)), m_values(std::move(values))
    {
    }
    bool has(const QString& name) const { return m_names->contains(name); }
    // NULL when the column is missing.
    SqlValue value(const QString& name) const;
    const SqlValue& at(int index) const { return m_values.at(size_t(index)); }
    const QStringList& columnNames() const { return *m_names; }

  private:
    std::shared_ptr<const QStringList> m_names;
    std::vector<SqlValue> m_values;
};

using ResultSet = std::vector<QueryRow>;

// A prepared statement. Only used on the connection's own thread.
class Statement {
  public:
    Statement(Connection& connection, sqlite3_stmt* stmt, QString sql, QStringList writtenTables);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const SqlValue& value); // 1-based
    void bindAll(const SqlArgs& args);
    // Advances; true while a row is available.
    bool step();
    void reset();
    // Binds, runs to the end and gives the number of rows changed.
    int run(const SqlArgs& args = {});

    int columnCount() const;
    QString columnName(int index) const;
    bool isNull(int index) const;
    qint64 columnInt(int index) const;
    double columnDouble(int index) const;
    QString columnText(int index) const;
    QByteArray columnBytes(int index) const;
    // The column's UTF-8 text without a copy; valid until the next step or reset.
    QByteArrayView columnTextView(int index) const;
    SqlValue columnValue(int index) const;

    const QString& sql() const { return m_sql; }

  private:
    Connection& m_connection;
    sqlite3_stmt* m_stmt;
    QString m_sql;
    QStringList m_writtenTables;
    quint64 m_markedGeneration = ~quint64(0);
};

// Returns a cached statement to its connection when the caller is done with it.
struct StatementReturn {
    Connection* connection = nullptr;
    void operator()(Statement* statement) const;
};
using StatementHandle = std::unique_ptr<Statement, StatementReturn>;

// An open SQLite connection. Created, used and closed on one thread (the database worker).
// Every statement runs with bound parameters; the connection waits up to 5 s for another
// connection's lock on the same file.
class Connection {
  public:
    static constexpr int busyTimeoutMs = 5000;

    // Opens (creating when missing) the file; throws DatabaseException.
    static std::unique_ptr<Connection> open(const QString& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const QString& path() const { return m_path; }
    sqlite3* handle() const { return m_db; }

    // A prepared statement for `sql`, from the cache when possible.
    StatementHandle prepare(const QString& sql);
    // Runs one statement; gives the number of rows it changed.
    int execute(const QString& sql, const SqlArgs& args = {});
    // Runs a script of statements without parameters (schema text, pragmas).
    void executeScript(const QString& sql);
    ResultSet query(const QString& sql, const SqlArgs& args = {});
    // First column of the first row, or nothing when no row comes back.
    std::optional<SqlValue> queryValue(const QString& sql, const SqlArgs& args = {});

    qint64 lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;

    // Tables written by statements that have run since the last take; a rollback drops them.
    QStringList takeWrittenTables();
    void discardWrittenTables()
    {
        m_written.clear();
        ++m_writeGeneration;
    }

    // Throws DatabaseException for a failed SQLite call; `context` says what was attempted.
    [[noreturn]] void fail(int rc, const QString& context) const;

  private:
    friend class Statement;
    friend struct StatementReturn;
    Connection(sqlite3* db, QString path);
    void markWritten(const QStringList& tables);
    void giveBack(Statement* statement);

    sqlite3* m_db;
    QString m_path;
    QHash<QString, Statement*> m_cache;
    QStringList* m_collecting = nullptr; // target of the authorizer while preparing
    QSet<QString> m_written;
    quint64 m_writeGeneration = 0; // moves on whenever m_written is emptied
    friend int authorize(void*, int, const char*, const char*, const char*, const char*);
};

// BEGIN (or a SAVEPOINT when already inside a transaction); rolls back unless committed.
class Transaction {
  public:
    enum class Mode { Deferred, Immediate };
    explicit Transaction(Connection& connection, Mode mode = Mode::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback();

  private:
    Connection& m_connection;
    QString m_savepoint; // empty for the outermost transaction
    bool m_done = false;
};

} // namespace quorvan::db
