#include "widgets/fonts/app_fonts.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/fonts/ui_text.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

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

namespace {

// Only Nastaliq leads a font and needs more than the Latin line's height; the other scripts draw
// within a pixel or two of the Latin line, which the rows' padding absorbs.
bool leadsWithNastaliq(const QFont& font)
{
    return font.families().value(0, font.family()) == QLatin1String("Noto Nastaliq Urdu");
}

} // namespace

int glyphOverflow(const QFont& font)
{
    if (!leadsWithNastaliq(font)) {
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
    // A Nastaliq line is taller than the Latin one the rows were designed for, even where its ink
    // stays inside the line.
    return leadsWithNastaliq(font) ? std::max(designed, QFontMetrics(font).height()) : designed;
}

int inkOverhang(const QFont& font, const QString& text)
{
    if (text.isEmpty() || glyphOverflow(font) == 0) {
        return 0;
    }
    const QFontMetrics fm(font);
    const QRect ink = fm.boundingRect(text);
    const int advance = fm.horizontalAdvance(text);
    // The room is given on both sides, so it covers the ink past either end on its own: a text
    // placed at one edge of a wider label (a date that keeps the room of a longer one) leans out
    // by what its own end leans.
    const QRect tight = fm.tightBoundingRect(text);
    return std::max({0, ink.width() - advance, -tight.left(), tight.right() + 1 - advance});
}

QFont smallPrint(QFont font, int pixels)
{
    if (!leadsWithNastaliq(font)) {
        font.setPixelSize(pixels);
    }
    return font;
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

namespace {

// Families of the faces drawn at another size so that they sit well beside the face they serve.
const QString kNaskhInLatinLine = QStringLiteral("Quorvan Naskh Inline");
const QString kLatinInNastaliqLine = QStringLiteral("Quorvan Latin Nastaliq");

// The scale each derived family was made at, once registered.
std::map<QString, double>& derivedScales()
{
    static std::map<QString, double> scales;
    return scales;
}

QString matchedCompanion(const QString& family, const QString& derived)
{
    return derivedScales().count(derived) ? derived : family;
}

} // namespace

QStringList matchedFamilies(QStringList families)
{
    // Qt draws a fallback at the line's own pixel size: next to Nastaliq, the Latin face comes in
    // the size that matches Nastaliq's letters.
    if (!families.isEmpty() && families.first() == QLatin1String("Noto Nastaliq Urdu")) {
        for (QString& f : families) {
            if (f == QLatin1String("Noto Sans")) {
                f = matchedCompanion(f, kLatinInNastaliqLine);
            }
        }
    }
    return families;
}

VisualSize visualSize(const QFont& font, const QString& sample)
{
    const QFontMetrics fm(font);
    QImage image(fm.horizontalAdvance(sample) + 4 * fm.height(), 3 * fm.height(), QImage::Format_Grayscale8);
    image.fill(0);
    const int baseline = fm.height() + fm.ascent();
    {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(2 * fm.height(), baseline, sample);
    }
    // Per column of ink, how far above the baseline it reaches; the columns of a joining stroke
    // or a lone dot (shorter than a sixth of the size) say nothing of the letters' size.
    const int stroke = std::max(2, font.pixelSize() / 6);
    std::vector<int> top(std::size_t(image.width()), -1);
    std::vector<int> bottom(std::size_t(image.width()), -1);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] > 100) {
                top[std::size_t(x)] = top[std::size_t(x)] < 0 ? y : top[std::size_t(x)];
                bottom[std::size_t(x)] = y;
            }
        }
    }
    std::vector<int> tops;
    for (std::size_t x = 0; x < top.size(); ++x) {
        if (top[x] >= 0 && bottom[x] - top[x] + 1 >= stroke) {
            tops.push_back(baseline - top[x]);
        }
    }
    if (tops.empty()) {
        return {};
    }
    // The tall letters are the top tenth of the columns: ascenders and capitals, alef and lam,
    // not the few strokes of a kaf that climb over the whole word.
    std::sort(tops.begin(), tops.end());
    return {double(tops[tops.size() / 2]), double(tops[tops.size() * 9 / 10])};
}

double sizeMatch(const VisualSize& of, const VisualSize& to)
{
    if (of.body <= 0 || of.tallest <= 0 || to.body <= 0 || to.tallest <= 0) {
        return 1.0;
    }
    // Both the letters' bodies and their tallest strokes decide how big a run looks.
    return std::sqrt((to.body / of.body) * (to.tallest / of.tallest));
}

QString latinSample()
{
    return QStringLiteral("Bank of the North ana@example.com Shopping ideas Deutsch English");
}

QString urduSample()
{
    return QString::fromUtf8("اردو بطور سائن ان ہو رہا ہے ای میل پاس ورڈ ترتیبات بیک اپ");
}

double derivedScale(const QString& family)
{
    const auto it = derivedScales().find(family);
    return it == derivedScales().end() ? 1.0 : it->second;
}

namespace {

void put16(QByteArray& data, qsizetype at, quint16 v)
{
    data[at] = char(v >> 8);
    data[at + 1] = char(v & 0xff);
}

void put32(QByteArray& data, qsizetype at, quint32 v)
{
    put16(data, at, quint16(v >> 16));
    put16(data, at + 2, quint16(v & 0xffff));
}

quint32 tableChecksum(const QByteArray& table)
{
    quint32 sum = 0;
    for (qsizetype i = 0; i < table.size(); i += 4) {
        quint32 word = 0;
        for (qsizetype j = 0; j < 4; ++j) {
            word = (word << 8) | (i + j < table.size() ? quint8(table[i + j]) : 0);
        }
        sum += word;
    }
    return sum;
}

QByteArray utf16be(const QString& s)
{
    QByteArray out;
    for (const QChar c : s) {
        out.append(char(c.unicode() >> 8));
        out.append(char(c.unicode() & 0xff));
    }
    return out;
}

// The Windows names of `name`, the family ones replaced by `family`.
QByteArray renamedNames(const QByteArray& name, const QString& family, bool bold)
{
    const QString style = bold ? QStringLiteral("Bold") : QStringLiteral("Regular");
    const QString full = bold ? family + QStringLiteral(" Bold") : family;
    const QString postScript = QString(family).remove(QLatin1Char(' ')) + QLatin1Char('-') + style;
    struct Record {
        quint16 platform, encoding, language, id;
        QByteArray text;
    };
    std::vector<Record> records;
    const quint16 count = bigEndian16(name, 2);
    const quint16 strings = bigEndian16(name, 4);
    for (quint16 i = 0; i < count; ++i) {
        const qsizetype at = 6 + qsizetype(i) * 12;
        if (at + 12 > name.size()) {
            break;
        }
        Record r{bigEndian16(name, at),
                 bigEndian16(name, at + 2),
                 bigEndian16(name, at + 4),
                 bigEndian16(name, at + 6),
                 {}};
        if (r.platform != 3) {
            continue;
        }
        switch (r.id) {
        case 1:
        case 16:
        case 21:
            r.text = utf16be(family);
            break;
        case 2:
        case 17:
            r.text = utf16be(style);
            break;
        case 3:
        case 4:
            r.text = utf16be(full);
            break;
        case 6:
            r.text = utf16be(postScript);
            break;
        default:
            r.text = name.mid(strings + bigEndian16(name, at + 10), bigEndian16(name, at + 8));
            break;
        }
        records.push_back(std::move(r));
    }
    QByteArray out(6 + qsizetype(records.size()) * 12, '\0');
    put16(out, 2, quint16(records.size()));
    put16(out, 4, quint16(out.size()));
    QByteArray text;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const qsizetype at = 6 + qsizetype(i) * 12;
        const Record& r = records[i];
        put16(out, at, r.platform);
        put16(out, at + 2, r.encoding);
        put16(out, at + 4, r.language);
        put16(out, at + 6, r.id);
        put16(out, at + 8, quint16(r.text.size()));
        put16(out, at + 10, quint16(text.size()));
        text += r.text;
    }
    return out + text;
}

} // namespace

QByteArray scaledFace(const QByteArray& font, double scale, const QString& family)
{
    const QByteArray tag = font.left(4);
    if (scale <= 0 || font.size() < 12 || (tag != QByteArray("\0\1\0\0", 4) && tag != "true")) {
        return {};
    }
    struct Table {
        QByteArray tag;
        QByteArray data;
    };
    std::vector<Table> tables;
    bool bold = false;
    const quint16 count = bigEndian16(font, 4);
    for (quint16 i = 0; i < count; ++i) {
        const qsizetype record = 12 + qsizetype(i) * 16;
        if (record + 16 > font.size()) {
            return {};
        }
        const QByteArray t = font.mid(record, 4);
        const qsizetype offset = bigEndian32(font, record + 8);
        const qsizetype length = bigEndian32(font, record + 12);
        if (offset + length > font.size()) {
            return {};
        }
        // Tables of pixel sizes and the signature no longer hold for the new em.
        if (t == "hdmx" || t == "VDMX" || t == "LTSH" || t == "DSIG") {
            continue;
        }
        tables.push_back({t, font.mid(offset, length)});
        if (t == "OS/2" && length >= 64) {
            bold = bigEndian16(tables.back().data, 62) & 0x20;
        }
    }
    bool hasHead = false;
    for (Table& t : tables) {
        if (t.tag == "head" && t.data.size() >= 54) {
            // A larger em draws every outline and metric, all in its units, smaller.
            const double em = std::round(bigEndian16(t.data, 18) / scale);
            put16(t.data, 18, quint16(std::clamp(em, 16.0, 16384.0)));
            put32(t.data, 8, 0);
            hasHead = true;
        }
    }
    if (!hasHead) {
        return {};
    }
    for (Table& t : tables) {
        if (t.tag == "name" && t.data.size() >= 6) {
            t.data = renamedNames(t.data, family, bold);
        }
    }
    const auto n = quint16(tables.size());
    quint16 power = 1;
    quint16 selector = 0;
    while (power * 2 <= n) {
        power *= 2;
        ++selector;
    }
    QByteArray out(12 + qsizetype(n) * 16, '\0');
    out.replace(0, 4, tag);
    put16(out, 4, n);
    put16(out, 6, quint16(power * 16));
    put16(out, 8, selector);
    put16(out, 10, quint16(n * 16 - power * 16));
    qsizetype headAt = 0;
    for (quint16 i = 0; i < n; ++i) {
        const Table& t = tables[i];
        const qsizetype record = 12 + qsizetype(i) * 16;
        out.replace(record, 4, t.tag);
        put32(out, record + 4, tableChecksum(t.data));
        put32(out, record + 8, quint32(out.size()));
        put32(out, record + 12, quint32(t.data.size()));
        if (t.tag == "head") {
            headAt = out.size();
        }
        out += t.data;
        while (out.size() % 4) {
            out.append('\0');
        }
    }
    put32(out, headAt + 8, 0xB1B0AFBAu - tableChecksum(out));
    return out;
}

namespace {

QFont measuringFace(const QString& family)
{
    QFont f;
    f.setFamilies({family});
    f.setPixelSize(48); // large enough to measure a letter's body to the pixel
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

// Registers `files` again as `derived`, drawn at the scale that makes `family` look as big beside
// `beside` as that face's own letters, where the two differ by more than a twentieth.
void registerMatched(const QString& family, const QString& sample, const QString& beside,
                     const QString& besideSample, const QStringList& files, const QString& derived)
{
    if (!QFontDatabase::hasFamily(family) || !QFontDatabase::hasFamily(beside)) {
        return;
    }
    const double scale =
        sizeMatch(visualSize(measuringFace(family), sample), visualSize(measuringFace(beside), besideSample));
    if (std::abs(scale - 1.0) < 0.05) {
        qCInfo(lcFonts) << "AppFonts:" << family << "beside" << beside << "matches at" << scale;
        return;
    }
    int loaded = 0;
    for (const QString& file : files) {
        QFile in(file);
        const QByteArray face = in.open(QIODevice::ReadOnly)
                                    ? scaledFace(withCoordinateAnchors(in.readAll()), scale, derived)
                                    : QByteArray();
        if (!face.isEmpty() && QFontDatabase::addApplicationFontFromData(face) >= 0) {
            ++loaded;
        }
    }
    if (loaded == files.size() && QFontDatabase::hasFamily(derived)) {
        derivedScales()[derived] = scale;
        qCInfo(lcFonts) << "AppFonts:" << family << "beside" << beside << "drawn at" << scale;
    } else {
        qCWarning(lcFonts) << "AppFonts: could not match" << family << "to" << beside;
    }
}

} // namespace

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
    const QString real = aliases.value(name, name);
    if (real == QLatin1String("Noto Naskh Arabic") && name != QLatin1String("Noto Naskh Arabic")) {
        return matchedCompanion(real, kNaskhInLatinLine);
    }
    return real;
}

namespace {

struct TableSpan {
    qsizetype offset = 0;
    qsizetype length = 0;
};

// Where the table `tag` lies in a plain TrueType or OpenType file (WOFF keeps its tables
// elsewhere), cut to the file's end; none where the file holds no such table.
std::optional<TableSpan> sfntTable(const QByteArray& font, const QByteArray& tag)
{
    const QByteArray kind = font.left(4);
    if (font.size() < 12 || (kind != QByteArray("\0\1\0\0", 4) && kind != "OTTO" && kind != "true")) {
        return std::nullopt;
    }
    const quint16 tables = bigEndian16(font, 4);
    for (quint16 i = 0; i < tables; ++i) {
        const qsizetype record = 12 + qsizetype(i) * 16;
        if (record + 16 > font.size()) {
            break;
        }
        if (font.mid(record, 4) == tag) {
            const qsizetype offset = bigEndian32(font, record + 8);
            if (offset >= font.size()) {
                return std::nullopt;
            }
            return TableSpan{offset,
                             std::min<qsizetype>(bigEndian32(font, record + 12), font.size() - offset)};
        }
    }
    return std::nullopt;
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
    const std::optional<TableSpan> os2 = sfntTable(font, QByteArrayLiteral("OS/2"));
    if (!os2 || os2->length < 64) {
        return font;
    }
    const qsizetype table = os2->offset;
    if (bigEndian16(font, table + 4) == kRegular && (bigEndian16(font, table + 62) & kFsSelectionBold)) {
        font[table + 4] = char(kBold >> 8);
        font[table + 5] = char(kBold & 0xff);
    }
    return font;
}

namespace {

// Walks the positioning table's attachment lookups and rewrites each anchor of format 2 (a
// coordinate and an outline point) as format 1 (the coordinate alone); the layout of the first
// six bytes is the same in both.
class AnchorRewriter {
  public:
    AnchorRewriter(QByteArray& font, qsizetype table, qsizetype length)
        : m_font(font), m_begin(table), m_end(table + length)
    {
    }

    void run()
    {
        if (!inside(m_begin, 10)) {
            return;
        }
        const qsizetype lookups = m_begin + u16(m_begin + 8);
        if (!inside(lookups, 2)) {
            return;
        }
        for (quint16 i = 0, n = u16(lookups); i < n && inside(lookups + 2 + 2 * i, 2); ++i) {
            const qsizetype lookup = lookups + u16(lookups + 2 + 2 * i);
            if (!inside(lookup, 6)) {
                continue;
            }
            const quint16 type = u16(lookup);
            for (quint16 k = 0, m = u16(lookup + 4); k < m && inside(lookup + 6 + 2 * k, 2); ++k) {
                subtable(type, lookup + u16(lookup + 6 + 2 * k), 0);
            }
        }
    }

  private:
    bool inside(qsizetype at, qsizetype size) const { return at >= m_begin && at + size <= m_end; }
    quint16 u16(qsizetype at) const { return bigEndian16(m_font, at); }

    void anchor(qsizetype at)
    {
        if (inside(at, 8) && u16(at) == 2) {
            m_font[at + 1] = char(1);
        }
    }

    // An anchor array: `rows` records of `columns` offsets from `base`, after the count at `base`.
    void anchorMatrix(qsizetype base, quint16 rows, quint16 columns)
    {
        for (qsizetype i = 0; i < qsizetype(rows) * columns && inside(base + 2 + 2 * i, 2); ++i) {
            if (const quint16 offset = u16(base + 2 + 2 * i)) {
                anchor(base + offset);
            }
        }
    }

    void markArray(qsizetype at)
    {
        if (!inside(at, 2)) {
            return;
        }
        for (quint16 i = 0, n = u16(at); i < n && inside(at + 2 + 4 * i, 4); ++i) {
            anchor(at + u16(at + 4 + 4 * i));
        }
    }

    void subtable(quint16 type, qsizetype at, int depth)
    {
        if (!inside(at, 6)) {
            return;
        }
        switch (type) {
        case 3: // cursive: an entry and an exit anchor per glyph
            for (quint16 i = 0, n = u16(at + 4); i < n && inside(at + 6 + 4 * i, 4); ++i) {
                for (const qsizetype field : {at + 6 + 4 * i, at + 8 + 4 * i}) {
                    if (const quint16 offset = u16(field)) {
                        anchor(at + offset);
                    }
                }
            }
            break;
        case 4: // mark to base
        case 6: // mark to mark
            if (inside(at, 12)) {
                const quint16 classes = u16(at + 6);
                markArray(at + u16(at + 8));
                const qsizetype bases = at + u16(at + 10);
                if (inside(bases, 2)) {
                    anchorMatrix(bases, u16(bases), classes);
                }
            }
            break;
        case 5: // mark to ligature: a matrix per ligature
            if (inside(at, 12)) {
                const quint16 classes = u16(at + 6);
                markArray(at + u16(at + 8));
                const qsizetype ligatures = at + u16(at + 10);
                for (quint16 i = 0, n = inside(ligatures, 2) ? u16(ligatures) : 0;
                     i < n && inside(ligatures + 2 + 2 * i, 2); ++i) {
                    const qsizetype ligature = ligatures + u16(ligatures + 2 + 2 * i);
                    if (inside(ligature, 2)) {
                        anchorMatrix(ligature, u16(ligature), classes);
                    }
                }
            }
            break;
        case 9: // extension: the real subtable further on
            if (depth == 0 && inside(at, 8)) {
                subtable(u16(at + 2), at + qsizetype(bigEndian32(m_font, at + 4)), depth + 1);
            }
            break;
        default:
            break;
        }
    }

    QByteArray& m_font;
    qsizetype m_begin;
    qsizetype m_end;
};

} // namespace

// An anchor given as an outline point is placed where the point lies in the outline the font
// engine loaded; Qt shapes with FreeType's outlines at the line's pixel size, whose points do not
// match the ones the Nastaliq faces were made for, and the letters of a word were drawn apart
// and over each other (the bold face, with most such anchors, worst). Their coordinates say
// where the designer put them.
QByteArray withCoordinateAnchors(QByteArray font)
{
    if (const std::optional<TableSpan> gpos = sfntTable(font, QByteArrayLiteral("GPOS"));
        gpos && gpos->length > 0) {
        AnchorRewriter(font, gpos->offset, gpos->length).run();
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
                QFontDatabase::addApplicationFontFromData(
                    withCoordinateAnchors(withBoldWeight(in.readAll()))) < 0) {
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
    // Faces whose letters look smaller or larger than their neighbours' at one pixel size, drawn
    // at the size that matches: Urdu words in a Latin line, Latin words in a Nastaliq line.
    const QString noto = QStringLiteral(":/fonts/noto/");
    registerMatched(QStringLiteral("Noto Naskh Arabic"), urduSample(), QStringLiteral("Noto Sans"),
                    latinSample(),
                    {noto + QStringLiteral("NotoNaskhArabic-Regular.ttf"),
                     noto + QStringLiteral("NotoNaskhArabic-Bold.ttf")},
                    kNaskhInLatinLine);
    registerMatched(
        QStringLiteral("Noto Sans"), latinSample(), QStringLiteral("Noto Nastaliq Urdu"), urduSample(),
        {noto + QStringLiteral("NotoSans-Regular.ttf"), noto + QStringLiteral("NotoSans-Bold.ttf")},
        kLatinInNastaliqLine);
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
