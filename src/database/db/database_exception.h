#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QStringList>

namespace quorvan::db {

// Any failure of the vault database: opening, migrating, a refused statement.
class DatabaseException : public QuorvanError {
  public:
    explicit DatabaseException(const QString& message, int sqliteCode = 0, int systemError = 0)
        : QuorvanError(message), m_sqliteCode(sqliteCode), m_systemError(systemError)
    {
    }
    // SQLite's extended result code, 0 when the failure did not come from SQLite.
    int sqliteCode() const { return m_sqliteCode; }
    // The operating system's error number behind it (errno), 0 when none is known.
    int systemError() const { return m_systemError; }
    // The vault's disk (or the user's share of it) is full. SQLite says so itself for a write
    // (SQLITE_FULL); a file it could not grow, for instance the shared-memory index, tells it
    // only through the system's error.
    bool isDiskFull() const;

  private:
    int m_sqliteCode;
    int m_systemError;
};

// An insert or update refused before any SQL ran, naming each failing field.
class InvalidDataException : public DatabaseException {
  public:
    explicit InvalidDataException(const QStringList& problems)
        : DatabaseException(QStringLiteral("Invalid data: ") + problems.join(QStringLiteral("; "))),
          m_problems(problems)
    {
    }
    // One entry per field: "<field>: <reason>".
    const QStringList& problems() const { return m_problems; }

  private:
    QStringList m_problems;
};

} // namespace quorvan::db
