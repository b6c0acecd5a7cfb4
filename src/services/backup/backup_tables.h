#pragma once

// The seven table members as JSON: reading every table of the vault into member texts (one
// consistent snapshot) and reading member texts back into rows ready for insertion. The
// change-log step that re-attributes operations to this device lives here too, as a pure
// function. Everything runs on the caller's thread; the database parts on the database worker.

#include "database/db/sql_value.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace quorvan::db {
class AppSettingsTable;
class Connection;
} // namespace quorvan::db

namespace quorvan::backup {

// One live attachment row as the writer needs it for its blobs.
struct LiveAttachment {
    QString id;
    bool hasThumbnail = false;
};

// Every table member's compact JSON text, taken inside one read transaction.
struct TableSnapshot {
    QMap<QString, QByteArray> members; // member name -> UTF-8 JSON
    qint64 itemCount = 0;              // the live items the items list shows: no tombstones, no tasks
    qint64 linkCount = 0;
    qint64 fileCount = 0; // vault_files rows that are not tombstones
    QList<LiveAttachment> liveAttachments;
    // Settings the writer reads along (e-mail, account ids, keys, vault title).
    QMap<QString, QString> settings;
};

// Reads the snapshot; settingKeys are read from app_settings in the same transaction.
TableSnapshot readSnapshot(db::Connection& c, const db::AppSettingsTable& settings,
                           const QStringList& settingKeys);

// One table member read back: the table, its columns in order and one value list per row.
struct ParsedTable {
    QString table;
    QStringList columns;
    std::vector<db::SqlArgs> rows;
};

// Parses one table member's JSON text (empty text: no rows). A row lacking a required key or
// holding a value of another JSON type raises BackupError naming the member.
// "vault_files.json" is refused when an attachment id cannot name a file.
ParsedTable parseMember(const QString& member, const QByteArray& json);
// The value of a column of a parsed row.
const db::SqlValue& cell(const ParsedTable& table, const db::SqlArgs& row, const QString& column);
void setCell(const ParsedTable& table, db::SqlArgs& row, const QString& column, db::SqlValue value);

// Inserts the rows one statement each (the table was emptied before).
void insertRows(db::Connection& c, const ParsedTable& table, bool replace = false);

// A change-log row as the restore writes it.
struct ChangeLogRow {
    QString opId;
    QString itemId;
    QString opType;
    db::SqlValue payload;
    qint64 timestamp = 0;
    QString deviceId;
    qint64 sequence = 0;
    bool operator==(const ChangeLogRow&) const = default;
};

// The archive's operations as the restored change log holds them: by timestamp (stable for equal
// timestamps), each op id once. One whose sequence is below 1, whose (device, sequence) is taken,
// or which claims a sequence of this device above `highestOwnSequence` (a number it never gave)
// becomes this device's operation with a new id and the next sequence. `newId` draws op ids.
QList<ChangeLogRow> restoredChangeLog(const ParsedTable& archive, const QString& thisDeviceId,
                                      qint64 highestOwnSequence, const std::function<QString()>& newId);

} // namespace quorvan::backup
