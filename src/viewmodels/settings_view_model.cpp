/*
 * Holds the settings in memory for the interface and keeps them in step with the SettingsStore.
 * loadSettings() waits for the store and fills the members through readStored(); later changes
 * made elsewhere come in by key through onStoredChanged(). Most setters go the other way: they
 * change the member first, then store() writes, flushes and emits changed(). m_writing marks this
 * object's own writes, so that their notices are not read back. Until m_isLoaded is set, store
 * notices are ignored, because the first full read picks those values up.
 */
#include "viewmodels/settings_view_model.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/signal_wait.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/font_choices.h"

#include <QCoro/QCoroSignal>
#include <QDate>
#include <QLocale>
#include <QLoggingCategory>
#include <QScopedValueRollback>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcSettingsViewModel, "quorvan.settings")

namespace quorvan {

namespace {

// Scales and corner radii the interface can draw; a stored value outside is taken as unset.
constexpr double kMinScale = 0.5;
constexpr double kMaxScale = 2.0;
constexpr double kMaxRadius = 32.0;

// Rejects what lies outside the range, so the caller's default applies, whereas clampFinite()
// moves it to the nearest bound. A scale of 3.0 gives nothing here, and so 1.0 in readStored(),
// but 2.0 through clampFinite().
std::optional<double> inRange(std::optional<double> value, double low, double high)
{
    return value && std::isfinite(*value) && *value >= low && *value <= high ? value : std::nullopt;
}

double clampFinite(double value, double low, double high, double fallback)
{
    // NaN and infinity are tested first, as std::clamp would let a NaN through.
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

} // namespace

// The items, auth and session pointers may be null; every use of them checks first.
SettingsViewModel::SettingsViewModel(SettingsStore& settings, ItemsRepository* items, AuthService* auth,
                                     SessionManager* session, QObject* parent)
    : QObject(parent), m_settings(settings), m_items(items), m_auth(auth), m_session(session)
{
    m_tasks.start(loadSettings(), "loading the settings");
    // A setting changed elsewhere (another screen, a service, a restore) shows here too.
    connect(&m_settings, &SettingsStore::changed, this, &SettingsViewModel::onStoredChanged);
    checkPasswordSync();
    if (m_session) {
        connect(m_session, &SessionManager::changed, this, &SettingsViewModel::checkPasswordSync);
    }
    if (m_auth) {
        connect(m_auth, &AuthService::changed, this, &SettingsViewModel::checkPasswordSync);
    }
}

SettingsViewModel::~SettingsViewModel() = default;

// Cuts the ties to the session and auth services only; changes in the settings store are still
// followed.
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
    const auto alive = m_tasks.guard();
    // changed() is emitted for many reasons, so the flag is tested again after each wake-up. The
    // wait also ends when this object is destroyed, and the check then leaves before the flag is
    // read.
    while (!m_isLoaded) {
        co_await signalOrDestroyed(this, &SettingsViewModel::changed);
        alive.check();
    }
}

void SettingsViewModel::checkPasswordSync()
{
    const bool needed = m_session && m_session->passwordUpdateNeeded();
    // Several signals lead here, so listeners are told only when the answer differs from the last
    // one. Without a session the answer is false.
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
    const auto alive = m_tasks.guard();
    try {
        co_await m_settings.ready();
    } catch (const std::exception& e) {
        // A store that fails to get ready is logged and not fatal: the members are still read and
        // m_isLoaded is still set, so callers waiting in loaded() can go on.
        qCWarning(lcSettingsViewModel).noquote() << "SettingsViewModel: error loading settings: " << e.what();
    }
    alive.check();
    // An empty key name means every setting.
    readStored(QString());
    m_isLoaded = true;
    notify();
}

template <typename Key> void SettingsViewModel::write(const Key& key, const typename Key::Value& value)
{
    // This model already holds what it writes (a scale beyond the range, say, which a reload would
    // refuse): its own change notices are not read back.
    const QScopedValueRollback<bool> own(m_writing, true);
    m_settings.set(key, value);
}

void SettingsViewModel::onStoredChanged(const QString& key)
{
    if (!m_isLoaded || m_writing) {
        return;
    }
    // Keys this model does not hold, such as the order of the otp list, match nothing in
    // readStored() and cause no signal.
    if (readStored(key)) {
        notify();
    }
}

// Reads one setting, or all of them when the name is empty, and returns whether any matched. A
// missing value reaches its handler as an empty optional and becomes the default, so removing a
// key elsewhere also resets the member.
bool SettingsViewModel::readStored(const QString& only)
{
    const SettingsStore& s = m_settings;
    bool taken = false;
    const auto take = [&](auto key, auto apply) {
        if (only.isEmpty() || only == key.name()) {
            apply(s.find(key));
            taken = true;
        }
    };
    take(setting::vaultTitle, [this](const std::optional<QString>& v) {
        m_vaultTitle = v && !v->isEmpty() ? *v : QString::fromLatin1(kDefaultVaultTitle);
    });
    // Handled outside take() because contains() is needed to tell a missing key, which reads as
    // on, from a stored value that is not true.
    if (only.isEmpty() || only == setting::persistSettings.name()) {
        // Anything stored but "true" reads as off here, as it always has.
        m_persistSettings = !s.contains(setting::persistSettings) || s.find(setting::persistSettings) == true;
        taken = true;
    }
    take(setting::themeMode, [this](const std::optional<QString>& v) {
        m_themeMode = themeModeFromString(v.value_or(QString()));
    });
    // Left empty when nothing is stored; fontFamily() then supplies the default of the current
    // language.
    take(setting::fontFamily, [this](const std::optional<QString>& v) { m_fontFamily = v; });
    take(setting::appLanguage,
         [this](const std::optional<QString>& v) { m_appLanguage = v.value_or(QStringLiteral("system")); });
    take(setting::dateFormat,
         [this](const std::optional<QString>& v) { m_dateFormat = v.value_or(QStringLiteral("system")); });
    take(setting::timeZone,
         [this](const std::optional<QString>& v) { m_timeZone = v.value_or(QStringLiteral("system")); });
    take(setting::currency,
         [this](const std::optional<QString>& v) { m_currency = v.value_or(QStringLiteral("system")); });
    take(setting::appScale,
         [this](std::optional<double> v) { m_appScale = inRange(v, kMinScale, kMaxScale).value_or(1.0); });
    // Only the low 32 bits are kept, so a stored negative number still gives a colour: -1 becomes
    // 0xFFFFFFFF.
    take(setting::primaryColor, [this](std::optional<qint64> v) {
        m_primaryColorValue =
            v ? static_cast<QRgb>(static_cast<quint64>(*v) & 0xFFFFFFFFu) : kDefaultPrimaryColor;
    });
    take(setting::gridFieldCount,
         [this](std::optional<qint64> v) { m_gridFieldCount = static_cast<int>(v.value_or(1)); });
    // A missing value means grid, but any stored text other than "grid" means list.
    take(setting::homeViewMode,
         [this](const std::optional<QString>& v) { m_isGridView = !v || *v == QLatin1String("grid"); });
    take(setting::borderStyle,
         [this](const std::optional<QString>& v) { m_borderStyle = v.value_or(QStringLiteral("flat")); });
    take(setting::borderRadius,
         [this](std::optional<double> v) { m_borderRadius = inRange(v, 0.0, kMaxRadius).value_or(8.0); });
    take(setting::passwordGeneratorConfig, [this](const std::optional<QString>& v) {
        // Caught here so that a broken text does not keep the settings after it from being read.
        // The generator config then stays as it was.
        try {
            m_generatorConfig = v ? PasswordGeneratorConfig::fromJson(*v) : PasswordGeneratorConfig();
        } catch (const std::exception& e) {
            qCWarning(lcSettingsViewModel).noquote()
                << "SettingsViewModel: failed to load generator config: " << e.what();
        }
    });
    take(setting::defaultTaskViewMode,
         [this](std::optional<qint64> v) { m_defaultTaskViewMode = static_cast<int>(v.value_or(0)); });
    // Three keys feed this one value, so a change to any of them works it out again.
    if (only.isEmpty() || only == setting::upcomingEventsAlertDays.name() ||
        only == setting::enableAdvanceReminders.name() || only == setting::reminderDaysAhead.name()) {
        m_eventAlertDays = storedEventAlertDays();
        taken = true;
    }
    take(setting::remindersDialogHiddenOn,
         [this](const std::optional<QString>& v) { m_remindersHiddenOn = v; });
    take(setting::autoLockTimeout,
         [this](std::optional<qint64> v) { m_autoLockTimeout = static_cast<int>(v.value_or(5)); });
    return taken;
}

// Asks the keys in order of precedence. With upcomingEventsAlertDays unset, a stored false for
// enableAdvanceReminders gives 1; failing that, reminderDaysAhead is used, where 10 becomes 14.
// With nothing stored the result is 7.
int SettingsViewModel::storedEventAlertDays() const
{
    const SettingsStore& s = m_settings;
    if (const auto days = s.find(setting::upcomingEventsAlertDays)) {
        // Limited before the cast, so that a huge 64-bit number cannot wrap in an int. The bounds
        // lose nothing, as -1 still snaps to 0 and 1000 to 31.
        return snapEventAlertDays(static_cast<int>(std::clamp<qint64>(*days, -1, 1000)));
    }
    // An unset optional does not equal false, so a missing key falls through to the next one.
    if (s.find(setting::enableAdvanceReminders) == false) {
        return 1;
    }
    if (const auto days = s.find(setting::reminderDaysAhead)) {
        return snapEventAlertDays(static_cast<int>(std::clamp<qint64>(*days, -1, 1000)));
    }
    return 7;
}

// Rounds up to the next step the model uses: 5 becomes 7, 8 becomes 14, and 40 stops at 31. Zero
// and negative numbers become 0, which RemindersViewModel treats as alerts off.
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

// Pads month and day to two digits, so 3 and 5 become 03 and 05. remindersHiddenToday() compares
// this text for equality, so its form must stay the same as what is already stored.
QString SettingsViewModel::localDay(const QDate& date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString SettingsViewModel::formatReal(double value)
{
    return SettingValue<double>::format(value);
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
    // While no font is chosen the result follows the language, so a new language can bring another
    // font.
    return m_fontFamily.value_or(defaultFont());
}

double SettingsViewModel::effectiveCornerRadius() const
{
    return m_borderStyle == QLatin1String("flat") ? 0.0 : clampFinite(m_borderRadius, 0.0, kMaxRadius, 8.0);
}

// The hiding ends by itself: once the local date moves on, the stored day no longer matches and
// nothing has to be reset.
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
    // Limited here because the setters keep any finite number. The radius is passed on even for
    // the flat style; effectiveCornerRadius() is what turns that into 0.
    a.borderRadius = clampFinite(m_borderRadius, 0.0, kMaxRadius, 8.0);
    a.fontFamily = m_fontFamily;
    a.appScale = clampFinite(m_appScale, kMinScale, kMaxScale, 1.0);
    return a;
}

// The common tail of most setters, which must have changed their member already, because write()
// keeps the notice from being read back. changed() is emitted only after the flush, so a flush
// that throws reaches the awaiter without a signal.
template <typename Key> QCoro::Task<> SettingsViewModel::store(const Key& key, typename Key::Value value)
{
    const auto alive = m_tasks.guard();
    write(key, value);
    co_await m_settings.flush();
    alive.check();
    notify();
}

QCoro::Task<> SettingsViewModel::setThemeMode(ThemeMode mode)
{
    m_themeMode = mode;
    co_await store(setting::themeMode, toString(mode));
}

QCoro::Task<> SettingsViewModel::setFontFamily(std::optional<QString> family)
{
    // Overlapping changes: only the newest one is kept.
    const auto newest = m_tasks.renew("font");
    // While a font is loading, m_fontFamily still holds the previous one. Choosing that previous
    // font again must therefore go on and write it, or the store would keep the font being loaded.
    if (family == m_fontFamily && !m_isLoadingFont) {
        co_return;
    }
    if (family && isGoogleFontChoice(*family)) {
        // Web families ship with the application; "loading" is registering what is bundled.
        m_isLoadingFont = true;
        notify();
        try {
            write(setting::fontFamily, *family);
            co_await m_settings.flush();
            // The member changes only after the flush, so a failure leaves the previous font in
            // use.
            if (newest) {
                m_fontFamily = family;
            }
        } catch (const std::exception& e) {
            qCWarning(lcSettingsViewModel).noquote()
                << "SettingsViewModel: error loading font " + *family + ": " << e.what();
        }
        // A superseded call leaves the loading flag to the newer one, which resets it itself.
        if (newest) {
            m_isLoadingFont = false;
            notify();
        }
        co_return;
    }
    m_fontFamily = family;
    m_isLoadingFont = false;
    if (family) {
        write(setting::fontFamily, *family);
    } else {
        // Removing a key is a write of this model's own, too. The marker ends with this block,
        // before the flush suspends, so changes from elsewhere are not ignored during the wait.
        const QScopedValueRollback<bool> own(m_writing, true);
        m_settings.remove(setting::fontFamily);
    }
    co_await m_settings.flush();
    // Asks only for the owner, not for the newest call: the member was already changed above, so
    // listeners are told even if another choice has followed.
    if (newest.ownerAlive()) {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::setAppLanguage(QString code)
{
    m_appLanguage = code;
    co_await store(setting::appLanguage, code);
}

QCoro::Task<> SettingsViewModel::setDateFormat(QString format)
{
    m_dateFormat = format;
    co_await store(setting::dateFormat, format);
}

QCoro::Task<> SettingsViewModel::setTimeZone(QString zone)
{
    m_timeZone = zone;
    co_await store(setting::timeZone, zone);
}

QCoro::Task<> SettingsViewModel::setCurrency(QString currency)
{
    m_currency = currency;
    co_await store(setting::currency, currency);
}

QCoro::Task<> SettingsViewModel::setAppScale(double scale)
{
    // NaN and infinity are dropped without a signal. A finite value outside the range is kept and
    // stored as given, and appearance() limits it: 3.0 is shown as 2.0.
    if (!std::isfinite(scale)) {
        co_return;
    }
    m_appScale = scale;
    co_await store(setting::appScale, scale);
}

QCoro::Task<> SettingsViewModel::setPrimaryColor(QColor colour)
{
    m_primaryColorValue = colour.rgba();
    // Going through the unsigned type keeps the stored number positive: opaque black, 0xFF000000,
    // is stored as 4278190080.
    co_await store(setting::primaryColor, static_cast<qint64>(static_cast<quint32>(m_primaryColorValue)));
}

QCoro::Task<> SettingsViewModel::setBorderStyle(QString style)
{
    m_borderStyle = style;
    co_await store(setting::borderStyle, style);
}

QCoro::Task<> SettingsViewModel::setBorderRadius(double radius)
{
    if (!std::isfinite(radius)) {
        co_return;
    }
    m_borderRadius = radius;
    co_await store(setting::borderRadius, radius);
}

QCoro::Task<> SettingsViewModel::setGridFieldCount(int count)
{
    m_gridFieldCount = count;
    co_await store(setting::gridFieldCount, count);
}

QCoro::Task<> SettingsViewModel::toggleViewMode()
{
    m_isGridView = !m_isGridView;
    // With persistence off the new view mode lives only in memory, so changed() is emitted
    // directly instead of through store().
    if (m_persistSettings) {
        co_await store(setting::homeViewMode, m_isGridView ? QStringLiteral("grid") : QStringLiteral("list"));
    } else {
        notify();
    }
}

QCoro::Task<> SettingsViewModel::setGridView(bool grid)
{
    // Toggling is right only when the modes differ; asking for the current mode writes nothing and
    // emits nothing.
    if (grid != m_isGridView) {
        co_await toggleViewMode();
    }
}

QCoro::Task<> SettingsViewModel::setDefaultTaskViewMode(int mode)
{
    // Out-of-range modes move to the nearest end, so 5 becomes 2 and -1 becomes 0, and the limited
    // value is what gets stored.
    m_defaultTaskViewMode = std::clamp(mode, 0, 2);
    co_await store(setting::defaultTaskViewMode, m_defaultTaskViewMode);
}

QCoro::Task<> SettingsViewModel::setEventAlertDays(int days)
{
    // Snapped before storing, so member and store agree: 10 is held and written as 14.
    m_eventAlertDays = snapEventAlertDays(days);
    co_await store(setting::upcomingEventsAlertDays, m_eventAlertDays);
}

QCoro::Task<> SettingsViewModel::hideRemindersToday()
{
    m_remindersHiddenOn = localDay(QDate::currentDate());
    co_await store(setting::remindersDialogHiddenOn, *m_remindersHiddenOn);
}

QCoro::Task<> SettingsViewModel::setAutoLockTimeout(int minutes)
{
    m_autoLockTimeout = minutes;
    co_await store(setting::autoLockTimeout, minutes);
}

QCoro::Task<> SettingsViewModel::setPersistSettings(bool on)
{
    const auto alive = m_tasks.guard();
    m_persistSettings = on;
    // The switch itself is stored in both directions; otherwise turning it off would be forgotten,
    // since a missing key reads as on.
    write(setting::persistSettings, on);
    co_await m_settings.flush();
    alive.check();
    if (!on) {
        co_await clearPersistedSettings();
        alive.check();
    }
    notify();
}

// Errors are logged and not passed on, so setPersistSettings() still reaches its signal.
QCoro::Task<> SettingsViewModel::clearPersistedSettings()
{
    try {
        // Emptied rather than removed, as vaults have always held them.
        for (const SettingKey<QString>& key : {setting::homeSortOption, setting::homeSearchQuery,
                                               setting::linkSortOption, setting::linkSearchQuery}) {
            write(key, QString());
        }
        co_await m_settings.flush();
    } catch (const std::exception& e) {
        qCWarning(lcSettingsViewModel).noquote()
            << "SettingsViewModel: error clearing settings: " << e.what();
    }
}

QCoro::Task<> SettingsViewModel::setVaultTitle(QString title)
{
    m_vaultTitle = title.isEmpty() ? QString::fromLatin1(kDefaultVaultTitle) : title;
    co_await store(setting::vaultTitle, m_vaultTitle);
}

QCoro::Task<> SettingsViewModel::saveGeneratorConfig(PasswordGeneratorConfig config)
{
    m_generatorConfig = config;
    // Listeners see the new config at once, before it is written. A failing flush still reaches
    // the awaiter, with the new config already in the member.
    notify();
    write(setting::passwordGeneratorConfig, config.toJson());
    co_await m_settings.flush();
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
    // One run at a time: a second request during a run returns without waiting for it.
    if (m_isReindexing) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_isReindexing = true;
    notify();
    try {
        const SecretKeyPtr key = m_auth ? m_auth->dataKey() : SecretKeyPtr{};
        if (!key) {
            // Thrown into the handler below, so a missing key is logged and the reindexing flag is
            // reset in the same way as after any other error.
            throw std::runtime_error("Not authenticated");
        }
        if (m_items) {
            co_await m_items->reindexAllSearch(key);
        }
    } catch (const std::exception& e) {
        qCWarning(lcSettingsViewModel).noquote()
            << "SettingsViewModel: error during reindexing: " << e.what();
    }
    alive.check();
    m_isReindexing = false;
    notify();
}

// Resets only the members and writes nothing, so the stored settings remain. The values repeat the
// fallbacks in readStored(); a default changed there has to be changed here as well.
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
