// A name too long for its place ends in an ellipsis where the name itself ends, whatever the
// window's direction: a Latin name in an Urdu window at its right, an Urdu name in an English
// window at its left; on the card of the grid, the row of the list and the heading of its page.
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/pixels.h"
#include "support/test_env.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/items/item_tiles.h"
#include "widgets/kit/themed_label.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QListView>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::AppFixture;
using test::awaitTask;

// The first line of text drawn in `area` of `picture`: the rows from the first with ink down to
// the next clear one.
QImage firstLine(const QImage& picture, const QRect& area, const QColor& background)
{
    const QImage part = picture.copy(area);
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < part.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < part.width() && !ink; ++x) {
            ink = test::colourDistance(part.pixelColor(x, y), background) > 60;
        }
        if (ink && top < 0) {
            top = y;
        }
        if (ink) {
            bottom = y;
        } else if (top >= 0) {
            break;
        }
    }
    return top < 0 ? QImage() : part.copy(0, top, part.width(), bottom - top + 1);
}

// Whether the line's marks at that end are an ellipsis: small dots low in the line, where every
// letter reaches up to its line's small letters at least.
bool ellipsisAt(const QImage& line, const QColor& background, bool rightEnd)
{
    const auto runs = test::inkColumnRuns(line, background, 60, 1);
    if (runs.size() < 3) {
        return false;
    }
    // The outer two: the dots stand apart, or two of them touch at this size.
    for (int i = 0; i < 2; ++i) {
        const auto [left, right] = runs.at(rightEnd ? runs.size() - 1 - i : i);
        const test::InkSpan dot = test::inkSpan(line, left, right, background, 60);
        if (dot.top < line.height() * 2 / 5 || dot.bottom - dot.top > line.height() / 4) {
            return false;
        }
    }
    return true;
}

struct NameCase {
    const char* language;
    QString name;
    bool ellipsisAtTheRight;
};

class ElidedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElidedNames, ACutNameEndsInItsEllipsisWhereItsOwnReadingEnds)
{
    const NameCase& c = GetParam();
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
    ServiceRegistry& r = app.registry();
    awaitTask(r.itemsRepository().createItem(r.authService().dataKey(), c.name,
                                             R"([{"key":"username","label":"","value":"ann","type":"text"}])",
                                             QStringLiteral("password")));
    SettingsViewModel& settings = r.settingsViewModel();
    awaitTask(settings.setAppLanguage(QString::fromLatin1(c.language)));
    const Qt::LayoutDirection window =
        QLatin1String(c.language) == QLatin1String("ur") ? Qt::RightToLeft : Qt::LeftToRight;
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == window; }));
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/elided");
    QDir().mkpath(dir);

    for (const bool grid : {true, false}) {
        SCOPED_TRACE(grid ? "grid" : "list");
        if (settings.isGridView() != grid) {
            awaitTask(settings.toggleViewMode());
        }
        app.clickItem(c.name);
        auto* heading = app.waitFor<ElidedLine>(QStringLiteral("detailTitle"));
        auto* items =
            app.waitFor<QListView>(grid ? QStringLiteral("home_grid") : QStringLiteral("home_list"));
        ASSERT_TRUE(heading && items);
        ASSERT_TRUE(test::runPendingEvents());
        const QImage picture = app.window().grab().toImage();
        picture.save(
            QStringLiteral("%1/%2_%3.png")
                .arg(dir, QLatin1String(c.language), grid ? QLatin1String("grid") : QLatin1String("list")));

        const QRect headingArea(heading->mapTo(&app.window(), QPoint(0, 0)), heading->size());
        const QRect row = items->visualRect(items->model()->index(0, 0));
        QRect nameArea;
        if (grid) {
            // Below the type's glyph at the top of the card, inside its edges.
            nameArea = row.adjusted(14, 14 + 36, -14, -14);
        } else {
            // Beside the row's leading glyph.
            const QRect lead = VaultItemTile::leadingRect(row);
            nameArea = window == Qt::RightToLeft ? QRect(QPoint(row.left() + 8, row.top() + 4),
                                                         QPoint(lead.left() - 4, row.bottom() - 4))
                                                 : QRect(QPoint(lead.right() + 4, row.top() + 4),
                                                         QPoint(row.right() - 8, row.bottom() - 4));
        }
        nameArea = QRect(items->viewport()->mapTo(&app.window(), nameArea.topLeft()), nameArea.size());
        for (const auto& [where, area] : {std::pair{"heading", headingArea}, std::pair{"card", nameArea}}) {
            SCOPED_TRACE(where);
            const QColor background = picture.pixelColor(area.topLeft() + QPoint(1, 1));
            const QImage line = firstLine(picture, area, background);
            ASSERT_FALSE(line.isNull());
            EXPECT_TRUE(ellipsisAt(line, background, c.ellipsisAtTheRight));
            EXPECT_FALSE(ellipsisAt(line, background, !c.ellipsisAtTheRight));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothDirections, ElidedNames,
    ::testing::Values(
        NameCase{"ur", QStringLiteral("Northwind Traders Corporate Banking Portal ").repeated(24).trimmed(),
                 true},
        NameCase{"en", QStringLiteral("شمالی تاجروں کا بینک ").repeated(40).trimmed(), false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.language); });

} // namespace
} // namespace quorvan
