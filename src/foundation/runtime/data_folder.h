#pragma once

#include <QString>

namespace quorvan {

// The application's own data folder: one level below the user's data home, as Linux
// applications name theirs ("$XDG_DATA_HOME/Quorvan").
QString appDataFolder();

// Earlier versions kept their data one level deeper ("Quorvan/Quorvan"). Moves every entry of
// that doubled folder up into `dataFolder` once, leaving entries that already exist there
// alone, and removes the doubled folder when it is empty. Returns the number of entries moved.
// Each entry moves by rename, so an interrupted move simply goes on at the next start.
int moveDoubledDataFolder(const QString& dataFolder);

// The credential-store namespace of the profile whose data lives in `dataFolder`: "Quorvan" for
// the user's usual data folder (where earlier versions kept their entries), and a name of its
// own for any other one, so that two profiles on one machine never share a device id or keys.
QString secureStoreNamespace(const QString& dataFolder);

} // namespace quorvan
