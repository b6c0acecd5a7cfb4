/*
 * Drives the pairing and unpairing routes of a sync server with requests handed over in process,
 * and checks both the replies and what the server remembers afterwards. An initiate request takes
 * the single pending slot of the server's pairing desk, and cancelling, rejecting, clearing or the
 * passing of time frees it again. Most tests pin the server's clock through fixedNow and move it
 * by hand, so holds and rate windows run out without waiting. Signals and stored devices are
 * awaited, because they can arrive after the reply. The last test runs a whole code exchange up to
 * the stored device.
 */
#include "sync_server_fixture.h"

#include "store/sync/vault_identity.h"

#include <QCryptographicHash>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::awaitTask;

namespace {

class PairingRoutesTest : public SyncServerTest {
  protected:
    // The extra fields are merged over a complete, acceptable body, so a key given there replaces
    // the default. Passing deviceId as an extra therefore overrides the argument, which is how the
    // self-pairing case is built.
    static QByteArray initiateBody(const QString& deviceId, Payload extra = Payload::object())
    {
        Payload body{{"deviceId", deviceId.toStdString()},
                     {"deviceName", "Laptop"},
                     {"syncPublicKey", "PEM"},
                     {"targetDeviceId", kServerId.toStdString()},
                     {"env", "prod"}};
        body.update(extra);
        return QByteArray::fromStdString(body.dump());
    }
    // The request carries no sender, since a device that is only now asking to pair has no known
    // identity; it is told apart by the deviceId in the body and by the remote address. Tests vary
    // the address because holds, waiting times and rate limits are all counted by it.
    SyncReply initiate(const QString& deviceId, Payload extra = Payload::object(),
                       const QString& address = QStringLiteral("127.0.0.1"))
    {
        SyncServerRequest r =
            request("/pair/initiate", initiateBody(deviceId, std::move(extra)), std::nullopt);
        r.remoteAddress = address;
        return call(r);
    }
    // Unlike initiate, the device is named by the request's sender and the body stays empty.
    // Sender and address must both match the pending request for it to be withdrawn.
    SyncReply cancel(const QString& sender, const QString& address = QStringLiteral("127.0.0.1"))
    {
        SyncServerRequest r = request("/pair/cancel", {}, sender);
        r.remoteAddress = address;
        return call(r);
    }
};

TEST_F(PairingRoutesTest, SyncInitiateChecksTheUserByTheBoundAddress)
{
    // Each case changes one aspect of a valid request and gives the exact reply. The same_user
    // address differs from the owner's in capitals and a trailing space, so it passes only if
    // addresses are normalised before they are compared. Sharing turns the check round: there the
    // same user is the error, and a missing hash is refused with that same error.
    struct Case {
        const char* name;
        Payload extra;
        int status;
        const char* body;
    };
    const QList<Case> cases{
        {"no_address_passes", Payload::object(), 200, R"({"status":"pending"})"},
        {"same_user", Payload{{"contactEmail", "Owner@Example.com "}}, 200, R"({"status":"pending"})"},
        {"other_user", Payload{{"contactEmail", "someone@example.com"}}, 409,
         R"({"error":"different_user"})"},
        {"other_user_hash", Payload{{"userIdHash", hashUserId("x@y.z").toStdString()}}, 409,
         R"({"error":"different_user"})"},
        {"sharing_same_user",
         Payload{{"pairingType", "sharing"}, {"userIdHash", hashUserId(kEmail).toStdString()}}, 409,
         R"({"error":"same_user"})"},
        {"sharing_without_hash", Payload{{"pairingType", "sharing"}}, 409, R"({"error":"same_user"})"},
        {"wrong_env", Payload{{"env", "dev"}}, 409, R"({"error":"wrong_environment"})"},
        {"wrong_target", Payload{{"targetDeviceId", "x"}}, 409,
         R"({"error":"wrong_device","expected":"x","actual":"server-device"})"},
        {"self", Payload{{"deviceId", kServerId.toStdString()}}, 409, R"({"error":"Cannot pair with self"})"},
    };
    for (const Case& c : cases) {
        // Accepted cases leave a request pending, which would make the next one fail as busy.
        // Clearing the desk, and using the case name as the remote address, keeps slot, waiting
        // times and rate counts of one case out of the next.
        server->pairingDesk().clear();
        const SyncReply answer = initiate(QStringLiteral("phone"), c.extra, QString::fromLatin1(c.name));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body.toStdString(), c.body) << c.name;
    }
    EXPECT_EQ(call(request("/pair/initiate", R"({"deviceId":"a"})", std::nullopt)).body.toStdString(),
              R"({"error":"deviceId, deviceName, and syncPublicKey are required"})");
}

TEST_F(PairingRoutesTest, APendingRequestOfAnotherDeviceIsNotReplaced)
{
    QSignalSpy requested(server.get(), &SyncServer::pairRequested);
    EXPECT_EQ(initiate(QStringLiteral("first")).status, 200);
    const SyncReply second =
        initiate(QStringLiteral("second"), Payload::object(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body.toStdString(), R"({"error":"pairing_in_progress"})");
    EXPECT_EQ(server->pairingDesk().pending()->deviceId, "first");
    // The same device may renew its own request.
    EXPECT_EQ(initiate(QStringLiteral("first"), Payload{{"deviceName", "Renamed"}}).status, 200);
    EXPECT_EQ(server->pairingDesk().pending()->deviceName, "Renamed");
    // Three requests were made by now, but only the first and its renewal are announced. A renewal
    // signals again, which lets a listener pick up the changed device name.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return requested.size() == 2; }));
    // Once the request is stale, another device may take the slot.
    fixedNow = QDateTime::currentMSecsSinceEpoch() + PairingDesk::kPendingRequestHoldMs + 1000;
    EXPECT_EQ(initiate(QStringLiteral("second"), Payload::object(), QStringLiteral("10.0.0.9")).status, 200);
}

TEST_F(PairingRoutesTest, AStrangerCannotKeepThePairingSlot)
{
    // All times below are offsets from this one instant. The first half follows a request that is
    // never put on screen, the second half one that is.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    fixedNow = start;
    const QString stranger = QStringLiteral("10.6.6.6");
    const QString real = QStringLiteral("10.0.0.2");
    ASSERT_EQ(initiate(QStringLiteral("intruder"), Payload::object(), stranger).status, 200);
    // The status alone would not do, because 409 also answers a wrong user, environment or target
    // device; the body shows that the slot was the reason.
    const auto busy = [&](const SyncReply& answer) {
        return answer.status == 409 && answer.body.toStdString() == R"({"error":"pairing_in_progress"})";
    };
    EXPECT_TRUE(busy(initiate(QStringLiteral("laptop"), Payload::object(), real)));
    // Nobody renews another device's request, not even under its id; its own renewal keeps the
    // time of its first request.
    EXPECT_TRUE(busy(initiate(QStringLiteral("intruder"), Payload::object(), real)));
    // One second before the short hold ends the renewal is accepted, yet receivedAt stays at the
    // start. If a renewal moved it, the request would be only two seconds old at the next step and
    // could be kept alive for ever by repeating it.
    fixedNow = start + PairingDesk::kUnattendedRequestHoldMs - 1000;
    EXPECT_EQ(initiate(QStringLiteral("intruder"), Payload::object(), stranger).status, 200);
    EXPECT_EQ(server->pairingDesk().pending()->receivedAt, start);
    // Nobody has it on screen: the slot is free soon, and the stranger's address waits its turn.
    fixedNow = start + PairingDesk::kUnattendedRequestHoldMs + 1000;
    // The stranger asks first after the lapse and under a new device id, and still gets nothing,
    // because the wait is tied to its address. The laptop, asking second in the same instant, gets
    // the slot.
    EXPECT_TRUE(busy(initiate(QStringLiteral("intruder-2"), Payload::object(), stranger)));
    EXPECT_EQ(initiate(QStringLiteral("laptop"), Payload::object(), real).status, 200);
    EXPECT_EQ(server->pairingDesk().pending()->deviceId, "laptop");

    // On screen, a request holds the slot for the long hold from its first arrival; once the
    // dialog closes, for the short one from then.
    const auto shownFor = [&](qint64 at, qint64 shown) {
        // The desk is cleared first so that the phone can take the slot whatever the step before
        // left there. The clock is then moved on while the request counts as shown.
        server->pairingDesk().clear();
        fixedNow = at;
        EXPECT_EQ(initiate(QStringLiteral("phone"), Payload::object(), QStringLiteral("10.0.0.7")).status,
                  200);
        server->pairingDesk().setShown(true);
        *fixedNow += shown;
    };
    const QString other = QStringLiteral("10.0.0.8");
    // The phone has been on screen for the long hold less one second, so the tablet is refused.
    // Two seconds later the hold is exceeded by one second and the tablet gets in, although the
    // dialog was never closed.
    shownFor(start + 10 * PairingDesk::kPendingRequestHoldMs, PairingDesk::kPendingRequestHoldMs - 1000);
    EXPECT_TRUE(busy(initiate(QStringLiteral("tablet"), Payload::object(), other)));
    *fixedNow += 2000;
    EXPECT_EQ(initiate(QStringLiteral("tablet"), Payload::object(), other).status, 200);

    // The dialog closes halfway through the long hold, and the short hold is counted from that
    // moment. The tablet is refused one second before it ends and accepted one second after. The
    // start lies ten long holds after the previous round, so that its waiting times don't reach
    // into this one.
    shownFor(start + 20 * PairingDesk::kPendingRequestHoldMs, PairingDesk::kPendingRequestHoldMs / 2);
    server->pairingDesk().setShown(false);
    *fixedNow += PairingDesk::kUnattendedRequestHoldMs - 1000;
    EXPECT_TRUE(busy(initiate(QStringLiteral("tablet"), Payload::object(), other)));
    *fixedNow += 2000;
    EXPECT_EQ(initiate(QStringLiteral("tablet"), Payload::object(), other).status, 200);
}

// Strangers on eight or forty addresses ask as fast as they like, every second; a real device
// asking every five seconds, as the application does while its user waits, is told the slot is
// busy, never 429 for its own retries, and has the slot within a minute: the crowd loses its
// places and its hold for asking faster than a waiting device does.
TEST_F(PairingRoutesTest, AStrangerCrowdDoesNotKeepAWaitingDeviceOut)
{
    struct Case {
        int strangers;
        qint64 realStartsAt;
    };
    // The later start gives the crowd two minutes alone, so the real device meets a line and rate
    // windows that are already in use. The server is restarted for each case to begin with a fresh
    // desk.
    for (const Case c : {Case{8, 0}, Case{8, 120'000}, Case{40, 0}, Case{40, 120'000}}) {
        restartServer();
        const qint64 start = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
        const QString real = QStringLiteral("10.0.0.2");
        std::optional<qint64> tookAt;
        int limited = 0;
        // Each turn of the loop is one second of server time. The loop ends once the laptop holds
        // the slot, or five minutes after its first request: with a start at 120,000 the last turn
        // is at 420,000.
        for (qint64 t = 0; t <= c.realStartsAt + 5 * 60'000 && !tookAt; t += 1000) {
            fixedNow = start + t;
            // The strangers ask before the laptop in every second, so a slot that falls free is
            // offered to them first. Their replies are ignored; only the laptop's outcome counts.
            for (int i = 0; i < c.strangers; ++i) {
                initiate(QStringLiteral("intruder-%1").arg(i), Payload::object(),
                         QStringLiteral("10.6.6.%1").arg(i));
            }
            // Counted from its own start the laptop asks at 0, 5000, 10,000 and so on, which makes
            // thirteen requests up to the one-minute bound checked below. None of them may be
            // answered 429.
            if (t >= c.realStartsAt && (t - c.realStartsAt) % 5000 == 0) {
                const SyncReply answer = initiate(QStringLiteral("laptop"), Payload::object(), real);
                limited += answer.status == 429 ? 1 : 0;
                if (answer.status == 200) {
                    tookAt = t - c.realStartsAt;
                }
            }
        }
        // This has to stop the test on failure, because the optional is dereferenced two lines
        // further on.
        ASSERT_TRUE(tookAt) << c.strangers;
        EXPECT_EQ(limited, 0) << c.strangers;
        EXPECT_LE(*tookAt, 60'000) << c.strangers << " from " << c.realStartsAt;
        EXPECT_EQ(server->pairingDesk().pending()->deviceId, "laptop");
    }
}

// Strangers asking at a device's own pace keep their places and take turns; one the user
// refused is not shown again for a while, and the others come in their turn.
TEST_F(PairingRoutesTest, AnAddressTheUserRefusedWaitsBeforeItHoldsAgain)
{
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    fixedNow = start;
    const QString stranger = QStringLiteral("10.6.6.6");
    ASSERT_EQ(initiate(QStringLiteral("intruder"), Payload::object(), stranger).status, 200);
    server->pairingDesk().reject();
    EXPECT_FALSE(server->pairingDesk().pending());
    fixedNow = start + PairingDesk::kUnattendedRequestHoldMs * 2;
    // Twice the short hold would be enough after a mere lapse, but not after a refusal by the
    // user. A new device id doesn't help the stranger, while the laptop at another address may
    // hold at once.
    EXPECT_EQ(initiate(QStringLiteral("intruder-2"), Payload::object(), stranger).status, 409);
    EXPECT_EQ(initiate(QStringLiteral("laptop"), Payload::object(), QStringLiteral("10.0.0.2")).status, 200);
    server->pairingDesk().clear();
    fixedNow = start + PairingDesk::kRejectedPairAddressMs + 1000;
    EXPECT_EQ(initiate(QStringLiteral("intruder"), Payload::object(), stranger).status, 200);
}

// Requests taken and withdrawn at once from ever new addresses: the holds begun in a window are
// bounded for all addresses together.
TEST_F(PairingRoutesTest, HoldsOfAllAddressesTogetherAreBounded)
{
    fixedNow = QDateTime::currentMSecsSinceEpoch();
    int taken = 0;
    // The clock stands still, so all attempts fall into one window. Each accepted request is
    // cancelled straight away, which leaves the slot free for the next; the last five are
    // therefore refused by the shared bound on holds and not by a busy slot.
    for (int i = 0; i < PairingDesk::kMaxPairHoldsPerWindow + 5; ++i) {
        const QString address = QStringLiteral("10.7.0.%1").arg(i);
        const QString device = QStringLiteral("spinner-%1").arg(i);
        if (initiate(device, Payload::object(), address).status == 200) {
            ++taken;
            cancel(device, address);
        }
    }
    EXPECT_EQ(taken, PairingDesk::kMaxPairHoldsPerWindow);
    *fixedNow += RequestRateLog::kWindowMs + 1000;
    EXPECT_EQ(initiate(QStringLiteral("laptop"), Payload::object(), QStringLiteral("10.0.0.2")).status, 200);
}

TEST_F(PairingRoutesTest, AnUnpairReplayedAfterARestartIsRefused)
{
    pairClient();
    // The sealed package is kept as bytes, because the replay must be the very same message.
    // Sealing again would give a fresh one, which the server accepts, as the end of the test
    // shows.
    const QByteArray unpair =
        "{\"package\":" + seal("/pair/unpair", Payload{{"removedEverywhere", false}}).toJsonText() + "}";
    ASSERT_EQ(call(request("/pair/unpair", unpair)).status, 200);
    ASSERT_TRUE(
        quorvan::test::waitUntil([&] { return !awaitTask(devices->getDevice(kClientId))->isActive; }));
    // Paired again, then the application restarts within the package's freshness window.
    pairClient();
    // Pairing again gives the replay something to undo, and the restart drops whatever the server
    // held only in memory. The refusal thus depends on a record of used packages that outlives the
    // server object.
    restartServer();
    const SyncReply replayed = call(request("/pair/unpair", unpair));
    EXPECT_EQ(replayed.status, 409);
    EXPECT_EQ(replayed.body.toStdString(), R"({"error":"replayed"})");
    const auto device = awaitTask(devices->getDevice(kClientId));
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isActive);
    // A fresh unpair of the same device still works.
    EXPECT_EQ(call(request("/pair/unpair",
                           "{\"package\":" + seal("/pair/unpair", Payload::object()).toJsonText() + "}"))
                  .status,
              200);
}

TEST_F(PairingRoutesTest, OnlyTheStarterCancelsItsRequest)
{
    QSignalSpy cancelled(server.get(), &SyncServer::pairCancelled);
    ASSERT_EQ(initiate(QStringLiteral("phone")).status, 200);
    // A cancel that matches nothing is also answered with success, so the reply can't be used to
    // tell whether it took effect. The test has to look at the desk itself, which still holds the
    // request after the wrong sender and after the right sender from a wrong address.
    EXPECT_EQ(cancel(QStringLiteral("intruder")).body.toStdString(), R"({"success":true})");
    EXPECT_EQ(cancel(QStringLiteral("phone"), QStringLiteral("10.1.1.1")).status,
              200); // forged from elsewhere
    EXPECT_TRUE(server->pairingDesk().pending());
    EXPECT_EQ(cancel(QStringLiteral("phone")).status, 200);
    EXPECT_FALSE(server->pairingDesk().pending());
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return cancelled.size() == 1; }));
    EXPECT_EQ(cancelled.front().front().toString(), "phone");
}

TEST_F(PairingRoutesTest, InitiateAndUnpairAreRateLimitedPerAddress)
{
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    fixedNow = start;
    for (int i = 0; i < PairingDesk::kMaxInitiatePerWindow; ++i) {
        // Clearing the desk frees the slot but must leave the rate count alone, or the limit below
        // would never be reached. The request after the loop would otherwise be a permitted
        // renewal, so its 429 comes from the count.
        server->pairingDesk().clear();
        EXPECT_EQ(initiate(QStringLiteral("phone")).status, 200) << i;
    }
    const SyncReply limited = initiate(QStringLiteral("phone"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body.toStdString(), R"({"error":"Too many pairing requests"})");
    server->pairingDesk().clear();
    EXPECT_EQ(initiate(QStringLiteral("phone"), Payload::object(), QStringLiteral("10.0.0.2")).status, 200);

    // Unpair requests are counted apart from the initiate requests that used up their limit above.
    // An unknown sender with an empty package gets 200 until the limit is reached, and again once
    // 61 seconds have passed.
    for (int i = 0; i < ControlRoutes::kMaxUnpairPerWindow; ++i) {
        EXPECT_EQ(call(request("/pair/unpair", "{}", QStringLiteral("stranger"))).status, 200) << i;
    }
    const SyncReply unpairLimited = call(request("/pair/unpair", "{}", QStringLiteral("stranger")));
    EXPECT_EQ(unpairLimited.status, 429);
    EXPECT_EQ(unpairLimited.body.toStdString(), R"({"error":"Too many unpair requests"})");
    fixedNow = start + 61'000;
    EXPECT_EQ(call(request("/pair/unpair", "{}", QStringLiteral("stranger"))).status, 200);
}

TEST_F(PairingRoutesTest, ConfirmPairsTheResponderWithTheRightCode)
{
    const QString code = pairing->generatePairingCode();
    const PairingIdentity initiator{kServerId, "Server", "SERVER-PEM", kEmail, QString(), QString()};
    const QString initiatorShare = pairing->startInitiatorExchange(
        false, initiator, SyncPairingService::kTypeSync, QStringLiteral("phone"));
    const PairingIdentity responder{"phone", "Phone", "PHONE-PEM", kEmail, QString(), QString()};
    // Plays the phone's side: it derives its keys from the typed code and the server's share, and
    // proves them with the confirmation value. The result depends on both, so a changed code or
    // share needs a newly built body.
    const auto confirmBody = [&](const QString& typed, const QString& share) {
        const ResponderKeys keys = pairing->respondToInitiator(false, typed, initiator, share,
                                                               SyncPairingService::kTypeSync, responder);
        const QByteArray confirmation = keys.keys.confirmationB().toBase64();
        // A person who shares with hundreds of people lists a bridge for each of them.
        Payload bridges = Payload::array();
        // Each entry is a SHA-256 digest in hex, 64 characters long, so 500 of them add 32,000
        // characters before quotes and commas. The body must still pass the limit for a sender
        // that isn't paired yet.
        for (int i = 0; i < 500; ++i) {
            bridges.push_back(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256)
                                  .toHex()
                                  .toStdString());
        }
        return QByteArray::fromStdString(Payload{
            {"deviceId", "phone"},
            {"deviceName", "Phone"},
            {"syncPublicKey", "PHONE-PEM"},
            {"pairingShare", keys.share.toStdString()},
            {"confirmation", confirmation.toStdString()},
            {"contactEmail", kEmail.toStdString()},
            {"bridgeUserHashes", bridges}}.dump());
    };
    QSignalSpy completed(server.get(), &SyncServer::pairCompleted);
    // The fixed wrong code is swapped for another in the one case where the generated code happens
    // to equal it.
    const QString wrong = code == "000000" ? QStringLiteral("111111") : QStringLiteral("000000");
    const SyncReply refused =
        call(request("/pair/confirm", confirmBody(wrong, initiatorShare), std::nullopt));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(body(refused).at("error"), "Invalid pairing code");
    // The refusal hands back a share for the next attempt, and the second body is built on that
    // one instead of the first share. The bytes are kept, since the same confirmation is sent once
    // more at the end.
    const QByteArray good =
        confirmBody(code, QString::fromStdString(body(refused).at("pairingShare").get<std::string>()));
    const SyncReply answer = call(request("/pair/confirm", good, std::nullopt));
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_TRUE(body(answer).at("success").get<bool>());
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return completed.size() == 1; }));
    const auto stored = awaitTask(devices->getDevice("phone"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->publicKey, "PHONE-PEM");
    EXPECT_TRUE(stored->autoSync);
    // A retry of the same confirmation gets the same answer and stores nothing new.
    EXPECT_EQ(call(request("/pair/confirm", good, std::nullopt)).body, answer.body);
}

} // namespace
