#include "shell/app_bootstrap.h"

#include "account_api/services/api_client.h"
#include "database/db/app_database.h"
#include "foundation/runtime/signal_wait.h"
#include "services/app/key_value_settings.h"
#include "shell/quorvan_root.h"
#include "store/repositories/settings_repository.h"
#include "widgets/common/brand_splash.h"
#include "widgets/common/window_service.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QStackedLayout>

Q_LOGGING_CATEGORY(lcBootstrap, "quorvan.bootstrap")

namespace quorvan {

// The bootstrap's own view of the settings table. It follows the restartable root to each new
// database object, so that the window's bounds are never written to a closed one.
class AppBootstrap::FollowingSettings : public KeyValueSettings {
  public:
    void follow(db::AppDatabase& database) { m_repository = std::make_unique<SettingsRepository>(database); }
    SettingsRepository& repository() { return *m_repository; }

    QCoro::Task<std::optional<QString>> get(QString key) override
    {
        co_return co_await m_repository->getSetting(std::move(key));
    }
    QCoro::Task<void> save(QString key, QString value) override
    {
        co_await m_repository->saveSetting(std::move(key), std::move(value));
    }

  private:
    std::unique_ptr<SettingsRepository> m_repository;
};

AppBootstrap::AppBootstrap(QWidget* window, std::unique_ptr<db::AppDatabase> database, Options options,
                           QWidget* parent)
    : QWidget(parent), m_window(window), m_database(std::move(database)), m_options(std::move(options)),
      m_settings(std::make_unique<FollowingSettings>()), m_layout(new QStackedLayout(this)),
      m_splash(new BootSplash(m_database.get()))
{
    setObjectName(QStringLiteral("appBootstrap"));
    if (m_window) {
        m_window->setWindowTitle(QStringLiteral("Quorvan"));
    }
    m_layout->addWidget(m_splash);
    m_tasks.start(boot(), "starting up");
}

AppBootstrap::~AppBootstrap()
{
    // The root (and its services) before the window service and the settings it writes to.
    delete m_restart;
    m_restart = nullptr;
}

Quorvan* AppBootstrap::root() const
{
    return m_restart ? qobject_cast<Quorvan*>(m_restart->root()) : nullptr;
}

QCoro::Task<> AppBootstrap::finished()
{
    while (!m_ready) {
        // False once the bootstrap is gone: nothing of it may be read after that.
        const bool changed = co_await signalOrDestroyed(this, &AppBootstrap::readyChanged);
        if (!changed) {
            co_return;
        }
    }
}

QCoro::Task<> AppBootstrap::boot()
{
    const auto alive = m_tasks.guard();
    try {
        m_settings->follow(*m_database);
        m_windowService = new WindowService(m_window, *m_settings, this);
        setDesktopQuit([service = QPointer<WindowService>(m_windowService)] {
            if (service) {
                service->quitDesktop();
            }
        });
        m_windowService->ensureShown();
        co_await m_database->warmUp();
        if (!alive) {
            co_return;
        }
        co_await m_windowService->restoreWindowState();
        if (!alive) {
            co_return;
        }
        co_await readAccountHost();
    } catch (const std::exception& e) {
        qCCritical(lcBootstrap).noquote() << "AppBootstrap: startup failed: " << e.what();
        if (alive) {
            m_error = QString::fromUtf8(e.what());
        }
    }
    if (!alive) {
        co_return;
    }
    m_ready = true;
    build();
    Q_EMIT readyChanged();
}

QCoro::Task<> AppBootstrap::readAccountHost()
{
    std::optional<QString> host = m_options.accountServiceHost;
    if (!host) {
        host = co_await m_settings->get(QString::fromLatin1(kAccountServiceHostSetting));
    }
    if (host && !host->trimmed().isEmpty() && !m_options.environment.accountServiceOrigin) {
        // A malformed address fails start-up here rather than every later request.
        m_options.environment.accountServiceOrigin = ApiClientOptions::originFromSetting(host->trimmed());
    }
}

void AppBootstrap::build()
{
    if (m_error) {
        m_splash->setFailed();
        return;
    }
    RegistryEnvironment environment = m_options.environment;
    m_restart = new RestartWidget(
        [environment](db::AppDatabase& database, QWidget* parent) -> QWidget* {
            return new Quorvan(database, environment, parent);
        },
        std::move(m_database), this);
    connect(m_restart, &RestartWidget::databaseReplaced, this,
            [this](db::AppDatabase* database) { m_settings->follow(*database); });
    m_layout->addWidget(m_restart);
    m_layout->setCurrentWidget(m_restart);
    m_layout->removeWidget(m_splash);
    m_splash->hide();
}

} // namespace quorvan
