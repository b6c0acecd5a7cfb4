/*
 * Keeps the account session and a few account flags as text entries in the secure store and turns
 * them back into typed values. Each access comes down to one read, write or remove under a fixed
 * key; instants travel as decimal milliseconds, flags as the words true and false. Calls with
 * several store steps take a guard from the task scope first and check it before they touch a
 * member again after an await. A save of several values is a series of separate writes, so one
 * that stops midway leaves the earlier entries in place.
 */
#include "account_api/services/token_storage.h"

#include "foundation/runtime/secure_store.h"
#include "foundation/utils/json_input.h"

#include <QByteArray>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

// Milliseconds since the epoch carry no time zone, so the text names the same instant whatever
// zone the QDateTime was in; one second past the epoch becomes "1000".
QString instantText(const QDateTime& t)
{
    return QString::number(t.toMSecsSinceEpoch());
}

// Stored instants are always decimal text written here; anything else counts as absent.
std::optional<QDateTime> parseInstant(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    // One leading minus is allowed, for instants before 1970. An empty text and a lone "-" both
    // have a size equal to start and are refused.
    const qsizetype start = text->startsWith(u'-') ? 1 : 0;
    if (text->size() == start) {
        return std::nullopt;
    }
    // The digits are checked by hand because toLongLong alone would also accept a plus sign and
    // surrounding white space.
    for (qsizetype i = start; i < text->size(); ++i) {
        if (text->at(i) < u'0' || text->at(i) > u'9') {
            return std::nullopt;
        }
    }
    bool ok = false;
    // A text of digits alone can still exceed 64 bits; ok is false then and the value counts as
    // absent.
    const qint64 ms = text->toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QString flagText(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

TokenStorage::TokenStorage(SecureStore& store, Clock now) : m_store(store), m_now(std::move(now))
{
    // An empty clock falls back to the system time; a caller that passes one decides what "now" is
    // for the expiry checks.
    if (!m_now) {
        m_now = [] { return QDateTime::currentDateTime(); };
    }
}

std::optional<QDateTime> TokenStorage::decodeJwtExpiry(const QString& token)
{
    const QStringList parts = token.split(u'.');
    // Header, payload and signature: a token with two or four parts gives none.
    if (parts.size() != 3) {
        return std::nullopt;
    }
    QByteArray payload = parts[1].toLatin1();
    // Tokens leave out the Base64 padding, so it is put back by length: 2 characters left over
    // take "==", 3 take "=".
    if (payload.size() % 4 == 2) {
        payload += "==";
    } else if (payload.size() % 4 == 3) {
        payload += "=";
    }
    // Without the abort option the decoder would skip characters outside the alphabet and return
    // bytes for a damaged payload.
    const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::Base64UrlEncoding |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    const auto json = parseJsonInput<nlohmann::json>(decoded.decoded);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto expMember = json.find("exp");
    // Accepts whole numbers only; 1.5 or a number held in a string gives none.
    if (expMember == json.end() || !expMember->is_number_integer()) {
        return std::nullopt;
    }
    // Tested as unsigned first: 18446744073709551615 read as a signed 64-bit value would become -1
    // and pass the range check below.
    if (expMember->is_number_unsigned() && expMember->get<std::uint64_t>() > (std::uint64_t(1) << 40)) {
        return std::nullopt;
    }
    const auto seconds = expMember->get<std::int64_t>();
    // Keeps the millisecond product within range; such tokens carry no usable expiry.
    if (seconds > std::int64_t(1) << 40 || seconds < -(std::int64_t(1) << 40)) {
        return std::nullopt;
    }
    // The member counts seconds while Qt takes milliseconds: 1700000000 becomes 1700000000000.
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000);
}

QCoro::Task<std::optional<QString>> TokenStorage::read(const char* key)
{
    co_return co_await m_store.read(QString::fromLatin1(key));
}

QCoro::Task<> TokenStorage::write(const char* key, QString value)
{
    co_await m_store.write(QString::fromLatin1(key), std::move(value));
}

QCoro::Task<std::optional<QDateTime>> TokenStorage::readInstant(const char* key)
{
    co_return parseInstant(co_await read(key));
}

// Has three outcomes: no entry gives none, the exact text "true" gives true, and any other text
// gives false.
QCoro::Task<std::optional<bool>> TokenStorage::readFlag(const char* key)
{
    const auto text = co_await read(key);
    if (!text) {
        co_return std::nullopt;
    }
    co_return *text == QLatin1String("true");
}

QCoro::Task<> TokenStorage::saveSession(QString token, QString userId, std::optional<QDateTime> expiresAt)
{
    const auto alive = m_tasks.guard();
    co_await write(kSessionToken, token);
    // Stops here if the storage went during the write, since the next write reaches m_store
    // through this object.
    alive.check();
    co_await write(kUserId, userId);
    alive.check();
    // An expiry passed by the caller wins; the token is decoded only without one. That is why the
    // token is copied, not moved, into the first write.
    const auto expiry = expiresAt ? expiresAt : decodeJwtExpiry(token);
    if (expiry) {
        co_await write(kTokenExpiry, instantText(*expiry));
    }
}

QCoro::Task<std::optional<QString>> TokenStorage::getSessionToken()
{
    co_return co_await read(kSessionToken);
}

QCoro::Task<std::optional<QString>> TokenStorage::getUserId()
{
    co_return co_await read(kUserId);
}

QCoro::Task<std::optional<QDateTime>> TokenStorage::getTokenExpiry()
{
    co_return co_await readInstant(kTokenExpiry);
}

QCoro::Task<bool> TokenStorage::hasValidToken()
{
    const auto alive = m_tasks.guard();
    if (!co_await getSessionToken()) {
        co_return false;
    }
    alive.check();
    const auto expiry = co_await getTokenExpiry();
    alive.check();
    // A token without a stored expiry counts as valid. The comparison is strict, so a token is no
    // longer valid at the very instant of its expiry.
    co_return !expiry || m_now() < *expiry;
}

QCoro::Task<bool> TokenStorage::isTokenExpiringSoon()
{
    const auto alive = m_tasks.guard();
    const auto token = co_await getSessionToken();
    if (!token) {
        co_return false;
    }
    alive.check();
    const auto expiry = co_await getTokenExpiry();
    alive.check();
    // Soon means less than ten minutes left: with an expiry at 12:00:00 the answer turns true just
    // after 11:50:00 and stays true once the token has expired. No expiry gives false.
    co_return expiry&& m_now() > expiry->addSecs(-600);
}

// An absent optional leaves its stored entry as it was; only the e-mail flag is written on every
// call.
QCoro::Task<> TokenStorage::saveAccountDetails(bool emailVerified, std::optional<bool> twoFaEnabled,
                                               std::optional<QDateTime> lastRefresh,
                                               std::optional<QString> passwordChangedAt)
{
    const auto alive = m_tasks.guard();
    co_await write(kEmailVerified, flagText(emailVerified));
    alive.check();
    if (twoFaEnabled) {
        co_await write(kTwoFaEnabled, flagText(*twoFaEnabled));
        alive.check();
    }
    if (lastRefresh) {
        co_await write(kLastRefresh, instantText(*lastRefresh));
        alive.check();
    }
    if (passwordChangedAt) {
        co_await write(kPasswordChangedAt, *passwordChangedAt);
    }
}

QCoro::Task<std::optional<bool>> TokenStorage::getEmailVerified()
{
    co_return co_await readFlag(kEmailVerified);
}

QCoro::Task<std::optional<bool>> TokenStorage::getTwoFaEnabled()
{
    co_return co_await readFlag(kTwoFaEnabled);
}

QCoro::Task<std::optional<QDateTime>> TokenStorage::getLastRefresh()
{
    co_return co_await readInstant(kLastRefresh);
}

QCoro::Task<std::optional<QString>> TokenStorage::getPasswordChangedAt()
{
    co_return co_await read(kPasswordChangedAt);
}

QCoro::Task<> TokenStorage::saveVerificationDeadline(std::optional<QDateTime> deadline)
{
    // Here an absent value deletes the entry, unlike in saveAccountDetails, where it changes
    // nothing.
    if (!deadline) {
        co_await m_store.remove(QString::fromLatin1(kVerificationDeadline));
    } else {
        co_await write(kVerificationDeadline, instantText(*deadline));
    }
}

QCoro::Task<std::optional<QDateTime>> TokenStorage::getVerificationDeadline()
{
    co_return co_await readInstant(kVerificationDeadline);
}

QCoro::Task<> TokenStorage::savePasswordUpdateNeeded(bool needed)
{
    co_await write(kPasswordUpdateNeeded, flagText(needed));
}

QCoro::Task<bool> TokenStorage::getPasswordUpdateNeeded()
{
    // A flag that was never written reads as false.
    co_return (co_await readFlag(kPasswordUpdateNeeded)).value_or(false);
}

// The password-update flag is not in the list, so it outlives a cleared session and goes only with
// clearAll. The token is removed first: if a later removal fails, hasValidToken already answers
// false.
QCoro::Task<> TokenStorage::clearSession()
{
    const auto alive = m_tasks.guard();
    for (const char* key : {kSessionToken, kUserId, kTokenExpiry, kEmailVerified, kTwoFaEnabled, kLastRefresh,
                            kPasswordChangedAt, kVerificationDeadline}) {
        co_await m_store.remove(QString::fromLatin1(key));
        alive.check();
    }
}

QCoro::Task<> TokenStorage::clearAll()
{
    const auto alive = m_tasks.guard();
    co_await clearSession();
    // clearSession holds a guard of its own, but this frame goes on to use m_store and needs its
    // own check.
    alive.check();
    co_await m_store.remove(QString::fromLatin1(kPasswordUpdateNeeded));
}

} // namespace quorvan
