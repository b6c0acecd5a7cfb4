/*
 * Checks how EditItemViewModel loads a vault item into form fields and writes the form back. The
 * fixture's store() puts a raw payload into the vault, open() waits until a view model has loaded
 * it, and storedPayload() reads the saved bytes back without going through the view model. These
 * helpers and the view model share the fixture's `items` and `auth`. The helpers use auth's data
 * key, so a test that locks the vault does so only after storing its item.
 */
#include "viewmodels/edit_item_view_model.h"

#include "shell/home/home_fixture.h"

#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::test;

namespace {

class EditItemViewModelTest : public HomeFixture {
  protected:
    QString store(const QString& name, const QString& type, const QByteArray& payload)
    {
        return awaitTask(items->createItem(auth->dataKey(), name, payload, type));
    }
    // Fetches and decrypts the item anew, so a test sees what was really stored and not what the
    // view model still holds in memory.
    QByteArray storedPayload(const QString& id)
    {
        const auto item = awaitTask(items->getItem(id, auth->dataKey()));
        EXPECT_TRUE(item.has_value());
        return awaitTask(items->decryptPayload(*item, auth->dataKey()));
    }
    std::unique_ptr<EditItemViewModel> open(const QString& id)
    {
        auto vm = std::make_unique<EditItemViewModel>(*items, *auth, id);
        // loaded() also completes when loading fails; callers tell the two apart by loadError().
        awaitTask(vm->loaded());
        return vm;
    }
};

// The pointers refer to string literals, which live as long as the program, so the cases can be
// copied freely.
struct PayloadCase {
    const char* name;
    const char* type;
    const char* stored;
    const char* saved; // what a save without edits writes
};

// The fixture already has ::testing::Test as a base, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class PayloadFormTest : public EditItemViewModelTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadFormTest, SaveWritesTheFormByteForByte)
{
    const PayloadCase& c = GetParam();
    const QString id = store(QStringLiteral("Item"), QString::fromLatin1(c.type), QByteArray(c.stored));
    auto vm = open(id);
    ASSERT_FALSE(vm->loadError());
    ASSERT_TRUE(vm->fields().has_value());
    awaitTask(vm->saveItem(QStringLiteral("Item"), *vm->fields(), QString::fromLatin1(c.type)));
    // Compares bytes, not parsed JSON, so the order of members and the spacing count as well.
    EXPECT_EQ(storedPayload(id), QByteArray(c.saved));
    EXPECT_FALSE(vm->hasUnsavedChanges());
}

// A list stays a list, and an object keeps its other members in their order with "fields" moved to
// the end: zeta, fields, alpha becomes zeta, alpha, fields. A task list is written as an object
// even when it was stored as []. The flat note becomes a one-field list, and its member "stray" is
// lost. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Golden, PayloadFormTest,
    ::testing::Values(
        PayloadCase{
            "ListForm", "password",
            R"([{"key":"username","label":"User","value":"ann","type":"text"},{"key":"password","label":"P","value":"s3cret","type":"password"}])",
            R"([{"key":"username","label":"User","value":"ann","type":"text"},{"key":"password","label":"P","value":"s3cret","type":"password"}])"},
        PayloadCase{
            "ObjectFormKeepsExtraMembersInOrder", "note",
            R"({"zeta":1,"fields":[{"key":"content","label":"C","value":"x","type":"notes"}],"alpha":{"b":2,"a":1}})",
            R"({"zeta":1,"alpha":{"b":2,"a":1},"fields":[{"key":"content","label":"C","value":"x","type":"notes"}]})"},
        PayloadCase{"TaskListAlwaysObject", "task_list", R"([])", R"({"fields":[]})"},
        PayloadCase{
            "TaskListStatusesBeforeFields", "task_list",
            R"({"fields":[],"statuses":[{"id":"todo","label":"To Do","color":1}],"description":"d"})",
            R"({"statuses":[{"id":"todo","label":"To Do","color":1}],"description":"d","fields":[]})"},
        PayloadCase{"FlatNoteThroughTemplate", "note", R"({"content":"hello","stray":"dropped"})",
                    R"([{"key":"content","label":"","value":"hello","type":"notes"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditItemViewModelTest, SaveStoresTheTypeChosenInTheForm)
{
    const QString id = store(QStringLiteral("Old"), QStringLiteral("note"), R"([])");
    auto vm = open(id);
    EXPECT_EQ(vm->itemType(), QStringLiteral("note"));
    // The type handed to saveItem() wins over the one that was loaded.
    awaitTask(vm->saveItem(QStringLiteral("Old"), {}, QStringLiteral("password")));
    EXPECT_EQ(awaitTask(items->getItem(id, auth->dataKey()))->itemType, QStringLiteral("password"));
}

TEST_F(EditItemViewModelTest, CreatesANewItemAndKeepsItsId)
{
    // Without an id there is nothing to load, so the model is usable at once and loaded() need not
    // be awaited.
    EditItemViewModel vm(*items, *auth);
    EXPECT_FALSE(vm.isLoading());
    vm.markAsDirty();
    const VaultItemField pw{QStringLiteral("password"), QStringLiteral("Password"), QStringLiteral("pw"),
                            FieldType::password};
    awaitTask(vm.saveItem(QStringLiteral("Mail"), {pw}, QStringLiteral("password")));
    ASSERT_TRUE(vm.itemId().has_value());
    EXPECT_FALSE(vm.hasUnsavedChanges());
    EXPECT_EQ(storedPayload(*vm.itemId()),
              QByteArray(R"([{"key":"password","label":"Password","value":"pw","type":"password"}])"));
    // Forgets the id of the first item. The next save therefore creates a second one instead of
    // overwriting "Mail", which gives the two items counted below.
    vm.reset();
    EXPECT_FALSE(vm.itemId().has_value());
    awaitTask(vm.saveItem(QStringLiteral("Second"), {}, QStringLiteral("password")));
    EXPECT_EQ(awaitTask(items->getAllItems(auth->dataKey())).size(), 2);
}

TEST_F(EditItemViewModelTest, AbsorbedTasksBecomeFieldsAndLeaveAsItemsAfterSave)
{
    // The tasks are items of their own that name the list as their parent; opening the list takes
    // them in as fields.
    const QString list =
        awaitTask(items->createTaskList(auth->dataKey(), QStringLiteral("List"), R"({"fields":[]})"));
    const QString t1 = awaitTask(items->createTask(auth->dataKey(), QStringLiteral("First"), R"([])", list,
                                                   qint64(1'700'000'000'000)));
    const QString t2 = awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Second"), R"([])", list,
                                                   qint64(1'800'000'000'000)));
    auto vm = open(list);
    ASSERT_TRUE(vm->fields().has_value());
    ASSERT_EQ(vm->fields()->size(), 2);
    const VaultItemField& first = vm->fields()->at(0);
    // The key carries the id of the item the field was made from.
    EXPECT_EQ(first.key, QStringLiteral("absorbed_") + t1);
    EXPECT_EQ(first.label, QStringLiteral("Task"));
    EXPECT_EQ(first.type, FieldType::task);
    // Start and end are checked separately because the status value between them is not fixed by
    // this test.
    EXPECT_TRUE(
        first.value.startsWith(R"({"text":"First","isCompleted":false,"dueDate":1700000000000,"status":)"))
        << first.value.toStdString();
    EXPECT_TRUE(first.value.endsWith(R"(,"reminderTime":null})")) << first.value.toStdString();
    awaitTask(vm->saveItem(QStringLiteral("List"), *vm->fields(), QStringLiteral("task_list")));
    for (const QString& task : {t1, t2}) {
        const auto gone = awaitTask(items->getItem(task, auth->dataKey()));
        // Either outcome counts as gone: no item at all, or one that remains only as a tombstone.
        EXPECT_TRUE(!gone || gone->tombstone);
    }
    // Were the task items still live after the save, the reload would take them in again beside
    // the saved fields, giving four.
    EXPECT_EQ(vm->fields()->size(), 2) << "the reload after a save shows each task once";
    const auto reopened = open(list);
    ASSERT_TRUE(reopened->fields().has_value());
    EXPECT_EQ(reopened->fields()->size(), 2) << "the tasks live on inside the list";
    EXPECT_TRUE(storedPayload(list).contains(("absorbed_" + t2).toUtf8()));
}

TEST_F(EditItemViewModelTest, UnreadablePayloadIsAnErrorNotAnEmptyForm)
{
    // A flat payload of an older version whose member is no text.
    const QString id = store(QStringLiteral("Bad"), QStringLiteral("note"), R"({"content":5})");
    auto vm = open(id);
    EXPECT_TRUE(vm->loadError());
    // No fields at all, rather than an empty list: an empty form could be saved over the payload
    // that could not be read.
    EXPECT_FALSE(vm->fields().has_value());
    EXPECT_FALSE(vm->isLoading());
}

TEST_F(EditItemViewModelTest, UnknownIdAndLockedVaultAreLoadErrors)
{
    EXPECT_TRUE(open(QStringLiteral("no-such-item"))->loadError());
    const QString id = store(QStringLiteral("A"), QStringLiteral("password"), R"([])");
    // Locked only now, because store() needs the data key.
    auth->lock();
    EXPECT_TRUE(open(id)->loadError());
}

TEST_F(EditItemViewModelTest, SaveWithoutKeyDoesNothingAndFailureKeepsChanges)
{
    EditItemViewModel vm(*items, *auth);
    vm.markAsDirty();
    auth->lock();
    // With no key the save returns without throwing. No item is created, and the changes stay
    // marked as unsaved so that they can be saved after an unlock.
    awaitTask(vm.saveItem(QStringLiteral("X"), {}, QStringLiteral("password")));
    EXPECT_FALSE(vm.itemId().has_value());
    EXPECT_TRUE(vm.hasUnsavedChanges());
}

TEST_F(EditItemViewModelTest, FailedSaveKeepsTheItemDirtyAndRethrows)
{
    // No item has this id, so the load finds nothing; the key is there, however, so the save goes
    // ahead and fails with an exception.
    EditItemViewModel vm(*items, *auth, QStringLiteral("missing"));
    awaitTask(vm.loaded());
    vm.markAsDirty();
    EXPECT_ANY_THROW(awaitTask(vm.saveItem(QStringLiteral("X"), {}, QStringLiteral("password"))));
    EXPECT_TRUE(vm.hasUnsavedChanges());
    // The saving state must end on the exception path too, or the form would look busy for good.
    EXPECT_FALSE(vm.isSaving());
}

TEST_F(EditItemViewModelTest, DirtyFlagNotifiesOnlyOnChange)
{
    EditItemViewModel vm(*items, *auth);
    QSignalSpy spy(&vm, &EditItemViewModel::changed);
    vm.markAsDirty();
    vm.markAsDirty();
    vm.markAsClean();
    vm.markAsClean();
    // Four calls but two changes, clean to dirty and back; the repeated calls send nothing.
    EXPECT_EQ(spy.count(), 2);
}

} // namespace
