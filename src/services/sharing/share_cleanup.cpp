/*
 * Repairs received-share and contact rows that no longer fit the device's situation. The passes
 * are independent and do not call each other; each takes a guard from m_tasks before its first
 * wait and checks it between waits. The first moves a share to another owner contact and the
 * second deletes rows. The third removes shares, items and contacts together and notes which own
 * devices are owed a full sync.
 */
#include "services/sharing/share_cleanup.h"

#include "database/db/app_database.h"
#include "foundation/utils/device_id_list.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>

#include <QSet>

namespace quorvan::sharing {

namespace {
QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}
} // namespace

ShareCleanup::ShareCleanup(SharingContext context, SharingReach& reach, SettingsStore* settings,
                           QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach), m_settings(settings)
{
}

QCoro::Task<void> ShareCleanup::healStrandedReceivedShares()
{
    const auto alive = m_tasks.guard();
    const auto stranded = co_await m_ctx.shares.getReceivedSharesMissingOwnerIdentity();
    alive.check();
    if (stranded.isEmpty()) {
        co_return;
    }
    for (const auto& share : stranded) {
        // The try sits inside the loop, so a share that fails is logged and the next one is still
        // handled.
        try {
            const auto hash = co_await m_reach.resolveOwnerUserIdHash(share);
            alive.check();
            // Without the owner's hash no gateway can be looked up; the share stays as it is, and
            // a later run can try again.
            if (!hasText(hash)) {
                continue;
            }
            const auto gateway = co_await m_ctx.contacts.getActiveGatewayForUser(*hash);
            alive.check();
            // A share on contact A whose owner's gateway is B moves to B; on the next run both
            // sides are B and nothing is written.
            if (gateway && gateway->contactId != share.ownerContactId) {
                co_await m_ctx.shares.reassignReceivedShareOwner(gateway->contactId, share.shareId);
                alive.check();
                qCDebug(lcSharing).noquote() << "Sharing: re-pointed stranded received share " +
                                                    share.shareId + " (item " + share.itemId +
                                                    ") onto current owner gateway " + gateway->contactId;
            }
        } catch (const std::exception& e) {
            qCDebug(lcSharing).noquote()
                << "ShareCleanup: heal stranded received share " + share.shareId + " failed: " + errorText(e);
        }
    }
}

QCoro::Task<void> ShareCleanup::purgeSelfOwnedReceivedShares()
{
    const auto alive = m_tasks.guard();
    const auto own = m_ctx.ownUserIdHash();
    // Without an own hash there is nothing to compare owners with, so no row is deleted.
    if (!hasText(own)) {
        co_return;
    }
    try {
        const int removed = co_await m_ctx.shares.deleteReceivedSharesOwnedBy(*own);
        alive.check();
        if (removed > 0) {
            qCDebug(lcSharing).noquote()
                << "Sharing: removed " + QString::number(removed) + " \"received\" row(s) for our own items";
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: self-owned received-share purge failed: " + errorText(e);
    }
}

QCoro::Task<void> ShareCleanup::dropMeshOnlySharingIfAlone()
{
    const auto alive = m_tasks.guard();
    try {
        const db::AllowedDevicesTable* devices = &m_ctx.database.allowedDevices();
        const qint64 paired =
            co_await m_ctx.database.run([devices](db::Connection& c) { return devices->countActive(c); });
        alive.check();
        if (paired > 0) {
            co_return;
        }
        const QSet<QString> connected = co_await m_ctx.contacts.getRealContactUserHashes();
        QList<SharingContact> meshOnly;
        for (const auto& c : co_await m_ctx.contacts.getShadowContacts()) {
            // A person also known through a real contact is kept, although a shadow contact for
            // them exists.
            if (!connected.contains(c.userIdHash)) {
                meshOnly.append(c);
            }
        }
        alive.check();
        if (meshOnly.isEmpty()) {
            co_return;
        }
        QSet<QString> ids;
        QSet<QString> hashes;
        for (const auto& c : meshOnly) {
            ids.insert(c.contactId);
            // An empty hash names nobody, so such a contact is passed on by its id alone.
            if (!c.userIdHash.isEmpty()) {
                hashes.insert(c.userIdHash);
            }
        }
        // The shares go first because this call returns the items to purge. The contacts go last:
        // if dropping the shares throws, the contacts are still stored and a later run finds them
        // again.
        const QSet<QString> items = co_await m_ctx.shares.dropSharesWithPeopleLocally(ids, hashes);
        alive.check();
        co_await m_ctx.items.purgeItemsLocally(QStringList(items.cbegin(), items.cend()));
        co_await m_ctx.contacts.deleteContacts(QStringList(ids.cbegin(), ids.cend()));
        alive.check();
        if (m_settings) {
            // Each own device that may come back is owed a full sync.
            const QList<db::AllowedDevice> known = co_await m_ctx.database.run(
                [devices](db::Connection& c) { return devices->devices(c, false); });
            alive.check();
            // New ids join the ones already owed, so an earlier debt is not lost: "b" stored and
            // devices "c" and "a" known give a, b, c after the sort.
            QStringList owed = DeviceIdList::read(m_settings->find(setting::syncFullSyncOwedTo));
            for (const db::AllowedDevice& device : known) {
                owed.append(device.deviceId);
            }
            owed.sort();
            if (!owed.isEmpty()) {
                m_settings->set(setting::syncFullSyncOwedTo, DeviceIdList::write(owed));
            }
        }
        qCDebug(lcSharing).noquote() << "Sharing: connected to no own device - dropped " +
                                            QString::number(meshOnly.size()) +
                                            " connection(s) known through them and " +
                                            QString::number(items.size()) + " item(s) they shared";
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: could not drop mesh-only sharing: " + errorText(e);
    }
}

} // namespace quorvan::sharing
