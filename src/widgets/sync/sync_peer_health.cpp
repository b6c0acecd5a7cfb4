/*
 * Works out how a sync peer is presented: the colour and sort rank of its health, its status line,
 * the height of a pinned header and the labels of a sharing contact. Colour and rank both handle
 * offline after their switch, as the remaining case. The contact labels share one test for a
 * usable e-mail, which keeps title and second line in step.
 */
#include "widgets/sync/sync_peer_health.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QStringList>

namespace quorvan {

namespace key = l10n::key;

QColor syncPeerHealthColor(const AppTheme& theme, SyncPeerHealth health)
{
    switch (health) {
    case SyncPeerHealth::online:
        return theme.scheme.primary;
    case SyncPeerHealth::attention:
        return theme.scheme.error;
    case SyncPeerHealth::offline:
        break;
    }
    // An unset outline is an invalid QColor, so onSurface takes its place.
    return theme.scheme.outline.isValid() ? theme.scheme.outline : theme.scheme.onSurface;
}

QString syncLineSeparator()
{
    return QStringLiteral(" \u00B7 ");
}

QString syncDeviceStatusLine(const AppLocalizations& l10n, const db::AllowedDevice& device, bool online,
                             bool needsRePair)
{
    return syncDeviceStatusLine(l10n, device, online, needsRePair, QDateTime::currentMSecsSinceEpoch());
}

QString syncDeviceStatusLine(const AppLocalizations& l10n, const db::AllowedDevice& device, bool online,
                             bool needsRePair, qint64 nowMs)
{
    if (needsRePair) {
        return l10n.text(key::syncStatusDeviceRePairNeeded);
    }
    QStringList parts{l10n.text(online ? key::online : key::offline)};
    // A device without a last sync time simply lacks this part; offline with auto sync on, its
    // line is the offline text alone.
    if (device.lastSyncAt) {
        parts << l10n.format(key::lastSynced, formatSyncRelative(*device.lastSyncAt, l10n, nowMs));
    }
    if (!device.autoSync) {
        parts << l10n.text(key::localSyncAutoSyncOff);
    }
    return parts.join(syncLineSeparator());
}

// Lower ranks are listed first; sortSyncPeers compares them before activity and name.
int syncPeerHealthRank(SyncPeerHealth health)
{
    switch (health) {
    case SyncPeerHealth::attention:
        return 0;
    case SyncPeerHealth::online:
        return 1;
    case SyncPeerHealth::offline:
        break;
    }
    return 2;
}

double syncHeaderExtentForScale(double textScale, double base)
{
    // With base 52, a scale of 1.5 gives 52 * (1 + 0.6 * 0.5) = 67.6, and 0.8 still gives 52.
    return textScale > 1.0 ? base * (1.0 + 0.6 * (textScale - 1.0)) : base;
}

double syncHeaderExtent(double base)
{
    return syncHeaderExtentForScale(currentTheme().textScale, base);
}

// An empty address counts as none, so displayTitle() and deviceLine() both move on to the vault
// title.
std::optional<QString> SharingContactLabels::email() const
{
    if (m_contact.contactEmail && !m_contact.contactEmail->isEmpty()) {
        return m_contact.contactEmail;
    }
    return std::nullopt;
}

QString SharingContactLabels::displayTitle() const
{
    if (const auto mail = email()) {
        return *mail;
    }
    if (m_contact.vaultTitle) {
        return *m_contact.vaultTitle;
    }
    return m_contact.contactName;
}

// Leaves out what displayTitle() already chose: under an e-mail come vault title and name, under a
// vault title the name, and under a bare name nothing.
std::optional<QString> SharingContactLabels::deviceLine() const
{
    if (email()) {
        if (m_contact.vaultTitle) {
            return *m_contact.vaultTitle + syncLineSeparator() + m_contact.contactName;
        }
        return m_contact.contactName;
    }
    if (m_contact.vaultTitle) {
        return m_contact.contactName;
    }
    return std::nullopt;
}

} // namespace quorvan
