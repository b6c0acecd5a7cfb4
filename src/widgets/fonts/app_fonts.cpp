#include "widgets/fonts/app_fonts.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/fonts/ui_text.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>

namespace quorvan {

Q_LOGGING_CATEGORY(lcFonts, "quorvan.fonts")

namespace {

QString withoutSpaces(QString s)
{
    return s.remove(QLatin1Char(' '));
}

} // namespace

TextStyle FontLoader::styleFor(const QString& family, const std::optional<TextStyle>& textStyle,
                               std::optional<double> fontSize)
{
    TextStyle style = textStyle.value_or(TextStyle{});
    style.family = family;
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
        if (fontSize) {
            style.size = fontSize;
        }
        if (script->family == QLatin1String("Noto Nastaliq Urdu")) {
            // Nastaliq stacks letters far above and below a Latin line. Rows take their height from
            // the first family, so Urdu leads and Latin letters come from the fallback; the other
            // way round every field, button and menu row would cut the Urdu text off.
            style.family = withoutSpaces(script->family);
            style.fallbacks = QStringList{QStringLiteral("NotoSansLatin")};
        } else {
            style.family = QStringLiteral("NotoSansLatin");
            style.fallbacks = QStringList{withoutSpaces(script->family)};
        }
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

namespace {

// Texts of the interface language, whose letters decide how far a line's ink reaches: labels
// that every window shows, plus Latin's tall and deep letters for names and addresses.
QString inkSample(const QString& language)
{
    static QHash<QString, QString> samples;
    auto it = samples.find(language);
    if (it == samples.end()) {
        const AppLocalizations l = AppLocalizations::forLanguage(language);
        QString sample = QStringLiteral("ÅÉÇgjpqy|");
        for (const std::string_view key :
             {l10n::key::createYourAccount, l10n::key::email, l10n::key::password, l10n::key::confirmPassword,
              l10n::key::settings, l10n::key::backups, l10n::key::tools}) {
            sample += QLatin1Char(' ') + l.text(key);
        }
        it = samples.insert(language, sample);
    }
    return *it;
}

} // namespace

int glyphOverflow(const QFont& font)
{
    // Only Nastaliq leads a font and reaches far outside its line; the other scripts draw
    // within a pixel or two of the Latin line, which the rows' padding absorbs.
    if (font.families().value(0, font.family()) != QLatin1String("Noto Nastaliq Urdu")) {
        return 0;
    }
    // Measured once per language and font; only the interface thread lays out text.
    static QHash<QString, int> known;
    const QString language = uiLanguage();
    const QString id = language + QLatin1Char('|') + font.key();
    if (const auto it = known.constFind(id); it != known.constEnd()) {
        return *it;
    }
    const QFontMetrics fm(font);
    const QRect ink = fm.boundingRect(inkSample(language));
    // One pixel more where anything reaches outside: centring a line rounds by up to a pixel.
    const int reach = std::max({0, -ink.top() - fm.ascent(), ink.bottom() + 1 - fm.descent()});
    const int over = reach > 0 ? reach + 1 : 0;
    known.insert(id, over);
    return over;
}

int paintedLineHeight(const QFont& font, int designed)
{
    return glyphOverflow(font) > 0 ? std::max(designed, QFontMetrics(font).height()) : designed;
}

int inkOverhang(const QFont& font, const QString& text)
{
    if (text.isEmpty() || glyphOverflow(font) == 0) {
        return 0;
    }
    const QFontMetrics fm(font);
    const QRect ink = fm.boundingRect(text);
    return std::max(0, ink.width() - fm.horizontalAdvance(text));
}

QFont smallPrint(QFont font, int pixels)
{
    if (glyphOverflow(font) == 0) {
        font.setPixelSize(pixels);
    }
    return font;
}

QString resolveFontAlias(const QString& name)
{
    static const QHash<QString, QString> aliases = [] {
        QHash<QString, QString> map;
        map.insert(QStringLiteral("NotoSansLatin"), QStringLiteral("Noto Sans"));
        for (const ScriptFont& f : scriptFonts()) {
            map.insert(withoutSpaces(f.family), f.family);
            map.insert(withoutSpaces(f.family) + QStringLiteral("Fallback"), f.family);
        }
        // Urdu words inside a line of another script ("اردو" in the language list): Naskh keeps to
        // that line's height, where Nastaliq at the same size draws them at half the height.
        map.insert(QStringLiteral("NotoNastaliqUrduFallback"), QStringLiteral("Noto Naskh Arabic"));
        return map;
    }();
    return aliases.value(name, name);
}

namespace {

quint16 bigEndian16(const QByteArray& data, qsizetype at)
{
    return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

quint32 bigEndian32(const QByteArray& data, qsizetype at)
{
    return (quint32(bigEndian16(data, at)) << 16) | bigEndian16(data, at + 2);
}

} // namespace

// A face marked bold whose weight class still says regular (Noto Nastaliq Urdu's bold) ties with
// the regular face: the font database may then draw every weight with it, and the fallbacks of a
// line follow its style name, so Latin letters in an Urdu line turned bold too. Such a face gets
// the bold weight class before it is registered.
QByteArray withBoldWeight(QByteArray font)
{
    constexpr quint16 kFsSelectionBold = 0x20;
    constexpr quint16 kRegular = 400;
    constexpr quint16 kBold = 700;
    // Plain TrueType and OpenType files only; WOFF keeps its tables elsewhere.
    const QByteArray tag = font.left(4);
    if (font.size() < 12 || (tag != QByteArray("\0\1\0\0", 4) && tag != "OTTO" && tag != "true")) {
        return font;
    }
    const quint16 tables = bigEndian16(font, 4);
    for (quint16 i = 0; i < tables; ++i) {
        const qsizetype record = 12 + qsizetype(i) * 16;
        if (record + 16 > font.size()) {
            break;
        }
        if (font.mid(record, 4) != QByteArrayLiteral("OS/2")) {
            continue;
        }
        const qsizetype table = bigEndian32(font, record + 8);
        if (table + 64 > font.size()) {
            break;
        }
        if (bigEndian16(font, table + 4) == kRegular && (bigEndian16(font, table + 62) & kFsSelectionBold)) {
            font[table + 4] = char(kBold >> 8);
            font[table + 5] = char(kBold & 0xff);
        }
        break;
    }
    return font;
}

int registerBundledFonts()
{
    static int loaded = -1;
    if (loaded >= 0) {
        return loaded;
    }
    loaded = 0;
    QStringList dirs{QStringLiteral(":/fonts/noto"), QStringLiteral(":/fonts/nunito"),
                     QStringLiteral(":/fonts/material")};
    for (const QString& web : QDir(QStringLiteral(":/fonts/web")).entryList(QDir::Dirs, QDir::Name)) {
        dirs << QStringLiteral(":/fonts/web/") + web;
    }
    for (const QString& dir : std::as_const(dirs)) {
        const QStringList files =
            QDir(dir).entryList({QStringLiteral("*.ttf"), QStringLiteral("*.woff")}, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            QFile in(dir + QLatin1Char('/') + file);
            if (!in.open(QIODevice::ReadOnly) ||
                QFontDatabase::addApplicationFontFromData(withBoldWeight(in.readAll())) < 0) {
                qCWarning(lcFonts) << "AppFonts: could not register" << file;
            } else {
                ++loaded;
            }
        }
    }
    // Every offered web font is bundled (Latin letters, regular and bold) and nothing is
    // fetched at run time; should one fail to load it draws through Noto Sans, and the script
    // fallbacks cover the other scripts.
    for (const QString& web : webFonts()) {
        if (!QFontDatabase::hasFamily(web)) {
            QFont::insertSubstitution(web, QStringLiteral("Noto Sans"));
        }
    }
    QFont::insertSubstitution(QStringLiteral("Noto Nastaliq Urdu"), QStringLiteral("Noto Naskh Arabic"));
    return loaded;
}

QStringList bundledFontLicences()
{
    QStringList licences{QStringLiteral(":/fonts/noto/OFL.txt"), QStringLiteral(":/fonts/Nunito-OFL.txt"),
                         QStringLiteral(":/fonts/material/LICENSE.txt")};
    for (const QString& web : QDir(QStringLiteral(":/fonts/web")).entryList(QDir::Dirs, QDir::Name)) {
        licences << QStringLiteral(":/fonts/web/%1/LICENSE.txt").arg(web);
    }
    return licences;
}

QString iconFontFamily()
{
    return QStringLiteral("Material Icons");
}

} // namespace quorvan
