// The recovery copy of the data key as AuthService keeps it in the settings.
#include "services/app/auth_service.h"

#include "foundation/worker/recovery_key_service.h"
#include "store/repositories/settings_store.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace quorvan {

// One category for the whole service, defined with the service itself.
Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace {

// Missing, empty and unreadable text all come back as nullopt, so callers never see an invalid
// QDateTime. The plain ISO format is tried only when the format with milliseconds fails.
std::optional<QDateTime> parseIso(const QString& text)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        parsed = QDateTime::fromString(text, Qt::ISODate);
    }
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed;
}

// ISO-8601 in UTC with milliseconds, as the account service also writes it.
QString nowIsoUtc()
{
    // The pattern carries no zone, so the Z is added by hand. It is true only because the time is
    // taken in UTC; with a local time the text would name the wrong instant.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QLatin1Char('Z');
}
} // namespace

// Wraps the data key held in memory with the given recovery key, stores the result and returns the
// wrapped key with its salt. Without a data key nothing is written and the answer is nullopt.
QCoro::Task<std::optional<QVariantMap>> AuthService::setupRecoveryKey(QString recoveryKey)
{
    SecretKeyPtr held = m_dataKey;
    if (!held) {
        qCWarning(lcAuth) << "AuthService: cannot setup recovery key: not authenticated";
        co_return std::nullopt;
    }
    // Tells after each suspension whether the service may still be used; test it before touching a
    // member or emitting a signal.
    const auto alive = m_tasks.guard();
    const auto wrapped = co_await m_recoveryKeys.encryptDataKeyWithRecoveryKey(held, recoveryKey);
    QVariantMap map;
    map.insert(QStringLiteral("encryptedDataKey"), wrapped.encryptedDataKey);
    map.insert(QStringLiteral("salt"), wrapped.salt);
    // The creation time comes last. If a first setup is cut short between the saves,
    // hasSavedRecoveryKit() still answers false, because it needs both the copy and the time.
    const std::pair<SettingKey<QString>, QString> values[] = {
        {setting::encryptedDataKeyRecovery, wrapped.encryptedDataKey},
        {setting::recoveryKeySalt, wrapped.salt},
        {setting::recoveryKeyCreatedAt, nowIsoUtc()}};
    for (const auto& value : values) {
        if (!alive) {
            // The wrapping itself has succeeded, so the caller still gets the map, although the
            // remaining settings stay unwritten.
            co_return map;
        }
        co_await save(value.first, value.second);
    }
    if (alive) {
        Q_EMIT changed();
    }
    co_return map;
}

QCoro::Task<> AuthService::removeRecoveryKey()
{
    const auto alive = m_tasks.guard();
    for (const AnySettingKey& name : std::initializer_list<AnySettingKey>{
             setting::encryptedDataKeyRecovery, setting::recoveryKeySalt, setting::recoveryKeyCreatedAt}) {
        // Checked at the top of each round because the previous round suspended in remove(), which
        // needs a living service.
        if (!alive) {
            co_return;
        }
        co_await remove(name);
    }
    if (alive) {
        Q_EMIT changed();
    }
}

QCoro::Task<bool> AuthService::hasRecoveryKey()
{
    const auto copy = co_await get(setting::encryptedDataKeyRecovery);
    // An empty stored copy counts as no recovery key.
    co_return copy && !copy->isEmpty();
}

// Asks for the presence of both the copy and its creation time, without looking at their content;
// hasRecoveryKey() looks at the copy alone.
QCoro::Task<bool> AuthService::hasSavedRecoveryKit()
{
    const auto alive = m_tasks.guard();
    const auto copy = co_await get(setting::encryptedDataKeyRecovery);
    if (!alive) {
        co_return false;
    }
    const auto createdAt = co_await get(setting::recoveryKeyCreatedAt);
    co_return copy.has_value() && createdAt.has_value();
}

QCoro::Task<std::optional<QDateTime>> AuthService::getRecoveryKeyCreatedAt()
{
    const auto stored = co_await get(setting::recoveryKeyCreatedAt);
    co_return stored ? parseIso(*stored) : std::nullopt;
}

// Stores the text unchecked and leaves the salt and the creation time as they are.
QCoro::Task<> AuthService::saveEncryptedRecoveryKey(QString text)
{
    const auto alive = m_tasks.guard();
    co_await save(setting::encryptedDataKeyRecovery, text);
    if (alive) {
        Q_EMIT changed();
    }
}

QCoro::Task<> AuthService::saveRecoveryKeyCreatedAt(QString text)
{
    const auto alive = m_tasks.guard();
    co_await save(setting::recoveryKeyCreatedAt, text);
    if (alive) {
        Q_EMIT changed();
    }
}

// Accepts only times after the Unix epoch, so a zero date sent in place of a real one is refused,
// as are missing, unreadable and pre-1970 values.
bool AuthService::isRealRecoveryTimestamp(const std::optional<QString>& text)
{
    if (!text) {
        return false;
    }
    const auto parsed = parseIso(*text);
    if (!parsed) {
        return false;
    }
    const qint64 ms = parsed->toMSecsSinceEpoch();
    if (ms != 0) {
        return ms > 0;
    }
    // Inside the epoch's first millisecond the microsecond digits decide.
    static const QRegularExpression fraction(QStringLiteral("\\.(\\d+)"));
    const auto match = fraction.match(*text);
    // Padding on the right makes the digits microseconds: ".000001" gives 1 and is accepted,
    // ".000" becomes "000000" and is refused. Digits after the sixth are cut off.
    return match.hasMatch() && match.captured(1).leftJustified(6, QLatin1Char('0')).left(6).toInt() > 0;
}

QCoro::Task<bool> AuthService::saveRemoteRecoveryKitIfValid(std::optional<QString> createdAt,
                                                            std::optional<QString> encryptedRecoveryKey)
{
    // Both values are checked before the first save, so a refused kit leaves the settings
    // untouched.
    if (!encryptedRecoveryKey || encryptedRecoveryKey->isEmpty() || !isRealRecoveryTimestamp(createdAt)) {
        co_return false;
    }
    const auto alive = m_tasks.guard();
    co_await save(setting::encryptedDataKeyRecovery, *encryptedRecoveryKey);
    if (!alive) {
        co_return true;
    }
    co_await save(setting::recoveryKeyCreatedAt, *createdAt);
    if (alive) {
        Q_EMIT changed();
    }
    co_return true;
}

// Brings the local settings in line with what the server reports. With a kit on the server only
// the creation time is taken over; without one, leftovers are removed unless a usable local copy
// exists.
QCoro::Task<> AuthService::reconcileRecoveryKitFromServer(std::optional<QString> createdAt, bool hasKit)
{
    const auto alive = m_tasks.guard();
    if (hasKit) {
        if (!isRealRecoveryTimestamp(createdAt)) {
            co_return;
        }
        const auto stored = co_await get(setting::recoveryKeyCreatedAt);
        // Compares text, not instants: the same moment written with and without milliseconds
        // counts as different and is saved again. A missing local value also differs.
        if (alive && stored != createdAt) {
            co_await save(setting::recoveryKeyCreatedAt, *createdAt);
            if (alive) {
                Q_EMIT changed();
            }
        }
        co_return;
    }
    const auto copy = co_await get(setting::encryptedDataKeyRecovery);
    if (!alive || (copy && !copy->isEmpty())) {
        co_return; // a local recovery copy outlives the service's flag
    }
    const auto storedCreatedAt = co_await get(setting::recoveryKeyCreatedAt);
    if (!alive) {
        co_return;
    }
    bool changedAny = false;
    // Past the check above, a copy that is present can only be an empty string, which is removed
    // as a leftover.
    if (copy) {
        co_await remove(setting::encryptedDataKeyRecovery);
        changedAny = true;
    }
    if (!alive) {
        co_return;
    }
    if (storedCreatedAt) {
        co_await remove(setting::recoveryKeyCreatedAt);
        changedAny = true;
    }
    // At most one signal for both removals, and none when there was nothing to remove.
    if (changedAny && alive) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
