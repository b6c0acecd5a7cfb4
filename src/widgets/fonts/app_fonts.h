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

// Provides web font families. Nothing is fetched at run time: a family is served only
// from the bundled assets, otherwise the style keeps the name and the fallbacks draw it.
class FontLoader {
  public:
    static TextStyle styleFor(const QString& family, const std::optional<TextStyle>& textStyle,
                              std::optional<double> fontSize);
};

// The real family behind an asset name ("NotoSansLatin" -> "Noto Sans",
// "NotoSansTamilFallback" -> "Noto Sans Tamil"); other names unchanged.
QString resolveFontAlias(const QString& name);

// Registers the bundled font files with the font database; returns how many loaded.
// Safe to call more than once.
int registerBundledFonts();

// The licence texts of the bundled fonts, as resource paths, for the about screen.
QStringList bundledFontLicences();

// The family of the bundled Material Icons font, for glyphs by name.
QString iconFontFamily();

} // namespace quorvan
