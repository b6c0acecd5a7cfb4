/*
 * Answers the task screens' sharing questions straight from the repository and hands the push of a
 * changed item to the sharing view model.
 */
#include "widgets/sharing/sharing_task_source.h"

#include "services/sharing/sharing_repository.h"
#include "widgets/sharing/sharing_view_model.h"

#include <QDateTime>

namespace quorvan {

SharingTaskSource::SharingTaskSource(sharing::SharingRepository& shares, SharingViewModel& sharing)
    : m_shares(shares), m_sharing(sharing)
{
}

QCoro::Task<QHash<QString, ShareDirection>> SharingTaskSource::sharedItemDirections()
{
    co_return co_await m_shares.getSharedItemDirections();
}

QCoro::Task<QSet<QString>> SharingTaskSource::readOnlyReceivedItemIds()
{
    co_return co_await m_shares.getReadOnlyReceivedItemIds();
}

QCoro::Task<QList<TaskShareInfo>> SharingTaskSource::sharesForItem(QString itemId)
{
    // The clock is read once, before the query, so every row is judged against the same moment and
    // two shares with equal expiry cannot get different answers.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<TaskShareInfo> out;
    for (const auto& share : co_await m_shares.getSharesForItem(itemId)) {
        out.append(
            TaskShareInfo{share.isReceived(), share.isRevoked, share.isExpiredAt(now), !share.isEditable()});
    }
    co_return out;
}

QCoro::Task<void> SharingTaskSource::pushUpdate(QString itemId)
{
    co_await m_sharing.pushUpdatesForItem(std::move(itemId));
}

} // namespace quorvan
