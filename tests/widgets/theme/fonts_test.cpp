#include "support/case_name.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// `text` drawn by drawInOwnDirection in a row of the painter's direction, placed at the row's start.
QImage drawnInRow(const QString& text, Qt::LayoutDirection row)
{
    QImage image(240, 30, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setLayoutDirection(row);
    p.setPen(Qt::black);
    drawInOwnDirection(p, image.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}

// A name is laid out by its own first strong letter wherever the row stands: "Mail, Inc." in a
// right-to-left row reads as in a left-to-right one, only placed at the row's right, and is not
// ".Mail, Inc" as the row's own direction would lay it out.
TEST(Fonts, ANameIsLaidOutByItsOwnFirstLetterInARowOfEitherDirection)
{
    const QString name = QStringLiteral("Mail, Inc.");
    QImage expected(240, 30, QImage::Format_ARGB32);
    expected.fill(Qt::white);
    {
        QPainter p(&expected);
        p.setPen(Qt::black);
        p.drawText(QRectF(expected.rect()), name, QTextOption(Qt::AlignRight | Qt::AlignVCenter));
    }
    EXPECT_EQ(drawnInRow(name, Qt::RightToLeft), expected);
    QImage rowsOwn(240, 30, QImage::Format_ARGB32);
    rowsOwn.fill(Qt::white);
    {
        QPainter p(&rowsOwn);
        p.setLayoutDirection(Qt::RightToLeft);
        p.setPen(Qt::black);
        p.drawText(rowsOwn.rect(), Qt::AlignLeft | Qt::AlignVCenter, name);
    }
    EXPECT_NE(rowsOwn, expected) << "the row's own direction moves the full stop";
}

TEST(Fonts, DefaultFontPerLanguage)
{
    EXPECT_EQ(defaultFontForLanguage("mr"), "Noto Sans Devanagari");
    EXPECT_EQ(defaultFontForLanguage("pa"), "Noto Sans Gurmukhi");
    EXPECT_EQ(defaultFontForLanguage("ur"), "Noto Nastaliq Urdu");
    EXPECT_EQ(defaultFontForLanguage("or"), "Noto Sans Oriya");
    EXPECT_EQ(defaultFontForLanguage("de"), "Nunito");
    EXPECT_EQ(defaultFontForLanguage("en"), "Nunito");
}

TEST(Fonts, ScriptFontLookupIsExact)
{
    EXPECT_FALSE(scriptFontNamed("NotoSansTamil"));
    EXPECT_FALSE(scriptFontNamed("noto sans tamil"));
    ASSERT_TRUE(scriptFontNamed("Noto Sans Tamil"));
    EXPECT_EQ(scriptFontNamed("Noto Sans Tamil")->languages, QStringList{"ta"});
    EXPECT_FALSE(isGoogleFontChoice("Noto Sans Bengali"));
    EXPECT_TRUE(isGoogleFontChoice("Nunito"));
    EXPECT_EQ(fontChoices().size(), 18);
    EXPECT_EQ(fontChoices().first(), "Roboto");
    EXPECT_EQ(fontChoices().last(), "Noto Nastaliq Urdu");
}

TEST(Fonts, ScriptStyleUsesLatinCompanionAndScriptFallbacks)
{
    TextStyle base;
    base.size = 14;
    base.weight = 500;
    const TextStyle s = appFontStyle("Noto Sans Tamil", base);
    EXPECT_EQ(*s.family, "NotoSansLatin");
    EXPECT_EQ(*s.size, 14);
    EXPECT_EQ(*s.weight, 500);
    EXPECT_EQ(s.fallbacks,
              (QStringList{"NotoSansTamil", "NotoSansDevanagari", "NotoSansBengali", "NotoSansGujarati",
                           "NotoSansGurmukhi", "NotoSansKannada", "NotoSansMalayalam", "NotoSansOriya",
                           "NotoSansTelugu", "NotoNastaliqUrdu"}));
    EXPECT_EQ(*appFontStyle("Noto Sans Tamil", base, 48).size, 48);
}

TEST(Fonts, WebStyleKeepsFamilyFirstThenFallbackFamilies)
{
    const TextStyle s = appFontStyle("Lato");
    EXPECT_EQ(*s.family, "Lato");
    EXPECT_EQ(s.fallbacks,
              (QStringList{"Lato", "NotoSansDevanagariFallback", "NotoSansBengaliFallback",
                           "NotoSansGujaratiFallback", "NotoSansGurmukhiFallback", "NotoSansKannadaFallback",
                           "NotoSansMalayalamFallback", "NotoSansOriyaFallback", "NotoSansTamilFallback",
                           "NotoSansTeluguFallback", "NotoNastaliqUrduFallback"}));
}

TEST(Fonts, TextThemeReplacesEveryStyle)
{
    TextTheme theme;
    for (auto& st : theme) {
        st.size = 10;
    }
    const TextTheme out = buildAppTextTheme("Noto Sans Bengali", theme);
    for (const auto& st : out) {
        EXPECT_EQ(*st.family, "NotoSansLatin");
        EXPECT_EQ(st.fallbacks.first(), "NotoSansBengali");
        EXPECT_EQ(*st.size, 10);
    }
}

TEST(Fonts, BundledFamiliesRegisterAndResolve)
{
    EXPECT_GE(registerBundledFonts(), 24);
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans", "Noto Sans Devanagari", "Noto Sans Bengali", "Noto Sans Gujarati",
                             "Noto Sans Gurmukhi", "Noto Sans Kannada", "Noto Sans Malayalam",
                             "Noto Sans Oriya", "Noto Sans Tamil", "Noto Sans Telugu", "Noto Nastaliq Urdu",
                             "Noto Naskh Arabic", "Material Icons"}) {
        EXPECT_TRUE(families.contains(name)) << name;
    }
    for (const QString& licence : bundledFontLicences()) {
        EXPECT_TRUE(QFile::exists(licence)) << licence.toStdString();
    }
    EXPECT_EQ(resolveFontAlias("NotoSansLatin"), "Noto Sans");
    EXPECT_EQ(resolveFontAlias("NotoSansTeluguFallback"), "Noto Sans Telugu");
    // Urdu words in a line of another script are drawn in Naskh, at that line's height, in the
    // face whose letters match the Latin ones in size.
    EXPECT_EQ(resolveFontAlias("NotoNastaliqUrduFallback"), "Quorvan Naskh Inline");
    EXPECT_GT(derivedScale("Quorvan Naskh Inline"), 1.05);
    EXPECT_EQ(resolveFontAlias("NotoNastaliqUrdu"), "Noto Nastaliq Urdu");
    TextStyle st = appFontStyle("Noto Sans Kannada");
    st.size = 14;
    const QFont f = st.toFont(1.25);
    EXPECT_EQ(f.families().first(), "Noto Sans");
    EXPECT_EQ(f.families().at(1), "Noto Sans Kannada");
    EXPECT_EQ(f.pixelSize(), 18);
}

// Urdu lines draw Nastaliq and their Latin letters in the faces of the line's weight: regular at
// regular, bold at bold (the bold Nastaliq face once weighed in as regular and won both).
TEST(Fonts, AnUrduLineDrawsEachScriptInTheFaceOfItsWeight)
{
    registerBundledFonts();
    for (const auto& [weight, face] : {std::pair{QFont::Normal, "Regular"}, std::pair{QFont::Bold, "Bold"}}) {
        TextStyle style = appFontStyle("Noto Nastaliq Urdu");
        style.size = 14;
        style.weight = int(weight);
        QTextLayout layout(QStringLiteral("Bank of the North \u0627\u0631\u062f\u0648"), style.toFont(1.0));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QStringList families;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            families << run.rawFont().familyName();
            EXPECT_EQ(run.rawFont().styleName(), face) << run.rawFont().familyName().toStdString();
        }
        EXPECT_TRUE(families.contains("Quorvan Latin Nastaliq") && families.contains("Noto Nastaliq Urdu"))
            << families.join(", ").toStdString();
    }
}

// Nastaliq letters join by anchors: "شکل" in the bundled bold face draws its shin to the right of
// the whole lam, not over it.
TEST(Fonts, BoldNastaliqLettersOfAWordSitSideBySide)
{
    registerBundledFonts();
    TextStyle style = appFontStyle("Noto Nastaliq Urdu");
    style.size = 40;
    style.weight = int(QFont::Bold);
    QTextLayout layout(QString::fromUtf8("شکل"), style.toFont(1.0));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_EQ(runs.size(), 1);
    const QGlyphRun& run = runs.first();
    ASSERT_EQ(run.rawFont().familyName(), "Noto Nastaliq Urdu");
    ASSERT_EQ(run.rawFont().styleName(), "Bold");
    const QList<QPointF> at = run.positions();
    ASSERT_GE(at.size(), 2);
    // Glyphs in logical order: the shin first, the lam (the word's left end) last.
    const qreal lam = run.rawFont().advancesForGlyphIndexes({run.glyphIndexes().last()}).value(0).x();
    EXPECT_GE(at.first().x() - at.last().x(), 0.9 * lam)
        << "shin at " << at.first().x() << ", lam at " << at.last().x() << " and " << lam << " wide";

    // A cut or foreign file comes back as it was, byte for byte where nothing could be read.
    QFile file(":/fonts/noto/NotoNastaliqUrdu-Bold.ttf");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_NE(withCoordinateAnchors(bytes), bytes);
    for (const qsizetype cut : {qsizetype(12), qsizetype(300), bytes.size() / 2}) {
        EXPECT_EQ(withCoordinateAnchors(bytes.left(cut)).size(), cut);
    }
    EXPECT_EQ(withCoordinateAnchors(QByteArray("wOFF and more than twelve bytes")),
              QByteArray("wOFF and more than twelve bytes"));
}

// A face drawn at another size: every metric of the font scales, under a family of its own, and
// what is no TrueType file gives nothing to register.
TEST(Fonts, AScaledFaceDrawsItsLettersAtTheScale)
{
    QFile file(":/fonts/noto/NotoSans-Regular.ttf");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    const QByteArray scaled = scaledFace(original, 0.8, QStringLiteral("Scaled Sans Check"));
    ASSERT_FALSE(scaled.isEmpty());
    const int id = QFontDatabase::addApplicationFontFromData(scaled);
    ASSERT_GE(id, 0);
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(id), QStringList{"Scaled Sans Check"});
    const QRawFont before(original, 100);
    const QRawFont after(scaled, 100);
    EXPECT_NEAR(after.ascent(), before.ascent() * 0.8, 0.5);
    EXPECT_NEAR(after.xHeight(), before.xHeight() * 0.8, 0.5);
    const quint32 x = before.glyphIndexesForString("x").value(0);
    EXPECT_NEAR(after.advancesForGlyphIndexes({x}).value(0).x(),
                before.advancesForGlyphIndexes({x}).value(0).x() * 0.8, 0.5);
    EXPECT_TRUE(scaledFace(QByteArray("no font at all"), 0.8, "X").isEmpty());
    EXPECT_TRUE(scaledFace(original.left(40), 0.8, "X").isEmpty());
    QFontDatabase::removeApplicationFont(id);
}

TEST(Fonts, ABoldFaceWeighingInAsRegularIsRegisteredAsBold)
{
    QFile bold(":/fonts/noto/NotoNastaliqUrdu-Bold.ttf");
    QFile regular(":/fonts/noto/NotoNastaliqUrdu-Regular.ttf");
    ASSERT_TRUE(bold.open(QIODevice::ReadOnly) && regular.open(QIODevice::ReadOnly));
    const QByteArray boldBytes = bold.readAll();
    const QByteArray regularBytes = regular.readAll();
    const QByteArray fixed = withBoldWeight(boldBytes);
    EXPECT_EQ(fixed.size(), boldBytes.size());
    EXPECT_NE(fixed, boldBytes);
    EXPECT_EQ(withBoldWeight(regularBytes), regularBytes);
    EXPECT_EQ(withBoldWeight(QByteArray("wOFF and more than twelve bytes")),
              QByteArray("wOFF and more than twelve bytes"));
    EXPECT_EQ(withBoldWeight(QByteArray("\0\1")), QByteArray("\0\1"));
}

// Each web font offered in the appearance settings is one of the application's own: chosen, the
// text is drawn in that very family (with its bold), not through a stand-in.
class WebFontChoice : public ::testing::TestWithParam<const char*> {};

TEST_P(WebFontChoice, DrawsInItsOwnFamily)
{
    registerBundledFonts();
    const QString family = QString::fromLatin1(GetParam());
    EXPECT_TRUE(QFontDatabase::families().contains(family));
    const QStringList styles = QFontDatabase::styles(family);
    EXPECT_FALSE(styles.isEmpty());
    for (const bool bold : {false, true}) {
        TextStyle st = appFontStyle(family);
        st.size = 14;
        st.weight = bold ? 700 : 400;
        const QFont font = st.toFont(1.0);
        const QFontInfo info(font);
        EXPECT_EQ(info.family(), family) << (bold ? "bold" : "regular");
        EXPECT_EQ(info.bold(), bold) << family.toStdString();
        // Drawn with the family's own glyphs: a Latin text needs no fallback.
        EXPECT_TRUE(QFontMetrics(font).inFont(QChar(u'g')));
    }
    const QStringList licences = bundledFontLicences();
    EXPECT_TRUE(std::any_of(licences.cbegin(), licences.cend(),
                            [&](const QString& path) {
                                QFile file(path);
                                return file.open(QIODevice::ReadOnly) &&
                                       file.readAll().contains(QByteArray(GetParam()));
                            }))
        << "no licence names " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Offered, WebFontChoice,
                         ::testing::Values("Roboto", "Open Sans", "Lato", "Montserrat", "Oswald", "Raleway",
                                           "Merriweather", "Nunito"),
                         [](const auto& info) { return test::caseName(info.param); });

TEST(Fonts, EveryWebChoiceIsBundled)
{
    EXPECT_EQ(webFonts().size(), 8);
}

} // namespace
} // namespace quorvan
