#include "viewmodels/sharing_store_sources.h"

#include "services/local_sync/item_change_push.h"
#include "services/sharing/sharing_repository.h"
#include "viewmodels/sharing_view_model.h"

#include <QDateTime>

namespace quorvan {

SharingStoreSources::SharingStoreSources(sharing::SharingRepository& shares, ItemChangePush& push,
                                         SharingViewModel& sharing, QObject* parent)
    : QObject(parent), m_shares(&shares), m_push(push), m_sharing(&sharing)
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

QCoro::Task<bool> SharingStoreSources::declineReceivedShares(QString itemId)
{
    if (!m_shares || !m_sharing) {
        co_return true;
    }
    const auto alive = m_tasks.guard();
    bool told = true;
    for (const auto& share : co_await m_shares->getSharesForItem(itemId)) {
        alive.check();
        if (share.isReceived() && !share.isRevoked && m_sharing) {
            told = co_await m_sharing->removeShare(share) && told;
            alive.check();
        }
    }
    // The user gave the item up, so no received row of it may stay but the declines the owner
    // has not heard of yet: those keep the owner's updates from bringing it back.
    if (!m_shares) {
        co_return told;
    }
    for (const auto& share : co_await m_shares->getSharesForItem(itemId)) {
        alive.check();
        if (share.isReceived() && !share.isDeclined() && m_shares) {
            co_await m_shares->deleteShare(share.shareId);
        }
    }
    co_return told;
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
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& share : co_await m_shares->getSharesForItem(itemId)) {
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
