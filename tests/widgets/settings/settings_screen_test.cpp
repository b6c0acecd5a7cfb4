/*
 * Drives the whole settings screen as a user would and checks what it shows and stores. A test
 * changes a value through the view model or the clipboard guard, or works a dialog with mouse and
 * keys, then lets the event loop settle and reads tiles, stored values or the shared theme. Each
 * dialog runs as a coroutine that ends when the dialog closes. A test therefore starts the task,
 * waits for the widget, closes it, and only then awaits the task; awaiting earlier would wait for
 * a dialog that nobody closes.
 */
#include "settings_fixture.h"

#include "support/case_name.h"
#include "support/stored_settings.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/themed_label.h"
#include "widgets/settings/color_picker_dialog.h"
#include "widgets/settings/settings_account_flows.h"
#include "widgets/settings/settings_form_parts.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"

#include <QAbstractButton>
#include <QApplication>

#include <QSlider>

namespace quorvan::test {
namespace {

using TileList = QStringList;

class SettingsScreenTest : public SettingsFixture {};

TEST_F(SettingsScreenTest, SearchIsASubstringOfAWordInAnyCase)
{
    show();
    // The word Unlock contains the query as well, so two tiles match, both in the security
    // section.
    screen->setQuery(QStringLiteral("LOCK"));
    EXPECT_EQ(tiles(), (TileList{"biometricUnlock", "autoLock"}));
    // One list per column: at the default width of 1000 there are two, and the second stays as an
    // empty list when nothing falls into it.
    EXPECT_EQ(screen->shownSections(), (std::vector<QStringList>{{"security"}, {}}));

    screen->setQuery(QStringLiteral("clip"));
    EXPECT_EQ(tiles(), TileList{"clipboardClear"});
    // The query is compared as a whole with single words, so one that contains a space finds
    // nothing, even though its first word alone would.
    screen->setQuery(QStringLiteral("clipboard settings"));
    EXPECT_TRUE(tiles().isEmpty());
    screen->setQuery(QStringLiteral("zzzz"));
    EXPECT_TRUE(tiles().isEmpty());
    EXPECT_TRUE(window->findChildren<QLabel*>(QStringLiteral("settingsSectionTitle")).isEmpty() ||
                std::none_of(window->findChildren<QLabel*>(QStringLiteral("settingsSectionTitle")).begin(),
                             window->findChildren<QLabel*>(QStringLiteral("settingsSectionTitle")).end(),
                             [](QLabel* l) { return l->isVisible(); }));
}

TEST_F(SettingsScreenTest, ATileRequestNarrowsToThatTileAndRunsItOnce)
{
    show();
    // A request carries the key of a tile, the text for the search field and whether to run the
    // tile's action. The key is not the tile's own name: "update" leads to checkForUpdates.
    requests.publish({QStringLiteral("update"), QStringLiteral("Check for Updates"), true});
    settle();
    EXPECT_EQ(tiles(), TileList{"checkForUpdates"});
    EXPECT_EQ(screen->searchField()->text(), QStringLiteral("Check for Updates"));
    EXPECT_EQ(updateChecks, 1);
    // The screen takes the request out of the holder, so a later rebuild can't run the action a
    // second time.
    EXPECT_FALSE(requests.hasRequest());

    // Without the run flag the request only narrows the list, and the count of update checks stays
    // at 1.
    requests.publish({QStringLiteral("biometric"), QStringLiteral("Biometric Unlock"), false});
    settle();
    EXPECT_EQ(tiles(), TileList{"biometricUnlock"});
    EXPECT_EQ(updateChecks, 1);

    // The navigation entry's empty request clears the narrowing and the search text.
    requests.publish({});
    settle();
    EXPECT_EQ(screen->searchField()->text(), QString());
    EXPECT_GT(tiles().size(), 30);

    // Typing ends a narrowing.
    requests.publish({QStringLiteral("version"), std::nullopt, false});
    settle();
    EXPECT_EQ(tiles(), TileList{"version"});
    // Typing drops the tile id and searches by text instead, so the schema version, hidden by the
    // narrowing, comes back as a match for "ver".
    QTest::keyClicks(screen->searchField(), QStringLiteral("ver"));
    settle();
    EXPECT_FALSE(screen->tileId().has_value());
    EXPECT_TRUE(tiles().contains(QStringLiteral("schemaVersion")));
}

TEST_F(SettingsScreenTest, ARequestMadeBeforeTheScreenExistsWaitsForIt)
{
    // The holder belongs to the fixture and not to the window, so it can keep a request until a
    // screen is there to take it.
    requests.publish({QStringLiteral("update"), QStringLiteral("Check"), true});
    show();
    EXPECT_EQ(tiles(), TileList{"checkForUpdates"});
    EXPECT_EQ(updateChecks, 1);
}

TEST_F(SettingsScreenTest, ARunRequestForATileNotShownRunsNothing)
{
    show();
    // The radius tile exists only with rounded borders. Showing it once and hiding it again makes
    // sure that the screen has already built it, action included, before the request arrives.
    awaitTask(vm->setBorderStyle(QStringLiteral("rounded")));
    settle();
    ASSERT_TRUE(tiles().contains(QStringLiteral("borderRadius")));
    awaitTask(vm->setBorderStyle(QStringLiteral("flat")));
    settle();
    EXPECT_FALSE(tiles().contains(QStringLiteral("borderRadius")));
    // An action stored by the earlier build must not run now that the tile is hidden.
    requests.publish({QStringLiteral("radius"), QStringLiteral("Border Radius"), true});
    settle();
    // The request still narrows to the named tile, and as that one is hidden the list is empty. No
    // dialog opens, and runTile reports false for a tile that isn't shown.
    EXPECT_TRUE(tiles().isEmpty());
    EXPECT_EQ(nav->openRouteCount(), 0);
    EXPECT_FALSE(screen->runTile(QStringLiteral("radius")));
}

// A width, a window height and the number of columns they should give.
struct ColumnCase {
    const char* name;
    int width;
    int height;
    int columns;
};

// Takes the parameter through WithParamInterface because the fixture already derives from the
// Google Test base class, which TestWithParam would bring in a second time.
class SettingsColumns : public SettingsScreenTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(SettingsColumns, ColumnCountFollowsTheWidth)
{
    const ColumnCase& c = GetParam();
    EXPECT_EQ(settingsColumnCount(c.width, QSize(c.width, c.height)), c.columns);
}

// The limits are exclusive: 1201 gives three columns and 1200 two, 801 gives two and 800 one. A
// low window gets a second column sooner, so 700 by 450 has two although 700 is under the usual
// limit, while 600 by 450 still has one.
INSTANTIATE_TEST_SUITE_P(Widths, SettingsColumns,
                         ::testing::Values(ColumnCase{"w1201", 1201, 900, 3},
                                           ColumnCase{"w1200", 1200, 900, 2}, ColumnCase{"w801", 801, 900, 2},
                                           ColumnCase{"w800", 800, 900, 1},
                                           ColumnCase{"wideButShort", 700, 450, 2},
                                           ColumnCase{"narrowShort", 600, 450, 1}),
                         [](const auto& info) { return test::caseName(info.param.name); });

TEST(SettingsColumnLayout, SectionsGoToTheLightestColumn)
{
    // Account 5, Security 4, Appearance 10, Language & Region 4, Backups 1, Data 5, Privacy 1, About 5.
    const std::vector<int> counts{5, 4, 10, 4, 1, 5, 1, 5};
    // A section weighs its tiles plus 2 and goes to the lightest column so far, the first one on a
    // tie. The weights are 7, 6, 12, 6, 3, 7, 3 and 7. The first three fill one column each;
    // section 3 joins the 6, sections 4 and 5 join the 7 and bring it to 17, section 6 finds 12
    // and 12 and takes the earlier column, and section 7 goes to the last.
    EXPECT_EQ(distributeSettingsSections(counts, 3),
              (std::vector<std::vector<int>>{{0, 4, 5}, {1, 3, 6}, {2, 7}}));
    // With two columns the heavy section 2 lands on the 6 and makes it 18, so the next three all
    // go to the first column, up to 23, before the second is the lighter one again.
    EXPECT_EQ(distributeSettingsSections(counts, 2),
              (std::vector<std::vector<int>>{{0, 3, 4, 5}, {1, 2, 6, 7}}));
}

TEST_F(SettingsScreenTest, ChevronsShowOnlyOnNarrowWindowsWhileOtherTrailingPartsStay)
{
    // Counts only visible widgets, since a part that is hidden for the current width may still
    // exist as a child.
    const auto count = [this](const char* name) {
        int n = 0;
        for (QWidget* w : window->findChildren<QWidget*>(QString::fromLatin1(name))) {
            n += w->isVisible() ? 1 : 0;
        }
        return n;
    };
    // The two widths lie on either side of the limit: 600 still shows chevrons, 601 no longer
    // does. Each show() builds a new window, so the second count starts afresh.
    show(600, 2400);
    EXPECT_GT(count("settingsTileChevron"), 10);
    EXPECT_EQ(count("settingsColourSwatch"), 1);
    show(601, 2400);
    EXPECT_EQ(count("settingsTileChevron"), 0);
    EXPECT_EQ(count("settingsColourSwatch"), 1);
    EXPECT_EQ(count("settingsTileTrailing"), 3); // pencil and the two open-in-new marks
    EXPECT_EQ(count("settingsTileSwitch"), 2);
}

TEST_F(SettingsScreenTest, ThreeColumnsPlaceTheSectionsAsTheirWeightsSay)
{
    show(1400, 900);
    // Followed to the end: localization (6) ties and goes to the first column, making 12; backups
    // (3) and data (7) bring the second to 16; privacy (3) makes the third 14; about (7) returns
    // to the first.
    EXPECT_EQ(screen->columnCount(), 3);
    // Signed in without a remote session: Account holds 4 tiles, Appearance 9 with flat borders;
    // weights 6, 6 and 11 after the first three sections.
    EXPECT_EQ(screen->shownSections(), (std::vector<QStringList>{{"account", "localization", "about"},
                                                                 {"security", "backups", "data"},
                                                                 {"appearance", "privacy"}}));
}

TEST_F(SettingsScreenTest, TilesShowTheStoredValues)
{
    // The values are ones that the option lists don't offer or that sit at an edge: 90 seconds,
    // zero fields, an unknown view mode, and a language without a catalogue.
    awaitTask(vm->setAutoLockTimeout(60));
    awaitTask(clipboard->setClearAfterSeconds(90));
    awaitTask(vm->setGridFieldCount(0));
    // Goes straight into the store behind the view model's back, so only the reload below brings
    // it to the tile.
    test::writeSetting(*settingsStore, QStringLiteral("default_task_view_mode"), QStringLiteral("5"));
    awaitTask(vm->setTimeZone(QStringLiteral("Asia/Ho_Chi_Minh")));
    awaitTask(vm->setAppLanguage(QStringLiteral("sv")));
    reloadSettings();
    show();
    EXPECT_EQ(subtitle("autoLock"), QStringLiteral("After 60 minutes of inactivity"));
    EXPECT_EQ(subtitle("clipboardClear"), QStringLiteral("After 1 minute"));
    EXPECT_EQ(subtitle("gridCardFields"), QStringLiteral("0 fields"));
    EXPECT_EQ(subtitle("defaultTaskView"), QStringLiteral("List"));
    EXPECT_EQ(subtitle("timeZone"), QStringLiteral("Asia / Ho Chi Minh"));
    EXPECT_EQ(subtitle("language"), QStringLiteral("sv"));
    // No title has been stored, so the tile shows the default one.
    EXPECT_EQ(subtitle("appTitle_setting"), QStringLiteral("My Vault"));
    EXPECT_EQ(subtitle("appScale"), QStringLiteral("100%"));
    // A language outside the catalogue: English applies, the stored text stays.
    EXPECT_EQ(AppLocalizations::current().localeName(), QStringLiteral("en"));
}

// A tile's chevron points the way the text reads, to the left in Urdu.
TEST_F(SettingsScreenTest, TileChevronsPointTheWayTheTextReads)
{
    for (const auto& [language, glyph] :
         {std::pair{"en", "chevron_right"}, std::pair{"ur", "chevron_left"}}) {
        // The view model stores the language, and InterfaceSettings, which was built on it,
        // applies it to the interface.
        awaitTask(vm->setAppLanguage(QString::fromLatin1(language)));
        settle();
        // At 480 pixels the window is narrow enough for chevrons, and a new one is built for each
        // language.
        show(480, 2400);
        // Checked first, because the glyphs prove nothing unless the window has really changed
        // direction.
        ASSERT_EQ(window->isRightToLeft(), QLatin1String(language) == QLatin1String("ur"));
        const auto chevrons = window->findChildren<IconLabel*>(QStringLiteral("settingsTileChevron"));
        ASSERT_GT(chevrons.size(), 10) << language;
        for (const IconLabel* chevron : chevrons) {
            EXPECT_EQ(chevron->glyphName(), QString::fromLatin1(glyph)) << language;
        }
    }
    awaitTask(vm->setAppLanguage(QStringLiteral("en")));
}

// In Urdu the counts of the tiles' texts are written in Urdu digits, the one of the one arm too.
TEST_F(SettingsScreenTest, UrduTilesWriteTheirCountsInUrduDigits)
{
    // 60 minutes and 90 seconds reach both forms of the text: the plural with two digits and the
    // singular with one, as 90 seconds count as one whole minute.
    awaitTask(vm->setAutoLockTimeout(60));
    awaitTask(clipboard->setClearAfterSeconds(90));
    awaitTask(vm->setAppLanguage(QStringLiteral("ur")));
    // Replaces only the view model; the clipboard guard stays and still holds its 90 seconds.
    reloadSettings();
    show();
    EXPECT_EQ(subtitle("autoLock"), QStringLiteral("۶۰ منٹ کی غیرفعالیت کے بعد"));
    EXPECT_EQ(subtitle("clipboardClear"), QStringLiteral("۱ منٹ کے بعد"));
    awaitTask(vm->setAppLanguage(QStringLiteral("en")));
}

TEST_F(SettingsScreenTest, AFreshVaultShowsEachSettingsDefault)
{
    // Object names of the tiles whose subtitle shows a stored value. A misspelt name would give an
    // empty text in both windows and pass unnoticed, so a new row needs the exact name.
    const QStringList rows{
        "autoLock", "clipboardClear", "appTitle_setting", "theme",           "font",
        "appScale", "gridCardFields", "borderStyle",      "defaultTaskView", "eventAlertSetting",
        "language", "dateFormat",     "timeZone",         "currency"};
    const auto shown = [&] {
        QStringList out;
        for (const QString& row : rows) {
            out << subtitle(row);
        }
        return out;
    };
    show();
    EXPECT_EQ(subtitle("clipboardClear"), QStringLiteral("After 1 minute"));
    // Taken now, because showWith() below replaces the window these texts come from.
    const QStringList held = shown();

    // Without the settings or the clipboard guard behind it, each row falls back to its
    // setting's own default, the same a fresh vault holds.
    SettingsScreenServices bare = services();
    bare.settings = nullptr;
    bare.account.clipboard = nullptr;
    showWith(bare);
    EXPECT_EQ(subtitle("clipboardClear"), QStringLiteral("After 1 minute"));
    EXPECT_EQ(shown(), held);
}

// ---------------------------------------------------------------- option dialogs

struct DialogCase {
    const char* name;
    SettingsScreen::Choice open;
    std::function<void(SettingsViewModel&, ClipboardGuard&)> arrange;
    int marked; // index of the option marked for the arranged value, -1 for none
    // Index into the dialog's options and used without a check, so it has to lie within the list.
    int choose;
    // Reads the value back as text, so that numbers, enums and strings can share one column of
    // expected results.
    std::function<QString(SettingsViewModel&, ClipboardGuard&)> read;
    const char* expected;
};

// Runs one round trip per option dialog: arrange a value, open the dialog, compare the marked
// option, click another one and read back what was stored.
class SettingsOptionDialogs : public SettingsScreenTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(SettingsOptionDialogs, MarksTheCurrentValueAndSetsTheChosenOne)
{
    const DialogCase& c = GetParam();
    c.arrange(*vm, *clipboard);
    show();
    auto task = screen->chooseSetting(c.open);
    SettingsDialog* dialog = nullptr;
    // The dialog may appear only after some turns of the event loop, so it is polled for instead
    // of being read right after the call.
    ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<SettingsDialog*>()) != nullptr; }));
    settle();
    // Collects all marked options instead of looking for one, so that a second mark fails the test
    // too.
    QList<int> marked;
    for (int i = 0; i < dialog->options().size(); ++i) {
        if (dialog->options()[i]->selected()) {
            marked << i;
        }
    }
    EXPECT_EQ(marked, c.marked < 0 ? QList<int>{} : QList<int>{c.marked});
    // A click on an option both chooses it and closes the dialog, which lets the task finish.
    QTest::mouseClick(dialog->options()[c.choose], Qt::LeftButton);
    awaitTask(std::move(task));
    EXPECT_EQ(c.read(*vm, *clipboard), QString::fromUtf8(c.expected));
}

// A stored value that the list doesn't offer marks nothing: 90 seconds, a scale of 1.25, the
// currency XYZ. Indexes are positions in the list and not stored values. The task views are listed
// as Timeline, List, Kanban, so a stored 1 (Kanban) marks index 2, and choosing index 0 stores 2.
// For the clipboard, index 4 is the last entry, five minutes, stored as 300. The cases with an
// empty `arrange` start from the default of a fresh vault.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, SettingsOptionDialogs,
    ::testing::Values(
        DialogCase{
            "autoLock", SettingsScreen::Choice::autoLock,
            [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setAutoLockTimeout(60)); }, 6, 0,
            [](SettingsViewModel& m, ClipboardGuard&) { return QString::number(m.autoLockTimeout()); }, "0"},
        DialogCase{
            "clipboard", SettingsScreen::Choice::clipboardClear,
            [](SettingsViewModel&, ClipboardGuard& g) { test::awaitTask(g.setClearAfterSeconds(90)); }, -1, 4,
            [](SettingsViewModel&, ClipboardGuard& g) { return QString::number(g.clearAfterSeconds()); },
            "300"},
        DialogCase{
            "theme", SettingsScreen::Choice::theme,
            [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setThemeMode(ThemeMode::light)); },
            1, 2, [](SettingsViewModel& m, ClipboardGuard&) { return toString(m.themeMode()); }, "dark"},
        DialogCase{
            "font", SettingsScreen::Choice::font, [](SettingsViewModel&, ClipboardGuard&) {}, 0, 1,
            [](SettingsViewModel& m, ClipboardGuard&) { return m.chosenFontFamily().value_or("none"); },
            "Roboto"},
        DialogCase{"scale", SettingsScreen::Choice::scale,
                   [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setAppScale(1.25)); }, -1, 3,
                   [](SettingsViewModel& m, ClipboardGuard&) { return QString::number(m.appScale()); },
                   "1.1"},
        DialogCase{
            "gridFields", SettingsScreen::Choice::gridFields,
            [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setGridFieldCount(0)); }, 0, 3,
            [](SettingsViewModel& m, ClipboardGuard&) { return QString::number(m.gridFieldCount()); }, "3"},
        DialogCase{"borderStyle", SettingsScreen::Choice::borderStyle,
                   [](SettingsViewModel&, ClipboardGuard&) {}, 0, 1,
                   [](SettingsViewModel& m, ClipboardGuard&) { return m.borderStyle(); }, "rounded"},
        DialogCase{
            "taskView", SettingsScreen::Choice::taskView,
            [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setDefaultTaskViewMode(1)); }, 2, 0,
            [](SettingsViewModel& m, ClipboardGuard&) { return QString::number(m.defaultTaskViewMode()); },
            "2"},
        DialogCase{"eventAlert", SettingsScreen::Choice::eventAlert,
                   [](SettingsViewModel&, ClipboardGuard&) {}, 3, 4,
                   [](SettingsViewModel& m, ClipboardGuard&) { return QString::number(m.eventAlertDays()); },
                   "14"},
        DialogCase{"language", SettingsScreen::Choice::language, [](SettingsViewModel&, ClipboardGuard&) {},
                   0, 7, [](SettingsViewModel& m, ClipboardGuard&) { return m.appLanguage(); }, "hi"},
        DialogCase{"dateFormat", SettingsScreen::Choice::dateFormat,
                   [](SettingsViewModel&, ClipboardGuard&) {}, 0, 3,
                   [](SettingsViewModel& m, ClipboardGuard&) { return m.dateFormat(); }, "yyyy-MM-dd"},
        DialogCase{"timeZone", SettingsScreen::Choice::timeZone,
                   [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setTimeZone("UTC")); }, 1, 9,
                   [](SettingsViewModel& m, ClipboardGuard&) { return m.timeZone(); }, "America/New_York"},
        DialogCase{"currency", SettingsScreen::Choice::currency,
                   [](SettingsViewModel& m, ClipboardGuard&) { test::awaitTask(m.setCurrency("XYZ")); }, -1,
                   2, [](SettingsViewModel& m, ClipboardGuard&) { return m.currency(); }, "EUR"}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST_F(SettingsScreenTest, OptionDialogListsReadAsExpected)
{
    show();
    // Opens a dialog, copies its labels and closes it by the close button, so nothing is chosen.
    // The labels are copied out before closing, as the options go with the dialog.
    const auto labels = [this](SettingsScreen::Choice open) {
        auto task = screen->chooseSetting(open);
        SettingsDialog* dialog = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (dialog = window->findChild<SettingsDialog*>()) != nullptr; }));
        QStringList out;
        for (auto* option : dialog->options()) {
            out << option->label();
        }
        QTest::mouseClick(window->findChild<QToolButton*>(QStringLiteral("settingsDialogClose")),
                          Qt::LeftButton);
        awaitTask(std::move(task));
        // Lets the closed dialog be deleted; otherwise the next call could find the old one by
        // type and read its labels.
        settle();
        return out;
    };
    EXPECT_EQ(labels(SettingsScreen::Choice::taskView), (QStringList{"Timeline", "List", "Kanban"}));
    EXPECT_EQ(
        labels(SettingsScreen::Choice::clipboardClear),
        (QStringList{"Never", "After 30 seconds", "After 1 minute", "After 2 minutes", "After 5 minutes"}));
    const QStringList languages = labels(SettingsScreen::Choice::language);
    ASSERT_EQ(languages.size(), 18);
    EXPECT_EQ(languages.mid(0, 4),
              (QStringList{"System Default", "বাংলা (Bengali)", "Deutsch (German)", "English"}));
    EXPECT_EQ(labels(SettingsScreen::Choice::scale).first(), QStringLiteral("80%"));
    const QStringList fonts = labels(SettingsScreen::Choice::font);
    EXPECT_EQ(fonts.first(), QStringLiteral("Default (Nunito)"));
    EXPECT_EQ(labels(SettingsScreen::Choice::currency).at(1), QStringLiteral("USD - $"));
    EXPECT_EQ(labels(SettingsScreen::Choice::timeZone).size(), 69);
    // Dismissing changed nothing.
    EXPECT_EQ(vm->appLanguage(), QStringLiteral("system"));
}

// The German titles are the longest that still fit the widest dialog: each shows in full, and
// one too long for it ends in an ellipsis rather than a letter cut through.
TEST_F(SettingsScreenTest, OptionDialogTitlesShowInFullWhereTheyFit)
{
    awaitTask(vm->setAppLanguage(QStringLiteral("de")));
    show(1300, 900);
    // Walks through all choices by number, which relies on currency being the last enumerator and
    // on the values running from 0 without a gap. A choice added after it would not be visited.
    for (int i = 0; i <= int(SettingsScreen::Choice::currency); ++i) {
        auto task = screen->chooseSetting(SettingsScreen::Choice(i));
        SettingsDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<SettingsDialog*>()) != nullptr; }));
        settle();
        const auto* title = dialog->findChild<QLabel*>(QStringLiteral("settingsDialogTitle"));
        ASSERT_TRUE(title);
        SCOPED_TRACE(title->text().toStdString());
        // Checks the type too, since a plain label would cut an overlong title off instead of
        // ending it in an ellipsis.
        EXPECT_TRUE(qobject_cast<const ElidedLine*>(title));
        // Compares the width the text needs in its own font with the room inside the label, so a
        // title that had to be shortened fails here.
        EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
        EXPECT_LE(dialog->width(), 400);
        QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("settingsDialogClose")),
                          Qt::LeftButton);
        awaitTask(std::move(task));
        // The closed dialog has to be gone before the next turn, which looks for a dialog by type
        // alone.
        settle();
    }
}

TEST_F(SettingsScreenTest, TheRadiusSliderStoresWhileItMoves)
{
    awaitTask(vm->setBorderStyle(QStringLiteral("rounded")));
    show();
    auto task = screen->showBorderRadiusDialog();
    QSlider* slider = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (slider = window->findChild<QSlider*>("borderRadiusSlider")) != nullptr; }));
    // One step of the slider stands for 4 pixels, so position 2 is the initial radius of 8 and
    // position 3 gives 12.
    EXPECT_EQ(slider->value() * 4, 8);
    slider->setValue(3);
    // Stored while the dialog is still open, so Done only closes it and has nothing left to save.
    EXPECT_EQ(vm->borderRadius(), 12.0);
    EXPECT_EQ(window->findChild<QLabel*>("borderRadiusValue")->text(), QStringLiteral("12"));
    QTest::mouseClick(window->findChild<QPushButton*>("borderRadiusDone"), Qt::LeftButton);
    awaitTask(std::move(task));
    EXPECT_EQ(vm->borderRadius(), 12.0);
    // The tile follows the stored value once the screen has redrawn.
    EXPECT_TRUE(waitUntil([&] { return subtitle("borderRadius") == QStringLiteral("12"); }))
        << subtitle("borderRadius").toStdString();
}

TEST_F(SettingsScreenTest, TheColourPickerStoresOnlyOnSelect)
{
    show();
    auto cancelled = screen->showColorPickerDialog();
    ColorPickerDialog* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = window->findChild<ColorPickerDialog*>()) != nullptr; }));
    // The choice lives in the dialog alone until it is confirmed, so after cancelling the default
    // colour is still stored.
    picker->setSelectedColor(QColor(0xFF2196F3));
    QTest::mouseClick(window->findChild<QPushButton*>("colorPickerCancel"), Qt::LeftButton);
    awaitTask(std::move(cancelled));
    EXPECT_EQ(vm->primaryColorValue(), SettingsViewModel::kDefaultPrimaryColor);
    settle();

    auto chosen = screen->showColorPickerDialog();
    picker = nullptr;
    // The cancelled picker may still be a child of the window, so the visible one is looked for
    // and not just the first of its type.
    ASSERT_TRUE(waitUntil([&] {
        for (auto* d : window->findChildren<ColorPickerDialog*>()) {
            if (d->isVisible()) {
                picker = d;
            }
        }
        return picker && picker->isVisible();
    }));
    picker->setSelectedColor(QColor(0xFF4CAF50));
    QTest::mouseClick(window->findChild<QPushButton*>("colorPickerSelect"), Qt::LeftButton);
    awaitTask(std::move(chosen));
    EXPECT_EQ(vm->primaryColorValue(), 0xFF4CAF50u);
    // The stored colour has also reached the appearance shared by the whole process, without a
    // call by the test.
    EXPECT_EQ(currentAppearance().primaryColor, 0xFF4CAF50u);
}

// Right to left the palette reads from the right, and the keys start on the colour in use.
TEST_F(SettingsScreenTest, TheColourPickerMirrorsItsPaletteAndStartsTheKeysOnTheChosenColour)
{
    // Set before the picker opens, since the dialog starts from the stored colour.
    awaitTask(vm->setPrimaryColor(QColor(0xFF4CAF50)));
    awaitTask(vm->setAppLanguage(QStringLiteral("ur")));
    show();
    // Qt reports a focus widget only while one of the application's windows is active, so the
    // check on the keys needs this.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto picker = screen->showColorPickerDialog();
    settle();
    auto* dialog = window->findChild<ColorPickerDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->layoutDirection(), Qt::RightToLeft);
    const QList<QAbstractButton*> swatches =
        dialog->findChildren<QAbstractButton*>(QStringLiteral("paletteSwatch"));
    ASSERT_EQ(swatches.size(), ColorPickerDialog::materialColors().size());
    // Swatches are found in palette order, and their left edges are mapped into the dialog so that
    // they can be compared. In a mirrored row a lower index has the larger x.
    const auto x = [&](int i) { return swatches[i]->mapTo(dialog, QPoint()).x(); };
    EXPECT_GT(x(0), x(1)) << "the first colour sits at the right";
    EXPECT_GT(x(1), x(2));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    // A swatch's accessible name is its colour in hex, which tells the focused one apart without
    // knowing its index.
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), QStringLiteral("#4caf50"))
        << "the keys are with " << QApplication::focusWidget()->accessibleName().toStdString();
    QTest::mouseClick(window->findChild<QPushButton*>("colorPickerCancel"), Qt::LeftButton);
    awaitTask(std::move(picker));
    awaitTask(vm->setAppLanguage(QStringLiteral("en")));
}

TEST_F(SettingsScreenTest, TheDeviceNameDialogStoresTheTextAsTyped)
{
    show();
    auto task = screen->showEditTitleDialog();
    EditAppTitleDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<EditAppTitleDialog*>()) != nullptr; }));
    // The field is empty and not filled with the default, so saving can't turn the hint into a
    // stored title.
    EXPECT_EQ(dialog->field()->text(), QString()); // "My Vault" shows as the hint
    EXPECT_EQ(dialog->field()->placeholderText(), QStringLiteral("My Vault"));
    // The spaces at both ends are there to show that the text is stored untrimmed.
    dialog->field()->setText(QStringLiteral("  Desk  "));
    QTest::mouseClick(window->findChild<QPushButton*>("editAppTitleSave"), Qt::LeftButton);
    awaitTask(std::move(task));
    EXPECT_EQ(vm->vaultTitle(), QStringLiteral("  Desk  "));

    auto closed = screen->showEditTitleDialog();
    dialog = nullptr;
    // Picks the visible dialog, as the one just saved may not have been deleted yet.
    ASSERT_TRUE(waitUntil([&] {
        for (auto* d : window->findChildren<EditAppTitleDialog*>()) {
            if (d->isVisible()) {
                dialog = d;
            }
        }
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("  Desk  "));
    dialog->field()->setText(QStringLiteral("Other"));
    // Closing by the button in the corner discards the text typed in, and the title saved before
    // stays.
    QTest::mouseClick(dialog->findChild<QToolButton*>("editAppTitleClose"), Qt::LeftButton);
    awaitTask(std::move(closed));
    EXPECT_EQ(vm->vaultTitle(), QStringLiteral("  Desk  "));
}

TEST_F(SettingsScreenTest, TheDatabaseTileOpensTheAnalytics)
{
    show();
    static_cast<void>(screen->runTile(QStringLiteral("version"))); // stores no action
    QWidget* db = tile(QStringLiteral("database"));
    ASSERT_TRUE(db);
    QTest::mouseClick(db, Qt::LeftButton);
    // The click starts a coroutine through the screen, so the counter is waited for and not read
    // at once.
    EXPECT_TRUE(waitUntil([this] { return analyticsOpened == 1; }));
}

// Every tile with an action is a Tab stop, ringed when the keys reach it, and Enter or Space
// runs it as a click does.
TEST_F(SettingsScreenTest, TabReachesEveryTileWithItsRingAndEnterOrSpaceRunsIt)
{
    FocusRing::install();
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* search = window->findChild<SearchField*>();
    ASSERT_TRUE(search);
    // Gives the Tab key a known starting point, so the order in which tiles are reached is the
    // same on each run.
    search->setFocus(Qt::OtherFocusReason);
    QStringList reached;
    // The loop ends at the database tile, so the other tiles checked below have to come before it
    // in the Tab order. The limit of 200 stops the test if that tile is never reached.
    for (int i = 0; i < 200 && !reached.contains(QStringLiteral("database")); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // Tab also stops at widgets that aren't tiles; the property tells them apart.
        if (focused && focused->property("settingsTile").toBool()) {
            reached << focused->objectName().mid(QStringLiteral("settingsTile_").size());
            EXPECT_EQ(FocusRing::of(window.get())->target(), focused) << reached.last().toStdString();
        }
    }
    for (const char* name : {"twoFactorAuth", "language", "autoLock", "theme", "database"}) {
        EXPECT_TRUE(reached.contains(QString::fromLatin1(name)))
            << name << " of " << reached.join(' ').toStdString();
    }
    const struct {
        const char* tile;
        Qt::Key key;
    } presses[] = {{"language", Qt::Key_Return}, {"language", Qt::Key_Space}};
    for (const auto& press : presses) {
        QWidget* t = tile(QString::fromLatin1(press.tile));
        ASSERT_TRUE(t);
        // Focus is set again for each key because the dialog opened by the previous one has taken
        // it.
        t->setFocus(Qt::TabFocusReason);
        QTest::keyClick(t, press.key);
        // The dialog opens as a route of the navigator. It is dismissed and waited out before the
        // next key, or the second pass would take the first dialog for its own.
        ASSERT_TRUE(waitUntil([this] { return nav->topRoute() != nullptr; })) << press.key;
        nav->topRoute()->dismiss();
        ASSERT_TRUE(waitUntil([this] { return nav->topRoute() == nullptr; }));
    }
    QWidget* db = tile(QStringLiteral("database"));
    db->setFocus(Qt::TabFocusReason);
    QTest::keyClick(db, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([this] { return analyticsOpened == 1; }));
}

// ---------------------------------------------------------------- restyling

TEST_F(SettingsScreenTest, ThemeColourScaleAndLanguageRestyleTheOpenWindow)
{
    show();
    // Subtitle and window colour are noted before any change, as what follows is compared with
    // them.
    const QString englishTitle = subtitle("theme");
    const QColor lightWindow = window->palette().color(QPalette::Window);
    awaitTask(vm->setThemeMode(ThemeMode::dark));
    settle();
    EXPECT_TRUE(currentTheme().dark);
    EXPECT_NE(window->palette().color(QPalette::Window), lightWindow);
    EXPECT_EQ(subtitle("theme"), QStringLiteral("Dark"));

    awaitTask(vm->setPrimaryColor(QColor(0xFF1E88E5)));
    settle();
    EXPECT_EQ(currentAppearance().primaryColor, 0xFF1E88E5u);
    const auto* header = window->findChild<QLabel*>(QStringLiteral("settingsSectionTitle"));
    ASSERT_TRUE(header);
    // The heading in the chosen blue's tone that reads on the dark surface; fills keep the blue.
    EXPECT_EQ(header->palette().color(QPalette::WindowText), currentTheme().primaryText);
    EXPECT_EQ(currentTheme().scheme.primary, QColor(0xFF1E88E5));

    const int before =
        subtitle("theme").isEmpty() ? 0 : tile("theme")->findChild<QLabel*>()->font().pixelSize();
    awaitTask(vm->setAppScale(1.5));
    settle();
    EXPECT_EQ(currentTheme().textScale, 1.5);
    // The tile is looked up anew after the change, since a restyle may have replaced its widgets.
    const auto* title = tile("theme")->findChild<QLabel*>(QStringLiteral("settingsTileTitle"));
    EXPECT_GT(title->font().pixelSize(), before);

    awaitTask(vm->setAppLanguage(QStringLiteral("de")));
    settle();
    EXPECT_EQ(AppLocalizations::current().localeName(), QStringLiteral("de"));
    // Differs from both earlier texts, so neither a leftover in English nor the old theme name
    // would pass.
    EXPECT_NE(subtitle("theme"), QStringLiteral("Dark"));
    EXPECT_NE(subtitle("theme"), englishTitle);
}

TEST_F(SettingsScreenTest, Screenshots)
{
    // Rounded borders bring in the radius tile, so the pictures include it. The test checks little
    // beyond that the files can be written; the pictures are there to be looked at. shoot()
    // settles first, so each change is on screen before it is taken.
    awaitTask(vm->setBorderStyle(QStringLiteral("rounded")));
    show(1300, 1000);
    shoot(QStringLiteral("settings_light"));
    awaitTask(vm->setThemeMode(ThemeMode::dark));
    shoot(QStringLiteral("settings_dark"));
    awaitTask(vm->setThemeMode(ThemeMode::light));
    awaitTask(vm->setAppLanguage(QStringLiteral("hi")));
    shoot(QStringLiteral("settings_hindi"));
    awaitTask(vm->setAppLanguage(QStringLiteral("ur")));
    settle();
    EXPECT_EQ(window->layoutDirection(), Qt::RightToLeft);
    shoot(QStringLiteral("settings_urdu"));
    awaitTask(vm->setAppLanguage(QStringLiteral("en")));
    // Opens a new, narrow window; the dialogs below are pictured over this one.
    show(420, 900);
    shoot(QStringLiteral("settings_narrow"));
    auto task = screen->chooseSetting(SettingsScreen::Choice::language);
    settle();
    shoot(QStringLiteral("settings_language_dialog"));
    QTest::mouseClick(window->findChild<QToolButton*>(QStringLiteral("settingsDialogClose")), Qt::LeftButton);
    awaitTask(std::move(task));
    auto picker = screen->showColorPickerDialog();
    settle();
    shoot(QStringLiteral("settings_colour_picker"));
    QTest::mouseClick(window->findChild<QPushButton*>("colorPickerCancel"), Qt::LeftButton);
    awaitTask(std::move(picker));
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

// Returns the first button of that name that can be seen, or null, so waiting on it also waits
// until its dialog is shown and not merely created.
QAbstractButton* visibleButton(QWidget* root, const QString& name)
{
    for (auto* b : root->findChildren<QAbstractButton*>(name)) {
        if (b->isVisible()) {
            return b;
        }
    }
    return nullptr;
}

TEST_F(SettingsScreenTest, AnAccountDeletedAnswerRemovesNothingWithoutTheMasterPassword)
{
    show();
    SignInServices account;
    account.auth = auth;
    account.settings = settingsStore;
    // The flows are built directly, not through a tile, because the test plays the part of a
    // server answering that the account is gone.
    SettingsAccountFlows flows(account, {}, {});
    auto task = flows.handleAccountDeleted(screen);
    QLabel* message = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (message = window->findChild<QLabel*>("accountDeletedMessage")) != nullptr; }));
    // Compared through the catalogue key, so rewording the message doesn't break the test.
    EXPECT_EQ(message->text(), AppLocalizations::current().text(l10n::key::accountDeletedConfirmWipe));
    QAbstractButton* ok = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Cleared on each attempt so that no pointer from an earlier one is kept. The loop runs to
        // its end, so the last button among the dialog's children is the one taken.
        ok = nullptr;
        for (auto* b :
             window->findChild<QWidget*>("accountDeletedDialog")->findChildren<QAbstractButton*>()) {
            ok = b;
        }
        return ok != nullptr;
    }));
    QTest::mouseClick(ok, Qt::LeftButton);
    // The master password is asked for; cancelling keeps the vault and its keys.
    QAbstractButton* cancel = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (cancel = visibleButton(window.get(), "removeAccountCancel")) != nullptr; }));
    QTest::mouseClick(cancel, Qt::LeftButton);
    awaitTask(std::move(task));
    // Still being signed in shows that the session was kept, and the password still being accepted
    // shows that what it is checked against was not removed.
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(awaitTask(auth->verifyPassword(QStringLiteral("pass word 1"))));
}

} // namespace
} // namespace quorvan::test
