/*
 * Checks that pieces of work for one contact run in the order added while different contacts run
 * side by side up to a limit. Pieces are queued with add and start with run; each notes its begin
 * and end in a shared log, and a promise held by the test decides when the waiting piece may go
 * on.
 */
#include "services/sharing/contact_lanes.h"

#include "support/await_task.h"
#include "support/test_env.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace quorvan;
using namespace quorvan::sharing;

namespace {

// One contact's piece waits for its answer while the others' go on; its own next piece waits for
// it, and no more contacts than the lanes allow run at once.
TEST(ContactLanesTest, AWaitingContactHoldsUpOnlyItsOwnLaterPieces)
{
    TaskScope owner(QStringLiteral("ContactLanesTest"));
    QStringList log;
    int running = 0;
    int mostAtOnce = 0;
    QPromise<void> answer;
    answer.start();
    const auto piece = [&](QString name, std::optional<QFuture<void>> wait) -> ContactLanes::Piece {
        // The inner lambda captures nothing and takes all it needs as parameters, so name and wait
        // live in the coroutine frame and stay valid across the wait even if the closure is gone.
        return [&, name, wait]() -> QCoro::Task<void> {
            return [](QStringList& log, int& running, int& most, QString name,
                      std::optional<QFuture<void>> wait) -> QCoro::Task<void> {
                most = std::max(most, ++running);
                log.append(name + QStringLiteral(" begins"));
                if (wait) {
                    co_await *wait;
                }
                log.append(name + QStringLiteral(" ends"));
                --running;
            }(log, running, mostAtOnce, name, wait);
        };
    };
    ContactLanes lanes(2);
    lanes.add(QStringLiteral("ann"), owner.guard(), piece(QStringLiteral("ann 1"), answer.future()));
    lanes.add(QStringLiteral("bob"), owner.guard(), piece(QStringLiteral("bob 1"), std::nullopt));
    lanes.add(QStringLiteral("ann"), owner.guard(), piece(QStringLiteral("ann 2"), std::nullopt));
    lanes.add(QStringLiteral("cy"), owner.guard(), piece(QStringLiteral("cy 1"), std::nullopt));
    auto run = lanes.run();
    // With two lanes, "ann 1" keeps one occupied while bob finishes in the other, which then
    // passes to cy. "ann 2" was added before "cy 1" but must not take that lane.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return log.contains(QStringLiteral("cy 1 ends")); }));
    EXPECT_EQ(log, (QStringList{"ann 1 begins", "bob 1 begins", "bob 1 ends", "cy 1 begins", "cy 1 ends"}));
    EXPECT_EQ(lanes.contactsRunning(), 1);

    answer.finish();
    quorvan::test::awaitTask(std::move(run));
    EXPECT_EQ(log.mid(5), (QStringList{"ann 1 ends", "ann 2 begins", "ann 2 ends"}));
    EXPECT_EQ(mostAtOnce, 2);
    EXPECT_TRUE(lanes.isEmpty());
}

// A piece whose owner has gone is passed over.
TEST(ContactLanesTest, APieceOfAGoneOwnerDoesNotRun)
{
    bool ran = false;
    ContactLanes lanes;
    {
        TaskScope gone(QStringLiteral("Gone"));
        // The guard is taken while the owner lives, and the owner ends with this block, before run
        // starts.
        lanes.add(QStringLiteral("ann"), gone.guard(), [&ran]() -> QCoro::Task<void> {
            ran = true;
            return []() -> QCoro::Task<void> { co_return; }();
        });
    }
    quorvan::test::awaitTask(lanes.run());
    EXPECT_FALSE(ran);
}

} // namespace
