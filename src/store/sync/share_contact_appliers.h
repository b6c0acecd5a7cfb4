#pragma once

#include "store/sync/sync_change.h"

#include <QStringList>

#include <optional>

namespace quorvan::db {
class Connection;
}

namespace quorvan::sync {

// Keeps each own device's copy of shared_items in step with the share operations and share
// lists of the other own devices. Runs on the database worker; mistyped values throw SyncDataError.
struct ShareApplier {
    static void applyRemoteShareChange(db::Connection& c, const SyncChange& change);
    // A peer's active shares; gives the item ids whose rows were written (ids may repeat).
    static QStringList applyReconciledShares(db::Connection& c, const QList<Json>& shares);

    static bool isStaleSharingSetup(db::Connection& c, const Json& share);
    static void upsertShareRow(db::Connection& c, const QString& itemId, const Json& share,
                               const QString& shareId);
    static void upsertReceivedShare(db::Connection& c, const QString& itemId, const Json& share,
                                    const QString& shareId);
    // The other person of the share: the recipient of an own share, the owner of a received one.
    static std::optional<QString> counterpartHash(const Json& share);

    // Shares this device removed. Another own device may still hold its older live copy of
    // such a share and hand it back by operation or share list; only a copy set up after the
    // removal may bring the share back, or a declined share would reach its recipient again.
    static void rememberRemovedShare(db::Connection& c, const QString& shareId, qint64 removedAt);
    static bool isOutweighedByRemoval(db::Connection& c, const Json& share);
};

// Shadow contacts: a person whose connection another own device holds, and the gateway
// teardowns owed when a sibling device removed a contact this device holds.
struct ContactApplier {
    static void applyRemoteContactChange(db::Connection& c, const SyncChange& change);
    // True when any row was written.
    static bool applyReconciledContacts(db::Connection& c, const QList<Json>& contacts);
    static bool upsertShadowContact(db::Connection& c, const Json& contact);

    static QStringList readOwedGatewayTeardowns(db::Connection& c);
    static void oweGatewayTeardown(db::Connection& c, const QString& contactId);
    static void clearOwedGatewayTeardown(db::Connection& c, const QString& contactId);
    static void writeOwedGatewayTeardowns(db::Connection& c, const QStringList& list);
};

} // namespace quorvan::sync
