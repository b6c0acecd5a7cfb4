/*
 * Restores a backup archive in two phases. `prepareRestore` checks the archive, parses its tables,
 * stages attachments beside the live store and computes search tokens, gathering all of it in a
 * RestorePlan with no database at hand. `applyRestore` then takes that plan inside a transaction:
 * it reads the rows the device keeps, empties the tables, writes the plan's rows and lays the kept
 * rows over them. The staging folder named in the plan has to survive until the attachment swap,
 * whose record is the last thing written, has been performed.
 */
#include "services/backup/backup_restore.h"

#include "database/db/app_database.h"
#include "database/db/sqlite_connection.h"
#include "database/db/table_copy.h"
#include "database/models/own_sequence.h"
#include "database/models/setting_keys.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/utils/device_id_list.h"
#include "foundation/worker/item_cipher.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_reader.h"
#include "services/backup/zip_archive.h"
#include "store/files/attachment_store_swap.h"
#include "store/files/file_store_error.h"
#include "store/records/item_index_plan.h"
#include "store/sync/sync_change.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace quorvan::backup {

namespace {

constexpr qint64 kMaxMemberBytes = qint64(1) << 30;

// A missing flag means the restore cannot be cancelled. The exception unwinds to `prepareRestore`,
// whose catch block removes the staging folder, so this may be called at any point of the
// preparation.
void checkCancelled(const PrepareInput& input)
{
    if (input.cancel && input.cancel->load()) {
        throw BackupCancelled();
    }
}

void report(const PrepareInput& input, double fraction, const QString& text)
{
    if (input.progress) {
        input.progress(fraction, text);
    }
}

// Archives of format 1.2 and later always carry a manifest; one without it was cut.
bool manifestRequired(const std::optional<QString>& version)
{
    if (!version) {
        return false;
    }
    // The parts are compared as numbers: "1.10" gives 1 and 10 and needs a manifest, where a text
    // comparison would put it before "1.2". "2" needs one by its major number alone, while "1" has
    // no minor number and does not.
    const QStringList parts = version->split(QLatin1Char('.'));
    bool okMajor = false;
    bool okMinor = false;
    const int major = parts.value(0).toInt(&okMajor);
    const int minor = parts.value(1).toInt(&okMinor);
    if (!okMajor) {
        return false;
    }
    return major > 1 || (major == 1 && okMinor && minor >= 2);
}

// An absent member gives empty bytes, which leaves it to the parser to deal with a table the
// archive does not hold. A member that is there but cannot be read, opened or decoded ends the
// restore with an error that names it. The caller wipes the plain text.
QByteArray openMember(const ZipReader& reader, const QString& member, const QByteArray& key)
{
    const auto m = reader.find(member);
    if (!m) {
        return {};
    }
    try {
        const QByteArray sealed = reader.readAll(*m, kMaxMemberBytes);
        QByteArray plain = sealed_box::open(sealed, key);
        // Strict UTF-8: the JSON parser refuses ill-formed sequences too, this names the member.
        decodeUtf8Strict(plain, "backup member");
        return plain;
    } catch (const std::exception& e) {
        qCDebug(lcBackup).noquote() << "BackupRestore: error decrypting " + member + ": " << e.what();
        throw BackupError(QStringLiteral("Failed to decrypt ") + member +
                          QStringLiteral(". Check account credentials."));
    }
}

// Copies one blob into the staging folder from the archive or from the blobs folder beside
// it; false when neither holds it. A write failure (a full disk) fails the restore.
bool stageBlob(const ZipReader& reader, const QString& name, const QDir& blobsDir, const QString& target)
{
    std::unique_ptr<QIODevice> source;
    if (auto member = reader.find(QLatin1String(kFilesPrefix) + name)) {
        source = reader.open(*member);
    } else if (QFileInfo(blobsDir.filePath(name)).isFile()) {
        auto file = std::make_unique<QFile>(blobsDir.filePath(name));
        if (!file->open(QIODevice::ReadOnly)) {
            return false;
        }
        source = std::move(file);
    } else {
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw BackupStorageError(QStringLiteral("Cannot write restored attachment"), target);
    }
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source->read(chunk.data(), chunk.size());
        // A source that breaks off counts as a blob the backup does not hold: the partial file
        // goes, and for a main blob the caller marks the attachment unavailable rather than giving
        // up the restore.
        if (n < 0) {
            out.remove();
            return false;
        }
        if (n == 0) {
            break;
        }
        if (out.write(chunk.constData(), n) != n) {
            out.remove();
            throw BackupStorageError(QStringLiteral("Cannot write restored attachment"), target);
        }
    }
    // A full disk may show only when the buffered bytes are written out, so the flush is checked
    // like the writes.
    if (!out.flush()) {
        out.remove();
        throw BackupStorageError(QStringLiteral("Cannot write restored attachment"), target);
    }
    return true;
}

// Goes over the item rows in the plan and changes them in place. Each row is opened with the vault
// key, rows without a content stamp are sealed again with one, and live rows get their search
// tokens. A row that fails is logged and stays in the plan without a search row, so one damaged
// item does not stop the restore.
void prepareItems(const PrepareInput& input, RestorePlan& plan)
{
    ParsedTable& items = plan.tables[QStringLiteral("items.json")];
    SecretKey dataKey(input.key);
    const SecretKeyPtr searchKeyPtr = SearchIndexService::deriveSearchKey(dataKey);
    QByteArray searchKey = searchKeyPtr->bytes();
    WipeOnExit wipe(searchKey);
    const QString idColumn = QStringLiteral("id");
    // Counted ahead of the work because progress is a share of the live rows; tombstones are
    // handled too but do not count.
    qint64 total = 0;
    for (const auto& row : items.rows) {
        if (!cell(items, row, QStringLiteral("tombstone")).toBool()) {
            ++total;
        }
    }
    plan.liveItems = total;
    report(input, searchIndexProgress(0, total), searchIndexProgressText(0, total));
    qint64 done = 0;
    qint64 lastReported = 0;
    for (auto& row : items.rows) {
        checkCancelled(input);
        const QString id = cell(items, row, idColumn).toText();
        const QString type = cell(items, row, QStringLiteral("type")).toText();
        const db::SqlValue stampValue = cell(items, row, QStringLiteral("content_modified_at"));
        const bool live = !cell(items, row, QStringLiteral("tombstone")).toBool();
        try {
            // The name and the payload are bound by their associated data to stamp, field, id and
            // type, so each opens only with the values it was sealed with. A row without a stamp
            // was sealed with none and is opened with empty data.
            const QByteArray nameAad = stampValue.isNull()
                                           ? QByteArray()
                                           : ItemCipher::aad(stampValue.toInt(), ItemField::name, id, type);
            const QByteArray payloadAad =
                stampValue.isNull() ? QByteArray()
                                    : ItemCipher::aad(stampValue.toInt(), ItemField::payload, id, type);
            const db::SqlValue nameBox = cell(items, row, QStringLiteral("encrypted_name"));
            std::optional<QString> name;
            if (!nameBox.isNull()) {
                QByteArray plainName = sealed_box::open(nameBox.toBytes(), input.key, nameAad);
                WipeOnExit wipeName(plainName);
                name = decodeUtf8Strict(plainName, "item name");
            }
            QByteArray payload = sealed_box::open(
                cell(items, row, QStringLiteral("encrypted_blob")).toBytes(), input.key, payloadAad);
            WipeOnExit wipePayload(payload);
            if (stampValue.isNull()) {
                // Rows written before names and payloads were bound to their item are bound now.
                const qint64 stamp = cell(items, row, QStringLiteral("last_modified")).toInt();
                if (name) {
                    setCell(items, row, QStringLiteral("encrypted_name"),
                            sealed_box::seal(name->toUtf8(), input.key,
                                             ItemCipher::aad(stamp, ItemField::name, id, type)));
                }
                setCell(items, row, QStringLiteral("encrypted_blob"),
                        sealed_box::seal(payload, input.key,
                                         ItemCipher::aad(stamp, ItemField::payload, id, type)));
                setCell(items, row, QStringLiteral("content_modified_at"), stamp);
            }
            if (live) {
                std::optional<QString> indexedName;
                if (name && !name->trimmed().isEmpty()) {
                    indexedName = name;
                }
                const ItemIndexPlan indexPlan = planItemIndex(payload, indexedName);
                plan.searchRows.append({id, SearchIndexService::hashSlots(indexPlan.searchTexts, searchKey)});
            }
        } catch (const std::exception& e) {
            qCDebug(lcBackup).noquote()
                << "BackupRestore: error indexing item " + id + " during restore: " << e.what();
        }
        if (live) {
            ++done;
            // Thins out the reports: with 2,500 live rows every 25th is reported, with 40 rows
            // each one, since 40 / 100 is 0 and the step is raised to 1. The last row is reported
            // whatever the step.
            if (done == total || done - lastReported >= qMax<qint64>(1, total / 100)) {
                lastReported = done;
                report(input, searchIndexProgress(done, total), searchIndexProgressText(done, total));
            }
        }
    }
}

} // namespace

// Verification comes before any member is opened, and `prepareItems` comes last, since it edits
// the parsed item rows. A failure or a cancel on the way passes the catch block, which deletes the
// staged attachments and hands the error on; on success the folder stays and belongs to whoever
// holds the plan.
RestorePlan prepareRestore(const PrepareInput& input)
{
    RestorePlan plan;
    const AttachmentStoreSwap swap(input.storeRoot);
    plan.stagingDir = swap.stagingDir();
    try {
        // Made even for an archive without attachments: the swap then puts an empty store in place.
        try {
            swap.makeStagingDir();
        } catch (const FileStoreError&) {
            throw BackupStorageError(QStringLiteral("Cannot create the restored attachment store"),
                                     plan.stagingDir);
        }
        report(input, 0.02, QStringLiteral("Verifying backup"));
        plan.manifest = verifyArchive(input.archivePath, input.key, nullptr);
        if (!plan.manifest && manifestRequired(input.backupVersion)) {
            throw BackupVerificationException(
                QStringLiteral("Backup is incomplete: manifest.enc is missing."));
        }
        checkCancelled(input);
        auto reader = ZipReader::openFile(input.archivePath);
        if (!reader->contains(QStringLiteral("items.json"))) {
            throw BackupVerificationException(QStringLiteral("Backup is incomplete: items.json is missing."));
        }
        // Read by index alongside `tableMembers()`, so it needs an entry for each member, in the
        // same order; a member added there without a step here would run past the end.
        static const QList<QPair<double, QString>> steps{{0.1, QStringLiteral("Restoring items")},
                                                         {0.25, QStringLiteral("Restoring links")},
                                                         {0.3, QStringLiteral("Restoring settings")},
                                                         {0.33, QStringLiteral("Restoring change log")},
                                                         {0.36, QStringLiteral("Restoring note indices")},
                                                         {0.38, QStringLiteral("Restoring task indices")},
                                                         {0.39, QStringLiteral("Restoring files")}};
        for (int i = 0; i < tableMembers().size(); ++i) {
            checkCancelled(input);
            const QString member = tableMembers().at(i);
            report(input, steps.at(i).first, steps.at(i).second);
            QByteArray text = openMember(*reader, member, input.key);
            WipeOnExit wipe(text);
            ParsedTable table = parseMember(member, text);
            if (member == QLatin1String("app_settings.json")) {
                // Automatic-backup settings stay with the device whatever the archive holds.
                std::erase_if(table.rows,
                              [](const db::SqlArgs& row) { return isAutoBackupKey(row.at(0).toText()); });
            }
            plan.tables.insert(member, std::move(table));
        }

        ParsedTable& files = plan.tables[QStringLiteral("vault_files.json")];
        const QDir blobsDir(blobsFolderOf(input.archivePath));
        const QDir staging(plan.stagingDir);
        for (auto& row : files.rows) {
            checkCancelled(input);
            const QString id = cell(files, row, QStringLiteral("id")).toText();
            const QString blob = blobNameOf(id, false);
            const bool available = stageBlob(*reader, blob, blobsDir, staging.filePath(blob));
            // A missing thumbnail is passed over; only the main blob decides `blob_available`.
            const QString thumb = blobNameOf(id, true);
            stageBlob(*reader, thumb, blobsDir, staging.filePath(thumb));
            if (!available) {
                qCDebug(lcBackup).noquote()
                    << "BackupService: could not restore blob " + id + ": not in the backup";
            }
            // Written for every row, so a value the archive carried never outlives the check made
            // here.
            setCell(files, row, QStringLiteral("blob_available"), available);
        }
        prepareItems(input, plan);
        checkCancelled(input);
    } catch (...) {
        QDir(plan.stagingDir).removeRecursively();
        throw;
    }
    return plan;
}

// Relies on its order. The backup's rows go in before the device's kept ones, which replace them
// where keys meet, and file counts and version vectors are computed only once the rows they rest
// on are in place. Moving a step across one of these lines changes which side wins or what is
// counted.
void applyRestore(db::Connection& c, const db::AppDatabase& database, const RestorePlan& plan,
                  const QString& thisDeviceId)
{
    using namespace quorvan::db;
    // Read what the device keeps before anything is cleared.
    const AppSettingsTable& settings = database.appSettings();
    const auto stored = [&](const QString& key) { return settings.read(c, key); };
    const auto wrappedKey = stored(setting::encryptedDataKey.name());
    const auto passwordChangedAt = stored(setting::passwordChangedAt.name());
    const auto allowedRows = copyAllRowsOut(c, QStringLiteral("allowed_devices"));
    const auto syncRows = copyRowsOut(c, QStringLiteral("sync_metadata"), {QStringLiteral("device_id")});
    const auto contactRows = copyAllRowsOut(c, QStringLiteral("sharing_contacts"));
    const auto shareRows = copyAllRowsOut(c, QStringLiteral("shared_items"));
    const auto retiredRows = copyAllRowsOut(c, QStringLiteral("retired_devices"));
    QList<QPair<QString, QString>> localSettings;
    for (const QString& key : deviceLocalSettingKeys()) {
        if (auto v = stored(key)) {
            localSettings.append({key, *v});
        }
    }
    for (const AppSetting& row : settings.readMatching(c, QLatin1String(kAutoBackupPattern))) {
        localSettings.append({row.key, row.value});
    }
    // The log goes back to the backup's; the numbers this device gave its operations never do,
    // so none of them is given twice.
    const VersionVectorsTable& vectors = database.versionVectors();
    const qint64 highestOwn = highestOwnSequence(c, thisDeviceId);

    emptyTables(c, AppDatabase::clearedTables());

    const ParsedTable& items = plan.tables.value(QStringLiteral("items.json"));
    insertRows(c, items);
    insertRows(c, plan.tables.value(QStringLiteral("links.json")));
    insertRows(c, plan.tables.value(QStringLiteral("app_settings.json")), true);
    const auto saveSetting = [&](const QString& key, const QString& value) { settings.save(c, key, value); };
    // Written after the archive's settings so that this device's wrapped key wins over any the
    // backup carried.
    if (wrappedKey) {
        saveSetting(setting::encryptedDataKey.name(), *wrappedKey);
    }
    if (passwordChangedAt) {
        saveSetting(setting::passwordChangedAt.name(), *passwordChangedAt);
    }

    const QList<ChangeLogRow> operations =
        restoredChangeLog(plan.tables.value(QStringLiteral("change_log.json")), thisDeviceId, highestOwn,
                          [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); });
    // Starts from the highest number found before the clearing and rises if the restored log holds
    // a larger one: 40 before and 43 in the log saves 43, while 40 and 31 saves 40. The saved mark
    // thus never falls below a number this device has used.
    qint64 highestIssued = highestOwn;
    std::vector<SqlArgs> operationRows;
    operationRows.reserve(size_t(operations.size()));
    for (const auto& op : operations) {
        if (op.deviceId == thisDeviceId) {
            highestIssued = std::max(highestIssued, op.sequence);
        }
        operationRows.push_back(
            {op.opId, op.itemId, op.opType, op.payload, op.timestamp, op.deviceId, op.sequence});
    }
    copyRowsIn(c, QStringLiteral("change_log"),
               {QStringLiteral("op_id"), QStringLiteral("item_id"), QStringLiteral("op_type"),
                QStringLiteral("payload"), QStringLiteral("timestamp"), QStringLiteral("device_id"),
                QStringLiteral("sequence")},
               operationRows);
    insertRows(c, plan.tables.value(QStringLiteral("note_indices.json")));
    insertRows(c, plan.tables.value(QStringLiteral("task_indices.json")));
    insertRows(c, plan.tables.value(QStringLiteral("vault_files.json")), true);
    // Comes after the attachment rows are inserted, or the counts would be those of an empty
    // table.
    database.items().recountAllFiles(c);

    // Every entry, this device's own included, says what the restored log holds: the other
    // devices then send back what they hold beyond it, this device's own later operations too.
    emptyTables(c, {QStringLiteral("version_vectors"), QStringLiteral("peer_knowledge")});
    vectors.recomputeAll(c);

    // Puts saved rows back into their table in replace mode. `keep` drops the rows it answers
    // false for and `adjust` edits the values, which lie in column order; both may be empty. With
    // no rows it stops early, because the column names are taken from the first one.
    auto reinsert = [&](const QString& table, const ResultSet& rows,
                        const std::function<bool(const QueryRow&)>& keep,
                        const std::function<void(const QueryRow&, SqlArgs&)>& adjust) {
        if (rows.empty()) {
            return;
        }
        std::vector<SqlArgs> kept;
        for (const auto& row : rows) {
            if (keep && !keep(row)) {
                continue;
            }
            SqlArgs args;
            for (int i = 0; i < row.columnNames().size(); ++i) {
                args.push_back(row.at(i));
            }
            if (adjust) {
                adjust(row, args);
            }
            kept.push_back(std::move(args));
        }
        copyRowsIn(c, table, rows.front().columnNames(), kept, InsertMode::Replace);
    };
    // Paired devices stay allowed, but their last sync time is cleared, since the syncs it tells
    // of went with the old contents.
    reinsert(QStringLiteral("allowed_devices"), allowedRows, {}, [](const QueryRow& row, SqlArgs& args) {
        args.at(size_t(row.columnNames().indexOf(QStringLiteral("last_sync_at")))) = SqlValue();
    });
    // Every peer starts again from an idle exchange that never happened.
    std::vector<SqlArgs> idlePeers;
    for (const auto& row : syncRows) {
        idlePeers.push_back({row.at(0), qint64(0), SqlValue(), QStringLiteral("idle")});
    }
    copyRowsIn(c, QStringLiteral("sync_metadata"),
               {QStringLiteral("device_id"), QStringLiteral("last_sync_at"),
                QStringLiteral("last_sync_op_id"), QStringLiteral("status")},
               idlePeers, InsertMode::Replace);
    QSet<QString> keptKeys;
    for (const auto& [key, value] : localSettings) {
        keptKeys.insert(key);
    }
    // A device-bound key this device never had may have come in with the backup's settings; it is
    // deleted so that no other device's value takes its place.
    for (const QString& key : deviceLocalSettingKeys()) {
        if (!keptKeys.contains(key)) {
            settings.deleteKey(c, key);
        }
    }
    for (const auto& [key, value] : localSettings) {
        saveSetting(key, value);
    }
    // Saved after the device's settings are put back, so that no older mark among them can
    // overwrite it.
    saveSetting(setting::syncHighestOwnSequence.name(), QString::number(highestIssued));
    // What the paired devices hold beyond the backup comes back by a full sync with each.
    QStringList owed = DeviceIdList::read(stored(setting::syncFullSyncOwedTo.name()));
    for (const auto& row : allowedRows) {
        if (row.value(QStringLiteral("is_active")).toBool()) {
            owed.append(row.value(QStringLiteral("device_id")).toText());
        }
    }
    owed.sort();
    if (!owed.isEmpty()) {
        saveSetting(setting::syncFullSyncOwedTo.name(), DeviceIdList::write(owed));
    }
    reinsert(QStringLiteral("sharing_contacts"), contactRows, {}, {});
    // The backup's ids decide which shares come back: a share of an item the backup does not hold
    // would point to nothing.
    QSet<QString> restoredIds;
    const int idColumn = int(items.columns.indexOf(QStringLiteral("id")));
    for (const auto& row : items.rows) {
        restoredIds.insert(row.at(size_t(idColumn)).toText());
    }
    reinsert(QStringLiteral("shared_items"), shareRows,
             [&](const QueryRow& row) {
                 return restoredIds.contains(row.value(QStringLiteral("item_id")).toText());
             },
             {});
    reinsert(QStringLiteral("retired_devices"), retiredRows, {}, {});

    SearchIndexService::insertManyItemRows(c, plan.searchRows);
    // Written in the same transaction as the rows, so the new rows and the duty to swap the store
    // are committed together or not at all.
    AttachmentStoreSwap::recordOwed(c, database);
}

} // namespace quorvan::backup
