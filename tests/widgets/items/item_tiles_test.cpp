/*
 * Checks how stored item payloads turn into display text, and how the sort, filter, snackbar and
 * grid code answers to counts and selection. The payload tests hand raw JSON to itemFieldLines, or
 * a single field's value to writeFieldValue, and compare the resulting text. Formatting calls take
 * their language from en(), the one object these tests share. The widget tests build each widget
 * without showing it, then read its child widgets or click them and look at what the callback
 * received.
 */
#include "database/item_types/item_type_definitions.h"
#include "database/models/vault_item.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/qstring_printer.h"
#include "support/deep_json.h"
#include "widgets/items/item_list_model.h"
#include "widgets/items/items_pane.h"
#include "widgets/kit/item_filters.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

const AppLocalizations& en()
{
    static const AppLocalizations l = AppLocalizations::english();
    return l;
}

TEST(ItemTiles, FieldLinesSkipEmptyValuesAndMaskSecrets)
{
    // The empty text field is dropped before the limit of 2 is applied, so both later fields still
    // fit. Their blank labels are filled in as "Password" and "Notes". The mask is six bullets for
    // the seven characters of "hunter2", so it does not follow the length of the secret.
    const QByteArray payload = R"([{"key":"a","label":"Empty","value":"","type":"text"},
        {"key":"password","label":"","value":"hunter2","type":"password"},
        {"key":"notes","label":"","value":"[{\"insert\":\"Hello\\n\"}]","type":"notes"}])";
    const QList<FieldLine> lines = itemFieldLines(payload, QStringLiteral("password"), 2, en());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], (FieldLine{QStringLiteral("Password"), QStringLiteral("••••••")}));
    EXPECT_EQ(lines[1].label, QStringLiteral("Notes"));
    // Trimmed because the notes text ends in a newline, which is not what this test is about.
    EXPECT_EQ(lines[1].value.trimmed(), QStringLiteral("Hello"));
    EXPECT_TRUE(itemFieldLines(payload, QStringLiteral("password"), 0, en()).isEmpty());
}

TEST(ItemTiles, FlatPayloadFollowsTheTemplate)
{
    // An object payload carries neither labels nor types, so "Street" has to come from the
    // template of the "address" type.
    const QList<FieldLine> lines =
        itemFieldLines(R"({"city":"","street":"Main St"})", QStringLiteral("address"), 3, en());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].label + QStringLiteral(": ") + lines[0].value, QStringLiteral("Street: Main St"));
}

TEST(ItemTiles, TaskValuesAndProgress)
{
    EXPECT_EQ(writeFieldValue(R"({"text":"Buy milk","done":true})", FieldType::task, en()),
              QStringLiteral("✓ Buy milk"));
    EXPECT_EQ(writeFieldValue(R"({"text":"Buy milk"})", FieldType::task, en()), QStringLiteral("☐ Buy milk"));
    EXPECT_EQ(writeFieldValue(QStringLiteral("plain"), FieldType::task, en()), QStringLiteral("plain"));
    // The open count is derived: 5 in total less 3 done leaves 2.
    EXPECT_EQ(taskProgressLine({5, 3}, en()), QStringLiteral("✓ 3  ○ 2  Total: 5"));
    EXPECT_EQ(writeFieldValue(QStringLiteral("not a date"), FieldType::date, en()),
              QStringLiteral("not a date"));
}

// Payloads and task values nested deeper than the reader's limit show nothing.
TEST(ItemTiles, DeepPayloadsAndTaskValuesShowNothing)
{
    const QByteArray deep = test::deepJson(75000);
    EXPECT_TRUE(itemFieldLines(deep, QStringLiteral("password"), 3, en()).isEmpty());
    EXPECT_TRUE(itemFieldLines(R"({"street":)" + deep + "}", QStringLiteral("address"), 3, en()).isEmpty());
    // The "text" member comes first and is readable, yet the deep sibling empties the whole
    // result. Text that is not JSON, such as "plain" above, comes back unchanged instead.
    EXPECT_EQ(writeFieldValue(QString::fromLatin1(R"({"text":"t","a":)" + deep + "}"), FieldType::task, en()),
              QString());
}

// Values read as the rest of the application reads them: whole numbers in all their digits,
// and a payload that names a member twice is no payload.
TEST(ItemTiles, FieldLinesReadValuesAsTheOneReaderDoes)
{
    // Fourteen digits overflow a 32-bit integer, and Qt's default formatting of a double would
    // shorten them to 1.23457e+13.
    const QList<FieldLine> number =
        itemFieldLines(R"({"street":12345678901234})", QStringLiteral("address"), 3, en());
    ASSERT_EQ(number.size(), 1);
    EXPECT_EQ(number[0].value, QStringLiteral("12345678901234"));
    EXPECT_TRUE(
        itemFieldLines(R"({"street":"One","street":"Two"})", QStringLiteral("address"), 3, en()).isEmpty());
    EXPECT_EQ(writeFieldValue(R"({"text":"Buy milk","text":"Sell milk","done":true})", FieldType::task, en()),
              QString());
}

TEST(ItemFilters, SortLabelsInMenuOrder)
{
    QStringList labels;
    for (SortOption o : kAllSortOptions) {
        labels << sortOptionLabel(o, en());
    }
    EXPECT_EQ(labels, (QStringList{"Name (A-Z)", "Name (Z-A)", "Oldest First", "Newest First",
                                   "Content (A-Z)", "Content (Z-A)"}));
}

TEST(ItemFilters, TypeListOrders)
{
    // The result covers all 44 types, not just the three in the map, and a type missing from the
    // map counts as 0. Types with items come first in both orders: "address" would precede
    // "creditCard" by name, but has no items.
    const QMap<QString, int> counts{{"password", 3}, {"creditCard", 2}, {"note", 0}};
    const QStringList byName = orderedFilterTypes(counts, FilterSortOption::name, en());
    EXPECT_EQ(byName.size(), 44);
    EXPECT_EQ(byName.mid(0, 2), (QStringList{"creditCard", "password"}));
    const QStringList byCount = orderedFilterTypes(counts, FilterSortOption::count, en());
    EXPECT_EQ(byCount.mid(0, 2), (QStringList{"password", "creditCard"}));
    EXPECT_EQ(byCount.at(2), QStringLiteral("address")) << "zero counts follow by name";
}

TEST(ItemFilters, SortButtonListsTheGivenOptions)
{
    // Without a list the button offers all six options; an explicit list replaces them.
    SortButton all(SortOption::nameAsc, [](SortOption) {});
    EXPECT_EQ(all.menuLabels().size(), 6);
    SortButton four(
        SortOption::modifiedDesc, [](SortOption) {},
        {SortOption::nameAsc, SortOption::nameDesc, SortOption::modifiedAsc, SortOption::modifiedDesc});
    EXPECT_EQ(four.menuLabels(), (QStringList{"Name (A-Z)", "Name (Z-A)", "Oldest First", "Newest First"}));
}

TEST(ItemFilters, SheetRowsFollowCountsAndSelection)
{
    // Starts with a value so that the final nullopt can only come from the callback, where it
    // means that no type filter is set.
    std::optional<QString> chosen = QStringLiteral("unset");
    ItemFilterDialog sheet(
        {{"password", 3}, {"creditCard", 2}}, QStringLiteral("note"),
        [&](std::optional<QString> t) { chosen = t; }, 0, true, [](bool) {});
    EXPECT_EQ(sheet.findChild<QCheckBox*>(), nullptr) << "no shared row without shared items";
    QPushButton* note = nullptr;
    QPushButton* bike = nullptr;
    QPushButton* all = nullptr;
    for (QPushButton* b : sheet.findChildren<QPushButton*>()) {
        if (b->text() == QLatin1String("Note")) {
            note = b;
        } else if (b->text() == QLatin1String("Bike (Motorcycle)")) {
            bike = b;
        } else if (b->text() == QLatin1String("All Items")) {
            all = b;
        }
    }
    ASSERT_TRUE(note && bike && all);
    EXPECT_TRUE(note->isEnabled()) << "the current filter stays enabled at 0";
    EXPECT_TRUE(note->isChecked());
    // Bike has no count and is not the current filter, so nothing keeps it enabled, unlike Note.
    EXPECT_FALSE(bike->isEnabled());
    all->click();
    EXPECT_EQ(chosen, std::nullopt);
}

TEST(ItemFilters, ChipsHideAtZeroUnlessActive)
{
    ToggleFilterChip hidden(
        ToggleFilterChip::Kind::hasFiles, false, 0, [](bool) {}, 8);
    // Asks takesSpace() because isVisible() is false for any widget that was never shown, which
    // would make both chips look alike.
    EXPECT_FALSE(hidden.takesSpace());
    // Left empty so that a click reporting false differs from a click reporting nothing.
    std::optional<bool> reported;
    ToggleFilterChip active(
        ToggleFilterChip::Kind::hasFiles, true, 0, [&](bool on) { reported = on; }, 8);
    EXPECT_TRUE(active.takesSpace());
    active.findChild<QPushButton*>()->click();
    EXPECT_EQ(reported, false);
}

TEST(ItemFilters, SnackContentWithoutOptionalParts)
{
    ItemSnackbarContent content(std::nullopt, QStringLiteral("content_copy"), QStringLiteral("Copied"),
                                std::nullopt, QStringLiteral("Password"));
    // findChild also finds hidden widgets, so a null result proves that the subtitle was not
    // created at all.
    EXPECT_EQ(content.findChild<QWidget*>(QStringLiteral("snackSubtitle")), nullptr);
    EXPECT_EQ(content.findChildren<QLabel*>().size(), 3) << "icon, title and detail";
}

TEST(ItemsPaneLayout, GridColumns)
{
    EXPECT_EQ(ItemsPane::gridColumns(600, 1.0), 3);
    EXPECT_EQ(ItemsPane::gridColumns(600, 1.5), 4);
    // A value too small for several columns still gives one, never zero.
    EXPECT_EQ(ItemsPane::gridColumns(100, 1.0), 1);
}

} // namespace
} // namespace quorvan
