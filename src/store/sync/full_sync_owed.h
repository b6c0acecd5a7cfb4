#pragma once

#include <QString>
#include <QStringList>

namespace quorvan::sync {

// The own devices this device owes a full sync, as the setting "sync_full_sync_owed_to" holds
// them (a JSON list of device ids). A restore owes one to every paired device: its own
// operations since the backup are held there only, and a full sync takes them back.
struct FullSyncOwed {
    // Unreadable text reads as none.
    static QStringList read(const QString& text);
    // Sorted, each id once; empty text for none.
    static QString write(QStringList deviceIds);
};

} // namespace quorvan::sync
