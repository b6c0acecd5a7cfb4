/*
 * Passes questions about shared items on to the sharing repository, held by a guarded pointer that
 * each method tests before its query, and converts the rows and id sets to the types its callers
 * expect.
 */
#include "widgets/sharing/sharing_store_sources.h"

#include "services/sharing/sharing_repository.h"

namespace quorvan {

SharingStoreSources::SharingStoreSources(sharing::SharingRepository& shares, QObject* parent)
    : QObject(parent), m_shares(&shares)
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
    // The fields are filled by position, so these six values must stay in the order ItemShare
    // declares them.
    for (const auto& s : co_await m_shares->getSharesForItem(itemId)) {
        out.append(ItemShare{s.shareId, s.accessLevel, s.isRevoked, s.expiresAt, s.ownerContactId,
                             s.recipientContactId});
    }
    co_return out;
}

QCoro::Task<QStringList> SharingStoreSources::readOnlyReceivedItemIds()
{
    if (!m_shares) {
        co_return QStringList{};
    }
    const auto ids = co_await m_shares->getReadOnlyReceivedItemIds();
    // The ids come from a set, so the list has no meaningful order.
    co_return QStringList(ids.cbegin(), ids.cend());
}

} // namespace quorvan
