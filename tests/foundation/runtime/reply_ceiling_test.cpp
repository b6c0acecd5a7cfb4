#include "account_api/services/api_client.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "foundation/runtime/reply_ceiling.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/app_update_service.h"
#include "services/sharing/sharing_transport.h"
#include "services/sync/http_sync_transport.h"
#include "support/await_task.h"
#include "support/loopback_impostor.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvan {
namespace {

using test::LoopbackImpostor;

constexpr qint64 kFloodCap = 64 * 1024 * 1024;

// Each gives true when its client took the endless reply for no reply at all.
QCoro::Task<bool> throughSync(quint16 port)
{
    sync::HttpSyncTransport transport;
    try {
        co_await transport.send(
            sync::SyncEndpoint{QStringLiteral("127.0.0.1"), port}, QByteArrayLiteral("GET"),
            sync::SyncRequest{QStringLiteral("/sync/health"), {}, {}, {}}, 20'000, 20'000);
        co_return false;
    } catch (const sync::SyncTransportError&) {
        co_return true;
    }
}

QCoro::Task<bool> throughSharing(quint16 port)
{
    sharing::HttpSharingTransport transport(20'000);
    const sharing::SharingHttpReply reply = co_await transport.get(
        sharing::SharingTarget{QStringLiteral("127.0.0.1"), port}, QStringLiteral("/x"), 20'000);
    co_return !reply.status && !reply.error.isEmpty();
}

QCoro::Task<bool> throughAccountService(quint16 port)
{
    InMemorySecureStore store;
    TokenStorage tokens(store);
    SessionEndedNotifier ended;
    ApiClientOptions options;
    options.origin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    ApiClient client(ended, tokens, {}, options);
    try {
        co_await client.get(QStringLiteral("/auth/kdf-policy"));
        co_return false;
    } catch (const ApiException&) {
        co_return true;
    }
}

QCoro::Task<bool> throughUpdateFeed(quint16 port)
{
    AppUpdateService updates(nullptr, QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port)));
    try {
        co_await updates.fetchConfig();
        co_return false;
    } catch (const UpdateCheckError&) {
        co_return true;
    }
}

struct ClientCase {
    const char* name;
    QCoro::Task<bool> (*ask)(quint16 port);
    friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
};

class EndlessReply : public ::testing::TestWithParam<ClientCase> {};

// A reply that never ends, as fast as loopback carries it, while the client's event loop stands
// still (as on a busy machine): the client's network thread stops reading once the reply's buffer
// is full, and the reply is cut off once its body passes the client's ceiling. Without the bound
// the network thread takes everything the impostor sends.
TEST_P(EndlessReply, IsCutOffWithLittleTakenAtAnySpeed)
{
    LoopbackImpostor impostor(LoopbackImpostor::Mode::floodChunked, kFloodCap);
    ASSERT_NE(impostor.port(), 0);
    QCoro::Task<bool> asked = GetParam().ask(impostor.port());
    ASSERT_TRUE(test::waitUntil([&] { return impostor.written() > 0; }, 20'000));
    const auto standStill = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (impostor.written() < kFloodCap && std::chrono::steady_clock::now() < standStill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(test::awaitTask(std::move(asked)));
    // The largest ceiling (16 MiB) and what the kernel's socket buffers hold on the way.
    EXPECT_LT(impostor.written(), 40 * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Clients, EndlessReply,
                         ::testing::Values(ClientCase{"sync", throughSync},
                                           ClientCase{"sharing", throughSharing},
                                           ClientCase{"account_service", throughAccountService},
                                           ClientCase{"update_feed", throughUpdateFeed}),
                         [](const auto& info) { return std::string(info.param.name); });

class EndlessHead : public ::testing::TestWithParam<ClientCase> {};

// A head that never ends, as header lines or as "100 Continue" heads, as fast as loopback carries
// it: the client gives up at its head limit and closes the connection, so nothing more of it is
// read after the give-up.
TEST_P(EndlessHead, IsNoLongerReadOnceTheClientGivesUp)
{
    for (const auto mode :
         {LoopbackImpostor::Mode::endlessHeaderLines, LoopbackImpostor::Mode::endlessContinues}) {
        SCOPED_TRACE(mode == LoopbackImpostor::Mode::endlessHeaderLines ? "header lines" : "continues");
        LoopbackImpostor impostor(mode, kFloodCap);
        ASSERT_NE(impostor.port(), 0);
        EXPECT_TRUE(test::awaitTask(GetParam().ask(impostor.port())));
        ASSERT_TRUE(test::waitUntil([&] { return impostor.clientsGone() == 1; }, 20'000));
        // The head limit and what the kernel's socket buffers hold on the way.
        EXPECT_LT(impostor.written(), 16 * 1024 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, EndlessHead,
                         ::testing::Values(ClientCase{"account_service", throughAccountService},
                                           ClientCase{"update_feed", throughUpdateFeed}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvan
