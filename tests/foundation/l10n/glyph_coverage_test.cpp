/*
 * Checks that the bundled fonts have a glyph for the characters the language files use, with one
 * parameterised test for each file. The test loads the fonts for its language, flattens the
 * messages to plain text and looks up their code points. Gaps are gathered first and reported at
 * the end, so one run lists them all.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "widgets/fonts/app_fonts.h"

#include <QFile>
#include <QRawFont>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

using namespace quorvan;

namespace {

// Every language with a file of its own.
std::vector<std::string> languagesWithFiles()
{
    // Runs while GoogleTest builds its list of tests, before any test body.
    std::vector<std::string> codes;
    for (const QString& code : AppLocalizations::supportedLocales()) {
        if (QFile::exists(QStringLiteral(":/l10n/%1.json").arg(code))) {
            codes.push_back(code.toStdString());
        }
    }
    return codes;
}

// Appends the literal text of a token tree to out. All plural arms are taken, not just the one a
// count would pick, and a token such as {"param": "p1"} adds nothing.
void collectText(const nlohmann::json& tokens, std::string& out)
{
    if (tokens.is_string()) {
        out += tokens.get<std::string>();
    } else if (tokens.is_array()) {
        for (const auto& t : tokens) {
            collectText(t, out);
        }
    } else if (tokens.is_object() && tokens.contains("plural")) {
        for (const char* arm : {"zero", "one", "other"}) {
            if (tokens.contains(arm)) {
                collectText(tokens[arm], out);
            }
        }
    }
}

// Characters drawn by the shaper or the system's colour emoji font, not by a text font: line
// breaks, tabs, joiners, variation selectors and the two pictographs the English texts use too.
bool drawnWithoutTextFont(char32_t c)
{
    return c < 0x20 || c == 0x200C || c == 0x200D || c == 0xFE0F || (c >= 0x2600 && c <= 0x27BF) ||
           c >= 0x1F000;
}

// Returns regular and bold of the Latin font, followed by the same two weights of the script font
// if there is a bundled one. The test relies on this order and on a size of 2 or 4.
std::vector<QRawFont> fontsFor(const QString& code)
{
    QStringList files{QStringLiteral(":/fonts/noto/NotoSans-Regular.ttf"),
                      QStringLiteral(":/fonts/noto/NotoSans-Bold.ttf")};
    const QString script = defaultFontForLanguage(code);
    if (scriptFontNamed(script)) {
        // The spaces are taken out of a copy: "Noto Sans Bengali" leads to
        // :/fonts/noto/NotoSansBengali-Regular.ttf.
        const QString base = QStringLiteral(":/fonts/noto/") + QString(script).remove(QLatin1Char(' '));
        files << base + QStringLiteral("-Regular.ttf") << base + QStringLiteral("-Bold.ttf");
    }
    std::vector<QRawFont> fonts;
    for (const QString& file : files) {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        fonts.emplace_back(f.readAll(), 14);
        EXPECT_TRUE(fonts.back().isValid()) << file.toStdString();
    }
    return fonts;
}

class GlyphCoverageTest : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(GlyphCoverageTest, BundledFontsDrawEveryCharacterOfEveryText)
{
    const QString code = QString::fromStdString(GetParam());
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto doc = nlohmann::json::parse(file.readAll().toStdString());
    const std::vector<QRawFont> fonts = fontsFor(code);
    // Within one script font both weights must draw the character; the Latin font may stand in.
    std::map<char32_t, std::string> missing;
    for (const auto& [key, tokens] : doc.at("messages").items()) {
        std::string text;
        collectText(tokens, text);
        for (const char32_t c : QString::fromStdString(text).toUcs4()) {
            // A character already known to be missing is skipped, so it is reported once, with the
            // first key that uses it.
            if (drawnWithoutTextFont(c) || missing.count(c) != 0) {
                continue;
            }
            const bool latin = fonts[0].supportsCharacter(c) && fonts[1].supportsCharacter(c);
            // The size is tested first because entries 2 and 3 do not exist for a language with
            // the Latin font alone.
            const bool script =
                fonts.size() == 4 && fonts[2].supportsCharacter(c) && fonts[3].supportsCharacter(c);
            if (!latin && !script) {
                missing.emplace(c, key);
            }
        }
    }
    for (const auto& [c, key] : missing) {
        ADD_FAILURE() << code.toStdString() << ": U+" << std::hex << std::uppercase
                      << static_cast<unsigned>(c) << " in " << key << " has no glyph";
    }
}

INSTANTIATE_TEST_SUITE_P(LanguageFiles, GlyphCoverageTest, ::testing::ValuesIn(languagesWithFiles()),
                         [](const auto& info) { return info.param; });
