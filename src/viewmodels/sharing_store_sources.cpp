/*
 * Adapts the share repository, the revocation service and the change push to the source interfaces
 * that the view models consume. Queries test their QPointer first and fall back to a neutral
 * answer, then await the service and, where needed, reduce its share records to small structs. The
 * push is held by reference without such a test, so it has to outlive this object.
 */
#include "viewmodels/sharing_store_sources.h"

#include "services/local_sync/item_change_push.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_repository.h"

#include <QDateTime>

namespace quorvan {

SharingStoreSources::SharingStoreSources(sharing::SharingRepository& shares, ItemChangePush& push,
                                         sharing::ShareRevocation& revocation, QObject* parent)
    : QObject(parent), m_shares(&shares), m_push(push), m_revocation(&revocation)
{
}

QCoro::Task<QHash<QString, ShareDirection>> SharingStoreSources::sharedItemDirections()
{
    if (!m_shares) {
        co_return QHash<QString, ShareDirection>{};
    }
    co_return co_await m_shares->getSharedItemDirections();
}

QCoro::Task<QHash<QString, QString>> SharingStoreSources::sharedItemOriginDeviceIds()
{
    if (!m_shares) {
        co_return QHash<QString, QString>{};
    }
    co_return co_await m_shares->getSharedItemOrigins();
}

QCoro::Task<QList<ItemShare>> SharingStoreSources::getSharesForItem(QString itemId)
{
    QList<ItemShare> out;
    if (!m_shares) {
        co_return out;
    }
    for (const auto& s : co_await m_shares->getSharesForItem(itemId)) {
        out.append(ItemShare{s.shareId, s.accessLevel, s.isRevoked, s.expiresAt, s.ownerContactId,
                             s.recipientContactId});
    }
    co_return out;
}

QCoro::Task<bool> SharingStoreSources::ownersToldOfDeletion(QString itemId)
{
    if (!m_revocation) {
        // With the revocation service gone, the answer is the same as when the owners have been
        // told.
        co_return true;
    }
    co_return co_await m_revocation->ownersToldOfDeletedItem(std::move(itemId));
}

QCoro::Task<QSet<QString>> SharingStoreSources::readOnlyReceivedItemIds()
{
    if (!m_shares) {
        co_return QSet<QString>{};
    }
    co_return co_await m_shares->getReadOnlyReceivedItemIds();
}

QCoro::Task<QList<TaskShareInfo>> SharingStoreSources::sharesForItem(QString itemId)
{
    QList<TaskShareInfo> out;
    if (!m_shares) {
        co_return out;
    }
    // The time is read once, so all shares of the item are judged against the same instant.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& share : co_await m_shares->getSharesForItem(itemId)) {
        // The last flag is inverted: an editable share gives false here.
        out.append(
            TaskShareInfo{share.isReceived(), share.isRevoked, share.isExpiredAt(now), !share.isEditable()});
    }
    co_return out;
}

QCoro::Task<void> SharingStoreSources::pushUpdate(QString itemId)
{
    co_await m_push.push(std::move(itemId));
}

} // namespace quorvan
