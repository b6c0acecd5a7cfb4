/*
 * Checks that the scrolling view of codes builds widgets only for entries near the visible part,
 * and that a widget follows its entry and not its position. The view gets its widgets from a
 * factory in the fixture, which counts them. Tests hand in a list with setEntries and look at
 * viewAt at once, while scrolling, resizing and theme switches are given a turn of the event loop
 * first.
 */
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/otp/otp_display_widget.h"
#include "widgets/otp/otp_entries_view.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDir>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {
namespace {

const QString kSecret = QStringLiteral(R"({"secret":"JBSWY3DPEHPK3PXP"})");

// Ids, names and labels carry the index, so an entry can be recognised after its position changes.
// The version stays 1, as for items not edited between two lists.
QList<OtpEntry> entries(int count)
{
    QList<OtpEntry> out;
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = QStringLiteral("item-%1").arg(i);
        item.version = 1;
        item.itemName = QStringLiteral("Item %1").arg(i);
        VaultItemField field;
        field.key = QStringLiteral("totp");
        field.label = QStringLiteral("Code %1").arg(i);
        out << OtpEntry{item, field, kSecret};
    }
    return out;
}

class OtpEntriesViewTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        // The view calls the factory when it needs a widget, so `made` counts all that were ever
        // built, also those since let go.
        view = new OtpEntriesView(
            [this](const OtpEntry& entry, bool card) {
                ++made;
                auto* v = new OtpEntryView(card, false, [] {});
                auto* layout = new QVBoxLayout(v);
                layout->addWidget(
                    new OtpDisplayWidget(entry.value, entry.item, entry.field.label, true, card, nullptr));
                return v;
            },
            window.get());
        (new QVBoxLayout(window.get()))->addWidget(view);
        window->resize(900, 600);
        window->show();
        QCoreApplication::processEvents();
    }

    // Null when no widget is built for the position, as for one scrolled out of reach.
    OtpDisplayWidget* codeAt(int position) const
    {
        OtpEntryView* v = view->viewAt(position);
        return v ? v->findChild<OtpDisplayWidget*>() : nullptr;
    }

    std::unique_ptr<QWidget> window;
    OtpEntriesView* view = nullptr;
    int made = 0;
};

TEST_F(OtpEntriesViewTest, BuildsOnlyTheRowsInSightAndPlacesMoreOnScroll)
{
    const QList<OtpEntry> all = entries(1000);
    view->setEntries(all, 3, true);
    ASSERT_NE(view->viewAt(0), nullptr);
    EXPECT_EQ(view->viewAt(999), nullptr);
    // 1000 entries in three columns make 334 rows, and a window 600 high shows few of them. The
    // bound leaves room for some rows beyond the edge, not for the whole list.
    EXPECT_LT(made, 40);
    // Three cards side by side in the first row, each the same width.
    EXPECT_EQ(view->viewAt(0)->y(), view->viewAt(2)->y());
    EXPECT_LT(view->viewAt(0)->x(), view->viewAt(1)->x());
    EXPECT_EQ(view->viewAt(0)->width(), view->viewAt(1)->width());

    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    // 333 full rows hold entries 0 to 998, so entry 999 stands alone in the last row.
    ASSERT_NE(view->viewAt(999), nullptr);
    EXPECT_EQ(view->viewAt(0), nullptr);
    EXPECT_LE(view->viewAt(999)->geometry().bottom(), view->viewport()->height());
    EXPECT_LT(view->builtViews(), 200); // widgets scrolled past are let go

    view->ensureVisible(0);
    ASSERT_NE(view->viewAt(0), nullptr);
    // Positions are relative to the viewport: a negative y would mean that the top of the card is
    // cut off.
    EXPECT_GE(view->viewAt(0)->y(), 0);
}

TEST_F(OtpEntriesViewTest, RevealedCodeStaysRevealedThroughASearch)
{
    const QList<OtpEntry> all = entries(50);
    view->setEntries(all, 1, false);
    ASSERT_NE(codeAt(7), nullptr);
    codeAt(7)->setVisibleCode(true);
    // Kept to show that the same widget comes back. One built anew would start with its code
    // hidden, as entry 6 does.
    OtpEntryView* revealed = view->viewAt(7);

    // A search that leaves only entry 7, then one that matches nothing, then everything again.
    view->setEntries({all[7]}, 1, false);
    EXPECT_EQ(view->viewAt(0), revealed);
    EXPECT_TRUE(codeAt(0)->isCodeVisible());
    // The widget leaves the view but has to be kept, as the next full list must bring back the
    // same pointer.
    view->setEntries({}, 1, false);
    EXPECT_EQ(view->viewAt(0), nullptr);
    view->setEntries(all, 1, false);
    EXPECT_EQ(view->viewAt(7), revealed);
    EXPECT_TRUE(codeAt(7)->isCodeVisible());
    EXPECT_FALSE(codeAt(6)->isCodeVisible());
}

TEST_F(OtpEntriesViewTest, ListRowsTintEvenPositionsAndCardsNone)
{
    const QList<OtpEntry> all = entries(10);
    view->setEntries(all, 1, false);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(view->viewAt(i), nullptr);
        EXPECT_EQ(view->viewAt(i)->isTinted(), i % 2 == 0) << i;
        EXPECT_EQ(view->viewAt(i)->x(), 0);
        EXPECT_EQ(view->viewAt(i)->width(), view->viewport()->width());
    }
    // Dropping the first entry moves every row up one place: the tint follows the position.
    view->setEntries(all.mid(1), 1, false);
    // Entry 2 had a tint at position 2 and loses it at position 1, while entry 1 gains one at
    // position 0.
    EXPECT_FALSE(view->viewAt(1)->isTinted());
    EXPECT_TRUE(view->viewAt(0)->isTinted());
    view->setEntries(all, 2, true);
    EXPECT_EQ(view->viewAt(0)->objectName(), QStringLiteral("otpCard"));
    EXPECT_FALSE(view->viewAt(0)->isTinted());

    // The rows at a narrow width, light and dark, with one code revealed.
    view->setEntries(all, 1, false);
    window->resize(420, 600);
    QCoreApplication::processEvents();
    // One code is shown and the others stay hidden, so the narrow rows are checked in both states.
    codeAt(1)->setVisibleCode(true);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/items");
    QDir().mkpath(dir);
    for (const bool dark : {false, true}) {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        // The switch has to reach the widgets before the grab, or the picture would be checked
        // against a theme it does not show yet.
        ASSERT_TRUE(test::runPendingEvents());
        const QImage picture = window->grab().toImage();
        test::expectDrawnInTheme(*window, picture);
        EXPECT_EQ(test::cutLabels(window.get()), QStringList());
        EXPECT_TRUE(picture.save(dir + (dark ? "/otp_rows_dark.png" : "/otp_rows_light.png")));
    }
    // The manager is shared by the whole process, so the default goes back for the tests that
    // follow.
    ThemeManager::instance().setAppearance(Appearance{});
}

} // namespace
} // namespace quorvan::test
