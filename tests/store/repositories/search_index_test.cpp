/*
 * Checks how item names and fields become rows of search_index and how a query finds them again.
 * Text is cut into lower-case word prefixes, each prefix is hashed under a key derived from the
 * vault key, and one row is stored per hash and slot, a slot being an item's name or one of its
 * fields. A search hashes the query the same way and returns the slots that hold all its words.
 * Most tests write through the item repository or indexItem and read through hits(); the last two
 * compare whole result lists, because order matters there.
 */
#include "item_store_fixture.h"

#include "foundation/crypto/search_tokens.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/worker/worker_service.h"

using namespace quorvan;
using namespace quorvan::test;
using Json = nlohmann::ordered_json;

class SearchIndexTest : public ItemStoreTest {
  protected:
    // Flattens matches to "item/field", with "<name>" standing for a match that has no field key.
    // The set drops order and repeats, so a test about either must compare the SearchMatch list
    // itself.
    QSet<QString> hits(const QString& q)
    {
        QSet<QString> out;
        for (const auto& m : await(search->search(q))) {
            out.insert(m.itemId + QLatin1Char('/') + m.fieldKey.value_or(QStringLiteral("<name>")));
        }
        return out;
    }
};

TEST_F(SearchIndexTest, BobsEmailGoldenTokens)
{
    // The apostrophe splits "Bob's" into "bob" and "s", yet the unsplit word is kept too and adds
    // only "bob'" and "bob's", since its shorter prefixes are already listed. The hyphen just
    // splits: no "e-" is expected.
    const QStringList expected = {"b", "bo", "bob", "s", "e", "m", "ma", "mai", "mail", "bob'", "bob's"};
    EXPECT_EQ(searchTokenPrefixes("Bob's e-mail"), expected);
    const auto searchKey = search->currentSearchKey(key);
    const QStringList tokens = hashSearchTokens("Bob's e-mail", searchKey->bytes());
    ASSERT_EQ(tokens.size(), 11);
    // Hashing the joined prefixes gives the same 11 hashes, because every prefix of a prefix is
    // already in the list and repeats are dropped while first positions stay.
    EXPECT_EQ(tokens, hashSearchTokens(expected.join(' '), searchKey->bytes()));
    await(search->indexItem("item", "Bob's e-mail", key, QString("f")));
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM search_index WHERE item_id = 'item' AND field_key = 'f' AND weight = 1"),
        11);
    for (const auto& prefix : expected) {
        EXPECT_EQ(hits(prefix), QSet<QString>{"item/f"}) << prefix.toStdString();
    }
}

TEST_F(SearchIndexTest, AllWordsMustShareOneSlot)
{
    // Both items hold "mail" and "bob", but the second has them in different slots, "bob" in its
    // name and "mail" in its field. The query "mail bob" must therefore return only the first.
    const QString both = create("Work", fields({field("email", "text", "E-Mail bob@example.com")}));
    const QString split = create("Bob", fields({field("email", "text", "mail server")}));
    EXPECT_EQ(hits("mai"), (QSet<QString>{both + "/email", split + "/email"}));
    EXPECT_EQ(hits("mail bob"), QSet<QString>{both + "/email"});
    EXPECT_EQ(hits("bob"), (QSet<QString>{both + "/email", split + "/<name>"}));
    // A query that yields no words returns nothing; it must not count as one that every slot
    // satisfies.
    EXPECT_TRUE(hits("--").isEmpty());
    EXPECT_TRUE(hits("   ").isEmpty());
}

TEST_F(SearchIndexTest, AFieldHoldingAQuarterMegabyteWordIsIndexedAndFoundLikeAnyOther)
{
    QString word;
    for (int i = 0; i < 256 * 1024; ++i) {
        word += QLatin1Char(char('a' + i % 26));
    }
    const QString id = create(
        "Blob", fields({field("dump", "multiline", QString("intro " + word + " outro").toStdString())}));
    // "intro" and "outro" add 5 prefixes each and the long word one per character, 262144, so
    // 262154 rows. No prefix is shared, as the three words start with i, a and o. The name "Blob"
    // has a NULL field key and is not counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE field_key = 'dump'"), 5 + word.size() + 5);
    // The second query is 28 characters long, so it runs past the first z into the repeated "ab",
    // and its capitals show that case is ignored.
    for (const QString& q : {QStringLiteral("outro"), QStringLiteral("ABCdefghijklmnopqrstuvwxyzab"),
                             QStringLiteral("intro outro abc")}) {
        EXPECT_EQ(hits(q), QSet<QString>{id + "/dump"}) << q.toStdString();
    }
    // "blob" stands only in the name slot and "outro" only in the field, so no slot has both.
    EXPECT_TRUE(hits("outro blob").isEmpty());
}

TEST_F(SearchIndexTest, SecretsAreNeverIndexedAndTasksOnlyByText)
{
    // The first two fields are of type text and stay out because of their keys; "code" and "pw"
    // stay out because of their types. Of the task only the "text" member is indexed, so "zebra"
    // in its status must not match.
    const QString id =
        create("", fields({field("cardPIN", "text", "zebra"), field("apiToken", "text", "zebra"),
                           field("code", "otp", "zebra"), field("pw", "password", "zebra"),
                           field("t", "task", Json{{"text", "walk"}, {"status", "zebra"}})}));
    EXPECT_TRUE(hits("zebra").isEmpty());
    EXPECT_EQ(hits("walk"), QSet<QString>{id + "/t"});
}

TEST_F(SearchIndexTest, LockedVaultFindsNothingAndIndexOnlyDeletes)
{
    const QString id = create("Secret Garden", fields({}));
    setLocked(true);
    EXPECT_TRUE(await(search->search("garden")).isEmpty());
    // Without a key no hashes can be made, but the old name rows are still removed. Keeping them
    // would let the former name match after unlocking.
    await(search->indexItem(id, "Other Name"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE item_id = ? AND field_key IS NULL", {id}), 0);
    setLocked(false);
    // With a key but empty text, nothing is written either, so the table ends up empty.
    await(search->indexItem(id, "", key));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index"), 0);
}

// A search whose words are still being hashed on the thread pool when the index goes (the vault's
// stack torn down while a search was typed) stops there instead of reading through the gone index.
TEST_F(SearchIndexTest, ASearchWhoseIndexGoesWhileItsWordsAreHashedStopsThere)
{
    create("Bob", fields({}));
    WorkerService worker;
    // A separate service is built here so that it can be destroyed alone, while the fixture's
    // database and the worker declared before it live on.
    auto index = std::make_unique<SearchIndexService>(*database, worker, [k = key] { return k; });
    auto searching = index->search(QStringLiteral("bob"));
    // The reset must come before the await: once the search has been awaited there is nothing left
    // to interrupt. A normal return, even with an empty list, would leave stopped false and fail
    // the test.
    index.reset();
    bool stopped = false;
    try {
        await(std::move(searching));
    } catch (const TaskCancelled&) {
        stopped = true;
    }
    EXPECT_TRUE(stopped);
}

TEST_F(SearchIndexTest, RenamedItemNoLongerMatchesOldName)
{
    const QString id = create("Alpha", fields({field("f", "text", "beta")}));
    // A nullopt name does not keep the old name searchable: the rows of "Alpha" go along with
    // those of the replaced field.
    await(items->updateItem(id, key, std::nullopt, fields({field("g", "text", "gamma")})));
    EXPECT_TRUE(hits("alpha").isEmpty());
    EXPECT_TRUE(hits("beta").isEmpty());
    EXPECT_EQ(hits("gamma"), QSet<QString>{id + "/g"});
}

TEST_F(SearchIndexTest, RebuildFlagAndFullRebuild)
{
    const QString id = create("Rebuilt", fields({}));
    EXPECT_FALSE(await(search->isRebuildPending()));
    // The flag is the presence of the row, not its value, so even '0' reads as pending.
    exec("INSERT INTO app_settings (key, value) VALUES ('search_index_rebuild_pending', '0')");
    EXPECT_TRUE(await(search->isRebuildPending()));
    // Emptying the table first means the hit below can come only from the full rebuild.
    exec("DELETE FROM search_index");
    await(items->reindexAllSearch(key));
    EXPECT_EQ(hits("rebuilt"), QSet<QString>{id + "/<name>"});
    await(search->clearRebuildPending());
    EXPECT_FALSE(await(search->isRebuildPending()));
}

TEST_F(SearchIndexTest, LongQueriesNeedEveryWord)
{
    QStringList words;
    for (int i = 0; i < 80; ++i) {
        // The closing x keeps any word from being the start of another: "w1x" does not begin
        // "w10x", while "w1" would begin "w10" and be covered by it. All 80 words thus remain
        // separate conditions.
        words.append(QStringLiteral("w%1x").arg(i));
    }
    await(search->indexItem("long", words.join(' '), key, QString("f")));
    EXPECT_EQ(hits(words.join(' ')), QSet<QString>{"long/f"});
    // The 81st word is in no slot, so a search that checked only the leading words would wrongly
    // return a match here.
    EXPECT_TRUE(hits(words.join(' ') + " absent").isEmpty());
}

// The lookup indices change how rows are found, never which matches come back or their order.
TEST_F(SearchIndexTest, ResultsAndOrderDoNotDependOnTheLookupIndices)
{
    const char* const words[] = {"alpha", "beta", "gamma", "alpine"};
    for (int i = 0; i < 12; ++i) {
        // Names and notes cycle through the words at different steps so that queries hit varied
        // slots. For i = 5 the name is "beta beta" and the note "gamma stone 5".
        create(QStringLiteral("%1 %2").arg(words[i % 4], words[(i / 4) % 4]),
               fields({field("note", "text",
                             QStringLiteral("%1 stone %2").arg(words[(i + 1) % 4]).arg(i).toStdString()),
                       field("url", "text", "https://alpha.example.com")}));
    }
    // An update rewrites its rows at the end of the table: the order of first rows changes.
    const QString late = create("beta", fields({}));
    await(items->updateItem(late, key, QString("alpha beta"), fields({field("note", "text", "alpine")})));
    const QStringList queries = {"alp", "alpha", "al beta", "stone alp", "https alpha", "nothing", "a"};
    auto run = [&] {
        QList<QList<SearchMatch>> out;
        for (const auto& q : queries) {
            out.append(await(search->search(q)));
        }
        return out;
    };
    const QList<QList<SearchMatch>> indexed = run();
    // One query that finds something and one that finds nothing guard against comparing two lists
    // that are empty throughout.
    EXPECT_FALSE(indexed[0].isEmpty());
    EXPECT_TRUE(indexed[5].isEmpty());
    exec("DROP INDEX idx_search_index_token_key");
    exec("DROP INDEX idx_search_index_item_key");
    // List equality covers order as well as content, so a search that relied on an index for its
    // row order would fail once the indices are dropped.
    EXPECT_EQ(run(), indexed);
}

// Every search, over a vault of mixed names, fields and edits, returns exactly the slots a plain
// scan of the index in table order finds: those holding every query token not contained in a
// longer one, in the order of their first such row. Rows no writer makes are among them too: a
// slot whose rows appear twice, and a field key that is the empty text beside the name's none.
TEST_F(SearchIndexTest, ResultsMatchAPlainScanOfTheIndex)
{
    const char* const words[] = {"alpha", "alpine", "beta", "bet", "gamma", "delta", "stone", "work"};
    QStringList ids;
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("%1 %2").arg(words[i % 8], words[(i * 3) % 8]);
        ids.append(create(
            i % 5 == 0 ? QString() : name,
            fields({field("note", "text",
                          QStringLiteral("%1 %2 %3")
                              .arg(words[(i + 2) % 8])
                              .arg(i)
                              .arg(words[i % 3])
                              .toStdString()),
                    field("url", "text",
                          QStringLiteral("https://%1.example.com").arg(words[(i * 5) % 8]).toStdString())})));
    }
    // Edits the items 0, 7, 14 and so on to 35. Items 3, 6 and 9, copied from below, are not among
    // them and also have names, since only multiples of 5 are created without one.
    for (int i = 0; i < 40; i += 7) {
        await(items->updateItem(ids[i], key, QStringLiteral("%1 edited").arg(words[(i + 1) % 8]),
                                fields({field("note", "text", words[(i + 4) % 8])})));
    }
    // Gives item 3 a second slot with the same tokens, whose key is '' instead of NULL. The two
    // must come back as separate matches.
    exec("INSERT INTO search_index (token_hash, item_id, field_key, weight) "
         "SELECT token_hash, item_id, '', weight FROM search_index WHERE item_id = ? AND field_key IS NULL",
         {ids[3]});
    // Each row of item 6 now exists twice. Its slots must still appear once, and a repeated token
    // must not make up for a missing one.
    exec("INSERT INTO search_index (token_hash, item_id, field_key, weight) "
         "SELECT token_hash, item_id, field_key, weight FROM search_index WHERE item_id = ?",
         {ids[6]});
    // Adds slots under an id that differs from item 9's only by a trailing x. They must not be
    // merged with item 9's own.
    exec("INSERT INTO search_index (token_hash, item_id, field_key, weight) "
         "SELECT token_hash, item_id || 'x', field_key, weight FROM search_index WHERE item_id = ?",
         {ids[9]});
    const QStringList queries = {"a",
                                 "alp",
                                 "alpha",
                                 "alpha alp",
                                 "bet beta",
                                 "stone 1",
                                 "work alpha",
                                 "https gam",
                                 "example d",
                                 "edited be",
                                 "e e e",
                                 "zzz",
                                 "alpha beta gamma delta"};
    const QByteArray searchKey = search->currentSearchKey(key)->bytes();
    const db::ResultSet rows =
        query("SELECT token_hash, item_id, field_key FROM search_index ORDER BY rowid");
    for (const QString& q : queries) {
        const QStringList prefixes = searchTokenPrefixes(q);
        const QStringList hashed = hashSearchTokens(q, searchKey);
        // The loop below pairs prefix i with hash i, which holds only if both lists have the same
        // length and order.
        ASSERT_EQ(prefixes.size(), hashed.size());
        QSet<QString> wanted;
        for (int i = 0; i < prefixes.size(); ++i) {
            // A prefix that a longer one starts with adds no condition, because a slot holding the
            // longer also holds the shorter. "alpha alp" gives a, al, alp, alph and alpha, of
            // which only alpha is wanted; "stone 1" leaves two, stone and 1.
            const bool extended = std::any_of(prefixes.begin(), prefixes.end(), [&](const QString& p) {
                return p.size() > prefixes[i].size() && p.startsWith(prefixes[i]);
            });
            if (!extended) {
                wanted.insert(hashed[i]);
            }
        }
        QList<SearchMatch> order;
        QHash<SearchMatch, QSet<QString>> found;
        for (const auto& row : rows) {
            const QString token = row.at(0).toText();
            if (!wanted.contains(token)) {
                continue;
            }
            const SearchMatch slot{row.at(1).toText(),
                                   row.at(2).isNull() ? std::nullopt : std::optional(row.at(2).toText())};
            if (!found.contains(slot)) {
                order.append(slot);
            }
            // Collecting tokens in a set counts duplicated rows once, so the size comparison below
            // means that each wanted token was really found.
            found[slot].insert(token);
        }
        QList<SearchMatch> expected;
        for (const auto& slot : order) {
            if (found.value(slot).size() == wanted.size()) {
                expected.append(slot);
            }
        }
        EXPECT_EQ(await(search->search(q)), expected) << q.toStdString();
    }
    // Makes sure the comparisons were not all between empty lists.
    EXPECT_FALSE(await(search->search("alpha")).isEmpty());
}
