/*
 * Tests the import screens from the file choice to the items stored in the vault, and some of
 * their controls on their own. The preview tests hand parsed items straight to the preview screen,
 * while the mapping tests write a CSV file, let the scripted dialog answer with it and walk
 * through the whole flow. In both cases the screen runs as a coroutine that stays suspended while
 * the test clicks. The test therefore closes the screen first and awaits the task afterwards;
 * awaiting it earlier would wait for a click that never comes. Many steps build on the state left
 * by earlier ones, so their order within a test matters.
 */
#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "services/import_export/csv_format_detector.h"
#include "support/test_env.h"
#include "viewmodels/csv_mapping_view_model.h"
#include "widgets/import_export/column_mapping_row.h"
#include "widgets/import_export/csv_mapping_screen.h"
#include "widgets/import_export/import_export_flows.h"
#include "widgets/import_export/import_flow_fixture.h"
#include "widgets/import_export/import_preview_screen.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

// Each item gets the same two fields: one without a label, to show the fallback to the key, and a
// password with its own label.
ParsedItem parsed(const QString& id, const QString& name, const QString& type, qint64 modified)
{
    ParsedItem item;
    item.id = id;
    item.name = name;
    item.type = type;
    item.lastModified = modified;
    item.fields = {
        nlohmann::ordered_json{{"key", "username"}, {"label", ""}, {"value", "me"}, {"type", "text"}},
        nlohmann::ordered_json{
            {"key", "password"}, {"label", "Secret"}, {"value", "pw"}, {"type", "password"}}};
    return item;
}

// Adds helpers for opening the preview and for finding and clicking widgets. The window starts 420
// wide, which gives the mapping screen its narrow layout; tests resize it to 900 for the wide one.
class ImportScreens : public test::ImportFlowFixture {
  protected:
    ImportScreens() : ImportFlowFixture(QSize(420, 760)) {}
    // The task is kept in previewTask because the screen's answer arrives only after the test has
    // closed it. The result is taken by value, so a test can go on comparing with its own copy.
    // Returns null if the screen does not appear.
    ImportPreviewScreen* openPreview(VaultParseResult result, bool external)
    {
        previewTask = std::make_unique<QCoro::Task<bool>>(ImportPreviewScreen::open(
            page(), {vault.importer, vault.auth, vault.items}, std::move(result), external));
        auto* screen = shown<ImportPreviewScreen>(QStringLiteral("importPreviewScreen"));
        waitUntil([&] { return screen != nullptr && !screen->isLoading(); });
        return screen;
    }
    // The live widget of that name inside `parent` (rebuilt parts linger hidden until deleted).
    template <class W> W* live(QWidget* parent, const QString& name = QString())
    {
        // A click rebuilds the row through the event loop: let that run first.
        EXPECT_TRUE(test::runPendingEvents());
        // Unlike shown, this searches below one parent and does not wait. Without a name it
        // matches on the widget type alone.
        for (W* w : parent->findChildren<W*>(name)) {
            if (w->isVisible()) {
                return w;
            }
        }
        return nullptr;
    }
    void click(QWidget* w)
    {
        // The assertion leaves only this helper: a null widget records a failure and the calling
        // test runs on.
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }

    // Awaiting moves the task out, so each opened preview is awaited once.
    std::unique_ptr<QCoro::Task<bool>> previewTask;
};

TEST_F(ImportScreens, PreviewSelectsEverythingSearchesAndFollowsTheSelection)
{
    VaultParseResult result;
    for (int i = 0; i < 8; ++i) {
        // Times rise with the number, which makes id7 the newest of all ten items; the two cards
        // carry far smaller values.
        result.items << parsed(QStringLiteral("id%1").arg(i), QStringLiteral("Site %1").arg(i),
                               QStringLiteral("password"), 1700000000000 + i);
    }
    result.items << parsed(QStringLiteral("card"), QStringLiteral("Visa"), QStringLiteral("credit_card"), 1);
    result.items << parsed(QStringLiteral("card2"), QStringLiteral("Other"), QStringLiteral("credit_card"),
                           2);
    // The second value is the id of the item the file belongs to. One file goes with a card and
    // one with a password item, so deselecting the cards later lowers the file count from 2 to 1.
    result.files << ParsedFile{
        QStringLiteral("f1"), QStringLiteral("card"), QStringLiteral("a.pdf"), {}, 3, {}, -1};
    result.files << ParsedFile{
        QStringLiteral("f2"), QStringLiteral("id1"), QStringLiteral("b.pdf"), {}, 3, {}, -1};
    ImportPreviewScreen* screen = openPreview(result, true);
    ASSERT_NE(screen, nullptr);
    auto* title = shown<QLabel>(QStringLiteral("importSelectionTitle"));
    EXPECT_EQ(title->text(), QStringLiteral("Select All (10/10)"));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("importFilesNotice"))->text(),
              QStringLiteral("2 files will be attached to their items"));
    shoot(QStringLiteral("preview-external"), {420, 900});

    // A type key finds items whose names do not hold it.
    auto* search = shown<QLineEdit>(QStringLiteral("importPreviewSearch"));
    QTest::keyClicks(search, QStringLiteral("credit"));
    EXPECT_EQ(screen->filteredItems().size(), 2);
    // Both listed cards are selected, so the click deselects them and leaves the eight hidden
    // items alone: 10 - 2 = 8.
    click(shown(QStringLiteral("importSelectAll")));
    EXPECT_EQ(title->text(), QStringLiteral("Select All (8/10)")) << "only the listed items are deselected";
    EXPECT_EQ(shown<QLabel>(QStringLiteral("importFilesNotice"))->text(),
              QStringLiteral("1 file will be attached to its item"));
    search->clear();
    // Set directly too, so the checks below start from the full list however the cleared field
    // reports its change.
    screen->setQuery(QString());
    // With 8 of 10 selected the box is not checked; a partial selection does not count as all.
    EXPECT_FALSE(shown<AppCheckbox>(QStringLiteral("importSelectAll"))->isChecked());

    // Toggling a row through its check box area; the rest of the row opens the detail page.
    auto* list = shown<QListView>(QStringLiteral("importPreviewList"));
    const QRect first = list->visualRect(list->model()->index(0, 0));
    // 20 pixels from the left edge falls on the check box area, while the later click 40 pixels
    // from the right edge falls outside it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 20, first.center().y()));
    EXPECT_EQ(title->text(), QStringLiteral("Select All (9/10)")) << "Other, listed first, is chosen again";
    QString opened;
    // Replacing the handler records the id instead of opening the detail page, so the list stays
    // in front for the next steps.
    screen->openDetail = [&](const ParsedItem& item) { opened = item.id; };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.right() - 40, first.center().y()));
    EXPECT_EQ(opened, QStringLiteral("card2")) << "name order puts Other first";

    // Sorted by name, newest first by time.
    screen->setSortOption(SortOption::modifiedDesc);
    // filteredItems holds indexes into the parsed items, not the items themselves. The screen got
    // a copy in the same order, so they fit the test's result as well.
    EXPECT_EQ(result.items[screen->filteredItems().first()].id, QStringLiteral("id7"));

    // Nothing selected: the import button is disabled.
    click(shown(QStringLiteral("importSelectAll")));
    click(shown(QStringLiteral("importSelectAll")));
    EXPECT_EQ(title->text(), QStringLiteral("Select All (0/10)"));
    EXPECT_FALSE(shown<QPushButton>(QStringLiteral("confirmButton"))->isEnabled());
    click(shown(QStringLiteral("cancelButton")));
    // Cancelling answers false, and the vault stays empty.
    EXPECT_FALSE(awaitTask(std::move(*previewTask)));
    EXPECT_TRUE(vaultItems().isEmpty());
}

TEST_F(ImportScreens, OwnExportShowsPresentItemsAsRefreshAndOptionsExcludeEachOther)
{
    // The parsed item below reuses the id of this stored item, which is how the preview recognises
    // it as present.
    const QString id =
        vault.addItem(QStringLiteral("Mail"), QStringLiteral("password"), nlohmann::ordered_json::array());
    VaultParseResult result;
    result.items << parsed(id, QStringLiteral("Mail"), QStringLiteral("password"), 5);
    ImportPreviewScreen* screen = openPreview(result, false);
    EXPECT_EQ(screen->statusOf(result.items[0]), ParsedItemStatusKind::updated);
    click(shown(QStringLiteral("replaceExistingBox")));
    EXPECT_TRUE(shown<AppCheckbox>(QStringLiteral("replaceExistingBox"))->isChecked());
    // The two options exclude each other: choosing this one has to clear the one chosen just
    // before.
    click(shown(QStringLiteral("addAsNewBox")));
    EXPECT_TRUE(shown<AppCheckbox>(QStringLiteral("addAsNewBox"))->isChecked());
    EXPECT_FALSE(shown<AppCheckbox>(QStringLiteral("replaceExistingBox"))->isChecked());
    shoot(QStringLiteral("preview-own-export"), {420});
    screen->openDetail(result.items[0]);
    ASSERT_NE(shown(QStringLiteral("importItemDetail")), nullptr);
    shoot(QStringLiteral("preview-item-detail"), {420, 900});
    click(shown(QStringLiteral("importDetailBack")));
    // The detail page has to be gone before the click on the confirm button, which belongs to the
    // preview beneath it.
    EXPECT_TRUE(waitUntil([&] { return allShown(QStringLiteral("importItemDetail")).isEmpty(); }));
    click(shown(QStringLiteral("confirmButton")));
    EXPECT_TRUE(awaitTask(std::move(*previewTask))) << "an import without errors closes with true";
    // The item already present stays and the imported copy joins it, because adding as new was the
    // last option chosen.
    EXPECT_EQ(vaultItems().size(), 2) << "imported under a new id";
}

TEST_F(ImportScreens, FailedFileKeepsThePreviewOpenWithDetails)
{
    VaultParseResult result;
    result.items << parsed(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("password"), 5);
    // Larger than an attachment may be: the file fails, the item is imported.
    result.files << ParsedFile{QStringLiteral("f"),
                               QStringLiteral("a"),
                               QStringLiteral("big.bin"),
                               {},
                               ImportService::kMaxAttachmentBytes + 1,
                               {},
                               -1};
    ImportPreviewScreen* screen = openPreview(result, true);
    click(shown(QStringLiteral("confirmButton")));
    auto* line = shown<QLabel>(QStringLiteral("importDetailsError"));
    ASSERT_NE(line, nullptr);
    // The user reads the file's name and why in the language shown; the log keeps its own line.
    EXPECT_EQ(line->text(), QStringLiteral("\u2022 File big.bin: The file is too large to attach."));
    EXPECT_EQ(allShown<QLabel>(QStringLiteral("importDetailsError")).size(), 1);
    EXPECT_TRUE(screen->isVisible()) << "the page stays open";
    ASSERT_TRUE(screen->lastResult().has_value());
    // The count covers items: the item went in although its file failed. The failure is reported
    // in errors.
    EXPECT_EQ(screen->lastResult()->imported, 1);
    EXPECT_EQ(screen->lastResult()->errors,
              QStringList{QStringLiteral("File \"big.bin\" is too large to attach")});
    shoot(QStringLiteral("preview-details"), {420});
    click(shown(QStringLiteral("importDetailsClose")));
    // The page is left through the cancel button, so the answer is false even though an item was
    // imported.
    click(shown(QStringLiteral("cancelButton")));
    EXPECT_FALSE(awaitTask(std::move(*previewTask)));
}

TEST_F(ImportScreens, DetailPageShowsFieldsAndRevealsSecretsOnRequest)
{
    ParsedItem item = parsed(QStringLiteral("a"), QStringLiteral("Mail"), QStringLiteral("password"), 5);
    // The screen is never shown, so its parts are looked up without asking whether they are
    // visible.
    ImportItemDetailScreen detail(item);
    QStringList labels;
    for (QLabel* label : detail.findChildren<QLabel*>(QStringLiteral("importDetailFieldLabel"))) {
        labels << label->text();
    }
    QStringList values;
    for (QLabel* label : detail.findChildren<QLabel*>(QStringLiteral("importDetailFieldValue"))) {
        values << label->text();
    }
    // The first field has an empty label and falls back to its key; the second shows its own
    // label.
    EXPECT_EQ(labels, (QStringList{QStringLiteral("username"), QStringLiteral("Secret")}));
    // Eight bullets stand for the two characters of "pw", so the mask does not give away the
    // length.
    EXPECT_EQ(values, (QStringList{QStringLiteral("me"), QString(8, QChar(0x2022))}))
        << "the secret is hidden";
    auto* reveal = detail.findChild<QToolButton*>(QStringLiteral("importDetailReveal"));
    ASSERT_NE(reveal, nullptr);
    reveal->click();
    // The label is looked up again after each click rather than kept, so the check holds even if
    // revealing replaces the widget. Index 1 is the password, the second field.
    EXPECT_EQ(detail.findChildren<QLabel*>(QStringLiteral("importDetailFieldValue")).at(1)->text(),
              QStringLiteral("pw"));
    reveal->click();
    EXPECT_EQ(detail.findChildren<QLabel*>(QStringLiteral("importDetailFieldValue")).at(1)->text(),
              QString(8, QChar(0x2022)));
    // Blank entries are skipped, but the chosen one comes back as it was, with its spaces.
    EXPECT_EQ(ImportItemDetailScreen::firstNonEmpty({QStringLiteral("  "), QStringLiteral(" x ")}),
              QStringLiteral(" x "));
    EXPECT_FALSE(ImportItemDetailScreen::firstNonEmpty({QString(), QStringLiteral("\t")}).has_value());
}

// A column title and whether it alone forces the column to be a password.
struct SecretTitle {
    const char* title;
    bool secret;
};

class SecretTitles : public ::testing::TestWithParam<SecretTitle> {};

TEST_P(SecretTitles, MatchTheSecretPattern)
{
    EXPECT_EQ(CsvMappingScreen::isForcedPassword(QString::fromUtf8(GetParam().title)), GetParam().secret);
}

// Case does not matter, and the secret word has to stand by itself: "PIN code" matches, "pincode"
// and "spinner" do not. An underscore separates words as a space does, so "login_password"
// matches.
INSTANTIATE_TEST_SUITE_P(Titles, SecretTitles,
                         ::testing::Values(SecretTitle{"Password", true}, SecretTitle{"login_password", true},
                                           SecretTitle{"PIN code", true}, SecretTitle{"card cvv", true},
                                           SecretTitle{"passwords", false}, SecretTitle{"pincode", false},
                                           SecretTitle{"spinner", false}),
                         [](const ::testing::TestParamInfo<SecretTitle>& info) {
                             // Test names may not contain spaces, so everything but letters is
                             // dropped: "PIN code" becomes PINcode. The names must stay distinct,
                             // and this one differs from pincode only by case.
                             QString name = QString::fromUtf8(info.param.title);
                             name.remove(QRegularExpression(QStringLiteral("[^A-Za-z]")));
                             return name.toStdString();
                         });

// Columns are addressed by position from 0: Title is 0, Website 1, Secret 2 and Comment 3. The
// last value of the second row is left empty.
const QByteArray kUnknownCsv = "Title,Website,Secret,Comment,Born\n"
                               "Mail,https://mail.example,pw1,first,2001-04-03\n"
                               "Bank,https://bank.example,pw2,second,\n";

TEST_F(ImportScreens, MappingScreenMapsImportsAndRemembers)
{
    const AppLocalizations l = AppLocalizations::current();
    // The answer stays set after use, so the second flow at the end of this test picks the same
    // file again.
    dialogs.open = {{QUrl::fromLocalFile(writeFile(QStringLiteral("mine.csv"), kUnknownCsv)),
                     QStringLiteral("mine.csv")}};
    // Runs until it needs the user and then stays suspended. It is awaited only after the last
    // click.
    auto flow = ImportHelper::startImportFlow(page(), services);
    auto* screen = shown<CsvMappingScreen>(QStringLiteral("csvMappingScreen"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("csvMappingTitle"))->text(), QStringLiteral("Set up import"));
    // The header line is not counted: three lines in the file make two rows.
    EXPECT_EQ(shown<QLabel>(QStringLiteral("csvFileIdentity"))->text(), QStringLiteral("mine.csv · 2 rows"));
    EXPECT_FALSE(screen->isWide());
    EXPECT_EQ(allShown(QStringLiteral("csvMappingTableHead")).size(), 0);
    shoot(QStringLiteral("mapping-unknown"), {420, 900});

    // The title column names the items: badge, no arrows, locked box.
    ColumnMappingRow* name = screen->rowFor(0);
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->inputs().setsItemName);
    EXPECT_EQ(live<QLabel>(name, QStringLiteral("csvRoleBadgeText"))->text(),
              l.text(l10n::key::csvSetsItemName));
    EXPECT_EQ(live<QToolButton>(name, QStringLiteral("csvMoveUp")), nullptr);
    EXPECT_FALSE(live<AppCheckbox>(name, QStringLiteral("csvImportBox"))->isEnabled());

    // The secret column shows bullets and a locked type once opened.
    ColumnMappingRow* secret = screen->rowFor(2);
    EXPECT_TRUE(secret->inputs().forcedPassword);
    EXPECT_EQ(live<QLabel>(secret, QStringLiteral("csvPreviewValue"))->text(), QString(8, QChar(0x2022)));
    // In the narrow layout the type control can be reached only after the row's details are
    // opened.
    click(live<QToolButton>(secret, QStringLiteral("csvToggleDetails")));
    auto* type = live<AppDropdown>(screen->rowFor(2), QStringLiteral("csvFieldType"));
    ASSERT_NE(type, nullptr);
    EXPECT_FALSE(type->combo()->isEnabled());

    // Labels: typing keeps the field (and its focus) while the model follows every key.
    click(live<QToolButton>(screen->rowFor(3), QStringLiteral("csvToggleDetails")));
    auto* label = live<LabelCombobox>(screen->rowFor(3), QStringLiteral("csv-label-Comment"));
    ASSERT_NE(label, nullptr);
    label->setFocus();
    label->selectAll();
    // The whole text is selected first, so typing replaces the proposed label instead of adding to
    // it.
    QTest::keyClicks(label, QStringLiteral("Remark"));
    label->closeMenu();
    // The pointers are compared to prove that the same widget survived the typing; a rebuilt one
    // would have lost the focus. Its object name comes from the file's header, so it can still be
    // found after the label has changed.
    EXPECT_EQ(live<LabelCombobox>(screen->rowFor(3), QStringLiteral("csv-label-Comment")), label);
    EXPECT_EQ(label->text(), QStringLiteral("Remark"));
    EXPECT_EQ(screen->rowFor(3)->inputs().label, QStringLiteral("Remark"));
    label->clear();
    // Suggestions match whatever the case. This text also remains as the column's label, and the
    // second flow expects to get it back.
    QTest::keyClicks(label, QStringLiteral("MAIL"));
    EXPECT_TRUE(label->menuShown());
    label->closeMenu();
    EXPECT_EQ(label->listedSuggestions(), (QStringList{getFieldLabel(QStringLiteral("email"), l)}));
    shoot(QStringLiteral("mapping-opened-rows"), {420});

    // Unchecking a column hides its controls and empties its example.
    click(live<AppCheckbox>(screen->rowFor(1), QStringLiteral("csvImportBox")));
    EXPECT_EQ(live<FieldPreviewTile>(screen->rowFor(1))->shownValue(), QString());
    EXPECT_EQ(live<QToolButton>(screen->rowFor(1), QStringLiteral("csvToggleDetails")), nullptr);

    // The row navigator: typed numbers are clamped by the model.
    auto* rowField = shown<QLineEdit>(QStringLiteral("csvPreviewRowField"));
    rowField->setFocus();
    // The file has two rows, so 7 becomes 2 and the samples switch to the "Bank" row.
    rowField->setText(QStringLiteral("7"));
    QTest::keyClick(rowField, Qt::Key_Return);
    EXPECT_EQ(live<QLineEdit>(screen, QStringLiteral("csvPreviewRowField"))->text(), QStringLiteral("2"));
    EXPECT_EQ(screen->rowFor(0)->inputs().sample, QStringLiteral("Bank"));

    // Wide: the table head shows.
    root->resize(900, 760);
    // The switch to the wide layout follows the resize through the event loop, so both signs of it
    // are awaited before counting.
    waitUntil([&] { return screen->isWide() && !allShown(QStringLiteral("csvMappingTableHead")).isEmpty(); });
    EXPECT_EQ(allShown(QStringLiteral("csvMappingTableHead")).size(), 1);
    shoot(QStringLiteral("mapping-edited"), {420, 900});
    // Folding the settings away leaves the room to the columns in the next pictures.
    screen->setSettingsExpanded(false);
    shoot(QStringLiteral("mapping-columns"), {420, 900});

    click(shown(QStringLiteral("csvImportPreview")));
    ASSERT_NE(shown(QStringLiteral("importPreviewList")), nullptr);
    // Moving on from the mapping to the preview writes nothing; the items are stored after the
    // confirmation.
    EXPECT_TRUE(vaultItems().isEmpty());
    click(shown(QStringLiteral("confirmButton")));
    // The flow has to finish before the vault is read, or the import might still be under way.
    awaitTask(std::move(flow));
    const QList<VaultItem> items = vaultItems();
    ASSERT_EQ(items.size(), 2);

    // The same layout again: the remembered mapping is in force, and "Clear" forgets it.
    auto again = ImportHelper::startImportFlow(page(), services);
    ASSERT_NE(shown(QStringLiteral("csvRestoredLine")), nullptr);
    // Looked up afresh, because the first flow's screen has ended and the old pointer must not be
    // used.
    screen = shown<CsvMappingScreen>(QStringLiteral("csvMappingScreen"));
    EXPECT_FALSE(screen->rowFor(1)->inputs().imported);
    EXPECT_EQ(screen->rowFor(3)->inputs().label, QStringLiteral("MAIL"));
    click(shown(QStringLiteral("csvClearSavedMapping")));
    EXPECT_TRUE(waitUntil([&] { return allShown(QStringLiteral("csvRestoredLine")).isEmpty(); }));
    // Clearing also resets the mapping on the open screen: the column unchecked in the first flow
    // is imported again.
    EXPECT_TRUE(screen->rowFor(1)->inputs().imported);
    click(shown(QStringLiteral("csvMappingCancel")));
    awaitTask(std::move(again));
}

// Same idea with semicolons as separators, and with headers that differ from the names of the
// fields they become. "Secret Word" is column 3.
const QByteArray kSemicolonCsv = "Title;Address;Login Name;Secret Word;Comments\n"
                                 "Mail;https://mail.example;me@example.org;pw1;first\n"
                                 "Bank;https://bank.example;you@example.org;pw2;second\n";

TEST_F(ImportScreens, MappingRowsNameTheFileColumnsAndKeepSecretsSecret)
{
    // Wide enough for the table layout and low enough that the page has to scroll, which the check
    // of the scroll position relies on.
    root->resize(900, 500);
    dialogs.open = {{QUrl::fromLocalFile(writeFile(QStringLiteral("semi.csv"), kSemicolonCsv)),
                     QStringLiteral("semi.csv")}};
    auto flow = ImportHelper::startImportFlow(page(), services);
    auto* screen = shown<CsvMappingScreen>(QStringLiteral("csvMappingScreen"));
    ASSERT_NE(screen, nullptr);
    waitUntil([&] { return screen->isWide(); });

    // Each row is called by the file's own header, with the field it becomes beside it.
    for (const auto& [column, header] : {std::pair{1, "Address"}, {2, "Login Name"}, {4, "Comments"}}) {
        auto* label = live<QLabel>(screen->rowFor(column), QStringLiteral("csvPreviewLabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->text().startsWith(QString::fromUtf8(header))) << label->text().toStdString();
    }

    // A column named like a secret is a password, whatever its label becomes.
    ColumnMappingRow* secret = screen->rowFor(3);
    EXPECT_TRUE(secret->inputs().forcedPassword);
    EXPECT_EQ(secret->inputs().fieldType, FieldType::password);
    EXPECT_EQ(live<QLabel>(secret, QStringLiteral("csvPreviewValue"))->text(), QString(8, QChar(0x2022)));
    // No details are opened here: in the wide layout the type control is visible in the row
    // itself.
    auto* type = live<AppDropdown>(secret, QStringLiteral("csvFieldType"));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->combo()->currentData().toString(), QStringLiteral("password"));

    // Typing a label and confirming it with Enter keeps the page where it is.
    auto* scroll = shown<QScrollArea>(QStringLiteral("csvMappingScroll"));
    // Scrolled to the very end, so that a jump back to the top would show in the value. If there
    // were nothing to scroll, the assertion below would stop the test.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    const int scrolled = scroll->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    auto* label = live<LabelCombobox>(screen->rowFor(3), QStringLiteral("csv-label-Secret Word"));
    ASSERT_NE(label, nullptr);
    label->setFocus();
    label->selectAll();
    QTest::keyClicks(label, QStringLiteral("Password"));
    label->closeMenu();
    QTest::keyClick(label, Qt::Key_Return);
    // Lets any rebuild set off by the Enter key finish before the position is compared.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(screen->rowFor(3)->inputs().label, QStringLiteral("Password"));
    EXPECT_EQ(screen->rowFor(3)->inputs().fieldType, FieldType::password);
    shoot(QStringLiteral("mapping-semicolon"), {420, 900});

    click(shown(QStringLiteral("csvImportPreview")));
    ASSERT_NE(shown(QStringLiteral("importPreviewList")), nullptr);
    click(shown(QStringLiteral("confirmButton")));
    awaitTask(std::move(flow));
    const QList<VaultItem> items = vaultItems();
    ASSERT_EQ(items.size(), 2);
    const auto payload =
        nlohmann::ordered_json::parse(awaitTask(vault.items->decryptPayload(items.first(), vault.key())));
    bool sawSecret = false;
    // Accepts either form of payload: a bare array of fields, or an object that holds them under
    // "fields".
    for (const auto& field : payload.is_array() ? payload : payload["fields"]) {
        if (field.value("label", "") == "Password") {
            sawSecret = true;
            EXPECT_EQ(field.value("type", ""), "password");
        }
    }
    // Without this the loop would also pass when no field carries the label.
    EXPECT_TRUE(sawSecret) << payload.dump();
}

TEST_F(ImportScreens, MappingWithoutUsableColumnsAsksForOne)
{
    // The file has a single column. Once it is chosen as the source of the item type, nothing is
    // left to map.
    dialogs.open = {{QUrl::fromLocalFile(writeFile(QStringLiteral("t.csv"), "Kind\npassword\nnote\n")),
                     QStringLiteral("t.csv")}};
    auto flow = ImportHelper::startImportFlow(page(), services);
    auto* screen = shown<CsvMappingScreen>(QStringLiteral("csvMappingScreen"));
    ASSERT_NE(screen, nullptr);
    auto* typeColumn = shown<AppDropdown>(QStringLiteral("csvTypeColumn"));
    ASSERT_NE(typeColumn, nullptr);
    // Entries are found by their data, which for a column is its position written as text.
    const int index = typeColumn->combo()->findData(QStringLiteral("0"));
    typeColumn->combo()->setCurrentIndex(index);
    // Qt emits activated only when a user picks an entry, not for setCurrentIndex, so the test
    // emits it itself.
    Q_EMIT typeColumn->combo()->activated(index);
    waitUntil([&] { return screen->rowFor(0) && screen->rowFor(0)->inputs().setsItemType; });
    click(shown(QStringLiteral("csvImportPreview")));
    QString text;
    // The snack bar appears through the event loop. Polling stops at the first one that has text,
    // so its labels are collected just once.
    waitUntil([&] {
        QWidget* current = nav->snackBars()->current();
        if (current != nullptr) {
            for (QLabel* label : current->findChildren<QLabel*>()) {
                text += label->text();
            }
        }
        return !text.isEmpty();
    });
    EXPECT_EQ(text, QStringLiteral("Map at least one column before continuing."));
    // The refusal leaves the page open, so the flow still has to be cancelled before it can be
    // awaited.
    EXPECT_TRUE(screen->isVisible());
    click(shown(QStringLiteral("csvMappingCancel")));
    awaitTask(std::move(flow));
}

TEST_F(ImportScreens, KnownLayoutCanBeAdjusted)
{
    dialogs.open = {
        {QUrl::fromLocalFile(writeFile(QStringLiteral("bw.csv"),
                                       "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
                                       "login_username,login_password,login_totp\n"
                                       ",,login,Mail,,,0,https://mail.example,me,pw,\n")),
         QStringLiteral("bw.csv")}};
    auto flow = ImportHelper::startImportFlow(page(), services);
    // For a layout it recognises, the flow offers the mapping behind this button instead of
    // opening it at once.
    click(shown<QPushButton>(QStringLiteral("csvAdjustMappingButton")));
    auto* screen = shown<CsvMappingScreen>(QStringLiteral("csvMappingScreen"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("csvMappingTitle"))->text(), QStringLiteral("Adjust import"));
    EXPECT_TRUE(shown<QLabel>(QStringLiteral("csvFormatBody"))->text().contains(QLatin1String("Bitwarden")));
    shoot(QStringLiteral("mapping-known"), {420, 900});
    click(shown(QStringLiteral("csvMappingCancel")));
    awaitTask(std::move(flow));
    EXPECT_TRUE(vaultItems().isEmpty());
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

TEST(ColumnMappingControls, RowNavigatorSubmitsWholeNumbersOnly)
{
    QList<int> submitted;
    RowNavigator navigator([&](int n) { submitted << n; }, {}, {}, QString(), QString(), QString());
    // A file without rows disables the field and both buttons, even though a row number of 1 is
    // passed.
    navigator.set(1, 0, false, false, QStringLiteral("of 0"));
    EXPECT_FALSE(navigator.field()->isEnabled());
    EXPECT_FALSE(navigator.previousButton()->isEnabled());
    EXPECT_FALSE(navigator.nextButton()->isEnabled());
    navigator.set(3, 5, true, true, QStringLiteral("of 5"));
    EXPECT_TRUE(navigator.field()->isEnabled());
    // Blank input submits nothing, and the field returns to the current row.
    navigator.field()->setText(QStringLiteral("  "));
    QTest::keyClick(navigator.field(), Qt::Key_Return);
    EXPECT_TRUE(submitted.isEmpty());
    EXPECT_EQ(navigator.field()->text(), QStringLiteral("3"));
    // 7 is passed on although there are only 5 rows: limiting the number is left to the receiver.
    // The callback here merely records it and never calls set, so the field goes back to 3.
    navigator.field()->setText(QStringLiteral("7"));
    QTest::keyClick(navigator.field(), Qt::Key_Return);
    EXPECT_EQ(submitted, QList<int>{7});
    EXPECT_EQ(navigator.field()->text(), QStringLiteral("3")) << "the owner's row shows until it changes";
}

TEST(ColumnMappingControls, ItemTypeDropdownReportsOnlyAChosenType)
{
    QStringList reported;
    ItemTypeDropdown dropdown(
        QStringLiteral("password"), [&](const QString& key) { reported << key; },
        QStringLiteral("Default item type"));
    std::optional<QString> answer = QStringLiteral("note");
    // Stands in for the picker. It copies the answer of the moment, so changing the variable
    // between clicks scripts the next choice.
    dropdown.pick = [&](const QWidget*) -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> chosen = answer;
        co_return chosen;
    };
    dropdown.show();
    QTest::mouseClick(&dropdown, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return reported == QStringList{QStringLiteral("note")}; }));
    // An empty answer means the picker was closed without a choice.
    answer.reset();
    QTest::mouseClick(&dropdown, Qt::LeftButton);
    // A mistaken second report would arrive through the event loop, so that runs before the count
    // is checked.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(reported.size(), 1) << "closing the picker reports nothing";
}

TEST(ColumnMappingControls, PreviewTileHidesSecretsButNotEmptiness)
{
    FieldPreviewTile tile;
    // The mask is eight bullets whatever the value's length, here four digits between spaces.
    tile.set(QStringLiteral("PIN"), QStringLiteral(" 1234 "), true);
    EXPECT_EQ(tile.shownValue(), QString(8, QChar(0x2022)));
    // A value of spaces alone counts as empty and gets no mask, so the user can see that the
    // column holds nothing in this row.
    tile.set(QStringLiteral("PIN"), QStringLiteral("   "), true);
    EXPECT_EQ(tile.shownValue(), QString());
    tile.set(QStringLiteral("Note"), QStringLiteral(" text "), false);
    EXPECT_EQ(tile.shownValue(), QStringLiteral("text"));
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

TEST_F(ImportScreens, LargeFileWarningAboveAThousandRows)
{
    QByteArray text = "Name,Url\n";
    // 1001 is the smallest count that brings up the warning.
    for (int i = 0; i < 1001; ++i) {
        text += "Site " + QByteArray::number(i) + ",https://s" + QByteArray::number(i) + ".example\n";
    }
    CsvDetection detection = CsvFormatDetector::detect(text, QStringLiteral("big.csv"));
    CsvMappingViewModel model(
        std::move(detection), [](const QString& key) { return key; }, QStringLiteral("big.csv"), nullptr,
        QString::fromUtf8(text), [](const QString&) { return std::nullopt; }, QStringLiteral("Untitled"));
    // The screen works on the model by pointer, so the model is declared first and outlives it.
    CsvMappingScreen screen(&model, {});
    screen.resize(420, 700);
    screen.show();
    // Returns the text of the visible warning, or an empty string if none shows. Events run first,
    // so a change to the model has reached the screen.
    auto warning = [&] {
        EXPECT_TRUE(test::runPendingEvents());
        for (QLabel* label : screen.findChildren<QLabel*>(QStringLiteral("csvLargeFileWarning"))) {
            if (label->isVisible()) {
                return label->text();
            }
        }
        return QString();
    };
    EXPECT_EQ(warning(), QStringLiteral("This file has 1001 items. Importing may take a few minutes."));
    // Skipping one row leaves exactly 1000, which shows that the limit itself is still without a
    // warning.
    model.setSkipRows(1);
    EXPECT_EQ(warning(), QString()) << "1000 rows show no warning";
}

} // namespace
} // namespace quorvan
