#pragma once

#include "foundation/l10n/app_localizations.h"

#include <QString>

// Labels the settings dialogs build from the catalogue's proper names: the texts hold the names only,
// never the separators.
namespace quorvan::l10n {

// "system" -> the catalogue's system default, "UTC" -> "UTC", "Pacific/Auckland" -> continent " / " city.
// A continent or city without a name of its own keeps the zone's word (underscores as spaces); any
// other form of zone name is shown unchanged.
QString timeZoneLabel(const AppLocalizations& catalogue, const QString& zone);

// "Noto Sans Bengali" -> "Noto Sans Bengali (<the catalogue's name of that font>)"; a family the
// catalogue has no name for stands alone.
QString fontLabel(const AppLocalizations& catalogue, const QString& family);

} // namespace quorvan::l10n
