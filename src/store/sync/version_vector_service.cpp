/*
 * Wraps the table queries for version vectors, peer knowledge and the change log as coroutines.
 * Both classes hold the database by reference and cache nothing, so it must outlive them and any
 * call still suspended. The two recomputations go through transaction, while localVector and
 * lowestPerOrigin go through run.
 */
#include "store/sync/version_vector_service.h"

#include "database/db/app_database.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

QCoro::Task<VersionVector> VersionVectorService::localVector() const
{
    const auto& table = m_database.versionVectors();
    co_return VersionVector(
        co_await m_database.run([&table](db::Connection& c) { return table.localVector(c); }));
}

QCoro::Task<qint64> VersionVectorService::recomputeContiguous(QString origin) const
{
    const auto& table = m_database.versionVectors();
    // origin is captured by value, so the callback has its own copy. table is only borrowed, and
    // the frame waiting here keeps that reference alive.
    co_return co_await m_database.transaction(
        [&table, origin](db::Connection& c) { return table.recomputeContiguous(c, origin); });
}

QCoro::Task<void> VersionVectorService::recomputeAll() const
{
    const auto& table = m_database.versionVectors();
    co_await m_database.transaction([&table](db::Connection& c) { table.recomputeAll(c); });
}

QCoro::Task<QMap<QString, VersionVector>> VersionVectorService::allPeerVectors() const
{
    const auto& table = m_database.peerKnowledge();
    const QList<db::PeerKnowledgeData> rows = co_await table.select();
    QMap<QString, VersionVector> out;
    for (const auto& row : rows) {
        // A throw here leaves the whole coroutine, so no partly filled map reaches the caller.
        out.insert(row.peerDeviceId, VersionVector::fromText(row.knownVectorJson));
    }
    co_return out;
}

QCoro::Task<void> VersionVectorService::clearPeerVector(QString peerId) const
{
    co_await m_database.peerKnowledge().remove(QStringLiteral("peer_device_id = ?"), {peerId});
}

QCoro::Task<QMap<QString, qint64>> ChangelogHoles::lowestPerOrigin() const
{
    const auto& table = m_database.changeLog();
    co_return co_await m_database.run([&table](db::Connection& c) { return table.fileOperationHoles(c); });
}

} // namespace quorvan::sync
