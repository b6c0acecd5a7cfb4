#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <functional>

namespace quorvan::sharing {

// Work for several contacts at once: one contact's pieces run one after the other in the order
// they were added, different contacts' side by side, a few contacts at a time. Each piece may
// wait for its contact's answer up to the sharing time-out, and whatever answers at a contact's
// address can make that wait its longest; it then holds up only that contact's later pieces.
// The pieces run on the event loop and wait for the network or the database, never for a pool.
class ContactLanes {
  public:
    using Piece = std::function<QCoro::Task<void>()>;
    static constexpr int kContactsAtOnce = 8;

    explicit ContactLanes(int contactsAtOnce = kContactsAtOnce) : m_atOnce(std::max(1, contactsAtOnce)) {}

    // Adds a piece for a contact after the ones added for it before. It runs only while its
    // owner's ticket is alive, and a piece whose owner goes while it waits ends there; each piece
    // logs its own failures.
    void add(const QString& contactId, TaskGuard owner, Piece piece);
    // Runs every piece added, before or while it runs, and resumes once all have ended.
    QCoro::Task<void> run();

    // Contacts with a piece under way, and with pieces added but not ended.
    int contactsRunning() const { return int(m_running.size()); }
    bool isEmpty() const { return m_waiting.isEmpty() && m_running.isEmpty(); }

  private:
    struct Entry {
        TaskGuard owner;
        Piece piece;
    };
    QCoro::Task<void> lane();
    // The contact added first whose pieces no lane runs yet; empty when none.
    QString takeContact();

    int m_atOnce;
    QStringList m_order;
    QHash<QString, std::deque<Entry>> m_waiting;
    QSet<QString> m_running;
};

} // namespace quorvan::sharing
