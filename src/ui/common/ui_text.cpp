/*
 * Keeps the process-wide text lookup and the language code, which are set separately, and answers
 * text requests through them.
 */
#include "ui/common/ui_text.h"

namespace quorvan {

namespace {

// A function-local static is built on first use, so a text can be asked for even while other
// statics are still being initialised.
UiTextLookup& lookupSlot()
{
    static UiTextLookup lookup;
    return lookup;
}

QString& languageSlot()
{
    static QString language = QStringLiteral("en");
    return language;
}

} // namespace

QString uiText(const QString& key)
{
    return uiText(key, {});
}

QString uiText(const QString& key, const QVariantList& args)
{
    const UiTextLookup& lookup = lookupSlot();
    if (!lookup) {
        return key;
    }
    return lookup(key, args);
}

void setUiTextLookup(UiTextLookup lookup)
{
    lookupSlot() = std::move(lookup);
}

QString uiLanguage()
{
    return languageSlot();
}

void setUiLanguage(const QString& languageCode)
{
    languageSlot() = languageCode.isEmpty() ? QStringLiteral("en") : languageCode;
}

} // namespace quorvan
