#pragma once

// What the own-device sync routes receive and answer: route paths, header names, the error
// codes both sides rely on, and the payloads that travel inside the sealed packages. Shared by
// the engine (the client) and the server's routes so that both read and write the same shapes.

#include "services/sync/sync_package.h"
#include "store/sync/json_fields.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::sync::wire {

using Json = nlohmann::ordered_json;

namespace route {
inline const QString negotiate = QStringLiteral("/sync/negotiate");
inline const QString push = QStringLiteral("/sync/push");
inline const QString pull = QStringLiteral("/sync/pull");
inline const QString devices = QStringLiteral("/sync/devices");
inline const QString reconcileShares = QStringLiteral("/sync/reconcile-shares");
inline const QString ack = QStringLiteral("/sync/ack");
inline const QString fileChunk = QStringLiteral("/sync/file-chunk");
inline const QString rekey = QStringLiteral("/sync/rekey");
inline const QString hello = QStringLiteral("/sync/hello");
inline const QString goodbye = QStringLiteral("/sync/goodbye");
inline const QString unpair = QStringLiteral("/pair/unpair");
inline const QString sharingFileChunk = QStringLiteral("/sharing/file-chunk");
} // namespace route

namespace header {
inline const QByteArray deviceId = QByteArrayLiteral("X-Device-Id");
inline const QByteArray targetDeviceId = QByteArrayLiteral("X-Target-Device-Id");
inline const QByteArray manualSync = QByteArrayLiteral("X-Manual-Sync");
inline const QByteArray syncPort = QByteArrayLiteral("X-Sync-Port");
inline const QByteArray contentType = QByteArrayLiteral("Content-Type");
} // namespace header

// The "error" texts of refusals the client tells apart.
namespace refusal {
inline const QString staleKey = QStringLiteral("stale_key");
inline const QString replayed = QStringLiteral("replayed");
inline const QString autoSyncDisabled = QStringLiteral("auto_sync_disabled");
inline const QString wrongDevice = QStringLiteral("wrong_device");
// A pushed page holds an operation whose origin and sequence the peer already has under another id.
inline const QString sequenceCollision = QStringLiteral("sequence_collision");
inline const QString invalidSignature = QStringLiteral("invalid_signature");
// Contained in the "error" text of a 400 when the request did not open with the keys on record.
inline const QString keysOutOfSync = QStringLiteral("keys may be out of sync");
inline const QString malformedFileRequest = QStringLiteral("Malformed file request");
inline const QString malformedFileChunk = QStringLiteral("Malformed file chunk");
} // namespace refusal

// A pushed page says itself whether it settles the rows held apart from its operations (a full
// sync the user started): a concurrent run of the same sender must not change what a page means.
// A page without the key comes from an earlier version, which said it in its negotiate alone.
inline constexpr const char* kSettleRowsKey = "settleRows";

// Operations per push page and per pull batch.
inline constexpr int kPageLimit = 200;

// "/sync/negotiate" request.
struct SyncNegotiationRequest {
    QString deviceId;
    qint64 lastSyncTimestamp = 0;
    qint64 changelogCount = 0;
    std::optional<qint64> reconcileWindowMs;
    std::optional<QString> changelogFingerprint;
    std::optional<QString> versionVectorJson;
    std::optional<QString> previousDeviceId;

    Json toJson() const
    {
        Json o;
        o["deviceId"] = deviceId.toStdString();
        o["lastSyncTimestamp"] = lastSyncTimestamp;
        o["changelogCount"] = changelogCount;
        if (reconcileWindowMs) {
            o["reconcileWindowMs"] = *reconcileWindowMs;
        }
        if (changelogFingerprint) {
            o["changelogFingerprint"] = changelogFingerprint->toStdString();
        }
        if (versionVectorJson) {
            o["versionVectorJson"] = versionVectorJson->toStdString();
        }
        if (previousDeviceId) {
            o["previousDeviceId"] = previousDeviceId->toStdString();
        }
        return o;
    }
    // Throws SyncDataError for a missing or mistyped key.
    static SyncNegotiationRequest fromJson(const Json& o)
    {
        SyncNegotiationRequest r;
        r.deviceId = fields::requiredText(o, "deviceId");
        r.lastSyncTimestamp = fields::requiredInteger(o, "lastSyncTimestamp");
        r.changelogCount = fields::requiredInteger(o, "changelogCount");
        r.reconcileWindowMs = fields::integer(o, "reconcileWindowMs");
        r.changelogFingerprint = fields::text(o, "changelogFingerprint");
        r.versionVectorJson = fields::text(o, "versionVectorJson");
        r.previousDeviceId = fields::text(o, "previousDeviceId");
        return r;
    }
};

// "/sync/negotiate" reply.
struct SyncNegotiationResponse {
    qint64 lastSyncTimestamp = 0;
    qint64 changelogCount = 0;
    std::optional<QString> changelogFingerprint;
    std::optional<QString> versionVectorJson;

    Json toJson() const
    {
        Json o;
        o["lastSyncTimestamp"] = lastSyncTimestamp;
        o["changelogCount"] = changelogCount;
        if (changelogFingerprint) {
            o["changelogFingerprint"] = changelogFingerprint->toStdString();
        }
        if (versionVectorJson) {
            o["versionVectorJson"] = versionVectorJson->toStdString();
        }
        return o;
    }
    static SyncNegotiationResponse fromJson(const Json& o)
    {
        SyncNegotiationResponse r;
        r.lastSyncTimestamp = fields::requiredInteger(o, "lastSyncTimestamp");
        r.changelogCount = fields::requiredInteger(o, "changelogCount");
        r.changelogFingerprint = fields::text(o, "changelogFingerprint");
        r.versionVectorJson = fields::text(o, "versionVectorJson");
        return r;
    }
};

// Request and reply payloads of the other own-device routes, by key:
//   "/sync/push"   {"changes": [SyncChange...], "settleRows": bool}
//                                                          -> {"applied": [...], "conflicts": [...]}
//   "/sync/pull"   {"afterVector": vector text, "limit": n, "heldAboveGaps"?: {...}}
//                                                          -> {"changes": [...], "hasMore": bool}
//   "/sync/ack"    {"timestamp": ms}                        -> not read
//   "/sync/devices"           {"devices", "retired", "vaultTitle"?, "attestation"?} -> the same keys
//   "/sync/reconcile-shares"  {"shares": [...], "contacts": [...]}                 -> the same keys
//   "/sync/rekey"  control form {"syncPublicKey", "package", "previousKeySignature"}

// Attachment blobs move in chunks of this size.
inline constexpr qint64 kFileChunkSize = 262'144;
// Chunk requests of one pull; a larger blob goes on in a later pull from its resume offset.
inline constexpr int kMaxChunkRequestsPerPull = 4096;

// A chunk pull ("want": true) on "/sync/file-chunk" or "/sharing/file-chunk".
struct FileChunkRequest {
    QString fileId;
    QString checksum;
    qint64 offset = 0;

    Json toJson() const
    {
        Json o;
        o["want"] = true;
        o["fileId"] = fileId.toStdString();
        o["checksum"] = checksum.toStdString();
        o["offset"] = offset;
        return o;
    }
};

// The answer to a chunk pull: "fileId" and "canServe" always; the other four only when a
// chunk is served, in this order, the chunk's bytes last as the payload's bytes field.
struct FileChunkReply {
    QString fileId;
    bool canServe = false;
    std::optional<qint64> offset;
    std::optional<qint64> totalSize;
    std::optional<QString> checksum;
    std::optional<QByteArray> data;

    OutgoingPayload toPayload() const
    {
        Json o;
        o["fileId"] = fileId.toStdString();
        o["canServe"] = canServe;
        if (canServe && offset && totalSize && checksum && data) {
            o["offset"] = *offset;
            o["totalSize"] = *totalSize;
            o["checksum"] = checksum->toStdString();
            return OutgoingPayload(std::move(o), *data);
        }
        return OutgoingPayload(std::move(o));
    }
};

// A pushed chunk's reply on "/sync/file-chunk".
struct FileChunkPushReply {
    qint64 nextOffset = 0;
    bool complete = false;
    bool restart = false;

    Json toJson() const
    {
        Json o;
        o["nextOffset"] = nextOffset;
        o["complete"] = complete;
        if (restart) {
            o["restart"] = true;
        }
        return o;
    }
};

} // namespace quorvan::sync::wire
