/*
 * Stands in for the remote end of the sharing transport. A posted request is recorded, opened with
 * the peer's private key, handed to an optional handler and then answered as `answer` selects. The
 * ack answers travel back through the same crypto service, sealed for the device that sent the
 * request. Key pairs shared across tests come from testKeys(), whose `foreign` pair also signs the
 * acks meant to carry the wrong signature.
 */
#pragma once

#include "foundation/crypto/rsa_key_service.h"
#include "services/sharing/sharing_transport.h"
#include "services/sync/sync_crypto_service.h"
#include "support/device_crypto.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan::sharing::test {

// Key pairs are slow to make: three serve every test of the program.
struct TestKeys {
    RsaKeyPair a = RsaKeyService().generateKeyPair();
    RsaKeyPair b = RsaKeyService().generateKeyPair();
    RsaKeyPair foreign = RsaKeyService().generateKeyPair();
};
inline const TestKeys& testKeys()
{
    // Made on the first call and kept until the program ends; as the function is inline, all files
    // that include this header share the one object.
    static const TestKeys keys;
    return keys;
}

using quorvan::test::DeviceCrypto;

// A contact's device as the engine sees it through the transport: it opens each sealed request
// with its own key and answers as told.
class StubPeer : public SharingRequestTransport {
  public:
    enum class Answer { signedAck, foreignAck, otherRequestAck, status, noResponse };

    StubPeer(QString peerId, RsaKeyPair peerKeys, QString senderPublicKey)
        : m_peerId(std::move(peerId)), m_keys(std::move(peerKeys)), m_senderPublic(std::move(senderPublicKey))
    {
    }

    Answer answer = Answer::signedAck;
    // Used with Answer::status only, as is statusBody; the acks are sent with 200.
    int status = 200;
    QByteArray statusBody;
    // Runs with the opened request before the answer (a receiving device's handling).
    std::function<QCoro::Task<void>(QString path, QString senderId, nlohmann::ordered_json object)> onRequest;

    int requests = 0;
    QString lastPath;
    HttpHeaders lastHeaders;
    std::optional<nlohmann::ordered_json> lastObject;

    QCoro::Task<SharingHttpReply> post(SharingTarget, QString path, HttpHeaders headers,
                                       QByteArray body) override
    {
        // Noted before the package is opened, so an opening that throws still counts as a request,
        // while lastObject keeps its earlier value.
        ++requests;
        lastPath = path;
        lastHeaders = headers;
        const auto package = sync::SyncPackage::fromJsonText(body);
        // Request id and sender id are read from the package itself; the purpose is built from the
        // path the request was posted to.
        const auto object = co_await m_crypto.packages.openPackage(
            m_peerId, package.requestId, package.senderDeviceId, package, sync::PackagePurpose::request(path),
            m_senderPublic, m_keys.privateKey);
        lastObject = object;
        if (onRequest) {
            // Awaited before `answer` is read, so a handler can still change the answer to this
            // very request.
            co_await onRequest(path, package.senderDeviceId, object);
        }
        switch (answer) {
        // The request has been opened and handled by now; only the reply is lost.
        case Answer::noResponse:
            co_return SharingHttpReply{std::nullopt, {}, QStringLiteral("timed out")};
        case Answer::status:
            co_return SharingHttpReply{status, statusBody, {}};
        case Answer::signedAck:
        case Answer::foreignAck:
        case Answer::otherRequestAck: {
            // Each bad ack differs from the good one in a single input: foreignAck in the signing
            // key, otherRequestAck in the request id.
            const QString signer =
                answer == Answer::foreignAck ? testKeys().foreign.privateKey : m_keys.privateKey;
            const QString requestId =
                answer == Answer::otherRequestAck ? QStringLiteral("other") : package.requestId;
            const auto reply = co_await m_crypto.packages.encryptForDevice(
                nlohmann::ordered_json{{"ok", true}}, sync::PackagePurpose::response(path),
                package.senderDeviceId, m_senderPublic, m_peerId, signer, requestId);
            co_return SharingHttpReply{200, reply.toJsonText(), {}};
        }
        }
        co_return SharingHttpReply{};
    }

    // Replies the same whatever `answer` says, and is not counted in `requests`.
    QCoro::Task<SharingHttpReply> get(SharingTarget, QString, int) override
    {
        co_return SharingHttpReply{200, QByteArrayLiteral("{\"match\":true}"), {}};
    }

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [n, v] : lastHeaders) {
            // Compares names byte for byte, so case matters; the first match wins, and an absent
            // header looks like an empty one.
            if (n == name) {
                return v;
            }
        }
        return {};
    }

  private:
    DeviceCrypto m_crypto;
    QString m_peerId;
    RsaKeyPair m_keys;
    QString m_senderPublic;
};

} // namespace quorvan::sharing::test
