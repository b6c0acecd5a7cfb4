/*
 * Pulls the missing blobs of shared items from contacts' devices and tells others once some have
 * arrived. Requests pass through drainSharedFilesFrom, which admits one drain per contact and
 * repeats drainSharedFilesOnce while further requests came in. A pass picks the pending files
 * shared with that contact, fetches them one by one, then emits filesArrived, queues a sync of the
 * own devices and pings the other people of those items. attach must have supplied an engine
 * before anything is pulled. Since detach can empty m_transfers during a wait, the engine and
 * callbacks are tested again before use.
 */
#include "services/sharing/shared_file_drains.h"

#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sync/file_transfer_service.h"
#include "services/sync/sync_engine.h"

#include <QHash>

#include <nlohmann/json.hpp>

namespace quorvan::sharing {

namespace {

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Whether a failed pull was the contact's device refusing our keys.
bool isKeyMismatch(const std::exception& e)
{
    // Only an HTTP error can carry a refusal, so timeouts or broken connections give false and
    // never flag the contact.
    const auto* http = dynamic_cast<const sync::SyncHttpError*>(&e);
    if (!http) {
        return false;
    }
    // The exception keeps only the parsed error code, while the engine's test takes a response
    // body, so a small one is rebuilt here. Without a code the body is "{}" and the status is
    // judged with that.
    nlohmann::json body = nlohmann::json::object();
    if (http->errorCode()) {
        body["error"] = http->errorCode()->toStdString();
    }
    return SharingEngine::isKeyMismatchResponse(http->status(), QByteArray::fromStdString(body.dump()));
}

} // namespace

SharedFileDrains::SharedFileDrains(SharingContext context, SharingReach& reach, QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach)
{
}

void SharedFileDrains::attach(SharedFileTransfers transfers)
{
    m_transfers = std::move(transfers);
}

void SharedFileDrains::detach()
{
    m_transfers = {};
}

bool SharedFileDrains::mayContinue() const
{
    // The two callbacks default differently: an unset mayContinue counts as yes, an unset dataKey
    // as no. After detach the null engine alone makes this false, so the loops that ask here stop
    // before touching the engine.
    return m_transfers.engine && (!m_transfers.mayContinue || m_transfers.mayContinue()) && m_ctx.dataKey &&
           m_ctx.dataKey();
}

void SharedFileDrains::startDrainFromContact(const QString& contactId)
{
    // The id is copied into the coroutine's by-value parameter, so the caller's string may go away
    // while the drain is still waiting.
    m_tasks.start(drainSharedFilesFromContact(contactId), "shared file drain");
}

void SharedFileDrains::startDrainFromOnlineContacts()
{
    m_tasks.start(drainSharedFilesFromOnlineContacts(), "shared file drain of online contacts");
}

QCoro::Task<void> SharedFileDrains::drainSharedFilesFromOnlineContacts()
{
    const auto alive = m_tasks.guard();
    try {
        if (!m_transfers.engine) {
            co_return;
        }
        // One row is enough to learn whether any blob is missing; with none, no contact is looked
        // up.
        const auto pending = co_await m_transfers.engine->fileTransfers().pendingIncoming(1);
        alive.check();
        if (pending.isEmpty()) {
            co_return;
        }
        for (const auto& device : m_ctx.presence.currentSharingDevices()) {
            const auto contact = co_await m_ctx.contacts.getContact(device.deviceId);
            alive.check();
            if (contact) {
                co_await drainSharedFilesFrom(*contact);
                alive.check();
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: shared File retry failed (non-fatal): " + errorText(e);
    }
}

QCoro::Task<void> SharedFileDrains::drainSharedFilesFromContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    if (!m_transfers.engine) {
        co_return;
    }
    try {
        const auto contact = co_await m_ctx.contacts.getContact(contactId);
        alive.check();
        if (contact) {
            co_await drainSharedFilesFrom(*contact);
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: shared File drain from " + contactId +
                                            " failed: " + errorText(e);
    }
}

QCoro::Task<void> SharedFileDrains::drainSharedFilesFrom(SharingContact contact)
{
    // An inactive, keyless or legacy contact is skipped silently, before it can enter the draining
    // set.
    if (!contact.isActive || !contact.hasKey() || m_ctx.presence.isLegacyPeer(contact.contactId)) {
        co_return;
    }
    const QString id = contact.contactId;
    if (m_draining.contains(id)) {
        // The caller returns at once without waiting for the running drain. Three requests during
        // one pass leave a single entry in the set, hence one further pass, not three.
        m_drainAgain.insert(id);
        co_return;
    }
    const auto alive = m_tasks.guard();
    // Nothing is awaited between the test above and this insert, so a second call cannot slip in
    // between and start a parallel drain of the same contact.
    m_draining.insert(id);
    // The contact leaves the draining set however the loop ends.
    struct Leave {
        SharedFileDrains* self;
        QString id;
        TaskGuard alive;
        ~Leave()
        {
            // The coroutine may be unwound after the SharedFileDrains object is gone, so `self` is
            // touched only while the owner lives. A repeat request still noted when mayContinue()
            // ended the loop is dropped here too.
            if (alive.ownerAlive()) {
                self->m_draining.remove(id);
                self->m_drainAgain.remove(id);
            }
        }
    } leave{this, id, alive};
    do {
        // Cleared before the pass, not after it: a request arriving during the pass must survive
        // until the loop condition reads it.
        m_drainAgain.remove(id);
        co_await drainSharedFilesOnce(contact);
        alive.check();
    } while (m_drainAgain.contains(id) && mayContinue());
}

QCoro::Task<void> SharedFileDrains::drainSharedFilesOnce(SharingContact contact)
{
    const auto alive = m_tasks.guard();
    // Counts passes begun, including those that find nothing to pull.
    ++m_passes;
    // Both live outside the try block so that the part after it still sees what was stored before
    // a failure. Three files of one item give a count of 3 but one item id.
    int arrived = 0;
    QSet<QString> arrivedItems;
    try {
        if (!m_transfers.engine) {
            co_return;
        }
        const auto pending = co_await m_transfers.engine->fileTransfers().pendingIncoming(kFilesPerPass);
        alive.check();
        if (pending.isEmpty()) {
            co_return;
        }
        // Only files of items shared with this contact are asked of it; asked once per item.
        QHash<QString, bool> sharedWith;
        QList<db::VaultFile> selected;
        for (const auto& file : pending) {
            if (!sharedWith.contains(file.itemId)) {
                const bool shared = co_await m_reach.itemSharedWith(file.itemId, contact);
                alive.check();
                sharedWith.insert(file.itemId, shared);
            }
            if (sharedWith.value(file.itemId)) {
                selected.append(file);
            }
        }
        if (selected.isEmpty()) {
            co_return;
        }
        // Resolved once, and only when something is to be fetched; all pulls of this pass use this
        // address.
        const auto target = co_await m_reach.resolveVerifiedSharingTarget(contact.contactId);
        alive.check();
        if (!target) {
            co_return;
        }
        for (const auto& file : selected) {
            // Asked before each file because the wait for the previous one may have seen local
            // sync stop or the vault close. It also covers the engine pointer used below. Breaking
            // instead of returning lets files already stored be announced.
            if (!mayContinue()) {
                break;
            }
            bool stored = false;
            try {
                stored = co_await m_transfers.engine->fetchSharedFileBlob(
                    file.checksum, contact.contactId, contact.publicKey, file.id,
                    sync::SyncEndpoint{target->host, target->port});
                alive.check();
                // A pull that ended without an error shows that the keys were accepted, so an
                // earlier mismatch flag is lifted even if nothing was stored.
                m_reach.clearSharingKeyMismatch(contact.contactId);
            } catch (const TaskCancelled&) {
                // Cancellation must leave the pass; in the general handler it would be logged as a
                // failed pull and the loop would go on.
                throw;
            } catch (const std::exception& e) {
                qCDebug(lcSharing).noquote()
                    << "Sharing: shared File " + file.id + " pull failed: " + errorText(e);
                // Refused keys concern the whole device, so the remaining files would fail alike
                // and the pass stops. Any other failure is taken as this file's own and the next
                // one is tried.
                if (isKeyMismatch(e)) {
                    m_reach.flagSharingKeyMismatch(contact.contactId);
                    break;
                }
                continue;
            }
            if (!stored) {
                continue;
            }
            ++arrived;
            arrivedItems.insert(file.itemId);
            // The file is already stored and counted, so a failing thumbnail rebuild is only
            // logged and does not stop the pass.
            if (m_transfers.blobArrived) {
                try {
                    co_await m_transfers.blobArrived();
                } catch (const std::exception& e) {
                    qCDebug(lcSharing).noquote() << "Sharing: thumbnail rebuild failed: " + errorText(e);
                }
                alive.check();
            }
        }
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: shared File drain failed: " + errorText(e);
    }
    // What arrived is passed on also when the pass stopped early.
    if (arrived > 0 && alive) {
        qCDebug(lcSharing).noquote()
            << QStringLiteral("Sharing: %1 shared File(s) from %2").arg(arrived).arg(contact.contactName);
        Q_EMIT filesArrived(contact.contactId, arrived);
        if (m_transfers.syncOwnDevices) {
            m_transfers.syncOwnDevices();
        }
        // The contact that supplied the files is left out, as it already has them.
        co_await announceArrivedSharedFiles(arrivedItems, contact.contactId);
    }
}

QCoro::Task<void> SharedFileDrains::announceArrivedSharedFiles(QSet<QString> itemIds,
                                                               std::optional<QString> exceptContactId)
{
    if (itemIds.isEmpty()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    try {
        QStringList contactIds;
        const qint64 now = nowMs();
        for (const QString& itemId : itemIds) {
            const auto shares = co_await m_ctx.shares.getSharesForItem(itemId);
            alive.check();
            for (const auto& share : shares) {
                if (!share.isLiveAt(now)) {
                    continue;
                }
                // The other side of an own share is its recipient, that of a received share its
                // owner.
                const auto contact = share.isOwn() ? co_await m_reach.resolveLocalRecipientContact(share)
                                                   : co_await m_reach.resolveLocalOwnerContact(share);
                alive.check();
                // An empty exceptContactId compares unequal to every id, so then nobody is left
                // out. A contact found through several items or shares is listed once.
                if (contact && contact->contactId != exceptContactId &&
                    !contactIds.contains(contact->contactId)) {
                    contactIds.append(contact->contactId);
                }
            }
        }
        // Pings go out only after all shares were read, and each has its own handler, so one
        // unreachable contact does not keep the others from hearing.
        for (const QString& id : contactIds) {
            try {
                co_await sendSyncPingToContact(id, false);
            } catch (const TaskCancelled&) {
                throw;
            } catch (const std::exception& e) {
                qCDebug(lcSharing).noquote()
                    << "Sharing: Files-ready ping to " + id + " failed: " + errorText(e);
            }
            alive.check();
        }
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: Files-ready announcement failed: " + errorText(e);
    }
}

QCoro::Task<void> SharedFileDrains::sendSyncPingToContact(QString contactId, bool manual)
{
    const auto alive = m_tasks.guard();
    // Read afresh by id, since the contact may have been removed or deactivated by now. That, or
    // no verified target, ends the call quietly; errors of the ping itself reach the caller.
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    if (!contact || !contact->isActive) {
        co_return;
    }
    const auto target = co_await m_reach.resolveVerifiedSharingTarget(contactId);
    alive.check();
    if (target) {
        co_await m_ctx.engine.sendSyncPing(*contact, *target, manual);
    }
}

} // namespace quorvan::sharing
