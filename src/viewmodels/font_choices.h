#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorvan {

// One script font: its family name as shown and stored in "font_family", and the
// language codes it serves.
struct ScriptFont {
    QString family;
    QStringList languages;
};

// The script fonts, in the order of the fallback lists and of the choices.
const std::vector<ScriptFont>& scriptFonts();
// The eight web fonts in their order.
const QStringList& webFonts();
// What the user may pick: the web fonts, then the script families.
const QStringList& fontChoices();

std::optional<ScriptFont> scriptFontNamed(const QString& family);
// A bare language code ("hi", not "hi_IN").
QString defaultFontForLanguage(const QString& languageCode);
bool isGoogleFontChoice(const QString& family);

} // namespace quorvan
