#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

namespace quorvan {

class AuthService;
class SearchIndexService;

// Re-seals item rows written before names and payloads were bound to their item, once per
// sign-in after the first unlock.
class ItemBindingUpgrade : public QObject {
    Q_OBJECT
  public:
    using Sweep = std::function<QCoro::Task<int>(SecretKeyPtr)>;

    ItemBindingUpgrade(AuthService& auth, Sweep sweep, QObject* parent = nullptr);
    bool isDone() const { return m_done; }
    bool isRunning() const { return m_running; }
    void dispose();

  Q_SIGNALS:
    void finished(bool success);

  private:
    void onAuthChanged();
    QCoro::Task<> run();

    QPointer<AuthService> m_auth;
    Sweep m_sweep;
    QMetaObject::Connection m_connection;
    bool m_done = false;
    bool m_running = false;
    TaskScope m_tasks{QStringLiteral("ItemBindingUpgrade")};
};

// Rebuilds the whole keyed search index once after unlock when the database asks for it, and
// forgets the cached search key whenever the data key goes away.
class SearchIndexUpgrade : public QObject {
    Q_OBJECT
  public:
    using Rebuild = std::function<QCoro::Task<void>(SecretKeyPtr)>;

    SearchIndexUpgrade(AuthService& auth, SearchIndexService& search, Rebuild rebuild,
                       QObject* parent = nullptr);
    bool isCompleted() const { return m_completed; }
    bool isRunning() const { return m_running; }
    void dispose();

  Q_SIGNALS:
    void finished(bool success);

  private:
    void onAuthChanged();
    QCoro::Task<> run();

    QPointer<AuthService> m_auth;
    SearchIndexService& m_search;
    Rebuild m_rebuild;
    QMetaObject::Connection m_connection;
    bool m_completed = false;
    bool m_running = false;
    TaskScope m_tasks{QStringLiteral("SearchIndexUpgrade")};
};

} // namespace quorvan
