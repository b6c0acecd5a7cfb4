/*
 * Supplies the fixed lead times, in days, for event alerts and turns a day count into its
 * localized label.
 */
#include "widgets/reminders/event_alert_options.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/format_utils.h"

namespace quorvan {

const QList<int>& eventAlertChoices()
{
    // 31 rather than 30: a whole month whatever its length.
    static const QList<int> choices{0, 1, 3, 7, 14, 31};
    return choices;
}

QString eventAlertLabel(const AppLocalizations& l, int days)
{
    // Zero and negative counts share the "never" text.
    if (days <= 0) {
        return l.text(l10n::key::autoLockNever);
    }
    return FormatUtils::localizeDigits(l.format(l10n::key::eventAlertDaysBefore, days));
}

} // namespace quorvan
