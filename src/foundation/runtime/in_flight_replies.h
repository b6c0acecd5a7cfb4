#pragma once

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>

class QNetworkReply;

namespace quorvan {

// The network requests of one client that are still waiting for their replies, so that they can
// all be ended at once. QCoro's own reply awaiters resume only on `finished`: a reply destroyed
// before it finishes (its QNetworkAccessManager going) leaves the waiting coroutine suspended for
// good, and an abort's `finished` queued to a reply that is deleted next is lost the same way.
// A wait here always ends: when the reply finishes or is destroyed (from the event loop), or at
// once when cancelAll() aborts it. Declare it after the QNetworkAccessManager it waits on, so that
// it goes first and cancels while the replies still stand.
class InFlightReplies {
    struct State;

  public:
    // co_await replies.finished(reply) gives true when the reply finished (an abort included),
    // false when cancelAll() ended the wait (the reply is aborted and still there) or the reply
    // was destroyed first (hold it in a QPointer to tell).
    class Wait {
      public:
        Wait(std::shared_ptr<State> state, QNetworkReply* reply);
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait();

        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter);
        bool await_resume() const { return m_finished; }

      private:
        friend class InFlightReplies;
        void end(bool finished);

        std::shared_ptr<State> m_state;
        QPointer<QNetworkReply> m_reply;
        quint64 m_id = 0;
        std::coroutine_handle<> m_waiter;
        bool m_finished = false;
        // The queued resumptions are delivered to this, which lives as long as the wait.
        QObject m_context;
    };

    InFlightReplies();
    InFlightReplies(const InFlightReplies&) = delete;
    InFlightReplies& operator=(const InFlightReplies&) = delete;
    ~InFlightReplies();

    Wait finished(QNetworkReply* reply) { return Wait(m_state, reply); }

    // Aborts every request still waiting and resumes its caller at once, before returning (the
    // callers go on until their next wait). Gives how many there were.
    int cancelAll();
    int count() const;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace quorvan
