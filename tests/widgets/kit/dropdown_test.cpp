#include "support/pixels.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::colourDistance;

// Pixels of `rect` within `tolerance` of `colour`, and where they lie.
struct Match {
    int count = 0;
    QRect bounds;
};

Match pixelsNear(const QImage& image, const QRect& rect, const QColor& colour, int tolerance)
{
    Match m;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (colourDistance(image.pixelColor(x, y), colour) <= tolerance) {
                ++m.count;
                m.bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return m;
}

class DropdownIcons : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override { ThemeManager::instance().setAppearance(Appearance{}); }
};

// The open list draws every entry's icon in the menu label colour; only the chosen entry in the
// closed field is drawn in the primary colour.
TEST_P(DropdownIcons, ListInLabelColourChosenEntryInPrimary)
{
    const bool dark = GetParam();
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    a.borderStyle = QStringLiteral("rounded");
    a.borderRadius = 10;
    ThemeManager::instance().setAppearance(a);
    const QColor primary = currentTheme().scheme.primary;
    const QColor label = PopupMenuColors::popupMenuLabelColor();
    ASSERT_GT(colourDistance(primary, label), 100);

    QWidget host;
    auto* column = new QVBoxLayout(&host);
    const QList<AppDropdownItem> items{{"all", "All devices", "devices"},
                                       {"this", "This device", "computer"},
                                       {"other", "Test laptop", "smartphone"}};
    auto* dropdown = new AppDropdown(
        "this", items, [](const QVariant&) {}, "Show backups from");
    auto* fixed = new AppDropdown("all", items, {}, "Disabled");
    column->addWidget(dropdown);
    column->addWidget(fixed);
    column->addStretch(1);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");

    // Each entry's own icon, as the list draws it.
    QComboBox* combo = dropdown->combo();
    for (int i = 0; i < combo->count(); ++i) {
        const QImage icon = combo->itemIcon(i).pixmap(18, 18).toImage();
        const Match solid = pixelsNear(icon, icon.rect(), label, 8);
        EXPECT_GE(solid.count, 10) << i;
        EXPECT_EQ(pixelsNear(icon, icon.rect(), primary, 40).count, 0) << i;
    }

    for (const int width : {280, 640}) {
        host.resize(width, 240);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        host.grab().save(dir + QStringLiteral("/dropdown-%1-%2.png").arg(theme).arg(width));

        // The closed field: the chosen entry's icon in primary at its start, its text not.
        const QImage field = combo->grab().toImage();
        // Inside the outline, which takes the primary colour while the field has the focus.
        const Match icon = pixelsNear(field, field.rect().adjusted(4, 4, -4, -4), primary, 40);
        EXPECT_GE(icon.count, 10) << width;
        EXPECT_LT(icon.bounds.right(), 60) << width;

        // The open list: no primary anywhere, the icons in the label colour before the texts.
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        QCoreApplication::processEvents();
        const QImage list = view->window()->grab().toImage();
        list.save(dir + QStringLiteral("/dropdown-open-%1-%2.png").arg(theme).arg(width));
        EXPECT_EQ(pixelsNear(list, list.rect(), primary, 40).count, 0) << width;
        for (int row = 0; row < combo->count(); ++row) {
            const QRect entry = view->visualRect(combo->model()->index(row, 0))
                                    .translated(view->viewport()->mapTo(view->window(), QPoint()));
            const QRect start(entry.left(), entry.top(), 40, entry.height());
            EXPECT_GE(pixelsNear(list, start, label, 24).count, 10) << width << " " << row;
        }
        combo->hidePopup();
        QCoreApplication::processEvents();
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, DropdownIcons, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "dark" : "light"); });

} // namespace
} // namespace quorvan
