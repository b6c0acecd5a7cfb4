/*
 * Drives the item detail view model through loading, linking, duplicating, deleting and silent
 * reloading, then checks the free functions that turn a payload into copied text and detail
 * fields. The view-model tests write through the fixture's item and link services, build the model
 * with open(), and let it settle before reading it, because a change notice can start a further
 * load. Two share sources help with timing: one counts its reads, so a test can tell how far a
 * load has come, and the other parks a read so that two loads overlap. The tests of the free
 * functions need no fixture.
 */
#include "database/models/item_store_error.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "shell/home/home_fixture.h"
#include "viewmodels/item_detail_fields.h"
#include "viewmodels/item_detail_view_model.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace quorvan::test {
namespace {

class FakeShares : public ItemSharesSource {
  public:
    // A copy: `co_return` of a member would move it out.
    QCoro::Task<QList<ItemShare>> getSharesForItem(QString) override
    {
        ++reads;
        co_return QList<ItemShare>(shares);
    }
    QCoro::Task<bool> ownersToldOfDeletion(QString itemId) override
    {
        // Recorded rather than merely answered, so a test can check how often the view asked and
        // for which item.
        asked << itemId;
        co_return true;
    }
    QList<ItemShare> shares;
    QStringList asked;
    // The shares are a load's last read: once counted, the load has finished.
    int reads = 0;
};

// Shares whose read can be held open, so that a load stops halfway while another overtakes it.
class HeldShares : public ItemSharesSource {
  public:
    QCoro::Task<QList<ItemShare>> getSharesForItem(QString) override
    {
        // Counted before the wait, so a parked read already shows in the counter.
        ++reads;
        if (hold) {
            // Cleared before suspending, so one read is parked and the next runs straight through.
            // Without this the later load would park as well and could not overtake.
            hold = false;
            // A non-null gate is also the signal a test waits for: it shows that the load has come
            // as far as its shares.
            gate = std::make_unique<QPromise<void>>();
            gate->start();
            co_await gate->future();
        }
        co_return QList<ItemShare>{};
    }
    QCoro::Task<bool> ownersToldOfDeletion(QString) override { co_return true; }
    // Does nothing when no read was held. The gate is kept after finishing, so it stays non-null
    // for the rest of the test.
    void release()
    {
        if (gate) {
            gate->finish();
        }
    }
    // Works once: the test sets it, and the next read clears it as it parks.
    bool hold = false;
    int reads = 0;
    std::unique_ptr<QPromise<void>> gate;
};

class ItemDetailTest : public HomeFixture {
  protected:
    // Each call replaces the previous view model, so a reference returned by an earlier call
    // dangles afterwards. The new model is built before the old one is destroyed, so both exist
    // for a moment.
    ItemDetailViewModel& open(const QString& id, ItemSharesSource* shares = nullptr)
    {
        detail = std::make_unique<ItemDetailViewModel>(
            ItemDetailServices{items, links, auth, nullptr, shares}, id);
        settle();
        return *detail;
    }
    // Waits until no load is running and the events it queued have run.
    void settle()
    {
        EXPECT_TRUE(waitUntil([this] { return !detail->isLoading(); }));
        // Several rounds, because an event handled in one pass can post another. A load started by
        // one of them is caught by the second wait below.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(waitUntil([this] { return !detail->isLoading(); }));
    }
    // Writes through the link service and not the view model, so a test can create duplicates that
    // the model's own addLink() refuses.
    void link(const QString& from, const QString& to, const QString& role = QStringLiteral("related_to"))
    {
        awaitTask(links->addLink(from, role, to));
    }
    // Keeps the order of linkedItems(), so comparing with a list checks the order as well as the
    // names.
    QStringList linkedNames() const
    {
        QStringList names;
        for (const VaultItem& item : detail->linkedItems()) {
            names << item.displayName();
        }
        return names;
    }
    void TearDown() override
    {
        // The view model goes before the base fixture takes down the services it was built on.
        detail.reset();
        HomeFixture::TearDown();
    }

    std::unique_ptr<ItemDetailViewModel> detail;
};

// An id that never had a row loads as no item. That must not be reported as a deletion elsewhere,
// which is about an item that was there and then went.
TEST_F(ItemDetailTest, MissingRowIsNotFoundButNotDeletedElsewhere)
{
    ItemDetailViewModel& vm = open(QStringLiteral("no-such-id"));
    EXPECT_FALSE(vm.item());
    EXPECT_FALSE(vm.deletedElsewhere());
}

TEST_F(ItemDetailTest, LoadsItemPayloadAndLinksBothWaysOnce)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"),
                              {{QStringLiteral("content"), QStringLiteral("x")}});
    const QString b = addItem(QStringLiteral("B"), QStringLiteral("note"));
    const QString c = addItem(QStringLiteral("C"), QStringLiteral("note"));
    // A links to B, and both B and C link to A. B is therefore found in both directions but must
    // be listed once, while C is found through its reverse link alone.
    link(a, b);
    link(b, a);
    link(c, a);
    ItemDetailViewModel& vm = open(a);
    ASSERT_TRUE(vm.item());
    ASSERT_TRUE(vm.payload());
    EXPECT_TRUE(vm.payload()->is_array());
    EXPECT_EQ(linkedNames(), (QStringList{"B", "C"}));
    ASSERT_TRUE(vm.findLink(b));
    EXPECT_EQ(vm.findLink(b)->fromId, a); // the forward link first
}

TEST_F(ItemDetailTest, DuplicateForwardLinksAreRemovedOnceOnLoad)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    const QString b = addItem(QStringLiteral("B"), QStringLiteral("note"));
    link(a, b);
    link(a, b);
    // Created after both links exist, so it counts just what the load itself writes.
    QSignalSpy linkChanges(links, &LinkService::changed);
    ItemDetailViewModel& vm = open(a);
    EXPECT_EQ(vm.forwardLinks().size(), 1);
    EXPECT_EQ(linkedNames(), QStringList{"B"});
    // Read back from the service, which shows that the duplicate is gone from the store and not
    // merely left out by the view model.
    EXPECT_EQ(awaitTask(links->getForwardLinks(a)).size(), 1);
    // The clean-up's own write started no further load.
    EXPECT_EQ(linkChanges.size(), 1);
    EXPECT_FALSE(vm.isLoading());
}

TEST_F(ItemDetailTest, AddLinkRefusesAnExistingForwardLinkAndRemoveKeepsTheReverseOne)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    const QString b = addItem(QStringLiteral("B"), QStringLiteral("note"));
    const QString d = addItem(QStringLiteral("D"), QStringLiteral("note"));
    link(d, a);
    ItemDetailViewModel& vm = open(a);
    EXPECT_TRUE(awaitTask(vm.addLink(b)));
    settle();
    EXPECT_FALSE(awaitTask(vm.addLink(b)));
    // D only links back: a forward link is added.
    EXPECT_TRUE(awaitTask(vm.addLink(d)));
    settle();
    EXPECT_EQ(linkedNames(), (QStringList{"B", "D"}));
    // D is now linked both ways. The first removal takes the forward link, so the forward links
    // shrink from B and D to B alone.
    EXPECT_TRUE(awaitTask(vm.removeLinkToItem(d)));
    settle();
    EXPECT_EQ(vm.forwardLinks().size(), 1);
    EXPECT_EQ(linkedNames(), (QStringList{"B", "D"})); // D still links to A
    // With no forward link to D left, this removal takes the reverse one. A third attempt then
    // finds nothing and returns false.
    EXPECT_TRUE(awaitTask(vm.removeLinkToItem(d)));
    settle();
    EXPECT_EQ(linkedNames(), QStringList{"B"});
    EXPECT_FALSE(awaitTask(vm.removeLinkToItem(d)));
}

TEST_F(ItemDetailTest, DeletedElsewhereOnlyWhenNotDeletedHere)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    const QString b = addItem(QStringLiteral("B"), QStringLiteral("note"));
    ItemDetailViewModel& vm = open(a);
    awaitTask(items->deleteItem(a)); // as another device's delete reaches the feed
    // Waits for the item to go and not for loading to end: the reload follows a notice, so right
    // after the delete it may not have begun.
    ASSERT_TRUE(waitUntil([&] { return !vm.item(); }));
    EXPECT_TRUE(vm.deletedElsewhere());

    // Opening B destroys the model for A, so vm must not be used from here on.
    ItemDetailViewModel& here = open(b);
    QSignalSpy deleted(items, &ItemsRepository::itemDeleted);
    awaitTask(here.deleteItem());
    ASSERT_EQ(deleted.count(), 1); // the sharing services revoke its shares on this
    EXPECT_EQ(deleted.front().front().toString(), b);
    // An explicit load makes sure that the missing row has been seen. The false answer below then
    // means that the model knows of its own delete, not that it has yet to look.
    awaitTask(here.loadData());
    EXPECT_FALSE(here.item());
    EXPECT_FALSE(here.deletedElsewhere());
}

TEST_F(ItemDetailTest, SilentReloadWithoutChangesDoesNotNotify)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    FakeShares shares;
    ItemDetailViewModel& vm = open(a, &shares);
    // Taken after open() has settled, so the reads made while opening are not mistaken for the
    // silent reload.
    const int loads = shares.reads;
    QSignalSpy spy(&vm, &ItemDetailViewModel::changed);
    database->changes().announceTables({QStringLiteral("items")}); // a sync run that changed nothing here
    // The silent reload that finds nothing new has run to its end.
    ASSERT_TRUE(waitUntil([&] { return shares.reads > loads; }));
    // The counter goes up inside the read, so the remainder of the load gets its turn here before
    // the spy is judged.
    ASSERT_TRUE(runPendingEvents());
    EXPECT_EQ(spy.size(), 0);
    // The counterpart: a real rename does notify, which proves that the spy's silence above was
    // not deafness.
    awaitTask(items->updateItem(a, auth->dataKey(), QStringLiteral("A2"), fieldsPayload({})));
    ASSERT_TRUE(waitUntil([&] { return spy.size() == 1; }));
    EXPECT_EQ(vm.item()->displayName(), QStringLiteral("A2"));
}

TEST_F(ItemDetailTest, AReloadThatOvertakesAHalfDoneOneStillTellsOfTheChange)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    HeldShares shares;
    ItemDetailViewModel& vm = open(a, &shares);
    QSignalSpy spy(&vm, &ItemDetailViewModel::changed);
    // The vault's own notice starts a reload that reads the new name, then waits on the shares.
    shares.hold = true;
    // With N reads so far, the parked reload makes N + 1 and the overtaking one N + 2, hence the
    // wait below for more than loads + 1.
    const int loads = shares.reads;
    awaitTask(items->updateItem(a, auth->dataKey(), QStringLiteral("A2"), fieldsPayload({})));
    ASSERT_TRUE(waitUntil([&] { return shares.gate != nullptr; }));
    // A sync run's notice starts a reload that overtakes it and reads the same new name.
    database->changes().announceTables({QStringLiteral("items")});
    ASSERT_TRUE(waitUntil([&] { return shares.reads > loads + 1; }));
    // Lets the overtaken reload run to its end as well, so its late finish is part of what is
    // tested.
    shares.release();
    ASSERT_TRUE(runPendingEvents());
    // The exact number does not matter, but zero would mean a lost change: the second reload reads
    // the name that the first had already seen, and could take it for nothing new.
    EXPECT_GE(spy.size(), 1);
    EXPECT_EQ(vm.item()->displayName(), QStringLiteral("A2"));
}

TEST_F(ItemDetailTest, DuplicateWithAndWithoutLinks)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("webLogin"),
                              {{QStringLiteral("username"), QStringLiteral("u")}});
    const QString b = addItem(QStringLiteral("B"), QStringLiteral("note"));
    const QString c = addItem(QStringLiteral("C"), QStringLiteral("note"));
    link(a, b);
    link(c, a, QStringLiteral("attached_to"));
    ItemDetailViewModel& vm = open(a);

    const auto plain = awaitTask(vm.duplicateItem(false));
    ASSERT_TRUE(plain);
    const auto plainItem = awaitTask(items->getItem(*plain, auth->dataKey()));
    ASSERT_TRUE(plainItem);
    EXPECT_EQ(plainItem->itemName, QStringLiteral("A Copy"));
    // A was added as webLogin and its copy reads back as password, the name under which that type
    // is kept.
    EXPECT_EQ(plainItem->itemType, QStringLiteral("password"));
    // Compares bytes, so the copy must match the loaded payload in the order of its members too.
    EXPECT_EQ(awaitTask(items->decryptPayload(*plainItem, auth->dataKey())), toJsonBytes(*vm.payload()));
    // A has a link in each direction, so two empty lists show that neither kind was copied.
    EXPECT_TRUE(awaitTask(links->getForwardLinks(*plain)).isEmpty());
    EXPECT_TRUE(awaitTask(links->getReverseLinks(*plain)).isEmpty());

    // Now both directions are copied with their roles: A to B gives copy to B, and C to A gives C
    // to copy.
    const auto linked = awaitTask(vm.duplicateItem(true));
    ASSERT_TRUE(linked);
    const auto forward = awaitTask(links->getForwardLinks(*linked));
    const auto reverse = awaitTask(links->getReverseLinks(*linked));
    ASSERT_EQ(forward.size(), 1);
    EXPECT_EQ(forward[0].toId, b);
    EXPECT_EQ(forward[0].role, QStringLiteral("related_to"));
    ASSERT_EQ(reverse.size(), 1);
    EXPECT_EQ(reverse[0].fromId, c);
    EXPECT_EQ(reverse[0].role, QStringLiteral("attached_to"));
}

TEST_F(ItemDetailTest, DuplicateWithoutPayloadGivesNothing)
{
    ItemDetailViewModel& vm = open(QStringLiteral("missing"));
    // With no payload to copy the result is empty, and no blank item is made in its place.
    EXPECT_FALSE(awaitTask(vm.duplicateItem(false)));
}

TEST_F(ItemDetailTest, ReceivedSharesDecideReadOnlyAndDeleteRemovesTheCopy)
{
    const QString a = addItem(QStringLiteral("A"), QStringLiteral("note"));
    FakeShares shares;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The third member marks a share as revoked and the fourth is its expiry in milliseconds. A
    // received share fills the fifth, an outgoing one the sixth. Each of these three therefore
    // fails to count for a different reason, s2 because it ran out one second ago.
    shares.shares = {
        ItemShare{QStringLiteral("s1"), QStringLiteral("edit"), true, {}, QStringLiteral("c1"), {}},
        ItemShare{QStringLiteral("s2"), QStringLiteral("edit"), false, now - 1000, QStringLiteral("c1"), {}},
        ItemShare{QStringLiteral("s3"), QStringLiteral("read"), false, {}, {}, QStringLiteral("c2")}};
    ItemDetailViewModel& vm = open(a, &shares);
    EXPECT_FALSE(vm.isReceivedShare()); // revoked, expired, outgoing
    // Valid for another 60 seconds and not revoked, so it makes the item a received one. Its read
    // level decides alone, since the edit level of s1 and s2 no longer counts.
    shares.shares << ItemShare{QStringLiteral("s4"), QStringLiteral("read"), false,
                               now + 60'000,         QStringLiteral("c1"),   {}};
    awaitTask(vm.reloadShares());
    EXPECT_TRUE(vm.isReceivedShare());
    EXPECT_TRUE(vm.isReadOnlyReceived());
    EXPECT_FALSE(vm.editingAllowed());
    // One live share with edit access is enough to lift the read-only state, even beside a live
    // read share.
    shares.shares << ItemShare{
        QStringLiteral("s5"), QStringLiteral("edit"), false, {}, QStringLiteral("c3"), {}};
    awaitTask(vm.reloadShares());
    EXPECT_FALSE(vm.isReadOnlyReceived());
    // Both live shares now grant read alone, so the item is view-only again, which the deletion
    // below depends on.
    shares.shares.last().accessLevel = QStringLiteral("read");
    awaitTask(vm.reloadShares());
    ASSERT_TRUE(vm.isReadOnlyReceived());

    // Deleting an item received view-only removes the user's own copy; the sharing services
    // decline its shares on the store's notice, and the view asks only how that went.
    EXPECT_TRUE(awaitTask(vm.deleteItem()));
    EXPECT_EQ(shares.asked, QStringList{a});
    settle();
    awaitTask(vm.loadData());
    EXPECT_FALSE(vm.item());
    EXPECT_FALSE(vm.deletedElsewhere());
    detail.reset(); // before the shares it reads
}

// The copied text of a password item: every field but the secrets.
TEST(ItemCopyText, ListPayloadLeavesOutSecretsAndFlattensRichText)
{
    // The notes value is rich text held as a JSON string, so its insert of Hello and a newline is
    // copied as plain Hello. The bare 42 is no field object and is passed over without spoiling
    // the others.
    const auto payload = OrderedJson::parse(R"([
        {"key":"username","label":"Username","value":"alice","type":"text"},
        {"key":"password","label":"Password","value":"hunter2","type":"password"},
        {"key":"totp","label":"TOTP","value":"{\"secret\":\"JBSWY3DP\"}","type":"otp"},
        {"key":"notes","label":"Notes","value":"[{\"insert\":\"Hello\\n\"}]","type":"notes"},
        {"key":"empty","label":"Empty","value":"","type":"text"},
        42])");
    VaultItem item;
    item.itemName = QStringLiteral("Mail");
    item.itemType = QStringLiteral("password");
    // An empty value still prints its label, which is why the text ends in Empty: and a newline.
    // The password and the one-time code disappear together with their labels.
    EXPECT_EQ(
        itemCopyText(item, payload),
        QStringLiteral("Item:\nMail\n\nType:\npassword\n\nUsername:\nalice\n\nNotes:\nHello\n\nEmpty:\n"));
    // A missing payload gives no text at all, while a missing item merely turns the name and type
    // into Unknown.
    EXPECT_FALSE(itemCopyText(item, std::nullopt));
    EXPECT_EQ(itemCopyText(std::nullopt, OrderedJson::array()),
              QStringLiteral("Item:\nUnknown\n\nType:\nUnknown"));
}

TEST(ItemCopyText, FlatPayloadLeavesOutTemplateSecrets)
{
    // Members of the flat form carry no type, so password and totp have to be recognised as
    // secrets by way of the webLogin template. The unlisted extra is kept, with its key as the
    // label.
    const auto payload =
        OrderedJson::parse(R"({"username":"bob","password":"s3cret","totp":"JBSWY3DP","extra":"kept"})");
    VaultItem item;
    item.itemName = QStringLiteral("Old");
    item.itemType = QStringLiteral("webLogin");
    const QString text = *itemCopyText(item, payload);
    EXPECT_TRUE(text.contains(QStringLiteral("username:\nbob")));
    EXPECT_TRUE(text.contains(QStringLiteral("extra:\nkept")));
    EXPECT_FALSE(text.contains(QStringLiteral("s3cret")));
    EXPECT_FALSE(text.contains(QStringLiteral("JBSWY3DP")));
}

TEST(DetailFields, FlatPayloadFollowsTheTemplate)
{
    // Here extra is dropped because the template does not list it, unlike in the copied text,
    // which keeps it.
    const auto payload = OrderedJson::parse(R"({"extra":"x","password":"p","username":"u","totp":"S"})");
    const QList<VaultItemField> fields = detailFieldsOf(QStringLiteral("webLogin"), payload);
    QStringList keys;
    for (const auto& f : fields) {
        keys << f.key;
        if (f.key == QLatin1String("totp")) {
            EXPECT_EQ(f.type, FieldType::password);
        }
    }
    EXPECT_FALSE(keys.contains(QStringLiteral("extra")));
    EXPECT_TRUE(keys.contains(QStringLiteral("username")));
    // With no template to follow, each of the four members becomes a field, beginning with extra,
    // the first in the payload, as plain text.
    const auto untyped = detailFieldsOf(QStringLiteral("no_such_type"), payload);
    ASSERT_EQ(untyped.size(), 4);
    EXPECT_EQ(untyped[0].key, QStringLiteral("extra"));
    EXPECT_EQ(untyped[0].type, FieldType::text);
}

} // namespace
} // namespace quorvan::test
