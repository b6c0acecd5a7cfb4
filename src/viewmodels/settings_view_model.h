/*
 * Keeps user settings in memory so that interface code can read them at once through const
 * getters, while changes go through setters that return coroutine tasks. Members start with usable
 * defaults, so getters give an answer even before the load completes, and isLoaded() tells
 * defaults from loaded values. The settings store is held by reference and has to outlive this
 * object, whereas the items, auth and session objects are held through QPointer and may disappear
 * earlier. One signal without arguments covers the settings, so a listener reads again whatever it
 * shows.
 */
#pragma once

#include "database/models/password_generator_config.h"
#include "database/models/setting_keys.h"
#include "foundation/runtime/task_scope.h"
#include "viewmodels/appearance.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

// Forward declarations are enough here because these classes appear as references, pointers or
// QPointer targets. Code that calls their members has to include their own headers.
class AuthService;
class ItemsRepository;
class SessionManager;
class SettingsStore;

// The one holder of the appearance, locale and behaviour settings. Loads them once, keeps
// them in memory, writes each change back as text and notifies after every change. The
// application root's instance drives the interface through `InterfaceSettings` (shell).
class SettingsViewModel : public QObject {
    Q_OBJECT
  public:
    // QRgb is laid out as alpha, red, green, blue, so this value is fully opaque (FF) with red
    // 227, green 50 and blue 65.
    static constexpr QRgb kDefaultPrimaryColor = 0xFFE33241;
    static constexpr const char* kDefaultVaultTitle = "My Vault";

    // `items`, `auth` and `session` may be null (tests, or the subsystems not built).
    SettingsViewModel(SettingsStore& settings, ItemsRepository* items, AuthService* auth,
                      SessionManager* session, QObject* parent = nullptr);
    ~SettingsViewModel() override;

    // The load started by the constructor; completes when isLoaded() is true.
    QCoro::Task<> loaded();

    bool isLoaded() const { return m_isLoaded; }
    bool isReindexing() const { return m_isReindexing; }
    bool isLoadingFont() const { return m_isLoadingFont; }
    bool passwordUpdateNeeded() const { return m_passwordUpdateNeeded; }

    QString vaultTitle() const { return m_vaultTitle; }
    bool persistSettings() const { return m_persistSettings; }
    PasswordGeneratorConfig generatorConfig() const { return m_generatorConfig; }
    ThemeMode themeMode() const { return m_themeMode; }
    // An empty optional means that no font was chosen, which is what usesDefaultFont() tests. Use
    // fontFamily() where a plain name is needed.
    std::optional<QString> chosenFontFamily() const { return m_fontFamily; }
    QString fontFamily() const;
    bool usesDefaultFont() const { return !m_fontFamily.has_value(); }
    QString defaultFont() const;
    QString appLanguage() const { return m_appLanguage; }
    QString effectiveLanguageCode() const;
    QString dateFormat() const { return m_dateFormat; }
    QString timeZone() const { return m_timeZone; }
    QString currency() const { return m_currency; }
    double appScale() const { return m_appScale; }
    QRgb primaryColorValue() const { return m_primaryColorValue; }
    // fromRgba keeps the alpha byte of the stored value; building a QColor directly from a QRgb
    // would ignore it and give an opaque colour.
    QColor primaryColor() const { return QColor::fromRgba(m_primaryColorValue); }
    QString borderStyle() const { return m_borderStyle; }
    double borderRadius() const { return m_borderRadius; }
    double effectiveCornerRadius() const;
    int defaultTaskViewMode() const { return m_defaultTaskViewMode; }
    int eventAlertDays() const { return m_eventAlertDays; }
    std::optional<QString> remindersHiddenOn() const { return m_remindersHiddenOn; }
    bool remindersHiddenToday() const;
    int autoLockTimeout() const { return m_autoLockTimeout; }
    int gridFieldCount() const { return m_gridFieldCount; }
    bool isGridView() const { return m_isGridView; }
    Appearance appearance() const;

    // The setters take strings and structs by value because a coroutine can suspend after the
    // caller's own arguments are gone. A reference parameter could dangle at that point.
    QCoro::Task<> setThemeMode(ThemeMode mode);
    QCoro::Task<> setFontFamily(std::optional<QString> family);
    QCoro::Task<> setAppLanguage(QString code);
    QCoro::Task<> setDateFormat(QString format);
    QCoro::Task<> setTimeZone(QString zone);
    QCoro::Task<> setCurrency(QString currency);
    QCoro::Task<> setAppScale(double scale);
    QCoro::Task<> setPrimaryColor(QColor colour);
    QCoro::Task<> setBorderStyle(QString style);
    QCoro::Task<> setBorderRadius(double radius);
    QCoro::Task<> setGridFieldCount(int count);
    QCoro::Task<> toggleViewMode();
    QCoro::Task<> setGridView(bool grid);
    QCoro::Task<> setDefaultTaskViewMode(int mode);
    QCoro::Task<> setEventAlertDays(int days);
    QCoro::Task<> hideRemindersToday();
    // The unit is minutes, so the initial value of 5 stands for five minutes.
    QCoro::Task<> setAutoLockTimeout(int minutes);
    QCoro::Task<> setPersistSettings(bool on);
    QCoro::Task<> setVaultTitle(QString title);
    QCoro::Task<> saveGeneratorConfig(PasswordGeneratorConfig config);

    QCoro::Task<int> purgeDeletedData();
    QCoro::Task<> reindexSearch();

    // Back to the defaults in memory only (account wipe).
    void clear();
    void dispose();

    // These helpers are static, so they work without a settings object and cannot depend on the
    // loaded values.
    static int snapEventAlertDays(int days);
    static QString localDay(const QDate& date);
    static QString formatReal(double value);
    // The platform language when it is one of the 17, else "en".
    static QString systemLanguageCode();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<> loadSettings();
    // Takes the stored values of every key, or of the one named; false when `only` is none of them.
    bool readStored(const QString& only);
    void onStoredChanged(const QString& key);
    int storedEventAlertDays() const;
    QCoro::Task<> clearPersistedSettings();
    // Key is deduced from the first argument alone, and the second is converted to that key's
    // Value type. A key whose Value is double therefore accepts the int 1 and receives 1.0.
    template <typename Key> QCoro::Task<> store(const Key& key, typename Key::Value value);
    template <typename Key> void write(const Key& key, const typename Key::Value& value);
    void checkPasswordSync();
    void notify();

    SettingsStore& m_settings;
    // These three become null by themselves when their object is destroyed, so test them before
    // use, and again after a co_await.
    QPointer<ItemsRepository> m_items;
    QPointer<AuthService> m_auth;
    QPointer<SessionManager> m_session;

    QString m_vaultTitle = QString::fromLatin1(kDefaultVaultTitle);
    bool m_persistSettings = true;
    bool m_isReindexing = false;
    bool m_passwordUpdateNeeded = false;
    bool m_isLoaded = false;
    PasswordGeneratorConfig m_generatorConfig;
    ThemeMode m_themeMode = ThemeMode::system;
    // Kept as an optional so that "no choice" stays distinct from any family name, including an
    // empty one.
    std::optional<QString> m_fontFamily;
    QString m_appLanguage = QStringLiteral("system");
    QString m_dateFormat = QStringLiteral("system");
    QString m_timeZone = QStringLiteral("system");
    QString m_currency = QStringLiteral("system");
    double m_appScale = 1.0;
    QRgb m_primaryColorValue = kDefaultPrimaryColor;
    QString m_borderStyle = QStringLiteral("flat");
    double m_borderRadius = 8.0;
    int m_defaultTaskViewMode = 0;
    int m_eventAlertDays = 7;
    std::optional<QString> m_remindersHiddenOn;
    int m_autoLockTimeout = 5;
    bool m_isLoadingFont = false;
    int m_gridFieldCount = 1;
    bool m_isGridView = true;
    bool m_writing = false;
    // Declared last, so it is destroyed first, while the members that its tasks may use still
    // exist. Keep new members above it.
    TaskScope m_tasks{QStringLiteral("SettingsViewModel")};
};

} // namespace quorvan
