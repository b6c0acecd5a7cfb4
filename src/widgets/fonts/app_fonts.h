#pragma once

#include "viewmodels/font_choices.h"
#include "widgets/fonts/text_style.h"

#include <QFont>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorvan {

// A style for the family whose missing characters fall back to the script fonts.
TextStyle appFontStyle(const QString& family, const std::optional<TextStyle>& textStyle = std::nullopt,
                       std::optional<double> fontSize = std::nullopt);
// Each of the fifteen styles replaced by appFontStyle(family, that style).
TextTheme buildAppTextTheme(const QString& family, const TextTheme& textTheme);

// How far, in pixels, the letters of the interface language drawn in `font` reach above its
// ascent or below its descent, whichever is more, when the font leads with Nastaliq; 0 for every
// other font. Rows sized by the font's height add this much on each side, or Urdu is cut off.
int glyphOverflow(const QFont& font);

// The height a painted line of `font` takes where a row lays it out at `designed` pixels for the
// Latin line: that, unless the font leads with Nastaliq, whose line is far taller and takes its
// own height, or its letters are cut off and run into the next line.
int paintedLineHeight(const QFont& font, int designed);
// How much wider than its advance the ink of `text` in `font` is: Nastaliq letters lean over
// their neighbours' room, so a box sized by the advance cuts the word's ends off. 0 for fonts that
// do not lead with Nastaliq.
int inkOverhang(const QFont& font, const QString& text);
// `font` at `pixels` for a line of small print (a date under a title), unless it leads with
// Nastaliq: those letters are unreadable that small, so the line keeps the font's own size.
QFont smallPrint(QFont font, int pixels);

// Provides web font families. Nothing is fetched at run time: a family is served only
// from the bundled assets, otherwise the style keeps the name and the fallbacks draw it.
class FontLoader {
  public:
    static TextStyle styleFor(const QString& family, const std::optional<TextStyle>& textStyle,
                              std::optional<double> fontSize);
};

// How big a run of `sample` in `font` looks: the height above the baseline its letters' bodies
// reach (the median over its columns of ink) and its tall letters' (the top tenth).
struct VisualSize {
    double body = 0;
    double tallest = 0;
};
VisualSize visualSize(const QFont& font, const QString& sample);
// The scale that makes a run of size `of` look as big as one of size `to`.
double sizeMatch(const VisualSize& of, const VisualSize& to);
// Interface words in Latin and in Urdu letters, for measuring.
QString latinSample();
QString urduSample();

// `font`'s bytes as a face of the family `family` whose letters draw `scale` times as big at
// every size; empty where the file is no plain TrueType font.
QByteArray scaledFace(const QByteArray& font, double scale, const QString& family);
// The scale a matched family was registered at; 1 for any other family.
double derivedScale(const QString& family);
// `families` with the Latin face beside a leading Nastaliq replaced by the one matched to its
// letters, where that registered.
QStringList matchedFamilies(QStringList families);

// The real family behind an asset name ("NotoSansLatin" -> "Noto Sans",
// "NotoSansTamilFallback" -> "Noto Sans Tamil"); other names unchanged.
QString resolveFontAlias(const QString& name);

// The font file's bytes, a face marked bold but weighing in as regular given the bold weight.
QByteArray withBoldWeight(QByteArray font);

// The font file's bytes, its glyph-positioning anchors that name an outline point read by their
// own coordinates instead.
QByteArray withCoordinateAnchors(QByteArray font);

// Registers the bundled font files with the font database; returns how many loaded.
// Safe to call more than once.
int registerBundledFonts();

// The licence texts of the bundled fonts, as resource paths, for the about screen.
QStringList bundledFontLicences();

// The family of the bundled Material Icons font, for glyphs by name.
QString iconFontFamily();

} // namespace quorvan
