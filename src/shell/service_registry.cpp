#include "shell/service_registry_entries.h"

#include "foundation/utils/thread_pools.h"
#include "services/app/host_lookup.h"
#include "widgets/kit/qt_file_dialogs.h"
#include "widgets/menus/app_actions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace quorvan {

namespace {
constexpr const char* kRegistryProperty = "quorvanServiceRegistry";
}

ServiceRegistry::ServiceRegistry(db::AppDatabase& database, RegistryEnvironment environment, QObject* parent)
    : QObject(parent), m_database(database), m_env(std::move(environment)),
      m_actionTargets(std::make_unique<AppActionTargets>()), m_entries(std::make_unique<Entries>())
{
    if (!m_env.secureStore) {
        m_env.secureStore = std::make_shared<InMemorySecureStore>();
    }
    if (!m_env.hostLookup) {
        m_env.hostLookup = std::make_shared<SystemHostLookup>();
    }
    if (!m_env.fileDialogs) {
        m_env.fileDialogs = std::make_shared<QtFileDialogs>();
    }
}

ServiceRegistry::~ServiceRegistry()
{
    // The hooks' work stops before the entries it uses go.
    m_tasks.cancel();
    settleOutstandingWork();
    for (auto it = m_disposers.rbegin(); it != m_disposers.rend(); ++it) {
        (*it)();
    }
}

namespace {

// Counts the answers of finished futures delivered on this thread while it is installed.
class FutureAnswerCounter : public QObject {
  public:
    FutureAnswerCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~FutureAnswerCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int take() { return std::exchange(m_count, 0); }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FutureCallOut) {
            ++m_count;
        }
        return false;
    }

  private:
    int m_count = 0;
};

} // namespace

void ServiceRegistry::settleOutstandingWork()
{
    // A store call whose caller has gone (a closed view) still resumes when the database or the
    // worker pool answers, and goes on in the service that made it: those answers are delivered
    // while every service stands. A resumed call may queue one more step or release another call
    // waiting its turn, so this goes on until a round delivers nothing (bounded, should something
    // keep asking; pool work is waited for at most a moment in all, as a long derivation may run).
    if (!QCoreApplication::instance()) {
        return;
    }
    FutureAnswerCounter answers;
    QElapsedTimer poolWait;
    poolWait.start();
    constexpr int kMaxRounds = 64;
    constexpr qint64 kPoolWaitMs = 2000;
    for (int round = 0; round < kMaxRounds; ++round) {
        // A request to the account service still in flight (a sign-in's follow-up work) fails now,
        // while the services waiting for it stand: once its network access goes it never answers.
        // A request to a peer or a contact's device (a sync run's exchange, a probe) ends as
        // cancelled work, so that a run does not retry or wait on a timer that never fires.
        const int cancelled =
            (m_entries->api ? m_entries->api->cancelAll() : 0) +
            (m_entries->localSyncParts ? m_entries->localSyncParts->network.cancelAll() : 0) +
            (m_entries->sharing ? m_entries->sharing->cancelRequests() : 0);
        try {
            m_database.settled().waitForFinished();
        } catch (const std::exception&) {
            // Closed: nothing more comes from the database, but answers already given still go out.
        }
        // The pool's jobs wait for nothing of this thread (foundation/utils/thread_pools.h).
        jobPool().waitForDone(int(std::max<qint64>(0, kPoolWaitMs - poolWait.elapsed())));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        if (answers.take() == 0 && cancelled == 0) {
            return;
        }
    }
}

ServiceRegistry* ServiceRegistry::of(const QObject* view)
{
    for (const QObject* o = view; o; o = o->parent()) {
        const QVariant value = o->property(kRegistryProperty);
        if (value.isValid()) {
            return static_cast<ServiceRegistry*>(value.value<QObject*>());
        }
    }
    return nullptr;
}

void ServiceRegistry::attachTo(QObject* scope)
{
    scope->setProperty(kRegistryProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

void ServiceRegistry::start()
{
    // Each step makes the entries of one subsystem over those of the steps above it, so this
    // reads as the order of creation (creationOrder() lists it); the registry's end runs it
    // backwards. The few entries made on first use say why beside their accessor: the window's
    // auto-lock, the account check and the sections' views of the main interface.
    m_started = true;
    installFoundation();
    installUnlock();
    installAccount();
    installRecords();
    installUpkeep();
    installFiles();
    installBackups();
    installImportExport();
    installSharing();
    installLocalSync();
    installPeople();
    installPlatform();
    installShell();
}

} // namespace quorvan
