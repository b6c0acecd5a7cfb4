/*
 * Switches the interface to one language: the current catalogue, the lookup for UI texts, the UI
 * language and the layout direction all come from the same catalogue object.
 */
#include "ui/shell/catalogue_setup.h"

#include "l10n/app_localizations.h"
#include "ui/common/ui_text.h"

#include <QGuiApplication>

#include <vector>

namespace quorvan {

void useCatalogue(const QString& languageCode)
{
    const AppLocalizations catalogue = AppLocalizations::forLanguage(languageCode);
    AppLocalizations::setCurrent(catalogue);
    // The lambda keeps its own catalogue copy, so changing the current catalogue alone leaves
    // these texts as they were. An unknown key comes back unchanged as the text.
    setUiTextLookup([catalogue](const QString& key, const QVariantList& args) {
        const std::string k = key.toStdString();
        if (!catalogue.hasKey(k)) {
            return key;
        }
        std::vector<L10nArg> list;
        list.reserve(static_cast<std::size_t>(args.size()));
        for (const QVariant& arg : args) {
            list.emplace_back(arg);
        }
        return catalogue.formatArgs(k, std::span<const L10nArg>(list.data(), list.size()));
    });
    setUiLanguage(catalogue.localeName());
    QGuiApplication::setLayoutDirection(catalogue.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

} // namespace quorvan
