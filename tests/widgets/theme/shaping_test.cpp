// Indic and Urdu words must come out of the interface's text layout with the same glyphs a
// separate shaper (HarfBuzz's hb-shape, from Debian's libharfbuzz-bin) makes with the same bundled
// font: conjuncts, reordered and two-part vowel signs and Arabic joining all show up as glyph ids.
#include "support/test_env.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/theme/app_theme.h"

#include <QDir>
#include <QFile>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRawFont>
#include <QStandardPaths>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// One case of the suite. `language` chooses the font through defaultFontForLanguage and starts the
// case's name; `text` is the word itself, held as UTF-8 and decoded as such in the test.
struct Word {
    const char* language;
    const char* text;
};

// Bundled regular font files by family, copied out of the resources for the outside shaper.
QString fontFileFor(const QString& family)
{
    // Filled on the first call and kept for the rest of the process, so later words reuse the
    // copies. If no file could be copied the map stays empty and the next call tries again.
    static QHash<QString, QString> files;
    if (files.isEmpty()) {
        const QString dir = test::freshDir(QStringLiteral("fonts"));
        for (const QString& name :
             QDir(QStringLiteral(":/fonts/noto")).entryList({QStringLiteral("*-Regular.ttf")})) {
            QFile source(QStringLiteral(":/fonts/noto/") + name);
            if (!source.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray data = source.readAll();
            const QString path = dir + u'/' + name;
            QFile out(path);
            // A short write leaves the family out of the map. `out` is closed when it leaves
            // scope, which flushes the copy to disk before another process opens it.
            if (out.open(QIODevice::WriteOnly) && out.write(data) == data.size()) {
                // The key is the family name read from the font data, the same name a glyph run's
                // raw font reports, so the lookup needs no rule that turns file names into
                // families. The size of 16 plays no part in it.
                files.insert(QRawFont(data, 16).familyName(), path);
            }
        }
    }
    // An unknown family yields an empty string, which the caller must check for.
    return files.value(family);
}

// The glyph ids hb-shape gives for the text in that font, in its output order.
std::optional<QList<quint32>> referenceGlyphs(const QString& fontFile, const QString& text)
{
    QProcess shaper;
    // The options strip names, positions and clusters, so that only ids are printed: "[12|7|30]"
    // is read below as 12, 7, 30.
    shaper.start(QStringLiteral("hb-shape"),
                 {QStringLiteral("--no-glyph-names"), QStringLiteral("--no-positions"),
                  QStringLiteral("--no-clusters"), fontFile, text});
    // No answer within ten seconds, a failed start and a non-zero exit code all end as nullopt,
    // which keeps a broken run apart from a word that gave no glyphs.
    if (!shaper.waitForFinished(10000) || shaper.exitCode() != 0) {
        return std::nullopt;
    }
    QString out = QString::fromUtf8(shaper.readAllStandardOutput()).trimmed();
    out.remove(u'[').remove(u']');
    QList<quint32> glyphs;
    for (const QString& id : out.split(u'|', Qt::SkipEmptyParts)) {
        glyphs << id.toUInt();
    }
    return glyphs;
}

class ShapingTest : public ::testing::TestWithParam<Word> {
  protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a machine without the tool reports
        // skipped cases, not failed ones.
        if (QStandardPaths::findExecutable(QStringLiteral("hb-shape")).isEmpty()) {
            GTEST_SKIP() << "hb-shape (libharfbuzz-bin) is not installed";
        }
        registerBundledFonts();
    }
};

TEST_P(ShapingTest, MatchesTheReferenceShaper)
{
    const Word word = GetParam();
    const QString text = QString::fromUtf8(word.text);
    const QString language = QString::fromLatin1(word.language);
    // The body font of the interface in that language.
    TextStyle base;
    base.size = 32;
    // The weight has to be regular, because the reference shaper is given the "-Regular" file of
    // the family.
    base.weight = 400;
    const QFont font = appFontStyle(defaultFontForLanguage(language), base).toFont();

    QTextLayout layout(text, font);
    layout.setTextOption(QTextOption(Qt::AlignLeft));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough to keep a single word on this one line, the only line the layout creates.
    line.setLineWidth(2000);
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // Everything after this reads the first run only, so a word split over two fonts must stop
    // here.
    ASSERT_EQ(runs.size(), 1) << "the word is drawn with more than one font";
    const QString family = runs.first().rawFont().familyName();
    // "Noto Sans" is the Latin companion that leads the font's family list; the word must have
    // gone past it to the face of its own script.
    EXPECT_TRUE(family.startsWith(QStringLiteral("Noto")) && family != QLatin1String("Noto Sans"))
        << family.toStdString();
    const QString file = fontFileFor(family);
    ASSERT_FALSE(file.isEmpty()) << "no bundled file for " << family.toStdString();
    const auto expected = referenceGlyphs(file, text);
    ASSERT_TRUE(expected.has_value());
    QList<quint32> shaped = runs.first().glyphIndexes();
    QList<quint32> reversed(shaped.rbegin(), shaped.rend());
    // Right-to-left runs may be listed in either reading order.
    EXPECT_TRUE(shaped == *expected || reversed == *expected) << "Qt: "
                                                              << QStringList([&] {
                                                                     // Joined with bars, as hb-shape prints its ids, so
                                                                     // that the two lists can be compared by eye.
                                                                     QStringList s;
                                                                     for (quint32 g : shaped)
                                                                         s << QString::number(g);
                                                                     return s;
                                                                 }())
                                                                     .join(u'|')
                                                                     .toStdString();

    // Both renderings side by side, for a look.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/shaping");
    QDir().mkpath(dir);
    // The 24 extra pixels are a margin of 12 on each side, matching the offset the layout is drawn
    // at.
    QImage image(QSize(int(line.naturalTextWidth()) + 24, int(line.height()) + 24), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    layout.draw(&painter, QPointF(12, 12));
    painter.end();
    const QString stem = dir + u'/' + language + u'-' + QString::number(qHash(text));
    image.save(stem + QStringLiteral("-qt.png"));
    // Waits for hb-view to end but ignores its result: the picture is an aid, and a missing
    // hb-view fails nothing.
    QProcess::execute(QStringLiteral("hb-view"),
                      {QStringLiteral("--font-size=32"),
                       QStringLiteral("--output-file=") + stem + QStringLiteral("-hb.png"), file, text});
}

INSTANTIATE_TEST_SUITE_P(Words, ShapingTest,
                         ::testing::Values(Word{"hi", "क्षत्रिय"}, Word{"hi", "हिन्दी"}, Word{"hi", "प्रधानमंत्री"},
                                           Word{"bn", "বাংলা"}, Word{"bn", "ক্ষমা"}, Word{"bn", "কি"},
                                           Word{"ta", "தமிழ்"}, Word{"ta", "கொ"}, Word{"ta", "ஸ்ரீ"},
                                           Word{"ur", "پاکستان"}, Word{"ur", "اردو"}, Word{"ur", "نستعلیق"}),
                         [](const ::testing::TestParamInfo<Word>& info) {
                             // The index runs over the whole list, so names stay unique and plain
                             // ASCII: the first Hindi word is "hi_0", the first Bengali one
                             // "bn_3".
                             return std::string(info.param.language) + "_" + std::to_string(info.index);
                         });

} // namespace
} // namespace quorvan
