/*
 * Turns the state of sync and of automatic backup into a status line with icon, tone, text, title
 * and busy flag. Both summary functions take the current time from the caller and word past
 * moments through formatSyncRelative, while statusToneColor maps the resulting tone to a scheme
 * colour. Nothing is stored here, so a caller must ask again for the relative times to move on.
 */
#include "widgets/kit/app_status.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/format_utils.h"
#include "widgets/theme/color_scheme.h"

#include <QDateTime>

#include <algorithm>

namespace quorvan {

namespace {

QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

QString t(std::string_view key, const QVariantList& args)
{
    const std::vector<L10nArg> list(args.begin(), args.end());
    return AppLocalizations::current().formatArgs(key, list);
}

} // namespace

// Tones whose first colour may be unset in a scheme have a second choice: onSurface for normal,
// secondary for attention. The last return serves a value outside the enum.
QColor statusToneColor(const ColorScheme& scheme, StatusTone tone)
{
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

QString formatSyncRelative(qint64 momentMs, const AppLocalizations& l10n)
{
    return formatSyncRelative(momentMs, l10n, QDateTime::currentMSecsSinceEpoch());
}

// Integer division drops the remainder: 90 minutes are 5,400,000 ms, so minutes is 90, the hour
// branch is taken and the count is 1. At 25 hours the hour count is no longer below 24 and the day
// count is 1.
QString formatSyncRelative(qint64 momentMs, const AppLocalizations& l10n, qint64 nowMs)
{
    using namespace l10n::key;
    const qint64 difference = nowMs - momentMs;
    const qint64 minutes = difference / 60'000;
    QString text;
    // A moment ahead of the clock gives a negative or zero count and ends here as well. This text
    // has no count, so it skips the digit step below.
    if (minutes < 1) {
        return l10n.text(justNow);
    }
    if (minutes < 60) {
        text = l10n.format(minutesAgo, minutes);
    } else if (difference / 3'600'000 < 24) {
        text = l10n.format(hoursAgo, difference / 3'600'000);
    } else {
        text = l10n.format(daysAgo, difference / 86'400'000);
    }
    // The messages hold no digits of their own, so only the count changes script.
    return FormatUtils::localizeDigits(FormatContext{l10n.localeName()}, text);
}

// The checks run by priority: switched off hides everything else, a running sync hides a needed
// re-pairing, and that hides the device counts. Only the running case is busy.
StatusSummary syncStatusSummary(const SyncStatusSource& source, qint64 nowMs)
{
    if (!source.enabled) {
        return {QStringLiteral("sync_disabled"), StatusTone::normal, t(l10n::key::statusBarSyncOff),
                t(l10n::key::statusBarSyncOff), false};
    }
    if (source.anySyncing) {
        return {QStringLiteral("sync"), StatusTone::active, t(l10n::key::syncing), t(l10n::key::localSync),
                true};
    }
    if (source.anyRePairNeeded) {
        return {QStringLiteral("sync_problem"), StatusTone::problem,
                t(l10n::key::syncStatusDeviceRePairNeeded), t(l10n::key::localSync), false};
    }
    StatusSummary summary{QStringLiteral("sync"), StatusTone::normal, QString(), t(l10n::key::localSync),
                          false};
    if (source.pairedDevices.isEmpty()) {
        summary.text = t(l10n::key::statusBarNoDevices);
        return summary;
    }
    // Zero stands for "no sync so far", which is also what a device without a time contributes.
    // With one device never synced and another synced five minutes ago, the line tells of the five
    // minutes.
    qint64 latest = 0;
    int online = 0;
    for (const auto& device : source.pairedDevices) {
        latest = std::max(latest, device.lastSyncAt.value_or(0));
        online += device.online ? 1 : 0;
    }
    if (latest == 0) {
        summary.text = t(l10n::key::statusBarNotSyncedYet);
        return summary;
    }
    // The device part gives the online count first and the number of paired devices second, so one
    // of two online passes 1 and 2.
    summary.text =
        t(l10n::key::statusBarSynced, {formatSyncRelative(latest, AppLocalizations::current(), nowMs)}) +
        QStringLiteral(" \u00B7 ") +
        t(l10n::key::statusBarDevicesOnline,
          {FormatUtils::localizeInt(online), FormatUtils::localizeInt(source.pairedDevices.size())});
    return summary;
}

StatusSummary backupStatusSummary(const BackupStatusSource& source, qint64 nowMs)
{
    // Used by the upToDate and changesPending cases; the other states have their own text. Without
    // a successful backup it reads as pending, even for upToDate.
    const QString defaultLine =
        source.lastSuccessAt
            ? t(l10n::key::statusBarBackedUp,
                {formatSyncRelative(*source.lastSuccessAt, AppLocalizations::current(), nowMs)})
            : t(l10n::key::statusBarBackupPending);
    switch (source.status) {
    case AutoBackupStatus::off:
        return {QStringLiteral("folder_off"), StatusTone::normal, t(l10n::key::statusBarBackupOff),
                t(l10n::key::autoBackupStatusOff), false};
    case AutoBackupStatus::upToDate:
        return {QStringLiteral("verified"), StatusTone::normal, defaultLine,
                t(l10n::key::autoBackupStatusUpToDate), false};
    case AutoBackupStatus::changesPending:
        return {QStringLiteral("schedule"), StatusTone::normal, defaultLine,
                t(l10n::key::autoBackupStatusPending), false};
    case AutoBackupStatus::running:
        return {QStringLiteral("folder_copy"), StatusTone::active, t(l10n::key::autoBackupStatusRunning),
                t(l10n::key::autoBackupStatusRunning), true};
    case AutoBackupStatus::waitingForLocation:
        return {QStringLiteral("usb_off"), StatusTone::attention, t(l10n::key::statusBarBackupWaiting),
                t(l10n::key::autoBackupStatusWaiting), false};
    case AutoBackupStatus::failed:
        return {QStringLiteral("error_outline"), StatusTone::problem, t(l10n::key::statusBarBackupFailed),
                t(l10n::key::autoBackupStatusFailed), false};
    }
    // A status outside the enum gives an empty summary with the normal tone.
    return {};
}

} // namespace quorvan
