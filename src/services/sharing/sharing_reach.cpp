/*
 * Finds a device of a share's other person that can be reached on the local network, and decides
 * when an item's content still has to go to it. A contact is first resolved from the share's
 * stored ids or person hash, then its address is proved by a health probe before use. Pushes
 * follow a fixed order: ask for a due fingerprint, claim it with beginPush, send, then report
 * through endPush. The state sits in in-memory hashes keyed by contact or by share and contact.
 * Coroutines that touch members after a suspension call alive.check() first, since the object may
 * have gone meanwhile.
 */
#include "services/sharing/sharing_reach.h"

#include "foundation/utils/json_input.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_repository.h"
#include "store/repositories/items_repository.h"
#include "store/sync/vault_identity.h"

#include <QDateTime>
#include <QUrlQuery>

namespace quorvan::sharing {

namespace {

// The separator keeps different id pairs apart: shares "ab" with contact "c" and "a" with contact
// "bc" would otherwise both give "abc" and share one push state.
QString pushKey(const QString& shareId, const QString& contactId)
{
    return shareId + QLatin1Char('\x1f') + contactId;
}

bool isLoopback(const QString& host)
{
    const QString h = host.toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("::1") ||
           h.startsWith(QLatin1String("127."));
}

} // namespace

// None when no email source is set, or when it yields nothing or only blanks, so callers never get
// the hash of a blank address.
std::optional<QString> SharingContext::ownUserIdHash() const
{
    const auto email = userEmail ? userEmail() : std::nullopt;
    if (!email || email->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return sync::hashUserId(*email);
}

SharingReach::SharingReach(SharingContext context, QObject* parent)
    : QObject(parent), m_ctx(std::move(context))
{
}

// Timers already running keep their old length. The watchdog time is read when a mark starts, the
// minimum when it is asked to end.
void SharingReach::setMarkTimes(int minMs, int watchdogMs)
{
    m_minSyncingMs = minMs;
    m_watchdogMs = watchdogMs;
}

std::optional<NearbySharingDevice> SharingReach::getDiscoveredSharingDevice(const QString& deviceId) const
{
    for (const auto& device : m_ctx.presence.currentSharingDevices()) {
        if (device.deviceId == deviceId) {
            return device;
        }
    }
    return std::nullopt;
}

// Only a loopback host on this app's own server port counts. Another instance on the same machine
// uses a different port and stays reachable.
bool SharingReach::isSelf(const SharingTarget& target) const
{
    return isLoopback(target.host) && target.port == m_ctx.presence.ownServerPort();
}

// Asks the server at the target whether it is the expected device. No status, a status other than
// 200, a body that is not an object or an exception all count as no match, so the caller simply
// moves on to its next candidate. The arguments are taken by value because references could dangle
// while the coroutine is suspended.
QCoro::Task<bool> SharingReach::healthMatches(SharingTarget target, QString expectedDeviceId)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("expect"), expectedDeviceId);
    try {
        const auto reply = co_await m_ctx.transport.get(
            target, QStringLiteral("/sync/health?") + query.toString(), kProbeTimeoutMs);
        if (!reply.status || *reply.status != 200) {
            co_return false;
        }
        const auto json = parseJsonInput<nlohmann::json>(
            reply.body,
            JsonLimits(std::size_t(SharingHttpReply::kMaxBodyBytes), SharingHttpReply::kMaxJsonItems));
        if (!json.is_object()) {
            co_return false;
        }
        // The field must be a real boolean: {"match": 1} or a missing field is refused.
        const auto match = json.find("match");
        co_return match != json.end() && match->is_boolean() && match->get<bool>();
    } catch (const std::exception&) {
        co_return false;
    }
}

// Tries the advertised address, then the port an earlier scan found, then the whole scan range on
// the advertised host. A contact that is not currently discovered gives none at once, even if a
// scan hit is remembered.
QCoro::Task<std::optional<SharingTarget>> SharingReach::resolveVerifiedSharingTarget(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto discovered = getDiscoveredSharingDevice(contactId);
    if (!discovered) {
        co_return std::nullopt;
    }
    QList<SharingTarget> candidates{{discovered->host, discovered->port}};
    // The remembered hit spares a repeated scan while the advertised port stays wrong. It is
    // probed again like any other candidate, as the device may have moved since.
    if (const auto hit = m_portScanHits.constFind(contactId); hit != m_portScanHits.cend()) {
        if (!candidates.contains(*hit)) {
            candidates.append(*hit);
        }
    }
    for (const auto& candidate : candidates) {
        if (isSelf(candidate)) {
            continue;
        }
        const bool match = co_await healthMatches(candidate, contactId);
        alive.check();
        if (match) {
            co_return candidate;
        }
    }
    // Both ends are included, so 11 ports at most. With 18443 advertised and 18446 remembered, 9
    // are left. Probes run one after another, each with a 5 second timeout, so a silent host can
    // hold the caller for most of a minute.
    for (int port = kScanFirstPort; port <= kScanLastPort; ++port) {
        const SharingTarget candidate{discovered->host, port};
        if (candidates.contains(candidate) || isSelf(candidate)) {
            continue;
        }
        const bool match = co_await healthMatches(candidate, contactId);
        alive.check();
        if (match) {
            m_portScanHits.insert(contactId, candidate);
            qCDebug(lcSharing).noquote()
                << QStringLiteral("Sharing: located contact %1 via port scan at %2:%3 "
                                  "(mDNS entry was misrouted)")
                       .arg(contactId, candidate.host)
                       .arg(port);
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

// The contact named in the share wins if it has a local route. Otherwise the active gateway of the
// same person stands in, but only when a key for it is held.
QCoro::Task<std::optional<SharingContact>> SharingReach::resolveLocalRecipientContact(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.recipientContactId) {
        const auto contact = co_await m_ctx.contacts.getContact(*share.recipientContactId);
        alive.check();
        if (contact && contact->isLocalRoute()) {
            co_return contact;
        }
    }
    if (hasText(share.recipientUserIdHash)) {
        const auto gateway = co_await m_ctx.contacts.getActiveGatewayForUser(*share.recipientUserIdHash);
        if (gateway && gateway->hasKey()) {
            co_return gateway;
        }
    }
    co_return std::nullopt;
}

// Same order as for a recipient, except that the person hash may have to be derived first, which
// can write it to the stored share.
QCoro::Task<std::optional<SharingContact>> SharingReach::resolveLocalOwnerContact(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.ownerContactId) {
        const auto contact = co_await m_ctx.contacts.getContact(*share.ownerContactId);
        alive.check();
        if (contact && contact->isLocalRoute()) {
            co_return contact;
        }
    }
    const auto hash = co_await resolveOwnerUserIdHash(share);
    alive.check();
    if (hasText(hash)) {
        const auto gateway = co_await m_ctx.contacts.getActiveGatewayForUser(*hash);
        if (gateway && gateway->hasKey()) {
            co_return gateway;
        }
    }
    co_return std::nullopt;
}

// Takes the stored hash, else the owner contact's, else one computed from the owner's email. A
// derived hash is written back, so later loads of the share return at the first check; the
// caller's own copy of the share is not changed.
QCoro::Task<std::optional<QString>> SharingReach::resolveOwnerUserIdHash(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (hasText(share.ownerUserIdHash)) {
        co_return share.ownerUserIdHash;
    }
    std::optional<SharingContact> contact;
    if (share.ownerContactId) {
        contact = co_await m_ctx.contacts.getContact(*share.ownerContactId);
        alive.check();
    }
    std::optional<QString> hash;
    QString source;
    // The contact is loaded only when ownerContactId is set, so dereferencing that id here holds.
    if (contact && !contact->userIdHash.isEmpty()) {
        hash = contact->userIdHash;
        source = QStringLiteral("contact(") + *share.ownerContactId + QLatin1Char(')');
    } else if (share.ownerEmail && !share.ownerEmail->trimmed().isEmpty()) {
        hash = sync::hashUserId(*share.ownerEmail);
        source = QStringLiteral("ownerEmail");
    }
    if (!hash) {
        // Which identities were missing, never the address or a hash itself.
        qCDebug(lcSharing).noquote()
            << QStringLiteral("Sharing: CANNOT resolve owner identity for received share "
                              "%1 (item %2): ownerContactId=%3, ownerEmail=%4, "
                              "contactForRawId=%5")
                   .arg(share.shareId, share.itemId, share.ownerContactId.value_or(QStringLiteral("null")),
                        share.ownerEmail ? QStringLiteral("(set)") : QStringLiteral("null"),
                        contact ? QStringLiteral("present") : QStringLiteral("MISSING"));
        co_return std::nullopt;
    }
    co_await m_ctx.shares.updateOwnerUserIdHash(share.shareId, hash);
    alive.check();
    qCDebug(lcSharing).noquote() << QStringLiteral(
                                        "Sharing: healed null ownerUserIdHash on received share %1 "
                                        "(item %2) via %3")
                                        .arg(share.shareId, share.itemId, source);
    co_return hash;
}

// True when a live share links the item to this contact in either direction: as recipient of an
// own share, or as owner of a received one.
QCoro::Task<bool> SharingReach::itemSharedWith(QString itemId, SharingContact contact)
{
    const auto alive = m_tasks.guard();
    const auto shares = co_await m_ctx.shares.getSharesForItem(itemId);
    alive.check();
    const qint64 now = nowMs();
    for (const auto& share : shares) {
        if (!share.isLiveAt(now)) {
            continue;
        }
        // Once the share has a person hash, that alone decides, so another device of the same
        // person matches too. The contact id counts only when there is no hash.
        if (share.isOwn()) {
            if (hasText(share.recipientUserIdHash)
                    ? (!contact.userIdHash.isEmpty() && contact.userIdHash == *share.recipientUserIdHash)
                    : share.recipientContactId == contact.contactId) {
                co_return true;
            }
            continue;
        }
        if (hasText(share.ownerUserIdHash)
                ? (!contact.userIdHash.isEmpty() && contact.userIdHash == *share.ownerUserIdHash)
                : share.ownerContactId == contact.contactId) {
            co_return true;
        }
        // The stored owner may be another contact than the one that now stands for that person
        // locally, so a received share gets this second chance before the next one is tried.
        const auto local = co_await resolveLocalOwnerContact(share);
        alive.check();
        if (local && local->contactId == contact.contactId) {
            co_return true;
        }
    }
    co_return false;
}

// ---------------------------------------------------------------- marks

void SharingReach::markContactSyncing(const QString& contactId, bool syncing)
{
    // A repeated start replaces the timer and the start time, so both the minimum and the watchdog
    // count from the latest start.
    if (syncing) {
        m_syncTimers.remove(contactId); // the old timer stops as it goes
        m_syncStartedAt.insert(contactId, QDateTime::currentMSecsSinceEpoch());
        auto watchdog = std::make_shared<QTimer>();
        watchdog->setSingleShot(true);
        connect(watchdog.get(), &QTimer::timeout, this, [this, contactId] {
            if (m_syncTimers.contains(contactId)) {
                qCDebug(lcSharing).noquote()
                    << "SharingReach: sync watchdog: clearing stuck spinner for " + contactId;
                endMark(contactId);
            }
        });
        watchdog->start(m_watchdogMs);
        m_syncTimers.insert(contactId, watchdog);
        Q_EMIT changed();
        return;
    }
    if (!m_syncTimers.contains(contactId)) {
        return;
    }
    // A mark stays up for the minimum time so that a quick sync does not flicker. Ended after 300
    // ms with a minimum of 900, it stays another 600. With no start time recorded, the default
    // makes the remainder zero and it ends at once.
    const qint64 started =
        m_syncStartedAt.value(contactId, QDateTime::currentMSecsSinceEpoch() - m_minSyncingMs);
    const qint64 left = m_minSyncingMs - (QDateTime::currentMSecsSinceEpoch() - started);
    if (left <= 0) {
        endMark(contactId);
        return;
    }
    auto rest = std::make_shared<QTimer>();
    rest->setSingleShot(true);
    connect(rest.get(), &QTimer::timeout, this, [this, contactId] {
        if (m_syncTimers.contains(contactId)) {
            endMark(contactId);
        }
    });
    rest->start(int(left));
    // Replacing the entry destroys the watchdog, while the contact still counts as syncing until
    // the new timer fires.
    m_syncTimers.insert(contactId, rest);
}

void SharingReach::endMark(const QString& contactId)
{
    m_syncTimers.remove(contactId);
    m_syncStartedAt.remove(contactId);
    Q_EMIT changed();
}

// Other outcomes say nothing about the keys, so they leave the re-pair flag as it was.
void SharingReach::noteSharingOutcome(const QString& contactId, ShareSendOutcome outcome)
{
    if (outcome == ShareSendOutcome::delivered) {
        clearSharingKeyMismatch(contactId);
    } else if (outcome == ShareSendOutcome::keyMismatch) {
        flagSharingKeyMismatch(contactId);
    }
}

void SharingReach::flagSharingKeyMismatch(const QString& contactId)
{
    // Signals only on a real change, so repeated failing sends do not refresh the screens each
    // time.
    if (!m_keyMismatch.contains(contactId)) {
        m_keyMismatch.insert(contactId);
        qCDebug(lcSharing).noquote() << "Sharing: keys out of step with " + contactId + ": re-pair needed";
        Q_EMIT changed();
    }
}

void SharingReach::clearSharingKeyMismatch(const QString& contactId)
{
    if (m_keyMismatch.remove(contactId)) {
        Q_EMIT changed();
    }
}

// ---------------------------------------------------------------- fingerprints

QString SharingReach::fingerprint(const SharedItem& share, qint64 itemLastModified,
                                  const QString& contactId) const
{
    // A modification time of 1700, access level "x" and no expiry give "1700|x|null". Changing any
    // of them makes the content due again.
    QString text = QString::number(itemLastModified) + QLatin1Char('|') + share.accessLevel +
                   QLatin1Char('|') +
                   (share.expiresAt ? QString::number(*share.expiresAt) : QStringLiteral("null"));
    // The suffix makes content due once more when a peer changes between legacy and current, even
    // if the item itself did not change.
    if (m_ctx.presence.isLegacyPeer(contactId)) {
        text += QStringLiteral("|v2");
    }
    return text;
}

// None also when the data key is unavailable or the item is missing or deleted. This claims
// nothing: two callers can get the same fingerprint, and beginPush lets only one of them go on.
QCoro::Task<std::optional<QString>> SharingReach::shareContentToPush(SharedItem share, QString contactId)
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_ctx.dataKey();
    if (!key) {
        co_return std::nullopt;
    }
    const auto item = co_await m_ctx.items.getItem(share.itemId, key);
    alive.check();
    if (!item || item->tombstone) {
        co_return std::nullopt;
    }
    const QString print = fingerprint(share, item->lastModified, contactId);
    if (m_lastPushed.value(pushKey(share.shareId, contactId)) == print) {
        co_return std::nullopt;
    }
    if (m_pushing.value(pushKey(share.shareId, contactId)) == print) {
        co_return std::nullopt;
    }
    co_return print;
}

// Checks and records without suspending, so no other coroutine on this thread can claim the same
// content in between. A true result must be followed by endPush, or this version stays blocked as
// on its way.
bool SharingReach::beginPush(const QString& shareId, const QString& contactId, const QString& fingerprint)
{
    const QString key = pushKey(shareId, contactId);
    if (m_lastPushed.value(key) == fingerprint || m_pushing.value(key) == fingerprint) {
        return false;
    }
    m_pushing.insert(key, fingerprint);
    return true;
}

void SharingReach::endPush(const QString& shareId, const QString& contactId, const QString& fingerprint,
                           bool delivered)
{
    const QString key = pushKey(shareId, contactId);
    // A newer version may have been claimed while this one was being sent; its entry must survive
    // the end of the older push.
    if (m_pushing.value(key) == fingerprint) {
        m_pushing.remove(key);
    }
    // A failed push leaves no trace here, so the same content is due again at the next attempt.
    if (delivered) {
        m_lastPushed.insert(key, fingerprint);
    }
}

void SharingReach::rememberPushed(const QString& shareId, const QString& contactId,
                                  const QString& fingerprint)
{
    m_lastPushed.insert(pushKey(shareId, contactId), fingerprint);
}

// Push fingerprints are kept, so restarting sync does not resend unchanged content.
void SharingReach::onSyncStopped()
{
    m_syncTimers.clear();
    m_syncStartedAt.clear();
    Q_EMIT changed();
}

// Forgetting the fingerprints makes all content due again after sync is turned back on. Re-pair
// flags stay, as they are cleared by a delivery or an explicit call.
void SharingReach::onSyncTurnedOff()
{
    onSyncStopped();
    m_portScanHits.clear();
    m_lastPushed.clear();
    m_pushing.clear();
}

} // namespace quorvan::sharing
