// Labels drawn on a filled colour (a dialog's header band, the filled call to action of Login and
// Unlock, the add and edit dialog of a code) read at 4.5:1 at least under every colour a user can
// choose, in both themes.
#include "shell/shell_actions.h"
#include "widgets/item_detail/duplication_confirmation_dialog.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

double contrast(const QColor& a, const QColor& b)
{
    return contrastRatio(relativeLuminance(a.rgba()), relativeLuminance(b.rgba()));
}

// The strongest contrast any pixel of `area` in `picture` makes with `fill`: the body of the
// label's letters, whatever their edges blend to.
double inkContrast(const QImage& picture, const QRect& area, const QColor& fill)
{
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, contrast(picture.pixelColor(x, y), fill));
        }
    }
    return best;
}

struct FillCase {
    QRgb colour;
    bool dark;
};

std::vector<FillCase> fillCases()
{
    std::vector<QRgb> colours;
    for (const auto& preset : appColourPresets()) {
        colours.push_back(preset.second);
    }
    // The picker's green and brown, and a yellow, which takes dark labels.
    for (const QRgb more : {0xFF4CAF50u, 0xFF795548u, 0xFFFFEB3Bu}) {
        colours.push_back(more);
    }
    std::vector<FillCase> cases;
    for (const QRgb c : colours) {
        for (const bool dark : {false, true}) {
            cases.push_back({c, dark});
        }
    }
    return cases;
}

class LabelsOnFills : public ::testing::TestWithParam<FillCase> {
  protected:
    void SetUp() override
    {
        Appearance appearance;
        appearance.primaryColor = GetParam().colour;
        appearance.themeMode = GetParam().dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
    }
    void TearDown() override
    {
        ThemeManager::instance().setAppearance(Appearance{});
        ThemeManager::instance().apply();
    }
    QImage shown(QWidget* widget)
    {
        widget->resize(widget->sizeHint().expandedTo(QSize(420, 0)));
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
        QCoreApplication::processEvents();
        return widget->grab().toImage();
    }
};

TEST_P(LabelsOnFills, HeaderBandsAndTheFilledButtonReadAtFourAndAHalfToOne)
{
    const QColor primary = currentTheme().scheme.primary;
    EXPECT_GE(contrast(currentTheme().scheme.onPrimary, primary), 4.5);
    EXPECT_GE(contrast(currentTheme().scheme.onError, currentTheme().scheme.error), 4.5);

    std::unique_ptr<HeaderDialog> dialogs[] = {
        std::make_unique<ConfirmationDialog>(QStringLiteral("Delete item"), QStringLiteral("Sure?"),
                                             QStringLiteral("Delete")),
        std::make_unique<DuplicationConfirmationDialog>(
            QStringLiteral("Duplicate item"), QStringLiteral("A copy"), QStringLiteral("Duplicate")),
    };
    for (const auto& dialog : dialogs) {
        const QImage picture = shown(dialog.get());
        DialogHeader* header = dialog->header();
        ASSERT_TRUE(header);
        auto* title = header->findChild<QLabel*>();
        ASSERT_TRUE(title);
        const QRect area(title->mapTo(dialog.get(), QPoint(0, 0)), title->size());
        EXPECT_GE(inkContrast(picture, area.intersected(picture.rect()), header->fillColor()), 4.5)
            << title->text().toStdString();
    }

    PrimaryButton button(QStringLiteral("Log in"), [] {});
    const QImage picture = shown(&button);
    // The middle of the button: its label, away from the shadow and the rounded corners.
    const QRect middle(picture.width() / 4, picture.height() / 4, picture.width() / 2, picture.height() / 2);
    EXPECT_GE(inkContrast(picture, middle, primary), 4.5);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/theme");
    QDir().mkpath(dir);
    shown(dialogs[0].get())
        .save(dir + QStringLiteral("/label-on-%1-%2.png")
                        .arg(QColor::fromRgba(GetParam().colour).name().mid(1))
                        .arg(GetParam().dark ? QStringLiteral("dark") : QStringLiteral("light")));
}

// Good news written on the page, a card or a field reads at 4.5:1, and an item type's glyph in the
// primary colour stands out at 3:1 on the list and on a card, whatever colour the user chose.
TEST_P(LabelsOnFills, SuccessTextsAndTypeIconsStandOutOnTheirBackgrounds)
{
    const AppTheme& t = currentTheme();
    const QColor card = t.cardColor.isValid() ? t.cardColor : t.scheme.surfaceContainerLow;
    for (const QColor& page : {t.windowBackground, t.scheme.surface, card}) {
        EXPECT_GE(contrast(goodNewsColor(t), page), 4.5) << qPrintable(page.name());
    }
    for (const QColor& list : {t.windowBackground, t.scheme.surface}) {
        EXPECT_GE(contrast(primaryIconOn(t, {t.windowBackground, t.scheme.surface}), list), 3.0)
            << qPrintable(list.name());
    }
    EXPECT_GE(contrast(primaryIconOn(t, {card}), card), 3.0) << qPrintable(card.name());
}

INSTANTIATE_TEST_SUITE_P(EveryColour, LabelsOnFills, ::testing::ValuesIn(fillCases()),
                         [](const ::testing::TestParamInfo<FillCase>& info) {
                             return QColor::fromRgba(info.param.colour).name().mid(1).toStdString() +
                                    (info.param.dark ? "_dark" : "_light");
                         });

} // namespace
} // namespace quorvan
