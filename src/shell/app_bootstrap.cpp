#include "shell/app_bootstrap.h"

#include "account_api/services/api_client.h"
#include "database/db/app_database.h"
#include "foundation/runtime/signal_wait.h"
#include "shell/quorvan_root.h"
#include "store/repositories/settings_store.h"
#include "widgets/window/brand_splash.h"
#include "widgets/window/window_service.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QStackedLayout>

Q_LOGGING_CATEGORY(lcBootstrap, "quorvan.bootstrap")

namespace quorvan {

AppBootstrap::AppBootstrap(QWidget* window, std::unique_ptr<db::AppDatabase> database, Options options,
                           QWidget* parent)
    : QWidget(parent), m_window(window), m_database(std::move(database)), m_options(std::move(options)),
      m_settings(std::make_unique<SettingsStore>(*m_database)), m_layout(new QStackedLayout(this)),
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
    // The bootstrap's settings hand their last writes to the database before it closes with the
    // root; the window service writes nothing once the window is gone.
    m_settings.reset();
    // The root (and its services) before the window service.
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
        co_await m_settings->ready();
        host = m_settings->find(setting::accountServiceHost);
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
    connect(m_restart, &RestartWidget::databaseReplaced, this, [this](db::AppDatabase* database) {
        // The window's bounds go to the database in use, never to a closed one.
        auto settings = std::make_unique<SettingsStore>(*database);
        if (m_windowService) {
            m_windowService->useSettings(*settings);
        }
        m_settings = std::move(settings);
    });
    m_layout->addWidget(m_restart);
    m_layout->setCurrentWidget(m_restart);
    m_layout->removeWidget(m_splash);
    m_splash->hide();
}

} // namespace quorvan
