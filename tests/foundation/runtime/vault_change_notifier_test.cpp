/*
 * Checks how changed tables map to kinds of vault change, and how followers of a feed are told of
 * them. Announcements reach a follower only from its own feed and for its kinds, and several in a
 * row become one reload. The event loop has to run before reloads is read, so the tests pump it
 * through waitUntil() or processEvents().
 */
#include "foundation/runtime/vault_change_notifier.h"

#include "support/test_env.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

TEST(VaultChangeNotifier, TablesNameTheKindsTheyHold)
{
    EXPECT_EQ(VaultChange::kindsOfTables({QStringLiteral("items")}), VaultChange::itemContent());
    EXPECT_EQ(VaultChange::kindsOfTables({QStringLiteral("note_indices"), QStringLiteral("change_log")}),
              VaultChangeKinds(VaultChangeKind::notes));
    EXPECT_EQ(VaultChange::kindsOfTables({QStringLiteral("shared_items")}),
              VaultChangeKinds(VaultChangeKind::shares));
    // Tables that hold no vault content map to an empty set of kinds, which converts to false.
    EXPECT_FALSE(
        VaultChange::kindsOfTables({QStringLiteral("allowed_devices"), QStringLiteral("app_settings")}));
}

// A follower hears only its own feed and its kinds, once per burst, also when the notice comes
// from another thread.
TEST(VaultChangeNotifier, FollowersReloadOncePerBurstOfTheirKinds)
{
    VaultChangeNotifier feed;
    VaultChangeNotifier otherVault;
    QObject receiver;
    int reloads = 0;
    VaultChangeNotifier::follow(&receiver, feed, VaultChangeKind::otp, [&] { ++reloads; });

    otherVault.announce(VaultChange{{}, VaultChange::everything()});
    feed.announce(VaultChange{{QStringLiteral("x")}, VaultChangeKind::notes});
    QCoreApplication::processEvents();
    EXPECT_EQ(reloads, 0);

    // Both announcements carry the otp kind and come before the event loop runs again, so they
    // count as one burst.
    feed.announce(VaultChange{{QStringLiteral("x")}, VaultChange::itemContent()});
    feed.announceTables({QStringLiteral("items")});
    EXPECT_TRUE(waitUntil([&] { return reloads == 1; }));
    // One more pass gives a surplus second reload the chance to show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(reloads, 1);

    QThread* writer =
        QThread::create([&feed] { feed.announceTables({QStringLiteral("items")}, {QStringLiteral("y")}); });
    writer->start();
    writer->wait();
    delete writer;
    EXPECT_TRUE(waitUntil([&] { return reloads == 2; }));
}

} // namespace
} // namespace quorvan::test
