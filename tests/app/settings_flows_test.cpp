// Settings changed on the settings screen of the application as main() builds it take effect in
// the other parts of the window, which read them from the one settings store.
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/clipboard_guard.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/item_detail/item_detail_screen.h"
#include "widgets/items/items_pane.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/settings/settings_labels.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::AppFixture;

constexpr int kSettingsSection = 5;

class SettingsFlows : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        const AppLocalizations l = AppLocalizations::current();
        app.click(app.waitForButton(l.text(l10n::key::dismiss)));
        // A vault with something in it: an empty one shows its first steps instead of the tools.
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
    }

    // The section shown, as the rail's entry of it does.
    void openSection(int section)
    {
        app.registry().homeViewModel().setNavigationIndex(section);
        if (section == kSettingsSection) {
            ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
        }
    }
    bool showsText(const QString& text) const
    {
        for (QLabel* label : app.window().findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == text) {
                return true;
            }
        }
        return false;
    }

    AppFixture app;
};

// A settings row's dialog gives the keys back to the row when it closes, however it closes, so
// the next row is one Tab away.
TEST_F(SettingsFlows, AClosingSettingsDialogGivesTheKeysBackToItsRow)
{
    app.window().activateWindow();
    QApplication::setActiveWindow(&app.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    ASSERT_NO_FATAL_FAILURE(openSection(kSettingsSection));
    struct Case {
        const char* row;
        const char* dialog;
        // Closes the open dialog; null closes it with Escape.
        std::function<void(QWidget* dialog)> close;
    };
    const auto pick = [](QWidget* dialog) {
        auto* option = dialog->findChild<QWidget*>(QStringLiteral("settingsDialogOption"));
        option->setFocus();
        QTest::keyClick(option, Qt::Key_Return);
    };
    const auto select = [this](QWidget* dialog) {
        app.click(app.waitFor(QStringLiteral("colorPickerSelect"), dialog));
    };
    const QList<Case> cases{{"settingsTile_theme", "settingsDialog", {}},
                            {"settingsTile_theme", "settingsDialog", pick},
                            {"settingsTile_primaryColor", "colorPickerDialog", {}},
                            {"settingsTile_primaryColor", "colorPickerDialog", select},
                            {"settingsTile_autoLock", "settingsDialog", pick}};
    for (const bool byKeyboard : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.row) + (c.close ? " closed by its action" : " closed with Escape") +
                         (byKeyboard ? ", opened by keyboard" : ", opened by a click"));
            QWidget* row = app.waitFor(QString::fromLatin1(c.row));
            ASSERT_TRUE(row);
            if (byKeyboard) {
                row->setFocus(Qt::TabFocusReason);
                QTest::keyClick(row, Qt::Key_Space);
            } else {
                app.click(row);
            }
            QWidget* dialog = app.waitFor(QString::fromLatin1(c.dialog));
            ASSERT_TRUE(dialog);
            ASSERT_TRUE(app.waitUntil([&] { return dialog->isAncestorOf(QApplication::focusWidget()); }));
            if (c.close) {
                c.close(dialog);
            } else {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            }
            ASSERT_TRUE(app.waitUntil([&] { return app.find(QString::fromLatin1(c.dialog)) == nullptr; }));
            QCoreApplication::processEvents();
            EXPECT_TRUE(app.waitUntil([&] {
                return QApplication::focusWidget() == app.find(QString::fromLatin1(c.row));
            })) << "the keys are with "
                << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                                : "nothing");
        }
    }
}

TEST_F(SettingsFlows, ATitleChangedInTheSettingsShowsOverTheItems)
{
    const QString title = QStringLiteral("Family vault");
    ASSERT_FALSE(showsText(title));

    ASSERT_NO_FATAL_FAILURE(openSection(kSettingsSection));
    app.click(app.waitFor(QStringLiteral("settingsTile_appTitle_setting")));
    QLineEdit* field = app.waitFor<QLineEdit>(QStringLiteral("editAppTitleField"));
    ASSERT_TRUE(field);
    field->clear();
    app.type(field, title);
    app.click(app.waitFor(QStringLiteral("editAppTitleSave")));

    // Stored once, under the name vaults have always used.
    SettingsStore& settings = app.registry().settingsStore();
    EXPECT_TRUE(app.waitUntil([&] { return settings.get(setting::vaultTitle) == title; }));
    EXPECT_EQ(settings.value(QStringLiteral("vault_title")), title);

    // The items section's title follows without a restart.
    ASSERT_NO_FATAL_FAILURE(openSection(0));
    EXPECT_TRUE(app.waitUntil([&] { return showsText(title); }));
}

// The items list is shown as the settings say, grid or list, and follows a change at once.
TEST_F(SettingsFlows, TheItemsListFollowsTheViewModeSetting)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    auto* home = app.window().findChild<HomeScreen*>();
    ASSERT_TRUE(home);
    const auto shown = [&] { return home->itemsPane()->body(); };
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        const ItemsPane::Body expected =
            settings.isGridView() ? ItemsPane::Body::grid : ItemsPane::Body::list;
        EXPECT_TRUE(app.waitUntil([&] { return shown() == expected; }));
        test::awaitTask(settings.toggleViewMode());
    }
}

TEST_F(SettingsFlows, AClipboardDelayStoredElsewhereReachesTheGuardAndTheSettingsScreen)
{
    ClipboardGuard& guard = app.registry().clipboardGuard();
    ASSERT_NE(guard.clearAfterSeconds(), 300);
    // Another part of the application (here the store itself, as a restore would) changes it.
    app.registry().settingsStore().set(setting::clipboardClearSeconds, 300);
    EXPECT_TRUE(app.waitUntil([&] { return guard.clearAfterSeconds() == 300; }));
    ASSERT_NO_FATAL_FAILURE(openSection(kSettingsSection));
    QWidget* tile = app.waitFor(QStringLiteral("settingsTile_clipboardClear"));
    ASSERT_TRUE(tile);
    const QString shown = SettingsLabels::clipboardClearLabel(AppLocalizations::of(tile), 300);
    EXPECT_TRUE(app.waitUntil([&] {
        for (QLabel* label : tile->findChildren<QLabel*>()) {
            if (label->text() == shown) {
                return true;
            }
        }
        return false;
    }));
}

// The notice after a copy from an item says when the clipboard clears while the guard clears it
// (as the clipboard setting asks), and nothing more when it never does.
TEST_F(SettingsFlows, ACopyNoticeSaysWhenTheClipboardClears)
{
    ServiceRegistry& r = app.registry();
    ClipboardGuard& guard = r.clipboardGuard();
    test::awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), QStringLiteral("Mail"),
        R"([{"key":"username","label":"","value":"ana@example.com","type":"text"}])",
        QStringLiteral("password")));
    test::awaitTask(r.homeViewModel().refresh());
    app.clickItem(QStringLiteral("Mail"));
    QWidget* page = nullptr;
    ASSERT_TRUE(app.waitUntil([&] {
        page = app.find(QStringLiteral("itemDetailScreen"));
        return page && app.find(QStringLiteral("rowValue"), page);
    }));
    struct Case {
        const char* copy; // "row": a click on a field's value; "all": the copy-all action
        int seconds;
        QString notice;
    };
    const QList<Case> cases{
        {"row", 30, QStringLiteral("Copied to clipboard\nThe clipboard clears in 30 seconds.")},
        {"all", 1, QStringLiteral("Copied all fields to clipboard\nThe clipboard clears in 1 second.")},
        {"row", 0, QStringLiteral("Copied to clipboard")},
    };
    SnackBarHost* snacks = app.stack().navigator()->snackBars();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.copy) + " " + std::to_string(c.seconds));
        test::awaitTask(guard.setClearAfterSeconds(c.seconds));
        ASSERT_TRUE(app.waitUntil([&] { return guard.clearAfterSeconds() == c.seconds; }));
        while (snacks->current()) {
            snacks->closeCurrent();
            QCoreApplication::processEvents();
        }
        if (QLatin1String(c.copy) == QLatin1String("row")) {
            app.click(app.find(QStringLiteral("rowValue"), page));
        } else {
            app.click(static_cast<ItemDetailScreen*>(page)->action(QStringLiteral("copyAllButton")));
        }
        EXPECT_TRUE(app.waitUntil([&] {
            const QWidget* content = snacks->current()
                                         ? app.find(QStringLiteral("itemSnackbarContent"), snacks->current())
                                         : nullptr;
            const QList<QLabel*> labels = content ? content->findChildren<QLabel*>() : QList<QLabel*>();
            return !labels.isEmpty() && labels.first()->text() == c.notice;
        })) << c.notice.toStdString();
    }
}

} // namespace
} // namespace quorvan
