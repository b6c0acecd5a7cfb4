#include "services/sync/server/sync_route_ceilings.h"

#include <QHash>

#include <algorithm>

namespace quorvan::sync {

namespace {

constexpr qint64 kNoCeiling = -1;

const QHash<QString, qint64>& ceilings()
{
    using C = SyncRouteCeilings;
    static const QHash<QString, qint64> table{
        {QStringLiteral("sync/health"), C::kNoticeBytes},
        {QStringLiteral("sync/goodbye"), C::kNoticeBytes},
        {QStringLiteral("sync/hello"), C::kNamedFormBytes},
        {QStringLiteral("sync/negotiate"), C::kVectorBytes},
        {QStringLiteral("sync/push"), kNoCeiling},
        {QStringLiteral("sync/pull"), C::kVectorBytes},
        {QStringLiteral("sync/devices"), C::kRosterBytes},
        {QStringLiteral("sync/ack"), C::kNoticeBytes},
        {QStringLiteral("sync/reconcile-shares"), kNoCeiling},
        {QStringLiteral("sync/file-chunk"), C::kChunkBytes},
        {QStringLiteral("sync/rekey"), C::kNoticeBytes},
        {QStringLiteral("pair/initiate"), C::kNamedFormBytes},
        {QStringLiteral("pair/confirm"), C::kNamedFormBytes},
        {QStringLiteral("pair/cancel"), C::kNoticeBytes},
        {QStringLiteral("pair/reject"), C::kNoticeBytes},
        {QStringLiteral("pair/unpair"), C::kNoticeBytes},
        {QStringLiteral("sharing/send"), kNoCeiling},
        {QStringLiteral("sharing/update"), kNoCeiling},
        {QStringLiteral("sharing/revoke"), C::kNoticeBytes},
        {QStringLiteral("sharing/ping"), C::kNamedFormBytes},
        {QStringLiteral("sharing/file-chunk"), C::kNoticeBytes},
        {QStringLiteral("sharing/bridges"), C::kNoticeBytes},
    };
    return table;
}

} // namespace

std::optional<qint64> SyncRouteCeilings::forRoute(const QString& route)
{
    const qint64 ceiling = ceilings().value(route, kNoticeBytes);
    return ceiling == kNoCeiling ? std::nullopt : std::optional<qint64>(ceiling);
}

qint64 SyncRouteCeilings::cap(const QString& route, qint64 senderLimit)
{
    const auto ceiling = forRoute(route);
    return ceiling ? std::min(*ceiling, senderLimit) : senderLimit;
}

} // namespace quorvan::sync
