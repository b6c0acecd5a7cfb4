/*
 * Checks how CsvMappingViewModel turns a detected CSV layout into an editable column mapping. The
 * fixture's model() runs CsvFormatDetector on a text and hands the result to a new view model; the
 * tests then change columns, rows, delimiter or header and read the mapping back. The models of
 * one test share the settings store of its vault, which is how a mapping remembered by one reaches
 * the next.
 */
#include "services/import_export/csv_format_detector.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "viewmodels/csv_mapping_view_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

using test::awaitTask;

class CsvMapping : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault = test::TestVault::build().named(QStringLiteral("csvvm")).open();
        settings = &vault->settings();
        // Restoring a mapping reads from these settings, so they must be loaded before a model is
        // used.
        awaitTask(settings->ready());
    }
    std::unique_ptr<CsvMappingViewModel> model(const QString& text,
                                               const QString& fileName = QStringLiteral("f.csv"))
    {
        // Detection works on the UTF-8 bytes, while the model also gets the text itself. The label
        // lookup returns "L:" plus the key, so a looked-up label cannot be mistaken for one from
        // the header.
        CsvDetection detection = CsvFormatDetector::detect(text.toUtf8(), fileName);
        return std::make_unique<CsvMappingViewModel>(
            std::move(detection), [](const QString& key) -> QString { return QStringLiteral("L:") + key; },
            fileName, settings, text, [](const QString&) { return std::nullopt; },
            QStringLiteral("Untitled"));
    }

    std::unique_ptr<test::TestVault> vault;
    // Points into `vault`, which owns the store; valid only as long as the vault is open.
    SettingsStore* settings = nullptr;
};

// Five columns and five data rows. Only the first row has a value under Born, which gives the date
// test both a filled and an empty sample.
const QString kUnknown = QStringLiteral("Title,Website,Secret,Comment,Born\n"
                                        "Mail,https://mail.example,pw1,first,03/04/2001\n"
                                        "Bank,https://bank.example,pw2,second,\n"
                                        "Shop,https://shop.example,pw3,third,\n"
                                        "Club,https://club.example,pw4,fourth,\n"
                                        "Gym,https://gym.example,pw5,fifth,\n");

TEST_F(CsvMapping, SkipRowsAndPreviewRowAreClamped)
{
    auto vm = model(kUnknown);
    QSignalSpy spy(vm.get(), &CsvMappingViewModel::changed);
    // One of the five data rows must remain, so at most four can be skipped: 10 becomes 4, and 5 -
    // 4 leaves a row count of 1.
    EXPECT_EQ(vm->maxSkipRows(), 4);
    vm->setSkipRows(10);
    EXPECT_EQ(vm->skipRows(), 4);
    EXPECT_EQ(vm->rowCount(), 1);
    vm->setSkipRows(0);
    vm->setPreviewRow(-3);
    EXPECT_EQ(vm->previewRow(), 0);
    // Rows count from 0, so 4 is the last of the five and showNextRow() has nowhere to go.
    vm->setPreviewRow(4);
    const int before = int(spy.count());
    vm->showNextRow();
    EXPECT_EQ(vm->previewRow(), 4);
    EXPECT_EQ(spy.count(), before) << "nothing changed, nothing notified";
    EXPECT_FALSE(vm->canShowNextRow());
    EXPECT_EQ(vm->sampleFor(0), QStringLiteral("Gym"));
}

TEST_F(CsvMapping, ExcludedFieldComesBackWithItsTargetAndNewOnesAreKeyedFromTheHeader)
{
    auto vm = model(kUnknown);
    const ColumnTarget website = vm->targetFor(1);
    ASSERT_EQ(website.role, ColumnRole::field);
    // Excluding a column must not lose its target: the whole target is compared after the column
    // is taken in again, not just its role.
    vm->setColumnImported(1, false);
    EXPECT_FALSE(vm->isColumnImported(1));
    vm->setColumnImported(1, true);
    EXPECT_EQ(vm->targetFor(1), website);

    vm->setColumnLabel(3, QString());
    vm->setColumnImported(3, false);
    vm->setColumnImported(3, true);
    // With the label emptied first, the returning column takes its key from the header: "Comment"
    // becomes "comment".
    EXPECT_EQ(vm->targetFor(3).fieldKey, QStringLiteral("comment"));

    // A label meaning notes turns an unchosen column into notes; a chosen type stays.
    vm->setColumnLabel(3, QStringLiteral(" Notes. "));
    EXPECT_EQ(vm->targetFor(3).fieldType, FieldType::notes);
    // The label is only trimmed, so the full stop stays, while the match with "notes" ignores both
    // the stop and the capital.
    EXPECT_EQ(vm->targetFor(3).customLabel, QStringLiteral("Notes."));
    vm->setColumnFieldType(3, FieldType::text);
    vm->setColumnLabel(3, QStringLiteral("notes"));
    EXPECT_EQ(vm->targetFor(3).fieldType, FieldType::text);
    EXPECT_EQ(vm->labelFor(3, {}), QStringLiteral("notes"));
    vm->setColumnLabel(3, QStringLiteral("!!"));
    // "!!" holds nothing that could form a key, so the key falls back to "field".
    EXPECT_EQ(vm->targetFor(3).fieldKey, QStringLiteral("field"));
}

TEST_F(CsvMapping, NameColumnChangeTurnsTheOldOneIntoAField)
{
    auto vm = model(kUnknown);
    ASSERT_EQ(vm->nameColumn(), 0);
    vm->setNameColumn(3);
    EXPECT_EQ(vm->nameColumn(), 3);
    // The former name column stays in the import as a field, keyed from its header "Title".
    EXPECT_EQ(vm->targetFor(0).role, ColumnRole::field);
    EXPECT_EQ(vm->targetFor(0).fieldKey, QStringLiteral("title"));
    vm->setNameColumn(std::nullopt);
    EXPECT_FALSE(vm->nameColumn().has_value());
    vm->setTypeColumn(4);
    EXPECT_EQ(vm->typeColumn(), 4);
    // A mapping without a name column still counts as usable.
    EXPECT_TRUE(vm->hasUsableMapping());
}

TEST_F(CsvMapping, MovingPassesColumnsThatAreNotFields)
{
    auto vm = model(kUnknown);
    ASSERT_EQ(vm->targetFor(0).role, ColumnRole::itemName);
    EXPECT_FALSE(vm->canMoveColumn(0, 1)) << "the name column does not move";
    // Position 0 holds the name column, so this is the topmost column that could move at all.
    const int first = vm->orderedColumns().at(1);
    EXPECT_FALSE(vm->canMoveColumn(first, -1)) << "only the name column is above it";
    // With column 2 excluded, one step down takes column 1 past 2 and 3, from 0 1 2 3 4 to 0 2 3 1
    // 4. One step up then passes column 3 alone and gives 0 2 1 3 4.
    vm->setColumnImported(2, false);
    vm->moveColumnDown(1);
    EXPECT_EQ(vm->orderedColumns(), (QList<int>{0, 2, 3, 1, 4}));
    vm->moveColumnUp(1);
    EXPECT_EQ(vm->orderedColumns(), (QList<int>{0, 2, 1, 3, 4}));
    EXPECT_FALSE(vm->canMoveColumn(1, -1)) << "only an excluded and the name column are above it";
}

TEST_F(CsvMapping, DateColumnShowsItsNormalisedSample)
{
    auto vm = model(kUnknown);
    vm->setColumnImported(4, true);
    vm->setColumnFieldType(4, FieldType::date);
    const auto normalized = vm->normalizedSampleFor(4);
    ASSERT_TRUE(normalized.has_value());
    // 03/04/2001 can be read as 3 April or 4 March. The prefix accepts both 2001-04-03 and
    // 2001-03-04, so the test does not depend on the order chosen.
    EXPECT_TRUE(normalized->startsWith(QLatin1String("2001-0"))) << normalized->toStdString();
    vm->setPreviewRow(1);
    EXPECT_FALSE(vm->normalizedSampleFor(4).has_value()) << "empty sample";
    EXPECT_FALSE(vm->normalizedSampleFor(1).has_value()) << "text column";
}

TEST_F(CsvMapping, RemembersRestoresAndForgetsPerLayout)
{
    {
        // The scope ends this model before the next is made, so the mapping can come back only
        // through the settings.
        auto vm = model(kUnknown);
        vm->setColumnImported(3, false);
        vm->setSkipEmptyFields(false);
        vm->setDefaultItemType(QStringLiteral("note"));
        vm->setSkipRows(3);
        vm->rememberMapping();
    }
    // Same layout, fewer rows: the skip count is clamped.
    auto vm = model(QStringLiteral("Title,Website,Secret,Comment,Born\nA,b,c,d,e\nF,g,h,i,j\n"));
    awaitTask(vm->restoreSavedMapping());
    EXPECT_TRUE(vm->savedMappingApplied());
    EXPECT_FALSE(vm->isColumnImported(3));
    // Three rows were remembered as skipped, but this text has two data rows, which allows one at
    // most.
    EXPECT_EQ(vm->skipRows(), 1);
    EXPECT_FALSE(vm->skipEmptyFields());
    EXPECT_EQ(vm->defaultItemType(), QStringLiteral("note"));

    // Forgetting also undoes the restored choices in the open model: column 3 is imported again
    // and empty fields are skipped again.
    vm->clearSavedMapping();
    EXPECT_FALSE(vm->savedMappingApplied());
    EXPECT_TRUE(vm->isColumnImported(3));
    EXPECT_TRUE(vm->skipEmptyFields());
    auto again = model(QStringLiteral("Title,Website,Secret,Comment,Born\nA,b,c,d,e\n"));
    awaitTask(again->restoreSavedMapping());
    EXPECT_FALSE(again->savedMappingApplied());

    auto other = model(QStringLiteral("Name;Url\nA;b\n"));
    awaitTask(other->restoreSavedMapping());
    EXPECT_FALSE(other->savedMappingApplied()) << "another layout";
}

TEST_F(CsvMapping, DelimiterAndHeaderChangesReread)
{
    // Both characters split each line in two: "a;b|c" gives "a" and "b|c" by semicolon, or "a;b"
    // and "c" by bar. No line has a comma, so that delimiter leaves one column.
    auto vm = model(QStringLiteral("a;b|c\nd;e|f\n"));
    const int columns = vm->width();
    // Switches to whichever of the two the detector did not pick, so the test holds for either
    // detection.
    vm->setDelimiter(vm->detection().delimiter == QLatin1String("|") ? QLatin1Char(';') : QLatin1Char('|'));
    EXPECT_EQ(vm->width(), columns) << "both readings have two columns";
    vm->setHasHeader(!vm->detection().hasHeader);
    const bool header = vm->detection().hasHeader;
    vm->setDelimiter(QLatin1Char(','));
    EXPECT_EQ(vm->width(), 1);
    EXPECT_EQ(vm->detection().hasHeader, header) << "a delimiter change keeps the header choice";
}

TEST_F(CsvMapping, KnownLayoutBuildsTypedItems)
{
    auto vm = model(QStringLiteral("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                                   "login_password,login_totp\n"
                                   ",,login,Mail,,,0,https://mail.example,me,pw,\n"
                                   ",,note,Memo,text,,0,,,,\n"),
                    QStringLiteral("bitwarden.csv"));
    EXPECT_EQ(vm->detection().source, CsvSource::knownProfile);
    EXPECT_EQ(vm->defaultItemType(), QStringLiteral("password"));
    const CsvConversionResult result = vm->buildItems();
    ASSERT_EQ(result.items.size(), 2);
    EXPECT_EQ(result.items[0].name, QStringLiteral("Mail"));
    // The row's own type column decides here, not the default type "password".
    EXPECT_EQ(result.items[1].type, QStringLiteral("note"));
}

} // namespace
} // namespace quorvan
