/*
 * Checks that a sync run ends with an error when a reply is nested too deeply, is too long or is
 * not one JSON document. A handler placed before device a's routes answers one route with such a
 * body and passes the rest on, so the run reaches the chosen step by the usual path. Each route is
 * combined with each body, and b is always the side that reads the reply.
 */
#include "store/sync_engine/sync_engine_fixture.h"

#include "foundation/utils/json_input.h"
#include "services/sync/sync_key_rotation.h"
#include "support/case_name.h"
#include "support/deep_json.h"

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::deepJson;

namespace {

// Answers one route with a fixed body, as a device answering in the peer's place would, and
// hands every other request to the peer's own server.
class OneRouteReply : public SyncRequestHandler {
  public:
    OneRouteReply(SyncRequestHandler& inner, QString route, QByteArray body)
        : m_inner(inner), m_route(std::move(route)), m_body(std::move(body))
    {
    }
    QCoro::Task<SyncReply> handle(SyncRequest request) override
    {
        if (request.route == m_route) {
            // Status 200 makes the reply look like a success, so only its body can be the reason
            // for refusing it.
            co_return SyncReply{200, m_body};
        }
        co_return co_await m_inner.handle(std::move(request));
    }

  private:
    // Held by reference, so the handler passed in must outlive this object.
    SyncRequestHandler& m_inner;
    QString m_route;
    QByteArray m_body;
};

// Two levels give {"a":{"a":1}}. A level takes six bytes, five to open and one to close, so 75,000
// levels make 450,001 bytes with the digit.
QByteArray deepObjects(int levels)
{
    QByteArray out;
    out.reserve(levels * 6 + 1);
    for (int i = 0; i < levels; ++i) {
        out += "{\"a\":";
    }
    return out + "1" + QByteArray(levels, '}');
}

// Two of the bodies depend on exact lengths. The one just past the limit puts kJsonNestingLimit
// arrays inside one object, which adds the extra level. The one with a NUL gives its length as 8,
// seven characters and the NUL, because a plain literal would end before the NUL.
struct DeepReplyCase {
    const char* name;
    QByteArray body;
};

// The reply of the report: 75,000 arrays in one member, about 150 KB.
const DeepReplyCase kBodies[] = {
    {"deep arrays", "{\"a\":" + deepJson(75000) + "}"},
    {"deep objects", "{\"a\":" + deepObjects(75000) + "}"},
    {"one level past the limit", "{\"a\":" + deepJson(kJsonNestingLimit) + "}"},
    {"deep beside a ciphertext", "{\"ciphertext\":\"QUJD\",\"a\":" + deepJson(75000) + "}"},
    {"a package past a NUL", QByteArray("{\"a\":1}\0", 8) + "{\"ciphertext\":\"QUJD\"}"},
    {"longer than a package", "{\"a\":\"" + QByteArray(SyncPackage::kMaxJsonBytes, 'A') + "\"}"},
};

const QString kRoutes[] = {wire::route::hello, wire::route::rekey, wire::route::negotiate, wire::route::pull};

struct DeepReplyParam {
    QString route;
    DeepReplyCase body;
};

// Four routes with six bodies each give 24 cases.
std::vector<DeepReplyParam> deepReplyParams()
{
    std::vector<DeepReplyParam> out;
    for (const QString& route : kRoutes) {
        for (const DeepReplyCase& body : kBodies) {
            out.push_back({route, body});
        }
    }
    return out;
}

class DeepPeerReply : public TwoCoresTest, public ::testing::WithParamInterface<DeepReplyParam> {};

// Whatever answers in the peer's place, its reply is refused as a reply that is not a package,
// and the run ends with that error.
TEST_P(DeepPeerReply, IsRefusedAndTheRunEnds)
{
    const DeepReplyParam& p = GetParam();
    OneRouteReply answer(a->routes, p.route, p.body.body);
    transport.attach(a->endpoint, &answer);
    // Declared outside the if, because the engine is given its address and uses it during the run
    // below.
    SyncKeyRotation rotation(b->settings, b->secureStore, [] { return pooledKeyPair(9); });
    if (p.route == wire::route::rekey) {
        b->engine.setKeyRotation(&rotation);
    }
    // Gives a an item that b lacks, so that the run has something to pull after negotiating.
    if (p.route == wire::route::pull) {
        writeItem(*a, QStringLiteral("item-1"), 1000);
    }
    // Hello is sent by a call of its own, which reports failure as false and not through a
    // SyncResult.
    if (p.route == wire::route::hello) {
        EXPECT_FALSE(awaitTask(b->engine.sendHello(a->endpoint, QStringLiteral("B"), 41102, a->asAllowed())));
    } else {
        const SyncResult r = syncWith(*b, *a);
        EXPECT_FALSE(r.success);
        // An assertion that stops the test here, since front() on an empty list is undefined.
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors.front().contains(p.route)) << r.errors.front().toStdString();
        EXPECT_EQ(r.pulled, 0);
    }
    // Shows that the run got past negotiating and was stopped by the pull reply itself.
    if (p.route == wire::route::pull) {
        EXPECT_TRUE(a->routes.seenRoutes.contains(wire::route::negotiate));
    }
    // The answering handler is a local of this test, so the endpoint goes back to a's own routes
    // before it is destroyed.
    transport.attach(a->endpoint, &a->routes);
}

INSTANTIATE_TEST_SUITE_P(Table, DeepPeerReply, ::testing::ValuesIn(deepReplyParams()), [](const auto& info) {
    return quorvan::test::caseName(info.param.route.mid(1) + QLatin1Char(' ') +
                                   QString::fromLatin1(info.param.body.name));
});

} // namespace
