/*
 * Maps font choices to text styles and registers the font files kept in Qt resources. A script
 * font gets a style led by a Latin face with the script faces behind it, while another family
 * leads its own style and has the script faces as fallbacks. Those styles carry names without
 * spaces, which resolveFontAlias turns back into family names. The script table feeds the choices,
 * the fallbacks and the aliases alike, so a row added there reaches all three. Registration uses
 * QFontDatabase and so needs the GUI application object first.
 */
#include "ui/app_fonts/app_fonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QHash>
#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcFonts, "quorvan.fonts")

namespace {

QString withoutSpaces(QString s)
{
    return s.remove(QLatin1Char(' '));
}

} // namespace

// Row order matters: fallbacks are appended in this order, and the language lookup takes the first
// row that matches.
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

// The code is matched whole: "mr" gives Noto Sans Devanagari, while "mr_IN" matches no row and
// gives Nunito.
QString defaultFontForLanguage(const QString& languageCode)
{
    for (const ScriptFont& f : scriptFonts()) {
        if (f.languages.contains(languageCode)) {
            return f.family;
        }
    }
    return QStringLiteral("Nunito");
}

bool isGoogleFontChoice(const QString& family)
{
    return webFonts().contains(family);
}

TextStyle FontLoader::styleFor(const QString& family, const std::optional<TextStyle>& textStyle,
                               std::optional<double> fontSize)
{
    TextStyle style = textStyle.value_or(TextStyle{});
    style.family = family;
    // Replaces any fallbacks that came in with textStyle; appFontStyle then appends the script
    // faces after this entry.
    style.fallbacks = QStringList{family};
    if (fontSize) {
        style.size = fontSize;
    }
    return style;
}

TextStyle appFontStyle(const QString& family, const std::optional<TextStyle>& textStyle,
                       std::optional<double> fontSize)
{
    if (const auto script = scriptFontNamed(family)) {
        TextStyle style = textStyle.value_or(TextStyle{});
        style.family = QStringLiteral("NotoSansLatin");
        if (fontSize) {
            style.size = fontSize;
        }
        // The chosen script goes ahead of the others, so it is tried first for characters that
        // several faces cover. For Noto Sans Tamil the list is NotoSansTamil, then
        // NotoSansDevanagari, NotoSansBengali and so on, without a second Tamil entry.
        style.fallbacks = QStringList{withoutSpaces(script->family)};
        for (const ScriptFont& f : scriptFonts()) {
            if (f.family != script->family) {
                style.fallbacks << withoutSpaces(f.family);
            }
        }
        return style;
    }
    TextStyle style = FontLoader::styleFor(family, textStyle, fontSize);
    for (const ScriptFont& f : scriptFonts()) {
        style.fallbacks << withoutSpaces(f.family) + QStringLiteral("Fallback");
    }
    return style;
}

TextTheme buildAppTextTheme(const QString& family, const TextTheme& textTheme)
{
    TextTheme out;
    for (int i = 0; i < kTextRoleCount; ++i) {
        out[i] = appFontStyle(family, textTheme[i]);
    }
    return out;
}

// Both spellings made by appFontStyle lead to one family: NotoSansTamil and NotoSansTamilFallback
// give Noto Sans Tamil. A name that is not an alias comes back unchanged, so real family names can
// be passed too.
QString resolveFontAlias(const QString& name)
{
    static const QHash<QString, QString> aliases = [] {
        QHash<QString, QString> map;
        map.insert(QStringLiteral("NotoSansLatin"), QStringLiteral("Noto Sans"));
        for (const ScriptFont& f : scriptFonts()) {
            map.insert(withoutSpaces(f.family), f.family);
            map.insert(withoutSpaces(f.family) + QStringLiteral("Fallback"), f.family);
        }
        return map;
    }();
    return aliases.value(name, name);
}

int registerBundledFonts()
{
    // -1 means not yet run. Any later value, even 0, ends the call early, so files that failed are
    // not tried again.
    static int loaded = -1;
    if (loaded >= 0) {
        return loaded;
    }
    loaded = 0;
    for (const QString& dir :
         {QStringLiteral(":/fonts/noto"), QStringLiteral(":/fonts/nunito"), QStringLiteral(":/fonts/material")}) {
        const QStringList files = QDir(dir).entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            if (QFontDatabase::addApplicationFont(dir + QLatin1Char('/') + file) < 0) {
                qCWarning(lcFonts) << "AppFonts: could not register" << file;
            } else {
                ++loaded;
            }
        }
    }
    // Of the web fonts only Nunito (the default) is bundled, and nothing is fetched at run
    // time: the others draw through Noto Sans, and the script fallbacks still cover the
    // other scripts.
    for (const QString& web : webFonts()) {
        // Has to follow the registration above: a family that is bundled or installed on the
        // system is then found and keeps its own face.
        if (!QFontDatabase::hasFamily(web)) {
            QFont::insertSubstitution(web, QStringLiteral("Noto Sans"));
        }
    }
    QFont::insertSubstitution(QStringLiteral("Noto Nastaliq Urdu"), QStringLiteral("Noto Naskh Arabic"));
    return loaded;
}

QStringList bundledFontLicences()
{
    return {QStringLiteral(":/fonts/noto/OFL.txt"), QStringLiteral(":/fonts/Nunito-OFL.txt"),
            QStringLiteral(":/fonts/material/LICENSE.txt")};
}

QString iconFontFamily()
{
    return QStringLiteral("Material Icons");
}

} // namespace quorvan
