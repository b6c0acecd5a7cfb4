#pragma once

#include "services/sharing/sharing_records.h"

#include <QList>

namespace quorvan::sharing {

// How a connection-removed notice that arrives late is read: when the person was paired again
// after the removal, the new connection stays and only what was shared before it is withdrawn.
inline bool repairedSinceRemoval(const QList<SharingContact>& contacts, qint64 removedAt)
{
    return std::any_of(contacts.cbegin(), contacts.cend(),
                       [removedAt](const SharingContact& c) { return c.pairedAt > removedAt; });
}

inline QList<SharedItem> sharesFromBeforeRemoval(const QList<SharedItem>& shares, qint64 removedAt)
{
    QList<SharedItem> out;
    std::copy_if(shares.cbegin(), shares.cend(), std::back_inserter(out),
                 [removedAt](const SharedItem& s) { return s.sharedAt <= removedAt; });
    return out;
}

} // namespace quorvan::sharing
