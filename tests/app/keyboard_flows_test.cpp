// The main window worked from the keyboard, through the application as main() builds it: where the
// keys go as the user moves between the rail, a section and the dialogs its controls open.
#include "foundation/l10n/l10n_keys.h"
#include "support/app_fixture.h"
#include "widgets/home/home_navigation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::text;

class KeyboardFlows : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        app.click(app.waitForButton(text(k::dismiss)));
        // A vault with something in it: an empty one shows its first steps instead of the rail.
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
        // Wide enough for the rail and the status bar.
        app.resize(1280, 860);
        app.window().activateWindow();
        QApplication::setActiveWindow(&app.window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    }

    // The rail's entry of a section, by its label.
    NavRailItem* railEntry(std::string_view label) const
    {
        for (auto* entry : app.window().findChildren<NavRailItem*>()) {
            if (entry->isVisible() && entry->accessibleName() == text(label)) {
                return entry;
            }
        }
        ADD_FAILURE() << "no rail entry " << label;
        return nullptr;
    }
    static QString focusName()
    {
        const QWidget* w = QApplication::focusWidget();
        return w ? w->metaObject()->className() + QStringLiteral(" ") + w->objectName()
                 : QStringLiteral("nothing");
    }

    AppFixture app;
};

// A button of the status bar takes no focus from a click; the dialog it opened still gives the
// keys back to it, not to the rail entry clicked before.
TEST_F(KeyboardFlows, AClosedDialogGivesTheKeysBackToTheButtonThatOpenedIt)
{
    app.click(railEntry(k::settings));
    ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
    QAbstractButton* commands = app.waitForButton(text(k::commandPalette));
    ASSERT_TRUE(commands);
    app.click(commands);
    auto* search = app.waitFor<QLineEdit>(QStringLiteral("paletteSearch"));
    ASSERT_TRUE(search);
    ASSERT_TRUE(app.waitUntil([&] { return search->hasFocus(); }));
    QTest::keyClick(search, Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("commandPalette")) == nullptr; }));
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == commands; }))
        << "the keys are with " << focusName().toStdString();
}

// Entered, Settings give the search field the keys; Tab then goes through the screen as it stands,
// the search field, the tiles, and only then the status bar, and Shift+Tab from the field back to
// the rail.
TEST_F(KeyboardFlows, SettingsOpenOnTheirSearchAndTabFollowsTheScreen)
{
    NavRailItem* entry = railEntry(k::settings);
    ASSERT_TRUE(entry);
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry, Qt::Key_Return);
    QWidget* settings = app.waitFor(QStringLiteral("settingsScreen"));
    ASSERT_TRUE(settings);
    auto* search = app.waitFor<QLineEdit>(QStringLiteral("settingsSearch"));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == search; }))
        << "the keys are with " << focusName().toStdString();

    QWidget* statusBar = app.waitFor(QStringLiteral("desktopStatusBar"));
    QWidget* rail = app.waitFor(QStringLiteral("navigationRail"));
    int tiles = 0;
    for (int i = 0; i < 400 && settings->isAncestorOf(QApplication::focusWidget()); ++i) {
        tiles += QApplication::focusWidget()->objectName().startsWith(QStringLiteral("settingsTile_"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_GT(tiles, 5);
    EXPECT_TRUE(statusBar->isAncestorOf(QApplication::focusWidget()))
        << "after the last tile the keys are with " << focusName().toStdString();

    search->setFocus(Qt::TabFocusReason);
    QTest::keyClick(search, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(rail->isAncestorOf(QApplication::focusWidget()))
        << "before the search field the keys are with " << focusName().toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), search);
}

} // namespace
} // namespace quorvan
