#pragma once

#include "database/db/sqlite_connection.h"
#include "database/db/table.h"

#include <functional>

namespace quorvan::db {

// Brings a file to the current schema. Every step looks before it adds, and the data steps
// recompute their values from the rows, so a run that stopped part-way can simply run again.
class SchemaMigrator {
  public:
    explicit SchemaMigrator(Connection& connection) : m_c(connection) {}

    // The opening sequence of a fresh connection: validates the file, creates or upgrades it
    // (one IMMEDIATE transaction, so concurrent openers and failures leave no half state),
    // writes user_version last, sets the per-connection pragmas. `setUpgrading` is called with
    // true before and false after the upgrade steps (also when they fail). Gives the version
    // found before opening.
    static int open(Connection& connection, const std::function<void(bool)>& setUpgrading);

    int userVersion();
    void createAll();
    // Adds the lookup indices a file lacks (a new file, or one written by an earlier build).
    void addLookupIndices(const std::function<void()>& startUpgrading);
    void runUpgrade(int previous);

    bool schemaEntityExists(const QString& type, const QString& name);
    void createTableIfAbsent(const QString& table);
    void createIndexIfAbsent(const QString& index);
    bool columnExists(const QString& table, const QString& column);
    void addColumnIfAbsent(const QString& table, const QString& column);

    void collapseToSingleGateway();
    void backfillChangelogSequences();
    void backfillShareIdentityAndSetupClock();
    void resetSearchIndex();

  private:
    Connection& m_c;
};

// Lower-case hex SHA-256 of the trimmed, lower-cased e-mail: a person's identity hash.
QString personIdentityHash(const QString& email);

} // namespace quorvan::db
