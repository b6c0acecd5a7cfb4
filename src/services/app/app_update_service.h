#pragma once

#include "foundation/runtime/http_exchange.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quorvan {

class SettingsStore;

// The update feed could not be fetched or read.
class UpdateCheckError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The update feed's document; absent or null members take their defaults.
struct CustomUpdateConfig {
    QString version = QStringLiteral("1.0.0");
    qint64 buildNumber = 1;
    QString releaseNotes;
    QString downloadUrl;
    bool forceUpdate = false;

    // Throws UpdateCheckError for anything but a JSON object, or a member of another type.
    static CustomUpdateConfig fromJson(const QByteArray& body);
};

// Reads the update feed and compares it with the installed version. Keeps no state between
// checks: every check fetches the feed anew.
class AppUpdateService : public QObject {
    Q_OBJECT
  public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    // The feed is `feedForThisRun` when given, else the setting's address, else the built-in one;
    // `settings` may be null.
    AppUpdateService(SettingsStore* settings, std::optional<QUrl> feedForThisRun, QObject* parent = nullptr);

    // Dotted versions part by part; non-numeric parts count as 0 ("1.2.3-beta" is 1.2.0).
    static int compareVersions(const QString& a, const QString& b);
    static bool isCustomUpdateAvailable(const CustomUpdateConfig& config, const QString& installedVersion,
                                        qint64 installedBuild);

    QString installedVersion() const { return m_installedVersion; }
    qint64 installedBuild() const { return m_installedBuild; }

    QCoro::Task<QUrl> feedUrl();
    // Throws UpdateCheckError on any network, HTTP or format failure.
    QCoro::Task<CustomUpdateConfig> fetchConfig();
    // Fetches the feed again and opens its download address; false on any failure.
    QCoro::Task<bool> openUpdate();
    bool openUrl(const QUrl& url) const;

    // Test seams: the installed version and build, and what opens a URL; the application uses its own version
    // and build and the desktop's URL handler.
    void setInstalled(QString version, qint64 build);
    void setUrlOpener(UrlOpener opener) { m_opener = std::move(opener); }

  private:
    SettingsStore* m_settings;
    std::optional<QUrl> m_feedForThisRun;
    QString m_installedVersion;
    qint64 m_installedBuild = 1;
    UrlOpener m_opener;
    // Before the task scope, which goes first: a check cut off by the service's end sees it gone.
    HttpExchanges m_exchanges;
    TaskScope m_tasks{QStringLiteral("AppUpdateService")};
};

} // namespace quorvan
