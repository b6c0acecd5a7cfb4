#include "item_store_fixture.h"

#include "foundation/crypto/sealed_box.h"

#include <algorithm>

using namespace quorvan;
using namespace quorvan::test;
using Json = nlohmann::ordered_json;

namespace {

// Items of every kind the index treats apart: names with and without text, secrets that stay
// out of the index, rich-text notes, task fields, a task list, shared words across items and
// fields, long texts and characters outside ASCII.
QList<ImportedItem> fixtureItems()
{
    const auto f = [](const char* key, const char* type, const Json& value) {
        Json field = Json::object();
        if (key != nullptr) {
            field["key"] = key;
            field["label"] = key;
        }
        field["value"] = value.is_string() ? value : Json(value.dump());
        field["type"] = type;
        return field;
    };
    const auto list = [](std::initializer_list<Json> fields) {
        Json array = Json::array();
        for (const auto& field : fields) {
            array.push_back(field);
        }
        return array;
    };
    const auto bytes = [](const Json& json) { return QByteArray::fromStdString(json.dump()); };
    const Json delta = Json::array({Json{{"insert", "Shopping list: milk, bread\nCafé au lait\n"}}});
    QList<ImportedItem> items;
    const auto add = [&](std::optional<QString> name, const Json& payload, const char* type, qint64 version) {
        items.append({QString(), std::move(name), bytes(payload), QString::fromLatin1(type), version,
                      1700000000000 + items.size() * 1000});
    };
    add(QStringLiteral("GitHub Ünïcode"),
        list({f("username", "text", "bob@example.com"), f("password", "password", "hunter2"),
              f("url", "url", "https://github.com/login"), f("notes", "notes", delta.dump()),
              f("custom", "text", "Bob's e-mail")}),
        "webLogin", 3);
    add(QStringLiteral("Empty note"), list({f("note", "notes", "")}), "note", 1);
    add(QStringLiteral("Groceries"),
        list({f("t1", "task", Json{{"text", "Buy milk"}, {"status", "in_progress"}, {"isCompleted", true}}),
              f("t2", "task", Json{{"text", "Bread"}, {"due", "2024-05-01T10:00:00"}, {"done", true}}),
              f("t3", "task", Json{{"text", "Odd"}, {"status", 5}}), f("after", "text", "still indexed")}),
        "password", 2);
    add(QStringLiteral("Lists"), Json{{"fields", list({f("title", "text", "Weekend chores")})}}, "task_list",
        1);
    add(std::nullopt, list({f("username", "text", "nameless user")}), "password", 1);
    add(QString(), list({f("username", "text", "empty name user")}), "password", 1);
    add(QStringLiteral("Only secrets"),
        list({f("pin", "text", "1234"), f("apiToken", "text", "abc"), f("code", "otp", "otpauth://x"),
              f("cardPIN", "text", "999")}),
        "password", 1);
    add(QStringLiteral("Bank"),
        list({f(nullptr, "text", "keyless field value"), f("iban", "text", "DE89 3704 0044 0532 0130 00"),
              f("iban", "text", "duplicate key second")}),
        "bankAccount", 4);
    add(QStringLiteral("GitHub Mirror"),
        list({f("username", "text", "bob@example.com"), f("url", "url", "https://github.com/login")}),
        "webLogin", 1);
    QString longText;
    for (int i = 0; i < 60; ++i) {
        longText += QStringLiteral("word%1 supercalifragilistic-%1 ").arg(i);
    }
    add(QStringLiteral("Long 😀 note"), list({f("notes", "multiline", longText.toStdString())}), "note", 1);
    add(QStringLiteral("--"), list({f("url", "url", "-- __ ..")}), "password", 1);
    return items;
}

QList<ImportedItem> withIds(QList<ImportedItem> items, const QString& prefix)
{
    for (qsizetype i = 0; i < items.size(); ++i) {
        items[i].id = prefix + QString::number(i).rightJustified(3, QLatin1Char('0'));
    }
    return items;
}

// The rows of a table that belong to items of one prefix, the prefix cut off, in `order`.
QList<QStringList> rowsOf(db::AppDatabase& database, const QString& sql, const QString& prefix)
{
    QList<QStringList> out;
    for (const auto& row : awaitFuture(database.query(sql, {QString(prefix + QLatin1Char('%'))}))) {
        QStringList cells;
        for (int i = 0; i < row.columnNames().size(); ++i) {
            const db::SqlValue& v = row.at(i);
            QString text = v.isNull() ? QStringLiteral("<null>") : v.toText();
            if (text.startsWith(prefix)) {
                text = QStringLiteral("#") + text.mid(prefix.size());
            }
            cells.append(text);
        }
        out.append(cells);
    }
    return out;
}

} // namespace

class BulkImportTest : public ItemStoreTest {};

// The bulk import writes what importing the same items one at a time writes: the same rows,
// ciphertexts that open to the same names and payloads, the same index rows and one "create"
// operation per item; its search rows go in token order, each batch's in one run.
TEST_F(BulkImportTest, WritesWhatSingleImportsWrite)
{
    const QList<ImportedItem> single = withIds(fixtureItems(), QStringLiteral("single-"));
    const QList<ImportedItem> bulk = withIds(fixtureItems(), QStringLiteral("bulk-"));
    for (const ImportedItem& item : single) {
        await(items->importItem(item.id, key, item.lastModified, item.name, item.payload, false, item.type,
                                item.version));
    }
    const qint64 sequenceBefore =
        count("SELECT MAX(sequence) FROM change_log WHERE device_id = ?", {QStringLiteral("device-a")});
    const QStringList written = await(items->importNewItems(key, bulk));
    ASSERT_EQ(written.size(), bulk.size());

    // Items: plain columns equal, sealed ones open to the same texts under their own binding.
    const QString itemSql = QStringLiteral(
        "SELECT id, type, version, last_modified, tombstone, size, file_count, last_edited_by_device_id, "
        "last_edited_by_label, encrypted_name IS NULL FROM items WHERE id LIKE ? ORDER BY id");
    EXPECT_EQ(rowsOf(*database, itemSql, QStringLiteral("bulk-")),
              rowsOf(*database, itemSql, QStringLiteral("single-")));
    for (qsizetype i = 0; i < bulk.size(); ++i) {
        const auto a = await(items->getItem(bulk[i].id, key));
        const auto b = await(items->getItem(single[i].id, key));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->itemName, b->itemName) << i;
        EXPECT_EQ(await(items->decryptPayload(*a, key)), await(items->decryptPayload(*b, key))) << i;
    }

    // Search rows: one item at a time gives each item's rows in slot and token order; the bulk
    // write gives the same rows ordered by token, ties in item order.
    const QString searchSql = QStringLiteral("SELECT token_hash, item_id, field_key, weight FROM "
                                             "search_index WHERE item_id LIKE ? ORDER BY rowid");
    QList<QStringList> expected = rowsOf(*database, searchSql, QStringLiteral("single-"));
    std::stable_sort(expected.begin(), expected.end(),
                     [](const QStringList& x, const QStringList& y) { return x.first() < y.first(); });
    const QList<QStringList> actual = rowsOf(*database, searchSql, QStringLiteral("bulk-"));
    EXPECT_GT(actual.size(), 200);
    EXPECT_EQ(actual, expected);

    for (const char* sql :
         {"SELECT item_id, field_key, last_modified FROM note_indices WHERE item_id LIKE ? ORDER BY id",
          "SELECT item_id, is_completed, due_date, reminder_time, list_id, last_modified, field_key, "
          "completed_at, status FROM task_indices WHERE item_id LIKE ? ORDER BY id"}) {
        EXPECT_EQ(rowsOf(*database, QLatin1String(sql), QStringLiteral("bulk-")),
                  rowsOf(*database, QLatin1String(sql), QStringLiteral("single-")))
            << sql;
    }

    // Change log: one "create" per item, numbered on in item order, its copy opening to the
    // same text as the single import's.
    const QString logSql = QStringLiteral(
        "SELECT item_id, op_type, device_id, payload, sequence FROM change_log WHERE item_id LIKE ? "
        "ORDER BY sequence");
    const auto bulkLog = awaitFuture(database->query(logSql, {QStringLiteral("bulk-%")}));
    const auto singleLog = awaitFuture(database->query(logSql, {QStringLiteral("single-%")}));
    ASSERT_EQ(bulkLog.size(), size_t(bulk.size()));
    ASSERT_EQ(singleLog.size(), size_t(single.size()));
    for (size_t i = 0; i < bulkLog.size(); ++i) {
        const auto& a = bulkLog[i];
        const auto& b = singleLog[i];
        EXPECT_EQ(a.at(0).toText(), bulk[qsizetype(i)].id);
        EXPECT_EQ(a.at(1).toText(), b.at(1).toText());
        EXPECT_EQ(a.at(2).toText(), b.at(2).toText());
        EXPECT_EQ(sealed_box::open(a.at(3).toBytes(), key->bytes()),
                  sealed_box::open(b.at(3).toBytes(), key->bytes()));
        EXPECT_EQ(a.at(4).toInt(), sequenceBefore + qint64(i) + 1);
    }
    EXPECT_EQ(count("SELECT MAX(sequence) FROM change_log"), sequenceBefore + bulk.size());
}

// Searching finds the bulk-imported items exactly where it finds the singly imported copies.
TEST_F(BulkImportTest, SearchFindsBothCopiesAlike)
{
    const QList<ImportedItem> single = withIds(fixtureItems(), QStringLiteral("single-"));
    for (const ImportedItem& item : single) {
        await(items->importItem(item.id, key, item.lastModified, item.name, item.payload, false, item.type,
                                item.version));
    }
    await(items->importNewItems(key, withIds(fixtureItems(), QStringLiteral("bulk-"))));
    for (const QString& query :
         {QStringLiteral("github"), QStringLiteral("bob e-mail"), QStringLiteral("caf"),
          QStringLiteral("milk"), QStringLiteral("word59 super"), QStringLiteral("de89 0532"),
          QStringLiteral("keyless"), QStringLiteral("hunter2"), QStringLiteral("😀")}) {
        QStringList bulkHits;
        QStringList singleHits;
        for (const SearchMatch& match : await(search->search(query))) {
            const QString slot = match.itemId.section(QLatin1Char('-'), 1) + QLatin1Char('/') +
                                 match.fieldKey.value_or(QStringLiteral("<name>"));
            (match.itemId.startsWith(QLatin1String("bulk-")) ? bulkHits : singleHits).append(slot);
        }
        bulkHits.sort();
        singleHits.sort();
        EXPECT_EQ(bulkHits, singleHits) << query.toStdString();
        // A secret is never found; every other query finds something.
        EXPECT_EQ(bulkHits.isEmpty(), query == QLatin1String("hunter2")) << query.toStdString();
    }
}
