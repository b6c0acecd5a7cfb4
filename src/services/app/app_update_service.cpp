/*
 * Fetches a small JSON feed over HTTP, turns it into a CustomUpdateConfig and decides whether it
 * describes something newer than the installed build. An address is chosen by feedUrl(), checked
 * and requested by fetchConfig(), and the body is parsed by fromJson(); openUpdate() runs that
 * whole path and passes the download address to openUrl(). The coroutines can outlive the service,
 * so after an await they either test the task guard or use only locals.
 */
#include "services/app/app_update_service.h"

#include "foundation/runtime/app_version.h"
#include "foundation/runtime/loopback_host.h"
#include "foundation/utils/json_input.h"
#include "services/app/app_links.h"
#include "store/repositories/settings_store.h"

#include <QDesktopServices>

#include <nlohmann/json.hpp>

#include <memory>

namespace quorvan {

namespace {

// Serves twice: as the limit on the body being received and as the size limit given to the JSON
// parser.
constexpr qint64 kMaxFeedBytes = 256 * 1024;
// The feed's heads together: a static file's few fields.
constexpr qint64 kMaxFeedHeadBytes = 64 * 1024;
// In milliseconds, so 30 seconds; fetchConfig() passes twice this, 60 seconds, as the overall
// limit.
constexpr int kFeedTimeoutMs = 30'000;
// The feed is one object of five members.
constexpr std::size_t kMaxFeedItems = 64;

// Copies one member into `out` if it is present. An absent or null member leaves `out` untouched,
// so whatever the caller put there beforehand acts as the default.
template <typename T, typename Check>
void readMember(const nlohmann::json& object, const char* name, T& out, Check check)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return;
    }
    // The type is checked first because get() converts between numbers and booleans without
    // complaint, and reports other mismatches with its own exception type instead of
    // UpdateCheckError.
    if (!check(*it)) {
        throw UpdateCheckError(
            QStringLiteral("Update feed member \"%1\" has the wrong type").arg(QLatin1String(name)));
    }
    out = it->template get<T>();
}

} // namespace

CustomUpdateConfig CustomUpdateConfig::fromJson(const QByteArray& body)
{
    const nlohmann::json json =
        parseJsonInput<nlohmann::json>(body, JsonLimits(std::size_t(kMaxFeedBytes), kMaxFeedItems));
    if (json.is_discarded()) {
        throw UpdateCheckError(QStringLiteral("The update feed is not JSON"));
    }
    if (!json.is_object()) {
        throw UpdateCheckError(QStringLiteral("The update feed is not a JSON object"));
    }
    CustomUpdateConfig config;
    // Seeded with the default so that a feed without a version keeps "1.0.0". The notes and the
    // address default to empty, so their strings start empty.
    std::string version = config.version.toStdString();
    std::string notes;
    std::string url;
    readMember(json, "version", version, [](const auto& v) { return v.is_string(); });
    // Accepts whole numbers only: 7 passes, while 7.0 is a floating-point value in JSON and is
    // refused.
    readMember(json, "build_number", config.buildNumber, [](const auto& v) { return v.is_number_integer(); });
    readMember(json, "release_notes", notes, [](const auto& v) { return v.is_string(); });
    readMember(json, "download_url", url, [](const auto& v) { return v.is_string(); });
    readMember(json, "force_update", config.forceUpdate, [](const auto& v) { return v.is_boolean(); });
    config.version = QString::fromStdString(version);
    config.releaseNotes = QString::fromStdString(notes);
    config.downloadUrl = QString::fromStdString(url);
    return config;
}

AppUpdateService::AppUpdateService(SettingsStore* settings, std::optional<QUrl> feedForThisRun,
                                   QObject* parent)
    : QObject(parent), m_settings(settings), m_feedForThisRun(std::move(feedForThisRun)),
      m_installedVersion(appVersionText())
{
}

void AppUpdateService::setInstalled(QString version, qint64 build)
{
    m_installedVersion = std::move(version);
    m_installedBuild = build;
}

// Returns -1, 0 or 1, decided by the first differing part. Parts compare as numbers, so "1.10" is
// above "1.9", and a missing part counts as 0, so "1.2" equals "1.2.0".
int AppUpdateService::compareVersions(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    const auto part = [](const QStringList& parts, qsizetype i) {
        if (i >= parts.size()) {
            return 0LL;
        }
        bool ok = false;
        const long long value = parts[i].toLongLong(&ok, 10);
        // A part too large for long long also fails to convert and counts as 0.
        return ok ? value : 0LL;
    };
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        // Compared, not subtracted: parts from the feed may lie at the ends of the range.
        const long long l = part(left, i);
        const long long r = part(right, i);
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

bool AppUpdateService::isCustomUpdateAvailable(const CustomUpdateConfig& config,
                                               const QString& installedVersion, qint64 installedBuild)
{
    // The build number decides whenever the two differ: with build 6 installed, a feed with build
    // 7 is an update even if its version text is lower, and build 5 is not one even if its version
    // is higher. Versions matter only between equal builds, for instance when both sides keep the
    // default of 1.
    if (config.buildNumber != installedBuild) {
        return config.buildNumber > installedBuild;
    }
    return compareVersions(config.version, installedVersion) > 0;
}

QCoro::Task<QUrl> AppUpdateService::feedUrl()
{
    if (m_feedForThisRun) {
        co_return *m_feedForThisRun;
    }
    QString address = QString::fromLatin1(app_links::kDefaultUpdateFeed);
    if (m_settings) {
        // Copied to a local because the service may be gone once ready() completes; from there on
        // only this pointer is used. The store itself must outlive the wait.
        SettingsStore* settings = m_settings;
        co_await settings->ready();
        if (const auto stored = settings->find(setting::updateFeedUrl);
            stored && !stored->trimmed().isEmpty()) {
            address = stored->trimmed();
        }
    }
    // Strict parsing makes a malformed address an invalid URL, which fetchConfig() refuses, where
    // tolerant parsing would try to repair it.
    co_return QUrl(address, QUrl::StrictMode);
}

QCoro::Task<CustomUpdateConfig> AppUpdateService::fetchConfig()
{
    // Taken before the first await, while the service certainly exists; it is tested again after
    // each wait before members are used.
    const auto alive = m_tasks.guard();
    const QUrl url = co_await feedUrl();
    if (!alive) {
        throw UpdateCheckError(QStringLiteral("The update check was cancelled"));
    }
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        throw UpdateCheckError(QStringLiteral("The update feed address is not a web address"));
    }
    // What the feed names is opened as the download: it comes over TLS, except from this machine.
    const bool tls = scheme == QLatin1String("https");
    if (!tls && !isLoopbackHost(url.host())) {
        throw UpdateCheckError(QStringLiteral("The update feed address must use HTTPS"));
    }
    // The request line carries the encoded path and query only. An address ending in "/a?x=1#top"
    // gives "/a?x=1", since the fragment is not sent.
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    // An address with nothing after the host has an empty path, but HTTP requires at least "/".
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    // However steadily bytes come, the check ends within both time-outs together.
    HttpExchange exchange(
        url.host(), url.port(tls ? 443 : 80),
        {kFeedTimeoutMs, kFeedTimeoutMs, 2 * kFeedTimeoutMs, kMaxFeedHeadBytes, kMaxFeedBytes},
        tls ? HttpExchange::Transport::tls : HttpExchange::Transport::plain);
    // Declared after the exchange and therefore destroyed before it.
    const HttpExchanges::Entry underWay = m_exchanges.add(exchange);
    exchange.start("GET", target, {{"Accept", "application/json"}}, {});
    co_await exchange.finished();
    // The service's end and a cancelled exchange give the same error. The code after this point
    // works on locals only, so it needs no further test.
    if (!alive || exchange.failure() == HttpExchange::Failure::cancelled) {
        throw UpdateCheckError(QStringLiteral("The update check was cancelled"));
    }
    if (exchange.failure() == HttpExchange::Failure::bodyTooLong) {
        throw UpdateCheckError(QStringLiteral("The update feed is too large"));
    }
    if (exchange.failure() != HttpExchange::Failure::none) {
        throw UpdateCheckError(QStringLiteral("Update feed: ") + exchange.errorString());
    }
    // Only 2xx counts as success, so a redirect status such as 302 is reported as an error too.
    if (exchange.status() < 200 || exchange.status() > 299) {
        throw UpdateCheckError(QStringLiteral("Update feed: HTTP status %1").arg(exchange.status()));
    }
    co_return CustomUpdateConfig::fromJson(exchange.takeBody());
}

bool AppUpdateService::openUrl(const QUrl& url) const
{
    // The address comes from the feed: only a web page or download is handed to the system, never
    // a local file or another application's scheme.
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        return false;
    }
    // Without an injected opener the desktop's handler is used. The result is whatever the opener
    // reports.
    return m_opener ? m_opener(url) : QDesktopServices::openUrl(url);
}

QCoro::Task<bool> AppUpdateService::openUpdate()
{
    try {
        const CustomUpdateConfig config = co_await fetchConfig();
        // fetchConfig() throws when the service has gone, so reaching this call means the object
        // is still there. A feed without a download address gives an empty, invalid URL, and
        // openUrl() returns false.
        co_return openUrl(QUrl(config.downloadUrl, QUrl::StrictMode));
    } catch (const std::exception&) {
        // Callers learn only that nothing was opened; a network error, a bad feed and a cancelled
        // check look alike here.
        co_return false;
    }
}

} // namespace quorvan
