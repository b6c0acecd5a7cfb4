/*
 * Turns a style into a QFont by setting only the parts the style holds, so an unset size or weight
 * keeps the default font's value.
 */
#include "widgets/fonts/text_style.h"

#include "widgets/fonts/app_fonts.h"

#include <cmath>

namespace quorvan {

QFont TextStyle::toFont(double scale) const
{
    QFont font;
    QStringList families;
    if (family) {
        families << resolveFontAlias(*family);
    }
    for (const QString& f : fallbacks) {
        const QString real = resolveFontAlias(f);
        if (!families.contains(real)) {
            families << real;
        }
    }
    if (!families.isEmpty()) {
        font.setFamilies(matchedFamilies(families));
    }
    if (size) {
        // QFont rejects pixel sizes below 1, hence the floor; 14 at scale 1.25 is 17.5 and rounds
        // to 18.
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(*size * scale))));
    }
    if (weight) {
        font.setWeight(static_cast<QFont::Weight>(*weight));
    }
    return font;
}

} // namespace quorvan
