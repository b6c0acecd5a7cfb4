/*
 * Tests the list of notes: its sorting, filters and search, the creation and removal of notes, and
 * its reloads on change notices. Notes are written through the fixture, make() builds the view
 * model and waits for its first load, and settle() waits out reloads queued behind one another
 * before the list is read. The chosen sort lives in the settings and the search text in the
 * session service, both outside the model. Some tests overlap loads on purpose, where the newest
 * result must win and the loading state must still end.
 */
#include "database/models/item_payload.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/session_state_service.h"
#include "shell/home/home_fixture.h"
#include "support/case_name.h"
#include "support/database_hold.h"
#include "viewmodels/notes_view_model.h"

#include "foundation/l10n/app_localizations.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QTest>

namespace quorvan::test {
namespace {

// One insert ending in a newline, the form in which rich text is stored. The text is pasted in
// without escaping, so callers must keep quotes and backslashes out of it.
QString delta(const QString& text)
{
    return QStringLiteral(R"([{"insert":"%1\n"}])").arg(text);
}

class NotesViewModelTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        session = std::make_unique<SessionStateService>(settingsStore);
    }
    void TearDown() override
    {
        // The model is destroyed before the session service and the fixture's services, which it
        // was built on.
        notes.reset();
        session.reset();
        HomeFixture::TearDown();
    }

    NotesViewModel& make()
    {
        notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, sharing);
        // Checks hasLoaded() too, since isLoading() alone would also be false before the first
        // load has begun.
        EXPECT_TRUE(waitUntil([this] { return notes->hasLoaded() && !notes->isLoading(); }));
        return *notes;
    }
    // The field of type notes is what puts an item in the list, not the item's own type, so a
    // login with such a field shows up as well.
    QString addNote(const QString& name, const QString& text, const QString& type = QStringLiteral("note"))
    {
        return addItem(name, type, {{QStringLiteral("notes"), delta(text), QStringLiteral("notes")}});
    }
    QStringList shown() const
    {
        QStringList out;
        for (const NoteEntry& e : notes->notes()) {
            // A dash marks an entry without a name, so the list keeps one element for each note.
            out << e.itemName.value_or(QStringLiteral("-"));
        }
        return out;
    }
    void settle()
    {
        // A load can queue a reload behind it (a sort stored, a change heard): let that run too.
        ASSERT_TRUE(waitUntil([this] { return !notes->isLoading(); }));
        ASSERT_TRUE(runPendingEvents());
        ASSERT_TRUE(waitUntil([this] { return !notes->isLoading(); }));
    }

    FakeSharedItems sharing;
    std::unique_ptr<SessionStateService> session;
    std::unique_ptr<NotesViewModel> notes;
};

struct SortCase {
    SortOption option;
    QStringList order;
};

class NotesSortTest : public NotesViewModelTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(NotesSortTest, OrdersTheNotes)
{
    // Created in the order beta, Alpha, gamma with the texts zebra, mango, apple. Name order
    // therefore disagrees with creation order, and content order runs from the last one created to
    // the first.
    const QString b = addNote(QStringLiteral("beta"), QStringLiteral("zebra"));
    // Without a gap two notes could share a modification time, and sorting by it would be a tie.
    waitForNextMillisecond();
    addNote(QStringLiteral("Alpha"), QStringLiteral("mango"));
    waitForNextMillisecond();
    addNote(QStringLiteral("gamma"), QStringLiteral("apple"));
    make();
    awaitTask(notes->setSortOption(GetParam().option));
    settle();
    EXPECT_EQ(shown(), GetParam().order);
    // The choice must also reach the settings in its text form, which is what a later view model
    // reads at its start.
    EXPECT_EQ(setting(setting::notesSortOption.name()), toString(GetParam().option));
    Q_UNUSED(b);
}

INSTANTIATE_TEST_SUITE_P(Orders, NotesSortTest,
                         ::testing::Values(SortCase{SortOption::nameAsc, {"Alpha", "beta", "gamma"}},
                                           SortCase{SortOption::nameDesc, {"gamma", "beta", "Alpha"}},
                                           SortCase{SortOption::modifiedAsc, {"beta", "Alpha", "gamma"}},
                                           SortCase{SortOption::modifiedDesc, {"gamma", "Alpha", "beta"}},
                                           SortCase{SortOption::contentAsc, {"gamma", "Alpha", "beta"}},
                                           SortCase{SortOption::contentDesc, {"beta", "Alpha", "gamma"}}),
                         [](const auto& info) {
                             return caseName(toString(info.param.option).toStdString());
                         });

TEST_F(NotesViewModelTest, FiltersByTypeSharingAndSearch)
{
    addNote(QStringLiteral("Plain"), QStringLiteral("one"));
    addNote(QStringLiteral("Legacy"), QStringLiteral("two"), QStringLiteral("secureNote"));
    const QString login =
        addNote(QStringLiteral("Login"), QStringLiteral("three"), QStringLiteral("webLogin"));
    sharing.directions.insert(login, ShareDirection::outgoing);
    sharing.directions.insert(QStringLiteral("other-item"), ShareDirection::incoming);
    make();
    // secureNote counts as note and webLogin as password, so three items fall under two types.
    EXPECT_EQ(notes->typeCounts(), (QMap<QString, int>{{"note", 2}, {"password", 1}}));
    // Counts other-item as well, which has no note here. With the shared filter on, the list below
    // shows Login alone.
    EXPECT_EQ(notes->sharedItemCount(), 2);
    notes->setFilterType(QStringLiteral("note"));
    settle();
    EXPECT_EQ(shown(), (QStringList{"Legacy", "Plain"}));
    // The filter also accepts the name webLogin, although the counts above list that item under
    // password.
    notes->setFilterType(QStringLiteral("webLogin"));
    settle();
    EXPECT_EQ(shown(), QStringList{"Login"});
    notes->setFilterType(std::nullopt);
    notes->setSharedFilter(true);
    settle();
    EXPECT_EQ(shown(), QStringList{"Login"});
    EXPECT_EQ(notes->sharedItemDirection(login), ShareDirection::outgoing);
    notes->setSharedFilter(false);
    notes->search(QStringLiteral("nothingmatches"));
    settle();
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_EQ(session->notesSearchQuery(), QStringLiteral("nothingmatches"));
    notes->search(QString());
    settle();
    // An empty query means no search, so all three notes are back.
    EXPECT_EQ(shown().size(), 3);
}

TEST_F(NotesViewModelTest, StoredSortIsReadAndAnUnknownOneIsNameOrder)
{
    setSetting(setting::notesSortOption.name(), QStringLiteral("contentDesc"));
    make();
    EXPECT_EQ(notes->sortOption(), SortOption::contentDesc);
    // Both the model and the session are rebuilt, so the sort can come from nowhere but the stored
    // setting.
    notes.reset();
    session = std::make_unique<SessionStateService>(settingsStore);
    setSetting(setting::notesSortOption.name(), QStringLiteral("bogus"));
    make();
    EXPECT_EQ(notes->sortOption(), SortOption::nameAsc);
}

TEST_F(NotesViewModelTest, CreatesAnEmptyNoteItem)
{
    make();
    const VaultItem item =
        awaitTask(notes->createEmptyNote(QStringLiteral("Untitled Note"), AppLocalizations::english()));
    EXPECT_EQ(item.itemType, QStringLiteral("note"));
    EXPECT_EQ(item.itemName, QStringLiteral("Untitled Note"));
    const QByteArray payload = awaitTask(items->decryptPayload(item, auth->dataKey()));
    // The rich text of an empty note is a single newline, not an empty string or an empty array.
    EXPECT_EQ(payload.toStdString(),
              R"([{"key":"notes","label":"Notes","value":"[{\"insert\":\"\\n\"}]","type":"notes"}])");
    // A note is listed from the start, even while nothing is written in it. The change feed's own
    // reload of the list may overtake the one the creation ran, so the list is read once it is in.
    QTRY_COMPARE_WITH_TIMEOUT(notes->totalCount(), 1, 10'000);
    auth->lock();
    // Creating an item takes the data key, so on a locked vault the call has to throw and cannot
    // hand back an item.
    EXPECT_THROW(awaitTask(notes->createEmptyNote(QStringLiteral("x"), AppLocalizations::english())),
                 QuorvanError);
}

struct RemoveCase {
    const char* name;
    const char* payload;
    const char* fieldKey;
    bool removed;
    const char* after;
};

class NoteRemovalTest : public NotesViewModelTest, public ::testing::WithParamInterface<RemoveCase> {};

// Removing a note keeps the item and every other field, in the list form and in the object
// form with other members.
TEST_P(NoteRemovalTest, RemovesOnlyThatNoteField)
{
    const RemoveCase& c = GetParam();
    // The bytes are stored as the case gives them, so the object form can be tested beside the
    // list form.
    const QString id = awaitTask(items->createItem(auth->dataKey(), QStringLiteral("Bank"),
                                                   QByteArray(c.payload), QStringLiteral("password")));
    make();
    const std::optional<VaultItem> item = awaitTask(items->getItem(id, auth->dataKey()));
    ASSERT_TRUE(item);
    EXPECT_EQ(awaitTask(notes->deleteNote(*item, QString::fromLatin1(c.fieldKey))), c.removed);
    const std::optional<VaultItem> after = awaitTask(items->getItem(id, auth->dataKey()));
    ASSERT_TRUE(after);
    // Compares the whole text, so the remaining fields must keep their order and members, and a
    // removal that found nothing must leave the payload as it was.
    EXPECT_EQ(awaitTask(items->decryptPayload(*after, auth->dataKey())).toStdString(), std::string(c.after));
}

// The list case removes notes and must leave memo, although that is free text too. The object case
// ends with an empty fields array beside an untouched statuses. The last case names a key that the
// payload lacks, so the result is false.
INSTANTIATE_TEST_SUITE_P(
    Payloads, NoteRemovalTest,
    ::testing::Values(
        RemoveCase{
            "list",
            R"([{"key":"user","label":"User","value":"ada","type":"text"},{"key":"notes","label":"Notes","value":"x","type":"notes"},{"key":"memo","label":"Memo","value":"y","type":"multiline"}])",
            "notes", true,
            R"([{"key":"user","label":"User","value":"ada","type":"text"},{"key":"memo","label":"Memo","value":"y","type":"multiline"}])"},
        RemoveCase{"object_form",
                   R"({"fields":[{"key":"notes","label":"Notes","value":"x","type":"notes"}],"statuses":[]})",
                   "notes", true, R"({"fields":[],"statuses":[]})"},
        RemoveCase{"other_key", R"([{"key":"notes","label":"Notes","value":"x","type":"notes"}])", "memo",
                   false, R"([{"key":"notes","label":"Notes","value":"x","type":"notes"}])"}),
    [](const auto& info) { return caseName(info.param.name); });

TEST_F(NotesViewModelTest, ReadOnlyReceivedNotesAreNotRemoved)
{
    const QString id = addNote(QStringLiteral("Shared"), QStringLiteral("keep"));
    sharing.readOnly = {id};
    make();
    EXPECT_TRUE(notes->isReadOnly(id));
    const std::optional<VaultItem> item = awaitTask(items->getItem(id, auth->dataKey()));
    ASSERT_TRUE(item);
    // A refusal throws, which sets it apart from the false returned for a key that is not there.
    EXPECT_THROW(awaitTask(notes->deleteNote(*item, QStringLiteral("notes"))), QuorvanError);
    EXPECT_EQ(notes->totalCount(), 1);
}

TEST_F(NotesViewModelTest, TheNewestOfOverlappingLoadsIsShown)
{
    addNote(QStringLiteral("apple pie"), QStringLiteral("apple"));
    addNote(QStringLiteral("banana"), QStringLiteral("banana"));
    make();
    // Nothing is awaited between the three searches, so their loads can overlap. The first would
    // list the apple pie and the second both notes, so showing banana alone means that neither
    // earlier result replaced the last one.
    notes->search(QStringLiteral("apple"));
    notes->search(QString());
    notes->search(QStringLiteral("banana"));
    settle();
    EXPECT_EQ(shown(), QStringList{"banana"});
}

TEST_F(NotesViewModelTest, SyncedNotesReloadOnTheirFeedNoticeOnly)
{
    make();
    QSignalSpy changed(notes.get(), &NotesViewModel::changed);
    // Written as a sync run writes: the notes hear of it only from the feed.
    writeUnannounced(QStringLiteral("Synced"), QStringLiteral("note"),
                     {{QStringLiteral("notes"), delta(QStringLiteral("s")), QStringLiteral("notes")}});
    database->changes().announceTables({QStringLiteral("links")}); // nothing the notes show
    ASSERT_TRUE(runPendingEvents());
    EXPECT_FALSE(notes->isLoading());
    // The note is already in the database, so a total of 0 proves that the links notice caused no
    // reload.
    EXPECT_EQ(notes->totalCount(), 0);
    EXPECT_EQ(changed.count(), 0);
    database->changes().announceTables({QStringLiteral("items"), QStringLiteral("note_indices")});
    ASSERT_TRUE(waitUntil([this] { return notes->totalCount() == 1; }));
    settle();
    // Taken once everything has settled. How many notices the reload gave is left open, and this
    // number is the baseline for the check below.
    const int after = changed.count();
    EXPECT_GE(after, 1);
    // The same notice once more, now that the list has content, must again leave the model alone.
    database->changes().announceTables({QStringLiteral("links")});
    ASSERT_TRUE(runPendingEvents());
    EXPECT_FALSE(notes->isLoading());
    EXPECT_EQ(changed.count(), after);
}

// Leaving a new note unsaved removes it while the list reloads; the feed's quiet reload that
// retires that load also ends its spinner, and the list shows the notes that remain.
TEST_F(NotesViewModelTest, AQuietReloadThatRetiresAShownLoadEndsTheLoading)
{
    addNote(QStringLiteral("Shopping"), QStringLiteral("milk"));
    make();
    // The database held, so the shown load is still reading when the quiet reload that the change
    // starts retires it (a free database may answer before the load even waits).
    DatabaseHold held(*database);
    // Announced first, but the reload it causes runs with the pending events further down, by
    // which time the shown load has begun.
    database->changes().announceTables({QStringLiteral("items"), QStringLiteral("note_indices")});
    TaskScope scope(QStringLiteral("NotesViewModelTest"));
    // The scope runs the load alongside the test. Awaiting it here would never return, because the
    // database is still held.
    scope.start(notes->loadNotes(false));
    EXPECT_TRUE(notes->isLoading());
    ASSERT_TRUE(runPendingEvents());
    held.release();
    // The overtaken load no longer has the say over the list, so if the quiet reload did not end
    // the loading state either, this wait would time out.
    EXPECT_TRUE(waitUntil([this] { return !notes->isLoading(); }));
    settle();
    EXPECT_EQ(shown(), QStringList{"Shopping"});
}

} // namespace
} // namespace quorvan::test
