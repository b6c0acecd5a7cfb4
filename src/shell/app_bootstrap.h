#pragma once

#include "foundation/runtime/task_scope.h"
#include "shell/service_registry.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QStackedLayout;

namespace quorvan {

namespace db {
class AppDatabase;
}
class BootSplash;
class Quorvan;
class RestartWidget;
class SettingsStore;
class WindowService;

// Start-up inside the one window: shows the window, opens (and if needed upgrades) the
// database while the splash shows, restores the window's bounds, then builds the restartable
// application root. A failure of any step leaves the failure notice on screen for good.
class AppBootstrap : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        RegistryEnvironment environment;
        // Overrides the setting "account_service_host" for this run only.
        std::optional<QString> accountServiceHost;
    };

    AppBootstrap(QWidget* window, std::unique_ptr<db::AppDatabase> database, Options options,
                 QWidget* parent = nullptr);
    ~AppBootstrap() override;

    bool isReady() const { return m_ready; }
    bool hasFailed() const { return m_error.has_value(); }
    std::optional<QString> error() const { return m_error; }
    BootSplash* splash() const { return m_splash; }
    RestartWidget* restartWidget() const { return m_restart; }
    // The application root currently shown, once ready.
    Quorvan* root() const;
    WindowService* windowService() const { return m_windowService; }

    // The start-up run begun by the constructor.
    QCoro::Task<> finished();

  Q_SIGNALS:
    void readyChanged();

  private:
    QCoro::Task<> boot();
    QCoro::Task<> readAccountHost();
    void build();

    QPointer<QWidget> m_window;
    std::unique_ptr<db::AppDatabase> m_database;
    Options m_options;
    // The bootstrap's own view of the settings, over the database in use.
    std::unique_ptr<SettingsStore> m_settings;
    WindowService* m_windowService = nullptr;
    QStackedLayout* m_layout;
    BootSplash* m_splash;
    RestartWidget* m_restart = nullptr;
    bool m_ready = false;
    std::optional<QString> m_error;
    TaskScope m_tasks{QStringLiteral("AppBootstrap")};
};

} // namespace quorvan
