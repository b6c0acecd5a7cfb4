#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QStringList>

namespace quorvan::db {

// Any failure of the vault database: opening, migrating, a refused statement.
class DatabaseException : public QuorvanError {
  public:
    explicit DatabaseException(const QString& message, int sqliteCode = 0)
        : QuorvanError(message), m_sqliteCode(sqliteCode)
    {
    }
    // SQLite's extended result code, 0 when the failure did not come from SQLite.
    int sqliteCode() const { return m_sqliteCode; }

  private:
    int m_sqliteCode;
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
