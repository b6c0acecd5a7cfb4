/*
 * Switches the interface to one language, taking the text language and layout direction from the
 * catalogue that was found, not from the requested code.
 */
#include "shell/catalogue_setup.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/fonts/ui_text.h"

#include <QGuiApplication>

namespace quorvan {

void useCatalogue(const QString& languageCode)
{
    const AppLocalizations catalogue = AppLocalizations::forLanguage(languageCode);
    AppLocalizations::setCurrent(catalogue);
    setUiLanguage(catalogue.localeName());
    QGuiApplication::setLayoutDirection(catalogue.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

} // namespace quorvan
