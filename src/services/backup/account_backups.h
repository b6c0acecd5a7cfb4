#pragma once

// The backups one account left in the application's own backup folder, which every account of
// this desktop user shares: what deleting that account removes, leaving every other account's
// backups and the user's own files there.

#include <QString>
#include <QStringList>

namespace quorvan {

// The account's entries directly in `backupsFolder`: its folder of automatic backups
// ("Quorvan Backup/<safe e-mail>", the sets of every installation of this user that backed it
// up here) and the archives made by hand under its name, with their keep markers and unfinished
// writes. E-mails are compared without regard to case, as the account service does. None for an
// empty e-mail.
QStringList accountBackupPaths(const QString& backupsFolder, const QString& email);

// Deletes what accountBackupPaths names (a link among them goes itself, never followed), then
// the "Quorvan Backup" folder and `backupsFolder` when that left them empty. False when
// something could not be removed.
bool removeAccountBackups(const QString& backupsFolder, const QString& email);

} // namespace quorvan
