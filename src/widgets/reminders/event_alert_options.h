#pragma once

#include <QList>
#include <QString>

namespace quorvan {

class AppLocalizations;

// The choices of "Alert me before events", in the order offered (0 switches alerts off).
const QList<int>& eventAlertChoices();
// "1 day before", "7 days before", or "Never" for 0; digits in the interface's script.
QString eventAlertLabel(const AppLocalizations& l, int days);

} // namespace quorvan
