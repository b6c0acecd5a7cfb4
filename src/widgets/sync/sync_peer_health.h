#pragma once

#include "database/db/tables.h"
#include "widgets/kit/app_status.h"

#include <QColor>
#include <QString>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvan {

class AppLocalizations;
struct AppTheme;

// How a device or person stands with this device. attention (it needs the user, e.g. re-pairing)
// outranks online and offline wherever both would apply.
enum class SyncPeerHealth { online, offline, attention };

QColor syncPeerHealthColor(const AppTheme& theme, SyncPeerHealth health);

// The one-line status of a paired own device: "Re-pair needed" alone, or online/offline, the last
// sync and "Auto Sync off" joined by " · ".
QString syncDeviceStatusLine(const AppLocalizations& l10n, const db::AllowedDevice& device, bool online,
                             bool needsRePair);
QString syncDeviceStatusLine(const AppLocalizations& l10n, const db::AllowedDevice& device, bool online,
                             bool needsRePair, qint64 nowMs);

// The separator of the parts of a status line.
QString syncLineSeparator();

int syncPeerHealthRank(SyncPeerHealth health);

// Peers ordered for listing: attention first, then online, then offline; within one health the
// most recently active first (never active last); then by lower-cased name. The input is left
// unchanged.
template <typename T, typename Health, typename LastActive, typename Name>
std::vector<T> sortSyncPeers(const std::vector<T>& items, Health health, LastActive lastActive, Name name)
{
    std::vector<T> sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const T& a, const T& b) {
        const int ra = syncPeerHealthRank(health(a));
        const int rb = syncPeerHealthRank(health(b));
        if (ra != rb) {
            return ra < rb;
        }
        const std::optional<qint64> la = lastActive(a);
        const std::optional<qint64> lb = lastActive(b);
        const qint64 va = la.value_or(-1);
        const qint64 vb = lb.value_or(-1);
        if (va != vb) {
            return va > vb;
        }
        return QString(name(a)).toLower() < QString(name(b)).toLower();
    });
    return sorted;
}

// Height of a pinned header for a text scale: grows by 60 % of the extra scale, never shrinks.
double syncHeaderExtentForScale(double textScale, double base);
// The same for the text scale in effect.
double syncHeaderExtent(double base);

// Texts derived from a sharing contact for its tile and sheet.
struct SharingContactLabels {
    explicit SharingContactLabels(const db::SharingContact& contact) : m_contact(contact) {}
    // The e-mail, else the vault title, else the device name.
    QString displayTitle() const;
    // The line under the title, or none when the title already says everything.
    std::optional<QString> deviceLine() const;

  private:
    std::optional<QString> email() const;
    const db::SharingContact& m_contact;
};

} // namespace quorvan
