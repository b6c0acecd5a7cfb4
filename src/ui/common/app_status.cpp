/*
 * Condenses the state of local sync and of automatic backup into a StatusSummary of icon name,
 * tone, texts and busy flag. The clock comes in as nowMs, so a relative age is fixed when the
 * summary is made and a caller must ask again to refresh it. Tones carry meaning only;
 * statusToneColor turns them into colours of the current scheme.
 */
#include "ui/common/app_status.h"

#include "ui/app_theme/color_scheme.h"
#include "ui/common/format_utils.h"
#include "ui/common/ui_text.h"

#include <algorithm>

namespace quorvan {

namespace {

QString t(const char* key)
{
    return uiText(QString::fromLatin1(key));
}

QString t(const char* key, const QVariantList& args)
{
    return uiText(QString::fromLatin1(key), args);
}

} // namespace

QColor statusToneColor(const ColorScheme& scheme, StatusTone tone)
{
    // The variant and tertiary colours may be unset in a scheme, so each has a base colour to fall
    // back on.
    switch (tone) {
    case StatusTone::normal:
        return scheme.onSurfaceVariant.isValid() ? scheme.onSurfaceVariant : scheme.onSurface;
    case StatusTone::active:
        return scheme.primary;
    case StatusTone::attention:
        return scheme.tertiary.isValid() ? scheme.tertiary : scheme.secondary;
    case StatusTone::problem:
        return scheme.error;
    }
    return scheme.onSurface;
}

QString formatSyncRelative(qint64 epochMs, qint64 nowMs)
{
    // A time in the future, as from a device whose clock runs ahead, counts as zero minutes and
    // reads as just now. Later divisions drop the remainder: 47 hours is 2820 minutes and gives 1
    // day.
    const qint64 minutes = std::max<qint64>(0, nowMs - epochMs) / 60000;
    if (minutes < 1) {
        return t("justNow");
    }
    if (minutes < 60) {
        return t("minutesAgo", {FormatUtils::localizeInt(minutes)});
    }
    if (minutes < 24 * 60) {
        return t("hoursAgo", {FormatUtils::localizeInt(minutes / 60)});
    }
    return t("daysAgo", {FormatUtils::localizeInt(minutes / (24 * 60))});
}

StatusSummary syncStatusSummary(const SyncStatusSource& source, qint64 nowMs)
{
    // The order of these tests is the priority: disabled hides everything else, and a running sync
    // hides a needed re-pairing until it ends.
    if (!source.enabled) {
        return {QStringLiteral("sync_disabled"), StatusTone::normal, t("statusBarSyncOff"),
                t("statusBarSyncOff"), false};
    }
    if (source.anySyncing) {
        return {QStringLiteral("sync"), StatusTone::active, t("syncing"), t("localSync"), true};
    }
    if (source.anyRePairNeeded) {
        return {QStringLiteral("sync_problem"), StatusTone::problem, t("syncStatusDeviceRePairNeeded"),
                t("localSync"), false};
    }
    StatusSummary summary{QStringLiteral("sync"), StatusTone::normal, QString(), t("localSync"), false};
    if (source.pairedDevices.isEmpty()) {
        summary.text = t("statusBarNoDevices");
        return summary;
    }
    // Zero stands for never: a device without a sync time adds 0, and the largest value wins. The
    // line thus shows the latest sync with any paired device, online or not.
    qint64 latest = 0;
    int online = 0;
    for (const auto& device : source.pairedDevices) {
        latest = std::max(latest, device.lastSyncAt.value_or(0));
        online += device.online ? 1 : 0;
    }
    if (latest == 0) {
        summary.text = t("statusBarNotSyncedYet");
        return summary;
    }
    // With two paired devices, one of them online, and a last sync five minutes ago, the second
    // part receives 1 and 2 as its arguments.
    summary.text = t("statusBarSynced", {formatSyncRelative(latest, nowMs)}) + QStringLiteral(" \u00B7 ") +
                   t("statusBarDevicesOnline", {FormatUtils::localizeInt(online),
                                                FormatUtils::localizeInt(source.pairedDevices.size())});
    return summary;
}

StatusSummary backupStatusSummary(const BackupStatusSource& source, qint64 nowMs)
{
    // Used by the up-to-date and pending cases, which differ in icon and title but share this
    // line. The time is read only once it is known to be present.
    const QString defaultLine =
        source.lastSuccessAt ? t("statusBarBackedUp", {formatSyncRelative(*source.lastSuccessAt, nowMs)})
                             : t("statusBarBackupPending");
    switch (source.status) {
    case AutoBackupStatus::off:
        return {QStringLiteral("folder_off"), StatusTone::normal, t("statusBarBackupOff"),
                t("autoBackupStatusOff"), false};
    case AutoBackupStatus::upToDate:
        return {QStringLiteral("verified"), StatusTone::normal, defaultLine, t("autoBackupStatusUpToDate"),
                false};
    case AutoBackupStatus::changesPending:
        return {QStringLiteral("schedule"), StatusTone::normal, defaultLine, t("autoBackupStatusPending"),
                false};
    case AutoBackupStatus::running:
        return {QStringLiteral("folder_copy"), StatusTone::active, t("autoBackupStatusRunning"),
                t("autoBackupStatusRunning"), true};
    case AutoBackupStatus::waitingForLocation:
        return {QStringLiteral("usb_off"), StatusTone::attention, t("statusBarBackupWaiting"),
                t("autoBackupStatusWaiting"), false};
    case AutoBackupStatus::failed:
        return {QStringLiteral("error_outline"), StatusTone::problem, t("statusBarBackupFailed"),
                t("autoBackupStatusFailed"), false};
    }
    // Reached for a status that no case handles; the result has no icon or text.
    return {};
}

} // namespace quorvan
