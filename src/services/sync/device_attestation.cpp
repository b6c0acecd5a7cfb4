/*
 * Makes, signs and checks the JSON statement that ties a device id and its sync public key to an
 * account at a point in time. Signing in selfAttestation and checking in verify both go through
 * signedBytes, so a change there touches both sides at once. The private key is reached through
 * withPrivateKey alone, and the public key used for checks is derived from it and cached against
 * the sealed key text. notePaired stores the time that the next selfAttestation signs, and clear
 * drops that time, the stored attestation and the cache. A missing login or a locked vault gives
 * none.
 */
#include "services/sync/device_attestation.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/purpose_labels.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/utils/json_input.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QRegularExpression>

namespace quorvan::sync {

// The signature covers signedBytes and not this text. The fixed field order still matters:
// acceptAttestation compares whole texts to skip an attestation it already holds.
QString DeviceAttestation::encode() const
{
    nlohmann::ordered_json j;
    j["v"] = kVersion;
    j["deviceId"] = deviceId.toStdString();
    j["syncPublicKey"] = syncPublicKey.toStdString();
    j["userIdHash"] = userIdHash.toStdString();
    j["attestedAt"] = attestedAt;
    j["signature"] = signature.toStdString();
    return QString::fromStdString(j.dump());
}

std::optional<DeviceAttestation> DeviceAttestation::decode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    const auto j = parseJsonInput<nlohmann::json>(text->toUtf8());
    if (!j.is_object()) {
        return std::nullopt;
    }
    const auto v = j.find("v");
    // A version written as a string is refused before jsonInt64 is asked.
    if (v == j.end() || !v->is_number() || jsonInt64(*v) != std::optional<std::int64_t>(kVersion)) {
        return std::nullopt;
    }
    // A missing field and one of another type both give none, while an empty string passes and is
    // left to the comparisons in verify.
    const auto str = [&](const char* key) -> std::optional<QString> {
        const auto it = j.find(key);
        return it != j.end() && it->is_string()
                   ? std::optional<QString>(QString::fromStdString(it->get<std::string>()))
                   : std::nullopt;
    };
    const auto at = j.find("attestedAt");
    if (at == j.end() || !at->is_number()) {
        return std::nullopt;
    }
    // A time written as a float loses its fraction, so 1700000000000.9 is read as 1700000000000,
    // and signedBytes later uses that whole number.
    const double d = at->is_number_float() ? std::trunc(at->get<double>()) : 0.0;
    const auto attestedAt = at->is_number_float() ? jsonInt64(nlohmann::json(d)) : jsonInt64(*at);
    const auto id = str("deviceId");
    const auto key = str("syncPublicKey");
    const auto hash = str("userIdHash");
    const auto sig = str("signature");
    if (!attestedAt || !id || !key || !hash || !sig) {
        return std::nullopt;
    }
    // Filled by position: four of the five fields are QStrings, so a swapped pair would still
    // compile.
    return DeviceAttestation{*id, *key, *hash, *attestedAt, *sig};
}

// Spaces inside the PEM header go too ("-----BEGIN PUBLIC KEY-----" becomes
// "-----BEGINPUBLICKEY-----"), so the result serves for comparing and signing, not for loading a
// key. Line ending and wrapping differences vanish.
QString DeviceAttestation::normalizeKey(const QString& pem)
{
    QString out;
    out.reserve(pem.size());
    for (const QChar ch : pem) {
        if (!ch.isSpace()) {
            out.append(ch);
        }
    }
    return out;
}

// A JSON array keeps the field borders apart: the ids "a", "bc" and "ab", "c" give different
// bytes. The label and version come first and bind the signature to this purpose and format. Any
// change of order, label or normalization makes existing signatures fail.
QByteArray DeviceAttestation::signedBytes(qint64 attestedAt, const QString& deviceId,
                                          const QString& syncPublicKey, const QString& userIdHash)
{
    nlohmann::json array = nlohmann::json::array();
    array.push_back(std::string(labels::kDeviceAttestation));
    array.push_back(kVersion);
    array.push_back(deviceId.toStdString());
    array.push_back(normalizeKey(syncPublicKey).toStdString());
    array.push_back(userIdHash.toStdString());
    array.push_back(attestedAt);
    return QByteArray::fromStdString(array.dump());
}

// ---------------------------------------------------------------- account key

QCoro::Task<std::optional<QString>> VaultAccountKey::userEmail()
{
    // The service is asked for on each call and not kept, and null counts as no account.
    AuthService* auth = m_auth();
    co_return auth ? co_await auth->getUserEmail() : std::nullopt;
}

QCoro::Task<std::optional<QString>> VaultAccountKey::identity()
{
    AuthService* auth = m_auth();
    co_return auth ? co_await auth->getPpkPrivateKey() : std::nullopt;
}

QCoro::Task<std::optional<QString>> VaultAccountKey::storedPublicKey()
{
    AuthService* auth = m_auth();
    co_return auth ? co_await auth->getPpkPublicKey() : std::nullopt;
}

// The reference given to action is valid only during the call. A copy kept by action would also
// survive the overwriting of pem, since a shared QString detaches before it is filled.
QCoro::Task<std::optional<QString>>
VaultAccountKey::withPrivateKey(std::function<std::optional<QString>(const QString&)> action)
{
    AuthService* auth = m_auth();
    if (!auth) {
        co_return std::nullopt;
    }
    const auto sealed = co_await auth->getPpkPrivateKey();
    if (!sealed) {
        co_return std::nullopt;
    }
    CryptoService& crypto = m_crypto;
    try {
        // Capturing by reference works because this frame stays suspended, with sealed and action
        // alive, until withDataKey has finished.
        co_return co_await auth->withDataKey([&](SecretKeyPtr key) -> QCoro::Task<std::optional<QString>> {
            QByteArray plain = co_await crypto.decrypt(base64::decode(*sealed), *key);
            // Declared after plain and so destroyed before it, while the bytes still exist.
            WipeOnExit wipe(plain);
            QString pem = decodeUtf8Strict(plain, "account private key");
            std::optional<QString> result = action(pem);
            pem.fill(QLatin1Char('0'));
            co_return result;
        });
    } catch (const VaultLockedException&) {
        // A locked vault is an ordinary state and is not logged; a QuorvanError caught below is.
        co_return std::nullopt;
    } catch (const QuorvanError& e) {
        qCWarning(lcSync) << "VaultAccountKey: account key unavailable:" << e.message();
        co_return std::nullopt;
    }
}

// ---------------------------------------------------------------- attestation service

DeviceAttestationService::DeviceAttestationService(VaultAccountKey& account, const RsaKeyService& rsa,
                                                   SecureStore& store, std::function<qint64()> clock)
    : m_account(account), m_rsa(rsa), m_store(store), m_clock(std::move(clock))
{
}

qint64 DeviceAttestationService::now() const
{
    // An injected clock must count milliseconds since the epoch, as the system one does.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<std::optional<QString>> DeviceAttestationService::userIdHash()
{
    const auto email = co_await m_account.userEmail();
    if (!email || email->isEmpty()) {
        co_return std::nullopt;
    }
    co_return hashUserId(*email);
}

QCoro::Task<std::optional<QString>> DeviceAttestationService::accountPublicKeyPem()
{
    // Read on every call, so a changed account key is noticed without clear. A cache hit needs no
    // loan of the data key.
    const auto identity = co_await m_account.identity();
    if (!identity) {
        co_return std::nullopt;
    }
    if (m_cachedIdentity == identity && m_cachedPublicKey) {
        const std::optional<QString> cached = m_cachedPublicKey; // co_return of a member would move it out
        co_return cached;
    }
    const RsaKeyService& rsa = m_rsa;
    const auto derived = co_await m_account.withPrivateKey(
        [&rsa](const QString& pem) -> std::optional<QString> { return rsa.publicKeyFromPrivateKeyPem(pem); });
    if (!derived) {
        co_return std::nullopt;
    }
    // The stored public key is only compared. A mismatch is logged and the derived key is used all
    // the same.
    const auto stored = co_await m_account.storedPublicKey();
    if (stored && !m_rsa.samePublicKey(*stored, *derived)) {
        qCWarning(lcSync) << "DeviceAttestationService: stored account public key differs from the private "
                             "key's; using the derived one";
    }
    // Set only after a successful derivation, so a locked vault is tried again next time.
    m_cachedIdentity = identity;
    m_cachedPublicKey = derived;
    co_return derived;
}

// Passes only if each check holds. The comparisons come first and the signature last, as that may
// need the private key opened. deviceId and publicKey are what the caller expects, so a valid
// attestation of another device is refused.
QCoro::Task<std::optional<DeviceAttestation>>
DeviceAttestationService::verify(std::optional<QString> attestation, QString deviceId, QString publicKey)
{
    const auto a = DeviceAttestation::decode(attestation);
    if (!a || a->deviceId != deviceId ||
        DeviceAttestation::normalizeKey(a->syncPublicKey) != DeviceAttestation::normalizeKey(publicKey)) {
        co_return std::nullopt;
    }
    // A time far ahead would outrank every later pairing and removal.
    if (a->attestedAt > now() + kMaxFutureMs) {
        // With now() at 1,000,000, a time of 1,060,000 still passes and 1,060,001 does not.
        co_return std::nullopt;
    }
    const auto hash = co_await userIdHash();
    if (!hash || *hash != a->userIdHash) {
        co_return std::nullopt;
    }
    const auto accountKey = co_await accountPublicKeyPem();
    if (!accountKey) {
        co_return std::nullopt;
    }
    if (!m_rsa.verifyPss(
            DeviceAttestation::signedBytes(a->attestedAt, a->deviceId, a->syncPublicKey, a->userIdHash),
            a->signature, *accountKey)) {
        co_return std::nullopt;
    }
    co_return a;
}

// Returns the stored attestation while it still matches the id, key, account and pairing time and
// verifies; otherwise signs a new one and stores it.
QCoro::Task<std::optional<QString>> DeviceAttestationService::selfAttestation(QString ownDeviceId,
                                                                              QString ownSyncPublicKey)
{
    const auto hash = co_await userIdHash();
    if (!hash) {
        co_return std::nullopt;
    }
    const auto pairedText = co_await m_store.read(kLastPairedAt);
    bool ok = false;
    // Without a readable pairing time the attestation is dated 0, which cannot outrank a
    // retirement or switch-off with a positive time.
    qint64 attestedAt = pairedText ? pairedText->toLongLong(&ok) : 0;
    if (!ok) {
        attestedAt = 0;
    }
    const auto storedText = co_await m_store.read(kSelfAttestation);
    // verify runs last in the chain, once the cheap comparisons hold. It catches a changed account
    // key, which the fields alone would not show.
    if (const auto stored = DeviceAttestation::decode(storedText);
        stored && stored->deviceId == ownDeviceId &&
        DeviceAttestation::normalizeKey(stored->syncPublicKey) ==
            DeviceAttestation::normalizeKey(ownSyncPublicKey) &&
        stored->userIdHash == *hash && stored->attestedAt == attestedAt &&
        co_await verify(storedText, ownDeviceId, ownSyncPublicKey)) {
        co_return storedText;
    }
    const QByteArray bytes = DeviceAttestation::signedBytes(attestedAt, ownDeviceId, ownSyncPublicKey, *hash);
    const RsaKeyService& rsa = m_rsa;
    const auto signature = co_await m_account.withPrivateKey(
        [&rsa, bytes](const QString& pem) -> std::optional<QString> { return rsa.signPss(bytes, pem); });
    // The stored text is left as it was when the key cannot be used.
    if (!signature) {
        co_return std::nullopt;
    }
    const QString text =
        DeviceAttestation{ownDeviceId, ownSyncPublicKey, *hash, attestedAt, *signature}.encode();
    co_await m_store.write(kSelfAttestation, text);
    co_return text;
}

// Signs nothing itself. The new time no longer matches the stored attestation, which makes the
// next selfAttestation sign again.
QCoro::Task<void> DeviceAttestationService::notePaired()
{
    co_await m_store.write(kLastPairedAt, QString::number(now()));
}

QCoro::Task<void> DeviceAttestationService::clear()
{
    co_await m_store.remove(kSelfAttestation);
    co_await m_store.remove(kLastPairedAt);
    m_cachedIdentity.reset();
    m_cachedPublicKey.reset();
}

} // namespace quorvan::sync
