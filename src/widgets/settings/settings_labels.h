#pragma once

#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quorvan {

class AppLocalizations;

// The texts the settings screen shows for stored values, and the value lists its option
// dialogs offer. Pure functions of the value and the catalogue, so tiles and dialogs agree.
namespace SettingsLabels {

QString autoLockDescription(const AppLocalizations& l, int minutes);
QString clipboardClearLabel(const AppLocalizations& l, int seconds);
QString themeLabel(const AppLocalizations& l, ThemeMode mode);
QString taskViewModeName(const AppLocalizations& l, int mode);
QString formattedFontName(const AppLocalizations& l, const QString& family);
QString languageName(const AppLocalizations& l, const QString& code);
QString localizedTimeZone(const AppLocalizations& l, const QString& zone);
// "80%" for 0.8: the value times 100 cut to a whole number, digits of the interface language.
QString scaleLabel(double scale);
// A date pattern applied to `now` in the interface language; the pattern itself when it fails.
QString datePatternLabel(const QString& pattern, const QDateTime& now, const QString& localeName);

// The auto-lock minutes offered, each with its catalogue key.
const std::vector<std::pair<int, const char*>>& autoLockOptions();
const QList<int>& clipboardClearOptions();
const QList<double>& scaleOptions();
const QList<int>& gridFieldCountOptions();
// Timeline, List, Kanban (modes 2, 0, 1).
const QList<int>& taskViewModeOptions();
// "system" and the supported languages in catalogue order.
QStringList languageOptions();
// "system" and the date patterns.
const QStringList& dateFormatOptions();
// "system", "UTC" and the zone identifiers.
const QStringList& timeZoneOptions();
// The currency codes with their symbols, in list order.
const std::vector<std::pair<QString, QString>>& currencyOptions();

} // namespace SettingsLabels

} // namespace quorvan
