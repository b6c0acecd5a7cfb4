/*
 * Holds the fixed font lists and answers lookups by family or language; each list is a
 * function-local static, built on first use and then shared by reference.
 */
#include "viewmodels/font_choices.h"

namespace quorvan {

const std::vector<ScriptFont>& scriptFonts()
{
    static const std::vector<ScriptFont> fonts{
        {QStringLiteral("Noto Sans Devanagari"), {"hi", "mr", "ne"}},
        {QStringLiteral("Noto Sans Bengali"), {"bn"}},
        {QStringLiteral("Noto Sans Gujarati"), {"gu"}},
        {QStringLiteral("Noto Sans Gurmukhi"), {"pa"}},
        {QStringLiteral("Noto Sans Kannada"), {"kn"}},
        {QStringLiteral("Noto Sans Malayalam"), {"ml"}},
        {QStringLiteral("Noto Sans Oriya"), {"or"}},
        {QStringLiteral("Noto Sans Tamil"), {"ta"}},
        {QStringLiteral("Noto Sans Telugu"), {"te"}},
        {QStringLiteral("Noto Nastaliq Urdu"), {"ur"}},
    };
    return fonts;
}

const QStringList& webFonts()
{
    static const QStringList fonts{"Roboto", "Open Sans", "Lato",         "Montserrat",
                                   "Oswald", "Raleway",   "Merriweather", "Nunito"};
    return fonts;
}

const QStringList& fontChoices()
{
    // Calling the other two functions builds their lists first if need be, so no static
    // initialisation order matters.
    static const QStringList choices = [] {
        QStringList all = webFonts();
        for (const ScriptFont& f : scriptFonts()) {
            all << f.family;
        }
        return all;
    }();
    return choices;
}

std::optional<ScriptFont> scriptFontNamed(const QString& family)
{
    for (const ScriptFont& f : scriptFonts()) {
        if (f.family == family) {
            return f;
        }
    }
    return std::nullopt;
}

QString defaultFontForLanguage(const QString& languageCode)
{
    for (const ScriptFont& f : scriptFonts()) {
        // Codes are compared exactly: "mr" gives Noto Sans Devanagari, while "en" or "hi_IN"
        // matches no entry and gets Nunito.
        if (f.languages.contains(languageCode)) {
            return f.family;
        }
    }
    // The fallback is itself one of the web fonts, so the default can be found among the choices.
    return QStringLiteral("Nunito");
}

bool isGoogleFontChoice(const QString& family)
{
    // The comparison is case-sensitive, and script families are answered with false.
    return webFonts().contains(family);
}

} // namespace quorvan
