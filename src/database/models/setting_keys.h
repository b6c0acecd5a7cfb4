#pragma once

#include <QLocale>
#include <QString>

#include <cmath>
#include <optional>

namespace quorvan {

// How a value of each setting type is held in app_settings. The texts are what vaults already
// hold, so these forms never change: flags "true"/"false", whole numbers in decimal, reals in
// their shortest exact decimal form.
template <typename T> struct SettingValue;

template <> struct SettingValue<QString> {
    using Default = const char*;
    static std::optional<QString> parse(const QString& text) { return text; }
    static QString format(const QString& value) { return value; }
};

template <> struct SettingValue<bool> {
    using Default = bool;
    static std::optional<bool> parse(const QString& text)
    {
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
        return std::nullopt;
    }
    static QString format(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
};

template <> struct SettingValue<qint64> {
    using Default = qint64;
    static std::optional<qint64> parse(const QString& text)
    {
        bool ok = false;
        const qint64 value = text.trimmed().toLongLong(&ok, 10);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    }
    static QString format(qint64 value) { return QString::number(value); }
};

template <> struct SettingValue<double> {
    using Default = double;
    static std::optional<double> parse(const QString& text)
    {
        bool ok = false;
        const double value = text.trimmed().toDouble(&ok);
        return ok ? std::optional<double>(value) : std::nullopt;
    }
    static QString format(double value)
    {
        // The shortest form that reads back as the same number.
        QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && std::isfinite(value)) {
            text += QStringLiteral(".0");
        }
        return text;
    }
};

// One setting: its stored name, the type of its value and the value it has when unset.
template <typename T> struct SettingKey {
    using Value = T;
    const char* id;
    typename SettingValue<T>::Default fallback{};

    QString name() const { return QString::fromLatin1(id); }
    T defaultValue() const
    {
        if constexpr (std::is_same_v<T, QString>) {
            return QString::fromUtf8(fallback ? fallback : "");
        } else {
            return fallback;
        }
    }
};

// A setting kept once per name under a common prefix (one per CSV layout, say).
template <typename T> struct NamedSettingKey {
    using Value = T;
    QString fullName;
    T fallback{};

    QString name() const { return fullName; }
    T defaultValue() const { return fallback; }
};

template <typename T> struct SettingKeyFamily {
    const char* prefix;

    NamedSettingKey<T> at(const QString& suffix) const { return {QString::fromLatin1(prefix) + suffix, T{}}; }
    bool holds(const QString& name) const { return name.startsWith(QLatin1String(prefix)); }
};

// A key of any type where only its name matters (clearing a group of settings).
class AnySettingKey {
  public:
    template <typename T> AnySettingKey(const SettingKey<T>& key) : m_name(key.name()) {}
    QString name() const { return m_name; }

  private:
    QString m_name;
};

// Settings kept once per name under a prefix.
namespace setting {
// The column mapping last used for a CSV layout, by the layout's fingerprint.
inline constexpr SettingKeyFamily<QString> csvMapping{"csv_mapping_"};
// Every setting a backup carries and a restore puts back: the automatic backup's own.
inline constexpr SettingKeyFamily<QString> autoBackup{"auto_backup."};
} // namespace setting

// Every setting of the vault, each once. A name here is what existing vaults hold: never rename one.
// clang-format off
#define QUORVAN_SETTING_KEYS(X) \
    /* account and keys */ \
    X(QString, encryptedDataKey,          "encrypted_data_key",              "") \
    X(QString, encryptedDataKeyRecovery,  "encrypted_data_key_recovery",     "") \
    X(QString, recoveryKeySalt,           "recovery_key_salt",               "") \
    X(QString, recoveryKeyCreatedAt,      "recovery_key_created_at",         "") \
    X(QString, userEmail,                 "user_email",                      "") \
    X(QString, remoteUserId,              "remote_user_id",                  "") \
    X(QString, passwordChangedAt,         "password_changed_at",             "") \
    X(QString, ppkPublicKey,              "ppk_public_key",                  "") \
    X(QString, ppkPrivateKey,             "ppk_private_key",                 "") \
    X(bool,    termsAccepted,             "terms_accepted",                  false) \
    X(bool,    analyticsAllowed,          "analytics_allowed",               true) \
    X(bool,    onboardingCompleted,       "onboarding_completed",            false) \
    X(bool,    signedInExistingAccount,   "signed_in_existing_account",      false) \
    X(bool,    emailVerificationSkipped,  "email_verification_skipped",      false) \
    X(QString, accountServiceHost,        "account_service_host",            "") \
    X(QString, recoveryKitAlertLastShown, "recovery_kit_alert_last_shown",   "") \
    /* unlocking */ \
    X(qint64,  unlockFailedAttempts,      "unlock_failed_attempts",          0) \
    X(qint64,  unlockLastFailureAt,       "unlock_last_failure_at",          0) \
    X(bool,    biometricEnabled,          "biometric_enabled",               false) \
    X(bool,    biometricPrompted,         "biometric_prompted",              false) \
    X(qint64,  autoLockTimeout,           "auto_lock_timeout",               5) \
    X(qint64,  clipboardClearSeconds,     "clipboard_clear_seconds",         60) \
    /* appearance and behaviour */ \
    X(QString, vaultTitle,                "vault_title",                     "My Vault") \
    X(bool,    persistSettings,           "persist_settings",                true) \
    X(QString, themeMode,                 "theme_mode",                      "system") \
    X(QString, fontFamily,                "font_family",                     "") \
    X(QString, appLanguage,               "app_language",                    "system") \
    X(QString, dateFormat,                "date_format",                     "system") \
    X(QString, timeZone,                  "time_zone",                       "system") \
    X(QString, currency,                  "currency",                        "system") \
    X(double,  appScale,                  "app_scale",                       1.0) \
    X(qint64,  primaryColor,              "primary_color",                   0xFFE33241) \
    X(qint64,  gridFieldCount,            "grid_field_count",                1) \
    X(QString, homeViewMode,              "home_view_mode",                  "grid") \
    X(QString, borderStyle,               "border_style",                    "flat") \
    X(double,  borderRadius,              "border_radius",                   8.0) \
    X(QString, passwordGeneratorConfig,   "password_generator_config",       "") \
    X(qint64,  defaultTaskViewMode,       "default_task_view_mode",          0) \
    X(qint64,  upcomingEventsAlertDays,   "upcoming_events_alert_days",      7) \
    X(bool,    enableAdvanceReminders,    "enable_advance_reminders",        true) \
    X(qint64,  reminderDaysAhead,         "reminder_days_ahead",             7) \
    X(QString, remindersDialogHiddenOn,   "reminders_dialog_hidden_on",      "") \
    X(QString, whatsNewLastShownVersion,  "whats_new_last_shown_version",    "") \
    X(QString, updateFeedUrl,             "update_feed_url",                 "") \
    X(QString, connectivityCheckHost,     "connectivity_check_host",         "") \
    /* window */ \
    X(double,  windowX,                   "window_x",                        0.0) \
    X(double,  windowY,                   "window_y",                        0.0) \
    X(double,  windowWidth,               "window_width",                    0.0) \
    X(double,  windowHeight,              "window_height",                   0.0) \
    /* the screens' last state */ \
    X(QString, tasksFilter,               "tasks_filter",                    "") \
    X(QString, tasksSelectedListId,       "tasks_selected_list_id",          "") \
    X(QString, notesSortOption,           "notes_sort_option",               "") \
    X(QString, otpSortOption,             "otp_sort_option",                 "") \
    X(QString, taskListSortOption,        "task_list_sort_option",           "") \
    X(bool,    taskListSortAscending,     "task_list_sort_ascending",        true) \
    X(double,  homeScrollOffset,          "home_scroll_offset",              0.0) \
    X(QString, homeSortOption,            "home_sort_option",                "") \
    X(QString, homeSearchQuery,           "home_search_query",               "") \
    X(QString, homeFilterType,            "home_filter_type",                "") \
    X(bool,    homeFilterShared,          "home_filter_shared",              false) \
    X(bool,    homeFilterHasFiles,        "home_filter_has_files",           false) \
    X(QString, lastSelectedItemId,        "last_selected_item_id",           "") \
    X(QString, linkSortOption,            "link_sort_option",                "") \
    X(QString, linkSearchQuery,           "link_search_query",               "") \
    /* local sync */ \
    X(bool,    localSyncEnabled,          "local_sync_enabled",              false) \
    X(qint64,  localSyncEnabledAt,        "local_sync_enabled_at",           0) \
    X(bool,    localSyncKeyGenerated,     "local_sync_key_generated",        false) \
    X(QString, localSyncKeyHolders,       "local_sync_key_holders",          "") \
    X(QString, localSyncPeerAppVersions,  "local_sync_peer_app_versions",    "") \
    X(qint64,  syncHighestOwnSequence,    "sync_highest_own_sequence",       0) \
    X(QString, syncFullSyncOwedTo,        "sync_full_sync_owed_to",          "") \
    /* an earlier version's single flag for the list above: read once and carried over */ \
    X(bool,    syncFullSyncOwedFlag,      "sync_full_sync_owed",             false) \
    X(QString, syncPendingDisconnects,    "sync_pending_disconnects",        "") \
    X(QString, syncPendingRemovedEverywhere, "sync_pending_removed_everywhere", "") \
    X(bool,    localSyncAutoSync,         "local_sync_auto_sync",            false) \
    X(QString, localSyncDeviceName,       "local_sync_device_name",          "") \
    X(qint64,  localSyncFirstPort,        "local_sync_first_port",           18440) \
    X(qint64,  localSyncLastPort,         "local_sync_last_port",            18450) \
    X(QString, localSyncReplayWindow,     "local_sync_replay_window",        "") \
    /* sharing */ \
    X(QString, sharingPendingConnectionRemovals, "sharing_pending_connection_removals", "") \
    X(QString, sharingOwedGatewayTeardowns, "sharing_owed_gateway_teardowns", "") \
    X(QString, sharingRemovedShares,      "sharing_removed_shares",          "") \
    /* search: set by a schema upgrade, cleared once the index is rebuilt */ \
    X(QString, searchIndexRebuildPending, "search_index_rebuild_pending",    "") \
    /* backups */ \
    /* a restore's swap of the attachment store, owed from its commit until it is done */ \
    X(bool,    restoreStoreSwapOwed,      "restore_store_swap_owed",         false) \
    X(bool,    autoBackupSetupPending,    "auto_backup.setup_pending",       false) \
    X(QString, autoBackupConfig,          "auto_backup.config",              "") \
    X(qint64,  autoBackupLastBackupAt,    "auto_backup.last_backup_at",      0) \
    X(qint64,  autoBackupSnoozedUntil,    "auto_backup.reminder_snoozed_until", 0) \
    X(qint64,  autoBackupLocationPrompted, "auto_backup.location_prompted",  0) \
    X(QString, autoBackupDeviceFilter,    "auto_backup.backups_device_filter", "") \
    X(QString, autoBackupScreenCache,     "auto_backup.backups_screen_cache", "")
// clang-format on

namespace setting {
#define QUORVAN_DECLARE_SETTING(type, ident, key, fallbackValue)                                             \
    inline constexpr SettingKey<type> ident{key, fallbackValue};
QUORVAN_SETTING_KEYS(QUORVAN_DECLARE_SETTING)
#undef QUORVAN_DECLARE_SETTING
} // namespace setting

// The list above as data: each key's name, value type and default in stored form.
struct SettingKeyInfo {
    const char* name;
    const char* type;
    QString defaultText;
};
QList<SettingKeyInfo> allSettingKeys();

} // namespace quorvan
