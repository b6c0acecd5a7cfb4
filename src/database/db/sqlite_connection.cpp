/*
 * Wraps SQLite's C interface in connections, cached statements, rows and transactions that nest.
 * SQL passes through prepare(), which takes a statement from the cache or compiles it, and its
 * handle puts it back on leaving scope. During compilation the authorizer notes the tables a
 * statement writes; a successful step adds them to the connection's record, which
 * takeWrittenTables() hands over and empties. The handle is opened without SQLite's own mutex, so
 * a connection and its statements must not be used by two threads at once.
 */
#include "database/db/sqlite_connection.h"

#include "database/db/database_exception.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <sqlite3.h>

#include <atomic>

namespace quorvan::db {

namespace {

// Reaching this number empties the whole cache, see giveBack().
constexpr int kMaxCachedStatements = 128;

QString shortSql(const QString& sql)
{
    return sql.size() > 160 ? sql.left(160) + QStringLiteral("…") : sql;
}

} // namespace

// Records the tables a statement writes while it is prepared, so that callers can learn after
// a commit which tables changed (the update hook misses DELETE without a condition).
int authorize(void* data, int action, const char* arg1, const char*, const char*, const char*)
{
    auto* connection = static_cast<Connection*>(data);
    // Listens only while prepare() or executeScript() has set m_collecting. For these three
    // actions arg1 is the table; SQLite's own tables, such as the sqlite_master that a CREATE
    // TABLE writes to, are left out. Writes made by triggers are reported here as well.
    if (connection->m_collecting != nullptr &&
        (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) && arg1 != nullptr &&
        qstrncmp(arg1, "sqlite_", 7) != 0) {
        const QString table = QString::fromUtf8(arg1);
        if (!connection->m_collecting->contains(table)) {
            connection->m_collecting->append(table);
        }
    }
    // The hook only observes: SQLITE_DENY would make the compilation fail.
    return SQLITE_OK;
}

// ---- QueryRow ----

SqlValue QueryRow::value(const QString& name) const
{
    // A name the query did not return reads as NULL, just like a column holding NULL. Case
    // matters, and of two equal names the first wins.
    const qsizetype i = m_names->indexOf(name);
    return i < 0 ? SqlValue() : m_values[size_t(i)];
}

// ---- SqlValue ----

qint64 SqlValue::toInt() const
{
    // A real loses its fraction towards zero, 2.9 giving 2 and -2.9 giving -2. Text and bytes must
    // be a whole number throughout: "42" gives 42, "42abc" and "4.2" give 0.
    return std::visit(
        [](const auto& v) -> qint64 {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, qint64>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                return qint64(v);
            } else if constexpr (std::is_same_v<T, QString>) {
                return v.toLongLong();
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                return v.toLongLong();
            } else {
                return 0;
            }
        },
        m_value);
}

double SqlValue::toDouble() const
{
    if (const auto* d = std::get_if<double>(&m_value)) {
        return *d;
    }
    // Text is parsed here because toInt() would turn "1.5" into 0.
    if (const auto* s = std::get_if<QString>(&m_value)) {
        return s->toDouble();
    }
    return double(toInt());
}

QString SqlValue::toText() const
{
    return std::visit(
        [](const auto& v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, double>) {
                return QString::number(v);
            } else if constexpr (std::is_same_v<T, QString>) {
                return v;
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                return QString::fromUtf8(v);
            } else {
                return QString();
            }
        },
        m_value);
}

QByteArray SqlValue::toBytes() const
{
    if (const auto* b = std::get_if<QByteArray>(&m_value)) {
        return *b;
    }
    return isNull() ? QByteArray() : toText().toUtf8();
}

// ---- Statement ----

Statement::Statement(Connection& connection, sqlite3_stmt* stmt, QString sql, QStringList writtenTables)
    : m_connection(connection), m_stmt(stmt), m_sql(std::move(sql)), m_writtenTables(std::move(writtenTables))
{
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::bind(int index, const SqlValue& value)
{
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, qint64>) {
                rc = sqlite3_bind_int64(m_stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                rc = sqlite3_bind_double(m_stmt, index, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                const QByteArray utf8 = v.toUtf8();
                // SQLITE_TRANSIENT has SQLite take its own copy, which it needs because utf8 is
                // gone at the end of this branch.
                rc = sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                // A null QByteArray would bind as NULL; an empty value stays an empty blob.
                rc = sqlite3_bind_blob(m_stmt, index, v.isNull() ? "" : v.constData(), int(v.size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(m_stmt, index);
            }
        },
        value.storage());
    if (rc != SQLITE_OK) {
        m_connection.fail(rc, QStringLiteral("bind parameter %1 of \"%2\"").arg(index).arg(shortSql(m_sql)));
    }
}

void Statement::bindAll(const SqlArgs& args)
{
    // SQLite treats a parameter that was never bound as NULL without complaint, so a list that is
    // too short has to be caught here.
    const int expected = sqlite3_bind_parameter_count(m_stmt);
    if (expected != int(args.size())) {
        throw DatabaseException(QStringLiteral("Statement \"%1\" takes %2 parameters, %3 given")
                                    .arg(shortSql(m_sql))
                                    .arg(expected)
                                    .arg(args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
        // SQLite counts parameters from 1: args[0] goes to parameter 1.
        bind(int(i) + 1, args[i]);
    }
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        // Marks the tables once per generation, however many rows are stepped through. A statement
        // that marked in generation 4 stays quiet until takeWrittenTables() moves to 5, and then
        // marks again, even when it comes from the cache.
        if (!m_writtenTables.isEmpty() && m_markedGeneration != m_connection.m_writeGeneration) {
            m_connection.markWritten(m_writtenTables);
            m_markedGeneration = m_connection.m_writeGeneration;
        }
        return rc == SQLITE_ROW;
    }
    // Ends the failed run. SQLite keeps the error on the connection through a reset, so fail() can
    // still read it; fail() throws in every case, so nothing is returned here.
    sqlite3_reset(m_stmt);
    m_connection.fail(rc, QStringLiteral("run \"%1\"").arg(shortSql(m_sql)));
}

// A reset alone keeps the bound values; clearing them frees SQLite's copies, so that a cached
// statement does not hold on to data.
void Statement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::run(const SqlArgs& args)
{
    bindAll(args);
    while (step()) {
    }
    // SQLite's counter keeps the number of the last INSERT, UPDATE or DELETE, so a statement that
    // writes nothing would report an older one's count.
    const int changed = m_writtenTables.isEmpty() ? 0 : m_connection.changes();
    reset();
    return changed;
}

int Statement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QString Statement::columnName(int index) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, index));
}

bool Statement::isNull(int index) const
{
    return sqlite3_column_type(m_stmt, index) == SQLITE_NULL;
}

qint64 Statement::columnInt(int index) const
{
    return sqlite3_column_int64(m_stmt, index);
}

double Statement::columnDouble(int index) const
{
    return sqlite3_column_double(m_stmt, index);
}

QString Statement::columnText(int index) const
{
    // The text has to be fetched before its length, since the fetch may convert the value to UTF-8
    // and change the size. NULL gives a null pointer and length 0, hence a null QString.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, index));
}

QByteArray Statement::columnBytes(int index) const
{
    const void* data = sqlite3_column_blob(m_stmt, index);
    const int size = sqlite3_column_bytes(m_stmt, index);
    // SQLite returns a null pointer for an empty blob as well as for NULL. Both become an empty
    // array here; isNull() tells them apart.
    return data == nullptr ? QByteArray("") : QByteArray(static_cast<const char*>(data), size);
}

// Copies nothing: the view points into SQLite's memory and ends with the next step or reset of the
// statement.
QByteArrayView Statement::columnTextView(int index) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return QByteArrayView(text, sqlite3_column_bytes(m_stmt, index));
}

SqlValue Statement::columnValue(int index) const
{
    // Goes by the type of the value stored in this row, not by the column's declaration, so one
    // column can give an integer now and text in the next row. The type is asked first, as it is
    // undefined after a conversion.
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER:
        return SqlValue(columnInt(index));
    case SQLITE_FLOAT:
        return SqlValue(columnDouble(index));
    case SQLITE_TEXT:
        return SqlValue(columnText(index));
    case SQLITE_BLOB:
        return SqlValue(columnBytes(index));
    default:
        return SqlValue();
    }
}

void StatementReturn::operator()(Statement* statement) const
{
    // Runs when a StatementHandle is released. One from prepare() points to its connection, so it
    // must not outlive it.
    if (connection != nullptr) {
        connection->giveBack(statement);
    } else {
        delete statement;
    }
}

// ---- Connection ----

Connection::Connection(sqlite3* db, QString path) : m_db(db), m_path(std::move(path))
{
    // SQLite keeps this bare pointer, so the object must not move while the database is open.
    sqlite3_set_authorizer(m_db, &authorize, this);
}

Connection::~Connection()
{
    for (Statement* s : std::as_const(m_cache)) {
        delete s;
    }
    m_cache.clear();
    // The cached statements are finalized first. With a statement still alive, sqlite3_close_v2
    // puts off the closing instead of refusing it.
    sqlite3_close_v2(m_db);
}

std::unique_ptr<Connection> Connection::open(const QString& path)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    // SQLite creates a missing file but not a missing folder.
    if (!QDir().mkpath(dir)) {
        throw DatabaseException(
            QStringLiteral("Cannot open database %1: cannot create folder %2").arg(path, dir));
    }
    sqlite3* db = nullptr;
    const QByteArray utf8 = QFile::encodeName(path);
    // The contents are not read yet: a file that is no database still opens and fails at the first
    // read, in SchemaMigrator::open().
    const int rc = sqlite3_open_v2(utf8.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString reason =
            db != nullptr ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        // SQLite usually gives a handle even when opening fails, and it must be closed, but only
        // after its message was copied. The handle is null if there was no memory for it.
        sqlite3_close_v2(db);
        throw DatabaseException(QStringLiteral("Cannot open database %1: %2").arg(path, reason), rc);
    }
    sqlite3_extended_result_codes(db, 1);
    // Lets a statement wait for another connection's lock instead of failing at once; the migrator
    // relies on this when two openers meet.
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // A page cache of up to 64 MiB (SQLite's default is 2 MiB): the search index's token and item
    // indices of a large vault are written at scattered places, and a small cache reads the
    // same pages back from the file over and over.
    sqlite3_exec(db, "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    return std::unique_ptr<Connection>(new Connection(db, path));
}

bool DatabaseException::isDiskFull() const
{
    // The low byte of an extended code is the primary one. A failed write, SQLITE_IOERR_WRITE, is
    // 778, and 778 & 0xff is 10, not SQLITE_FULL (13), so there only errno can tell: ENOSPC for a
    // full disk, EDQUOT for a used-up quota.
    return (m_sqliteCode & 0xff) == SQLITE_FULL || m_systemError == ENOSPC || m_systemError == EDQUOT;
}

void Connection::fail(int rc, const QString& context) const
{
    const int extended = sqlite3_extended_errcode(m_db);
    QString reason = QString::fromUtf8(sqlite3_errmsg(m_db));
    // Without an error on the connection its message would be "not an error", so text and code
    // then come from rc.
    if (reason.isEmpty() || extended == SQLITE_OK) {
        reason = QString::fromUtf8(sqlite3_errstr(rc));
    }
    throw DatabaseException(
        QStringLiteral("Database %1: cannot %2: %3").arg(QFileInfo(m_path).fileName(), context, reason),
        extended != SQLITE_OK ? extended : rc, sqlite3_system_errno(m_db));
}

StatementHandle Connection::prepare(const QString& sql)
{
    // Taken out of the cache while in use, so a nested call with the same SQL compiles a second
    // copy instead of resetting the one being stepped.
    if (Statement* cached = m_cache.take(sql)) {
        return StatementHandle(cached, StatementReturn{this});
    }
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    QStringList written;
    m_collecting = &written;
    // Compiles only the first statement of the text; several at once belong in executeScript().
    const int rc = sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    // Points to a local list, so it is cleared before anything can throw.
    m_collecting = nullptr;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        fail(rc, QStringLiteral("prepare \"%1\"").arg(shortSql(sql)));
    }
    // SQLite reports success without a statement for text that holds only blanks or comments.
    if (stmt == nullptr) {
        throw DatabaseException(QStringLiteral("Empty statement \"%1\"").arg(shortSql(sql)));
    }
    return StatementHandle(new Statement(*this, stmt, sql, written), StatementReturn{this});
}

void Connection::giveBack(Statement* statement)
{
    // Also ends a read that stopped before its last row, as in queryValue(), which would otherwise
    // stay open.
    statement->reset();
    // With 128 statements cached all are deleted and this one starts afresh. Those in use are not
    // in the cache, so none is deleted under its user.
    if (m_cache.size() >= kMaxCachedStatements) {
        for (Statement* s : std::as_const(m_cache)) {
            delete s;
        }
        m_cache.clear();
    }
    Statement*& slot = m_cache[statement->sql()];
    // A nested use of the same text prepared a second copy: keep one.
    delete slot;
    slot = statement;
}

int Connection::execute(const QString& sql, const SqlArgs& args)
{
    return prepare(sql)->run(args);
}

void Connection::executeScript(const QString& sql)
{
    QStringList written;
    m_collecting = &written;
    char* error = nullptr;
    // Compiles and runs one statement after another, so the list gathers the tables of them all.
    // Outside a transaction, statements before a failing one stay in effect.
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    m_collecting = nullptr;
    sqlite3_free(error);
    if (rc != SQLITE_OK) {
        fail(rc, QStringLiteral("run \"%1\"").arg(shortSql(sql)));
    }
    markWritten(written);
}

ResultSet Connection::query(const QString& sql, const SqlArgs& args)
{
    StatementHandle stmt = prepare(sql);
    stmt->bindAll(args);
    ResultSet rows;
    std::shared_ptr<QStringList> names;
    while (stmt->step()) {
        const int n = stmt->columnCount();
        // The names are read with the first row and shared by all rows; an empty result has none.
        if (!names) {
            names = std::make_shared<QStringList>();
            for (int i = 0; i < n; ++i) {
                names->append(stmt->columnName(i));
            }
        }
        std::vector<SqlValue> values;
        values.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            values.push_back(stmt->columnValue(i));
        }
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

std::optional<SqlValue> Connection::queryValue(const QString& sql, const SqlArgs& args)
{
    StatementHandle stmt = prepare(sql);
    stmt->bindAll(args);
    // No row gives nullopt, while a NULL in the first row gives a present SqlValue that is null.
    if (!stmt->step()) {
        return std::nullopt;
    }
    SqlValue v = stmt->columnValue(0);
    return v;
}

qint64 Connection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::changes() const
{
    return sqlite3_changes(m_db);
}

bool Connection::inTransaction() const
{
    // SQLite also turns autocommit back on when an error makes it roll back by itself, so this
    // shows the real state and not just what was requested.
    return sqlite3_get_autocommit(m_db) == 0;
}

void Connection::markWritten(const QStringList& tables)
{
    for (const QString& t : tables) {
        m_written.insert(t);
    }
}

// The record also holds writes not yet committed, so ask after the commit. Sorting gives a fixed
// order, which the set lacks.
QStringList Connection::takeWrittenTables()
{
    QStringList tables(m_written.begin(), m_written.end());
    tables.sort();
    m_written.clear();
    ++m_writeGeneration;
    return tables;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, Mode mode) : m_connection(connection)
{
    // BEGIN fails inside a transaction, so a nested one becomes a savepoint and its mode has no
    // effect. The counter is shared by all connections, hence atomic, and gives each savepoint its
    // own name.
    if (connection.inTransaction()) {
        static std::atomic<int> counter{0};
        m_savepoint = QStringLiteral("sp_%1").arg(++counter);
        connection.executeScript(QStringLiteral("SAVEPOINT ") + m_savepoint);
    } else {
        connection.executeScript(mode == Mode::Immediate ? QStringLiteral("BEGIN IMMEDIATE")
                                                         : QStringLiteral("BEGIN"));
    }
}

Transaction::~Transaction()
{
    // Left without commit(), usually through an exception. Nothing may escape from here, since a
    // throwing destructor ends the program.
    if (!m_done) {
        try {
            rollback();
        } catch (...) {
            // The connection reports the original failure; a failed rollback adds nothing.
        }
    }
}

void Transaction::commit()
{
    // Set first, because a failed COMMIT is cleaned up right here and the destructor must not roll
    // back again.
    m_done = true;
    if (m_savepoint.isEmpty()) {
        try {
            m_connection.executeScript(QStringLiteral("COMMIT"));
        } catch (...) {
            // A COMMIT refused because the database is busy leaves the transaction open. After
            // other errors SQLite may have ended it already, and a ROLLBACK would then fail and
            // hide the first error.
            if (m_connection.inTransaction()) {
                m_connection.executeScript(QStringLiteral("ROLLBACK"));
            }
            m_connection.discardWrittenTables();
            throw;
        }
    } else {
        // Hands the changes to the enclosing transaction; they last only if that one commits.
        m_connection.executeScript(QStringLiteral("RELEASE ") + m_savepoint);
    }
}

void Transaction::rollback()
{
    m_done = true;
    if (m_savepoint.isEmpty()) {
        m_connection.discardWrittenTables();
        if (m_connection.inTransaction()) {
            m_connection.executeScript(QStringLiteral("ROLLBACK"));
        }
    } else {
        // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE has to remove it. The
        // written tables stay on record, as the enclosing transaction may have written to them
        // too.
        m_connection.executeScript(QStringLiteral("ROLLBACK TO ") + m_savepoint +
                                   QStringLiteral("; RELEASE ") + m_savepoint);
    }
}

} // namespace quorvan::db
