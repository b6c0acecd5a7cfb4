/*
 * Entries go into a KdbxEntryList by append or fill and are read back by index, then compared with
 * entries rebuilt from the same number. Because sampleEntry derives its texts from that number
 * alone, two calls with equal arguments give equal entries. The last test takes one entry through
 * KdbxParseResult::toItems and checks the records it becomes.
 */
#include "services/import_export/kdbx/kdbx_entry_list.h"
#include "services/import_export/kdbx/kdbx_entry_parser.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

KdbxEntry sampleEntry(int i, qsizetype noteSize = 20)
{
    return KdbxEntry{QStringLiteral("Entry %1 🔐").arg(i),
                     {{KdbxFieldKind::username, {}, QStringLiteral("user%1@example.org").arg(i)},
                      {KdbxFieldKind::password, {}, QStringLiteral("pässwörd-%1").arg(i)},
                      {KdbxFieldKind::custom, QStringLiteral("Recovery Codes"), QStringLiteral("a b c")},
                      {KdbxFieldKind::notes, {}, QString(noteSize, QChar(u'é'))}}};
}

TEST(KdbxEntryList, KeepsEveryEntryAsItWasAcrossBlocks)
{
    KdbxEntryList list;
    QList<KdbxEntry> expected;
    // Enough entries to fill several blocks; some larger than a block take one of their own.
    for (int i = 0; i < 400; ++i) {
        // Multiples of 50 get 40000 two-byte characters and so outgrow a block; the rest get 0 to
        // 180, so entry 7 has an empty note and entry 8 one of 30.
        expected.append(sampleEntry(i, i % 50 == 0 ? 40000 : i % 7 * 30));
        list.append(expected.last());
    }
    expected.append(KdbxEntry{QString(), {}});
    list.append(expected.last());
    ASSERT_EQ(list.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list.at(i), expected[i]) << i;
    }
}

TEST(KdbxEntryList, PlaceholdersAreFilledOrLeftOutAndCopiesStayApart)
{
    KdbxEntryList list;
    list.append(sampleEntry(0));
    list.appendPlaceholder();
    list.appendPlaceholder();
    list.append(sampleEntry(3));
    list.fill(1, sampleEntry(1));
    EXPECT_FALSE(list.isPlaceholder(1));
    EXPECT_TRUE(list.isPlaceholder(2));

    const KdbxEntryList before = list;
    // The numbers are old positions in their new order: 3, 0 and 1 become 0, 1 and 2, and the
    // unfilled placeholder at 2 is left out. The copy taken before must still show four entries.
    list.keep({3, 0, 1});
    list.append(sampleEntry(4));
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list.at(0), sampleEntry(3));
    EXPECT_EQ(list.at(2), sampleEntry(1));
    EXPECT_EQ(list.at(3), sampleEntry(4));
    ASSERT_EQ(before.size(), 4);
    EXPECT_EQ(before.at(3), sampleEntry(3));
}

TEST(KdbxEntryList, RecordsCarryTheImportShapeOfEachField)
{
    KdbxParseResult result;
    result.parseTime = 1234;
    result.entries.append(sampleEntry(7));
    int n = 0;
    const QList<ParsedItem> items = result.toItems([&n] { return QStringLiteral("id-%1").arg(++n); });
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].id, QStringLiteral("id-1"));
    EXPECT_EQ(items[0].name, QStringLiteral("Entry 7 🔐"));
    EXPECT_EQ(items[0].lastModified, 1234);
    ASSERT_EQ(items[0].fields.size(), 4);
    EXPECT_EQ(items[0].fields[1].dump(),
              R"({"key":"password","label":"Password","value":"pässwörd-7","type":"password","order":1})");
    EXPECT_EQ(items[0].fields[2].dump(),
              R"({"key":"recoveryCodes","label":"Recovery Codes","value":"a b c","type":"text","order":2})");
}

} // namespace
} // namespace quorvan
