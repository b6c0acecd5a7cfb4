#include "widgets/kit/copy_notice.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/clipboard_guard.h"
#include "widgets/kit/format_utils.h"

namespace quorvan {

QString copyNotice(const AppLocalizations& l, const QString& copied, const ClipboardGuard* clipboard)
{
    const int seconds = clipboard ? clipboard->clearAfterSeconds() : 0;
    if (seconds < 1) {
        return copied;
    }
    // The count in the catalogue's own digits; the message still reads it for its plural arm.
    const QString count = FormatUtils::localizeInt(FormatContext{l.localeName()}, seconds);
    return copied + QLatin1Char('\n') + l.format(l10n::key::clipboardClearsIn, count);
}

} // namespace quorvan
