/*
 * Builds two complete cores, pairs them and lets them answer each other over one in-process
 * transport, then gives tests the means to edit, sync and compare them. Edits go straight into a
 * core's tables by SQL, and the item and file helpers add the matching change-log operation, so
 * that a sync has something to offer. syncWith runs one core's engine against the other's
 * endpoint, and dump turns a core's tables into text, so convergence is a string comparison. The
 * database and sync helpers block until done, so a test reads top to bottom.
 */
#pragma once

#include "store/sync_engine/sync_test_peer.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::sync::test {

using quorvan::test::awaitTask;

// Wraps the future in a coroutine so that database futures are waited for by the same awaitTask as
// engine tasks.
template <class T> T awaitFuture(QFuture<T> future)
{
    return awaitTask(awaitedFuture(std::move(future)));
}

// Two cores that know each other, each answering on its own in-process endpoint.
class TwoCoresTest : public ::testing::Test {
  public:
    void SetUp() override
    {
        const QString root = quorvan::test::freshDir(QStringLiteral("sync-engine"));
        // Key index n takes pairs 2n and 2n+1 from the pool: a holds 0 and 1, b holds 2 and 3.
        // Pairs from 4 on belong to neither core and serve tests as foreign keys.
        a = std::make_unique<SyncTestCore>(root + QStringLiteral("/a"), QStringLiteral("device-a"), 0,
                                           transport);
        b = std::make_unique<SyncTestCore>(root + QStringLiteral("/b"), QStringLiteral("device-b"), 1,
                                           transport);
        // start fills in the endpoint, so it has to come before attach, which registers a handler
        // under that endpoint.
        awaitTask(a->start(41101));
        awaitTask(b->start(41102));
        // The recording handler is attached, not the server itself, so that tests can count the
        // routes a core was asked for.
        transport.attach(a->endpoint, &a->routes);
        transport.attach(b->endpoint, &b->routes);
        awaitTask(SyncTestCore::pair(*a, *b));
    }
    void TearDown() override
    {
        // An acknowledgement still on its way fails quietly at the close, as when a device shuts down
        // right after a sync: nothing here waits for it.
        for (auto* core : {a.get(), b.get()}) {
            awaitFuture(core->database.close());
        }
        b.reset();
        a.reset();
    }

    // `from` runs a sync with `to`.
    SyncResult syncWith(SyncTestCore& from, SyncTestCore& to, SyncRunOptions options = {})
    {
        return awaitTask(from.engine.sync(to.asAllowed(), to.endpoint, options));
    }

    static void exec(SyncTestCore& core, const QString& sql, const db::SqlArgs& args = {})
    {
        awaitFuture(core.database.execute(sql, args));
    }
    static db::ResultSet query(SyncTestCore& core, const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(core.database.query(sql, args));
    }
    // First column of the first row, or -1 when there is no row, so that a missing row differs
    // from a stored 0.
    static qint64 integer(SyncTestCore& core, const QString& sql, const db::SqlArgs& args = {})
    {
        const auto rows = query(core, sql, args);
        return rows.empty() ? -1 : rows.front().at(0).toInt();
    }

    // A local edit as the item store writes it: the row and one change-log operation of this device.
    static void writeItem(SyncTestCore& core, const QString& id, qint64 at, const QString& type = "login",
                          const QByteArray& blob = "blob", const QString& opType = "update")
    {
        // On an id that exists, type, name, version, size and file count keep their first values,
        // and a tombstone is cleared, so writing a deleted item brings it back.
        exec(core,
             QStringLiteral(
                 "INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified, "
                 "tombstone, size, content_modified_at, last_edited_by_device_id, file_count) "
                 "VALUES (?, ?, x'6e', ?, 1, ?, 0, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET "
                 "encrypted_blob = excluded.encrypted_blob, last_modified = excluded.last_modified, "
                 "content_modified_at = excluded.content_modified_at, tombstone = 0, "
                 "last_edited_by_device_id = excluded.last_edited_by_device_id"),
             {id, type, blob, at, qint64(blob.size()), at, core.id});
        log(core, id, opType, at);
    }
    static void deleteItem(SyncTestCore& core, const QString& id, qint64 at)
    {
        exec(core, QStringLiteral("UPDATE items SET tombstone = 1, last_modified = ? WHERE id = ?"),
             {at, id});
        log(core, id, QStringLiteral("delete"), at);
    }
    static void log(SyncTestCore& core, const QString& itemId, const QString& opType, qint64 at,
                    const db::SqlValue& payload = {})
    {
        // Sequences count per device from 1: an empty log gives 0 + 1, and the operation id
        // device-a-op-1. Operations received from the peer carry its device id and use up no
        // numbers here.
        const qint64 sequence = integer(
            core, QStringLiteral("SELECT COALESCE(MAX(sequence), 0) + 1 FROM change_log WHERE device_id = ?"),
            {core.id});
        exec(core,
             QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                            "sequence) VALUES (?,?,?,?,?,?,?)"),
             {QString(core.id + QStringLiteral("-op-") + QString::number(sequence)), itemId, opType, payload,
              at, core.id, sequence});
        // The insert above is plain SQL, so the device's contiguous sequence has to be recomputed
        // explicitly.
        awaitTask(VersionVectorService(core.database).recomputeContiguous(core.id));
    }

    // An attachment of an item with its blob in the store, announced by a file operation.
    static QString attach(SyncTestCore& core, const QString& fileId, const QString& itemId,
                          const QByteArray& blob, qint64 at)
    {
        // The hash is over the bytes as stored; the blob serves as its own ciphertext, which is
        // why both sizes below are equal.
        const QString checksum =
            QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toHex());
        QFile file(core.storage.blobPath(fileId));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(blob);
        file.close();
        exec(core,
             QStringLiteral(
                 "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, "
                 "cipher_size, checksum, dek_wrapped, blob_available, created_at, last_modified, "
                 "tombstone) VALUES (?, ?, x'6e', x'6d', ?, ?, ?, x'6b', 1, ?, ?, 0)"),
             {fileId, itemId, qint64(blob.size()), qint64(blob.size()), checksum, at, at});
        // Same id, checksum, sizes and times as the row above. dump compares id and checksum
        // across devices, so the two must stay in step.
        Json body{{"id", fileId.toStdString()},
                  {"itemId", itemId.toStdString()},
                  {"encryptedName", "bg=="},
                  {"encryptedMimeType", "bQ=="},
                  {"dekWrapped", "aw=="},
                  {"sizeBytes", blob.size()},
                  {"cipherSize", blob.size()},
                  {"checksum", checksum.toStdString()},
                  {"createdAt", at},
                  {"lastModified", at},
                  {"lastEditedByDeviceId", core.id.toStdString()}};
        log(core, itemId, QStringLiteral("file_upsert"), at, QByteArray::fromStdString(body.dump()));
        return checksum;
    }

    // What must be equal on every device after convergence (ids, content, tombstones; blobs by
    // checksum and availability).
    static std::string dump(SyncTestCore& core)
    {
        QStringList out;
        auto add = [&](const QString& sql) {
            for (const auto& row : query(core, sql)) {
                QStringList cells;
                for (int i = 0; i < int(row.columnNames().size()); ++i) {
                    cells << (row.at(i).isNull() ? QStringLiteral("NULL") : row.at(i).toText());
                }
                out << cells.join(QLatin1Char('|'));
            }
        };
        // Rows are sorted by id because devices may insert them in different orders, and blobs go
        // through hex to be comparable as text. Version, size and last editor are not compared.
        add(QStringLiteral("SELECT 'item', id, type, hex(encrypted_blob), last_modified, tombstone, "
                           "content_modified_at FROM items ORDER BY id"));
        add(QStringLiteral("SELECT 'link', id, from_id, to_id, role FROM links ORDER BY id"));
        add(QStringLiteral("SELECT 'task', item_id, list_id, status FROM task_indices ORDER BY item_id"));
        add(QStringLiteral("SELECT 'note', item_id, field_key FROM note_indices ORDER BY item_id"));
        add(QStringLiteral("SELECT 'file', id, item_id, checksum, tombstone FROM vault_files ORDER BY id"));
        // Payloads and timestamps are left out, so a lost payload does not show in a dump.
        add(QStringLiteral("SELECT 'log', op_id, device_id, sequence FROM change_log ORDER BY op_id"));
        return out.join(QLatin1Char('\n')).toStdString();
    }

    // Declared before the cores, which are built with a reference to it: members are destroyed in
    // reverse order, so it outlives them.
    InProcessSyncTransport transport;
    std::unique_ptr<SyncTestCore> a;
    std::unique_ptr<SyncTestCore> b;
};

// A blob of n bytes that differs at every position of a chunk.
inline QByteArray patternBlob(qint64 n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i) {
        // i / 7 breaks the cycle that i * 131 alone has every 256 bytes: at i = 256 the product
        // wraps to 0 as at i = 0, but 256 / 7 adds 36.
        out[i] = char((i * 131 + i / 7) & 0xff);
    }
    return out;
}

} // namespace quorvan::sync::test
