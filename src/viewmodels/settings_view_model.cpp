#include "viewmodels/settings_view_model.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/signal_wait.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_repository.h"
#include "viewmodels/font_choices.h"

#include <QCoro/QCoroSignal>
#include <QDate>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcSettingsViewModel, "quorvan.settings")

namespace quorvan {

namespace {

std::optional<double> parseReal(const QString& text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Scales and corner radii the interface can draw; a stored value outside is taken as unset.
constexpr double kMinScale = 0.5;
constexpr double kMaxScale = 2.0;
constexpr double kMaxRadius = 32.0;

std::optional<double> parseRealIn(const QString& text, double low, double high)
{
    const auto value = parseReal(text);
    return value && *value >= low && *value <= high ? value : std::nullopt;
}

double clampFinite(double value, double low, double high, double fallback)
{
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

std::optional<qint64> parseInt(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

SettingsViewModel::SettingsViewModel(SettingsRepository& settings, ItemsRepository* items, AuthService* auth,
                                     SessionManager* session, QObject* parent)
    : QObject(parent), m_settings(settings), m_items(items), m_auth(auth), m_session(session)
{
    m_tasks.start(loadSettings(), "loading the settings");
    checkPasswordSync();
    if (m_session) {
        connect(m_session, &SessionManager::changed, this, &SettingsViewModel::checkPasswordSync);
    }
    if (m_auth) {
        connect(m_auth, &AuthService::changed, this, &SettingsViewModel::checkPasswordSync);
    }
}

SettingsViewModel::~SettingsViewModel() = default;

void SettingsViewModel::dispose()
{
    if (m_session) {
        disconnect(m_session, nullptr, this, nullptr);
    }
    if (m_auth) {
        disconnect(m_auth, nullptr, this, nullptr);
    }
}

QCoro::Task<> SettingsViewModel::loaded()
{
    QPointer<SettingsViewModel> self(this);
    while (self && !self->m_isLoaded) {
        co_await signalOrDestroyed(self.data(), &SettingsViewModel::changed);
    }
}

void SettingsViewModel::checkPasswordSync()
{
    const bool needed = m_session && m_session->passwordUpdateNeeded();
    if (needed != m_passwordUpdateNeeded) {
        m_passwordUpdateNeeded = needed;
        notify();
    }
}

void SettingsViewModel::notify()
{
    Q_EMIT changed();
}

QCoro::Task<> SettingsViewModel::loadSettings()
{
    QPointer<SettingsViewModel> self(this);
    SettingsRepository& repo = m_settings;
    // The repository goes with the registry right after this view model: stop once it is gone.
    struct Gone {};
    const auto get = [&repo, &self](const char* key) {
        if (!self) {
            throw Gone{};
        }
        return repo.getSetting(QString::fromLatin1(key));
    };
    try {
        if (const auto v = co_await get("vault_title"); self && v && !v->isEmpty()) {
            m_vaultTitle = *v;
        }
        if (const auto v = co_await get("persist_settings"); self && v) {
            m_persistSettings = *v == QLatin1String("true");
        }
        if (const auto v = co_await get("theme_mode"); self && v) {
            m_themeMode = themeModeFromString(*v);
        }
        if (const auto v = co_await get("font_family"); self) {
            m_fontFamily = v;
        }
        if (const auto v = co_await get("app_language"); self && v) {
            m_appLanguage = *v;
        }
        if (const auto v = co_await get("date_format"); self && v) {
            m_dateFormat = *v;
        }
        if (const auto v = co_await get("time_zone"); self && v) {
            m_timeZone = *v;
        }
        if (const auto v = co_await get("currency"); self && v) {
            m_currency = *v;
        }
        if (const auto v = co_await get("app_scale"); self && v) {
            m_appScale = parseRealIn(*v, kMinScale, kMaxScale).value_or(1.0);
        }
        if (const auto v = co_await get("primary_color"); self && v) {
            const auto value = parseInt(*v);
            m_primaryColorValue =
                value ? static_cast<QRgb>(static_cast<quint64>(*value) & 0xFFFFFFFFu) : kDefaultPrimaryColor;
        }
        if (const auto v = co_await get("grid_field_count"); self && v) {
            m_gridFieldCount = static_cast<int>(parseInt(*v).value_or(1));
        }
        if (const auto v = co_await get("home_view_mode"); self && v) {
            m_isGridView = *v == QLatin1String("grid");
        }
        if (const auto v = co_await get("border_style"); self && v) {
            m_borderStyle = *v;
        }
        if (const auto v = co_await get("border_radius"); self && v) {
            m_borderRadius = parseRealIn(*v, 0.0, kMaxRadius).value_or(8.0);
        }
        try {
            if (const auto v = co_await get("password_generator_config"); self && v) {
                m_generatorConfig = PasswordGeneratorConfig::fromJson(*v);
            }
        } catch (const std::exception& e) {
            qCWarning(lcSettingsViewModel).noquote() << "Failed to load generator config: " << e.what();
        }
        if (!self) {
            co_return;
        }
        if (const auto v = co_await get("default_task_view_mode"); self && v) {
            m_defaultTaskViewMode = static_cast<int>(parseInt(*v).value_or(0));
        }
        if (!self) {
            co_return;
        }
        const int alertDays = co_await loadEventAlertDays();
        if (!self) {
            co_return;
        }
        m_eventAlertDays = alertDays;
        if (const auto v = co_await get("reminders_dialog_hidden_on"); self) {
            m_remindersHiddenOn = v;
        }
        if (const auto v = co_await get("auto_lock_timeout"); self && v) {
            m_autoLockTimeout = static_cast<int>(parseInt(*v).value_or(5));
        }
    } catch (const Gone&) {
        co_return;
    } catch (const std::exception& e) {
        qCWarning(lcSettingsViewModel).noquote() << "Error loading settings: " << e.what();
    }
    if (!self) {
        co_return;
    }
    m_isLoaded = true;
    notify();
}

QCoro::Task<int> SettingsViewModel::loadEventAlertDays()
{
    QPointer<SettingsViewModel> self(this);
    SettingsRepository& repo = m_settings;
    if (const auto v = co_await repo.getSetting(QStringLiteral("upcoming_events_alert_days"))) {
        if (const auto days = parseInt(*v)) {
            co_return snapEventAlertDays(static_cast<int>(std::clamp<qint64>(*days, -1, 1000)));
        }
    }
    if (!self) {
        co_return 7;
    }
    if (co_await repo.getSetting(QStringLiteral("enable_advance_reminders")) == QStringLiteral("false")) {
        co_return 1;
    }
    if (!self) {
        co_return 7;
    }
    if (const auto v = co_await repo.getSetting(QStringLiteral("reminder_days_ahead"))) {
        if (const auto days = parseInt(*v)) {
            co_return snapEventAlertDays(static_cast<int>(std::clamp<qint64>(*days, -1, 1000)));
        }
    }
    co_return 7;
}

int SettingsViewModel::snapEventAlertDays(int days)
{
    if (days <= 0) {
        return 0;
    }
    for (const int step : {1, 3, 7, 14, 31}) {
        if (step >= days) {
            return step;
        }
    }
    return 31;
}

QString SettingsViewModel::localDay(const QDate& date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString SettingsViewModel::formatReal(double value)
{
    QString text = QString::number(value, 'g', 17);
    // Shortest form that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
        const QString candidate = QString::number(value, 'g', precision);
        if (candidate.toDouble() == value) {
            text = candidate;
            break;
        }
    }
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && std::isfinite(value)) {
        text += QStringLiteral(".0");
    }
    return text;
}

QString SettingsViewModel::systemLanguageCode()
{
    const QString code = AppLocalizations::languageCodeOf(QLocale::system());
    return AppLocalizations::supportedLocales().contains(code) ? code : QStringLiteral("en");
}

QString SettingsViewModel::effectiveLanguageCode() const
{
    if (m_appLanguage == QLatin1String("system")) {
        return systemLanguageCode();
    }
    // A stored language the catalogue does not speak reads as English; the stored text stays.
    return AppLocalizations::supportedLocales().contains(m_appLanguage) ? m_appLanguage
                                                                        : QStringLiteral("en");
}

QString SettingsViewModel::defaultFont() const
{
    return defaultFontForLanguage(effectiveLanguageCode());
}

QString SettingsViewModel::fontFamily() const
{
    return m_fontFamily.value_or(defaultFont());
}

double SettingsViewModel::effectiveCornerRadius() const
{
    return m_borderStyle == QLatin1String("flat") ? 0.0 : clampFinite(m_borderRadius, 0.0, kMaxRadius, 8.0);
}

bool SettingsViewModel::remindersHiddenToday() const
{
    return m_remindersHiddenOn && *m_remindersHiddenOn == localDay(QDate::currentDate());
}

Appearance SettingsViewModel::appearance() const
{
    Appearance a;
    a.primaryColor = m_primaryColorValue;
    a.themeMode = m_themeMode;
    a.borderStyle = m_borderStyle;
    a.borderRadius = clampFinite(m_borderRadius, 0.0, kMaxRadius, 8.0);
    a.fontFamily = m_fontFamily;
    a.appScale = clampFinite(m_appScale, kMinScale, kMaxScale, 1.0);
    return a;
}

QCoro::Task<> SettingsViewModel::store(const char* key, QString value)
{
    QPointer<SettingsViewModel> self(this);
    co_await m_settings.saveSetting(QString::fromLatin1(key), std::move(value));
    if (self) {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::setThemeMode(ThemeMode mode)
{
    m_themeMode = mode;
    co_await store("theme_mode", toString(mode));
}

QCoro::Task<> SettingsViewModel::setFontFamily(std::optional<QString> family)
{
    // Overlapping changes: each request takes a number and only the newest one is kept.
    const quint64 request = ++m_fontRequest;
    if (family == m_fontFamily && !m_isLoadingFont) {
        co_return;
    }
    QPointer<SettingsViewModel> self(this);
    if (family && isGoogleFontChoice(*family)) {
        // Web families ship with the application; "loading" is registering what is bundled.
        m_isLoadingFont = true;
        notify();
        try {
            co_await m_settings.saveSetting(QStringLiteral("font_family"), *family);
            if (self && request == m_fontRequest) {
                m_fontFamily = family;
            }
        } catch (const std::exception& e) {
            qCWarning(lcSettingsViewModel).noquote() << "Error loading font " + *family + ": " << e.what();
        }
        if (self && request == m_fontRequest) {
            m_isLoadingFont = false;
            notify();
        }
        co_return;
    }
    m_fontFamily = family;
    m_isLoadingFont = false;
    if (family) {
        co_await m_settings.saveSetting(QStringLiteral("font_family"), *family);
    } else {
        co_await m_settings.deleteSetting(QStringLiteral("font_family"));
    }
    if (self) {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::setAppLanguage(QString code)
{
    m_appLanguage = code;
    co_await store("app_language", code);
}

QCoro::Task<> SettingsViewModel::setDateFormat(QString format)
{
    m_dateFormat = format;
    co_await store("date_format", format);
}

QCoro::Task<> SettingsViewModel::setTimeZone(QString zone)
{
    m_timeZone = zone;
    co_await store("time_zone", zone);
}

QCoro::Task<> SettingsViewModel::setCurrency(QString currency)
{
    m_currency = currency;
    co_await store("currency", currency);
}

QCoro::Task<> SettingsViewModel::setAppScale(double scale)
{
    if (!std::isfinite(scale)) {
        co_return;
    }
    m_appScale = scale;
    co_await store("app_scale", formatReal(scale));
}

QCoro::Task<> SettingsViewModel::setPrimaryColor(QColor colour)
{
    m_primaryColorValue = colour.rgba();
    co_await store("primary_color", QString::number(static_cast<quint32>(m_primaryColorValue)));
}

QCoro::Task<> SettingsViewModel::setBorderStyle(QString style)
{
    m_borderStyle = style;
    co_await store("border_style", style);
}

QCoro::Task<> SettingsViewModel::setBorderRadius(double radius)
{
    if (!std::isfinite(radius)) {
        co_return;
    }
    m_borderRadius = radius;
    co_await store("border_radius", formatReal(radius));
}

QCoro::Task<> SettingsViewModel::setGridFieldCount(int count)
{
    m_gridFieldCount = count;
    co_await store("grid_field_count", QString::number(count));
}

QCoro::Task<> SettingsViewModel::toggleViewMode()
{
    m_isGridView = !m_isGridView;
    if (m_persistSettings) {
        co_await store("home_view_mode", m_isGridView ? QStringLiteral("grid") : QStringLiteral("list"));
    } else {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::setGridView(bool grid)
{
    if (grid != m_isGridView) {
        co_await toggleViewMode();
    }
}

QCoro::Task<> SettingsViewModel::setDefaultTaskViewMode(int mode)
{
    m_defaultTaskViewMode = std::clamp(mode, 0, 2);
    co_await store("default_task_view_mode", QString::number(m_defaultTaskViewMode));
}

QCoro::Task<> SettingsViewModel::setEventAlertDays(int days)
{
    m_eventAlertDays = snapEventAlertDays(days);
    co_await store("upcoming_events_alert_days", QString::number(m_eventAlertDays));
}

QCoro::Task<> SettingsViewModel::hideRemindersToday()
{
    m_remindersHiddenOn = localDay(QDate::currentDate());
    co_await store("reminders_dialog_hidden_on", *m_remindersHiddenOn);
}

QCoro::Task<> SettingsViewModel::setAutoLockTimeout(int minutes)
{
    m_autoLockTimeout = minutes;
    co_await store("auto_lock_timeout", QString::number(minutes));
}

QCoro::Task<> SettingsViewModel::setPersistSettings(bool on)
{
    QPointer<SettingsViewModel> self(this);
    m_persistSettings = on;
    co_await m_settings.saveSetting(QStringLiteral("persist_settings"), boolText(on));
    if (!on) {
        co_await clearPersistedSettings();
    }
    if (self) {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::clearPersistedSettings()
{
    try {
        for (const char* key :
             {"home_sort_option", "home_search_query", "link_sort_option", "link_search_query"}) {
            co_await m_settings.saveSetting(QString::fromLatin1(key), QString());
        }
    } catch (const std::exception& e) {
        qCWarning(lcSettingsViewModel).noquote() << "Error clearing settings: " << e.what();
    }
}

QCoro::Task<> SettingsViewModel::setVaultTitle(QString title)
{
    m_vaultTitle = title.isEmpty() ? QString::fromLatin1(kDefaultVaultTitle) : title;
    co_await store("vault_title", m_vaultTitle);
}

QCoro::Task<> SettingsViewModel::saveGeneratorConfig(PasswordGeneratorConfig config)
{
    m_generatorConfig = config;
    notify();
    co_await m_settings.saveSetting(QStringLiteral("password_generator_config"), config.toJson());
}

QCoro::Task<int> SettingsViewModel::purgeDeletedData()
{
    if (!m_items) {
        co_return 0;
    }
    co_return co_await m_items->purgeDeletedItems();
}

QCoro::Task<> SettingsViewModel::reindexSearch()
{
    if (m_isReindexing) {
        co_return;
    }
    QPointer<SettingsViewModel> self(this);
    m_isReindexing = true;
    notify();
    try {
        const SecretKeyPtr key = m_auth ? m_auth->dataKey() : SecretKeyPtr{};
        if (!key) {
            throw std::runtime_error("Not authenticated");
        }
        if (m_items) {
            co_await m_items->reindexAllSearch(key);
        }
    } catch (const std::exception& e) {
        qCWarning(lcSettingsViewModel).noquote() << "Error during reindexing: " << e.what();
    }
    if (self) {
        m_isReindexing = false;
        notify();
    }
}

void SettingsViewModel::clear()
{
    m_vaultTitle = QString::fromLatin1(kDefaultVaultTitle);
    m_persistSettings = true;
    m_themeMode = ThemeMode::system;
    m_fontFamily.reset();
    m_appLanguage = QStringLiteral("system");
    m_dateFormat = QStringLiteral("system");
    m_timeZone = QStringLiteral("system");
    m_currency = QStringLiteral("system");
    m_appScale = 1.0;
    m_primaryColorValue = kDefaultPrimaryColor;
    m_borderStyle = QStringLiteral("flat");
    m_borderRadius = 8.0;
    m_gridFieldCount = 1;
    m_isGridView = true;
    m_defaultTaskViewMode = 0;
    m_eventAlertDays = 7;
    m_remindersHiddenOn.reset();
    m_autoLockTimeout = 5;
    m_generatorConfig = PasswordGeneratorConfig();
    notify();
}

} // namespace quorvan
