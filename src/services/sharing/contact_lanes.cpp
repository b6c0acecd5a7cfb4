#include "services/sharing/contact_lanes.h"

#include "services/sharing/sharing_log.h"

#include <vector>

namespace quorvan::sharing {

void ContactLanes::add(const QString& contactId, TaskGuard owner, Piece piece)
{
    auto& pieces = m_waiting[contactId];
    if (pieces.empty() && !m_running.contains(contactId)) {
        m_order.append(contactId);
    }
    pieces.push_back(Entry{std::move(owner), std::move(piece)});
}

QString ContactLanes::takeContact()
{
    for (qsizetype i = 0; i < m_order.size(); ++i) {
        if (!m_running.contains(m_order[i])) {
            return m_order.takeAt(i);
        }
    }
    return {};
}

QCoro::Task<void> ContactLanes::lane()
{
    for (QString contact = takeContact(); !contact.isEmpty(); contact = takeContact()) {
        m_running.insert(contact);
        for (;;) {
            const auto it = m_waiting.find(contact);
            if (it == m_waiting.end() || it->empty()) {
                break;
            }
            // Kept in this frame while the piece runs: the piece's task may refer to it.
            const Entry entry = std::move(it->front());
            it->pop_front();
            if (it->empty()) {
                m_waiting.erase(it);
            }
            if (!entry.owner) {
                continue;
            }
            try {
                co_await entry.piece();
            } catch (const TaskCancelled&) {
                // Its owner went while it waited; the other owners' pieces go on.
            } catch (const std::exception& e) {
                qCDebug(lcSharing).noquote()
                    << "ContactLanes: work for " + contact + " failed: " + QString::fromUtf8(e.what());
            }
        }
        m_running.remove(contact);
    }
}

QCoro::Task<void> ContactLanes::run()
{
    std::vector<QCoro::Task<void>> lanes;
    const int count = int(std::min<qsizetype>(m_atOnce, m_order.size()));
    lanes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        lanes.push_back(lane());
    }
    // Every lane ends before this frame does.
    for (auto& task : lanes) {
        co_await task;
    }
    // Pieces added while the last lanes were ending get lanes of their own.
    if (!m_order.isEmpty()) {
        co_await run();
    }
}

} // namespace quorvan::sharing
