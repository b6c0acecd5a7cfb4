/*
 * Keeps one open item ready for display: its row, decrypted payload, links, linked items, shares
 * and files. The constructor subscribes to vault and link changes and starts the first load, and
 * later notices start further loads. Each load runs through loadData into loadOnce, where a newer
 * load overtakes an older one, so members are written only after the guard has been tested. Edits
 * go through the services and mostly end in another load instead of patching the held state.
 * Screens learn of new state through changed(), which a silent load emits only when there is
 * something to show.
 */
#include "viewmodels/item_detail_view_model.h"

#include "database/models/item_store_error.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/item_detail_fields.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcItemDetail, "quorvan.itemdetail")

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Gives payloads a form that can be compared before and after a load. A missing payload gives an
// empty string, which differs from the dump of an empty object, "{}".
std::string payloadText(const std::optional<OrderedJson>& payload)
{
    return payload ? payload->dump() : std::string();
}

} // namespace

ItemDetailViewModel::ItemDetailViewModel(ItemDetailServices services, QString itemId, QObject* parent)
    : QObject(parent), m_s(services), m_itemId(std::move(itemId))
{
    connect(m_s.links, &LinkService::changed, this, &ItemDetailViewModel::onLinksChanged);
    // A thumbnail is drawn from a file beside the row: a files notice (a blob arrived, its
    // thumbnail was made) redraws the files even where their rows read the same.
    connect(&m_s.items->changes(), &VaultChangeNotifier::changed, this, [this](const VaultChange& change) {
        // Only records the notice. The subscription below starts the reload, and loadOnce reads
        // the flag when it decides whether to redraw.
        if (change.kinds.testFlag(VaultChangeKind::files)) {
            m_filesNoticed = true;
        }
    });
    // What the item holds, its files and its shares may change from anywhere while it is open (a
    // task ticked in the tasks section, a share received or revoked, an edit another device sent).
    VaultChangeNotifier::follow(this, m_s.items->changes(),
                                VaultChange::itemContent() | VaultChangeKind::files | VaultChangeKind::shares,
                                [this] { m_tasks.start(loadData(true), "reload after a vault change"); });
    // Started after both subscriptions are in place, so a change that arrives during the first
    // load is not missed.
    m_tasks.start(loadData(), "load");
}

ItemDetailViewModel::~ItemDetailViewModel() = default;

QList<ItemShare> ItemDetailViewModel::activeReceivedShares() const
{
    // Expiry is judged at the moment of the call, so the answer can change between two calls
    // without a load. One timestamp serves the whole loop. A share counts as received when it
    // names an owner contact.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<ItemShare> out;
    for (const ItemShare& share : m_shares) {
        if (share.ownerContactId && !share.revoked && !share.isExpired(now)) {
            out << share;
        }
    }
    return out;
}

bool ItemDetailViewModel::isReceivedShare() const
{
    return !activeReceivedShares().isEmpty();
}

bool ItemDetailViewModel::isReadOnlyReceived() const
{
    const QList<ItemShare> active = activeReceivedShares();
    // The emptiness test is needed because all_of is true for an empty list, which would make an
    // item without received shares read-only. One active share with another access level is enough
    // to lift the restriction: "read" plus "write" gives false.
    return !active.isEmpty() && std::all_of(active.begin(), active.end(), [](const ItemShare& s) {
        return s.accessLevel == QLatin1String("read");
    });
}

std::optional<QString> ItemDetailViewModel::copyText() const
{
    return itemCopyText(m_item, m_payload);
}

QString ItemDetailViewModel::filesSignature() const
{
    // One part per file, such as "f1:1700:1" for an available blob. The list order counts here,
    // unlike in sharesSignature.
    QStringList parts;
    for (const VaultFile& f : m_files) {
        parts << f.id + QLatin1Char(':') + QString::number(f.lastModified) + QLatin1Char(':') +
                     QString::number(int(f.blobAvailable));
    }
    return parts.join(QLatin1Char(','));
}

QString ItemDetailViewModel::sharesSignature() const
{
    QStringList parts;
    for (const ItemShare& s : m_shares) {
        parts << QStringList{s.shareId,
                             s.accessLevel,
                             QString::number(int(s.revoked)),
                             s.expiresAt ? QString::number(*s.expiresAt) : QString(),
                             s.ownerContactId.value_or(QString()),
                             s.recipientContactId.value_or(QString())}
                     .join(QLatin1Char('|'));
    }
    // Sorted so that the same shares returned in another order do not read as a change.
    parts.sort();
    return parts.join(QLatin1Char(','));
}

QCoro::Task<void> ItemDetailViewModel::loadData(bool silent)
{
    const TaskGuard owner = m_tasks.guard();
    try {
        // An overtaken load ends in TaskCancelled. While the view model lives this is swallowed,
        // so callers such as setTaskComplete finish normally even though a newer load may still be
        // running. Once the owner is gone it is passed on, because the caller must not touch
        // members either.
        co_await loadOnce(silent);
    } catch (const TaskCancelled&) {
        if (!owner.ownerAlive()) {
            throw;
        }
    }
}

QCoro::Task<void> ItemDetailViewModel::loadOnce(bool silent)
{
    const SecretKeyPtr key = m_s.auth->dataKey();
    // Leaves before renew, so a call without a key neither overtakes a running load nor alters
    // what is held.
    if (!m_s.auth->isAuthenticated() || !key) {
        co_return;
    }
    // From here this is the newest load, and the guards of earlier ones read false. The snapshots
    // that follow are taken before the first await, so they describe the state as it was before
    // this load wrote anything.
    const TaskGuard alive = m_tasks.renew("load");
    const auto before = silent ? std::optional(m_item) : std::nullopt;
    const std::string payloadBefore = payloadText(m_payload);
    const QString sharesBefore = sharesSignature();
    const QString filesBefore = filesSignature();
    const QList<VaultItem> linkedBefore = m_linkedItems;
    const bool undecryptableBefore = m_payloadUndecryptable;
    // A load this one overtook may have changed what is held without saying so: what is held now
    // is then not what the screen shows, and this load must say so even when it reads the same.
    const bool unannouncedBefore = m_unannounced;
    if (!silent) {
        m_isLoading = true;
        Q_EMIT changed();
    }
    try {
        std::optional<VaultItem> item = co_await m_s.items->getItem(m_itemId, key);
        // The same test follows each await in this method: while it was suspended a newer load may
        // have started, and writing now would put older data over its results.
        if (!alive) {
            co_return;
        }
        // Raised just before the first write to the held state and lowered only by a load that
        // reaches its end. If this load is overtaken in between, the flag stays up and the next
        // load announces on its behalf.
        m_unannounced = true;
        // A tombstoned row is handled as no item at all. It is reported as deleted elsewhere
        // unless deleteItem was called here.
        if (item && item->tombstone) {
            item.reset();
            if (!m_deletingHere) {
                m_deletedElsewhere = true;
            }
        }
        if (item && !item->lastEditedByDeviceId) {
            // A restored vault's rows do not name their last editor; its history does.
            item->lastEditedByDeviceId = co_await m_s.items->lastEditorInHistory(m_itemId);
            if (!alive) {
                co_return;
            }
        }
        m_item = item;
        if (m_item) {
            // Payload, links, shares and files each have a try of their own, so a failure in one
            // is logged and the others still load. The failed part keeps what it last stored.
            try {
                const QByteArray plain = co_await m_s.items->decryptPayload(*m_item, key);
                if (!alive) {
                    co_return;
                }
                // The flag speaks of decryption alone: bytes that decrypt but do not parse leave
                // it false.
                m_payloadUndecryptable = false;
                if (auto parsed = parseJsonBytes(plain)) {
                    m_payload = std::move(*parsed);
                } else {
                    // The parser's own message could quote the decrypted text; it stays out of the log.
                    qCWarning(lcItemDetail).noquote()
                        << "ItemDetailViewModel: error parsing item payload: not UTF-8 JSON";
                }
            } catch (const std::exception& e) {
                // Checked before the flag is set, so an overtaken load cannot mark the newer
                // load's payload as undecryptable. The other handlers check first for the same
                // reason, and to keep a cancellation from being logged as an error.
                alive.check();
                m_payloadUndecryptable = true;
                qCWarning(lcItemDetail).noquote()
                    << "ItemDetailViewModel: error decrypting item payload: " + errorText(e);
            }
            try {
                auto loadedForwardLinks = co_await m_s.links->getForwardLinks(m_itemId);
                alive.check();
                m_forwardLinks = std::move(loadedForwardLinks);
                auto loadedReverseLinks = co_await m_s.links->getReverseLinks(m_itemId);
                alive.check();
                m_reverseLinks = std::move(loadedReverseLinks);
                // Duplicates go first, because loadLinkedItems works from both link lists as they
                // stand after the removal.
                co_await removeDuplicateLinks(alive);
                co_await loadLinkedItems(alive);
            } catch (const std::exception& e) {
                alive.check();
                qCWarning(lcItemDetail).noquote()
                    << "ItemDetailViewModel: error loading item links: " + errorText(e);
            }
            if (m_s.shares) {
                try {
                    auto loadedShares = co_await m_s.shares->getSharesForItem(m_itemId);
                    alive.check();
                    m_shares = std::move(loadedShares);
                } catch (const std::exception& e) {
                    alive.check();
                    qCWarning(lcItemDetail).noquote()
                        << "ItemDetailViewModel: error loading item shares: " + errorText(e);
                }
            }
            if (m_s.files) {
                try {
                    auto loadedFiles = co_await m_s.files->getFilesForItem(m_itemId, key);
                    alive.check();
                    m_files = std::move(loadedFiles);
                } catch (const std::exception& e) {
                    alive.check();
                    qCWarning(lcItemDetail).noquote()
                        << "ItemDetailViewModel: error loading item files: " + errorText(e);
                }
            }
        }
    } catch (const std::exception& e) {
        // An overtaken load leaves without a signal and without ending the progress state; the
        // newer load does both.
        if (!alive) {
            co_return;
        }
        qCWarning(lcItemDetail).noquote()
            << "ItemDetailViewModel: error loading item detail: " + errorText(e);
    }
    if (!alive) {
        co_return;
    }
    // The newest load ends any progress an overtaken non-silent load began.
    const bool wasLoading = m_isLoading;
    m_isLoading = false;
    m_unannounced = false;
    // A full load announces even when nothing differs, since the screen was told that loading
    // began. A silent load does so when it ended another load's progress or inherited unannounced
    // changes.
    if (!silent || wasLoading || unannouncedBefore) {
        Q_EMIT changed();
        co_return;
    }
    // An empty snapshot, as when no item was held before, counts as a change without further
    // comparison.
    const bool changedNow = !before || *before != m_item || payloadBefore != payloadText(m_payload) ||
                            sharesBefore != sharesSignature() || filesBefore != filesSignature() ||
                            undecryptableBefore != m_payloadUndecryptable || linkedBefore != m_linkedItems;
    // filesSignature does not cover hasThumbnail, so a newly made thumbnail can leave it equal.
    // The notice alone is not enough either: some file must have both a thumbnail and its blob.
    const bool thumbnails =
        m_filesNoticed && std::any_of(m_files.begin(), m_files.end(),
                                      [](const VaultFile& f) { return f.hasThumbnail && f.blobAvailable; });
    m_filesNoticed = false;
    if (changedNow || thumbnails) {
        Q_EMIT changed();
    }
}

QCoro::Task<void> ItemDetailViewModel::removeDuplicateLinks(TaskGuard alive)
{
    QSet<QString> seen;
    QList<Link> duplicates;
    for (const Link& link : std::as_const(m_forwardLinks)) {
        // Links are duplicates when source, target and role all match. The first one met stays:
        // three equal links leave one and queue two for removal.
        const QString key = link.fromId + QLatin1Char('|') + link.toId + QLatin1Char('|') + link.role;
        if (seen.contains(key)) {
            duplicates << link;
        } else {
            seen.insert(key);
        }
    }
    if (duplicates.isEmpty()) {
        co_return;
    }
    qCInfo(lcItemDetail).noquote() << "ItemDetailViewModel: found " + QString::number(duplicates.size()) +
                                          " duplicate links, removing...";
    // While the count is above zero, onLinksChanged ignores notices; otherwise these removals
    // could start a load that overtakes this one. It is a count because an overtaken load may
    // still be removing links when the next begins: with two at work it reads 2, and stays at 1
    // after the first ends.
    ++m_ownLinkWrites;
    try {
        for (const Link& link : std::as_const(duplicates)) {
            co_await m_s.links->removeLink(link.id);
        }
    } catch (...) {
        // The count is a member, so it may be lowered only while the view model exists.
        if (alive.ownerAlive()) {
            --m_ownLinkWrites;
        }
        throw;
    }
    // Destruction and being overtaken are tested apart. A destroyed owner must not be touched, but
    // an overtaken load still has to lower the count before alive.check() throws; checking first
    // would leave it raised and link notices ignored from then on.
    if (!alive.ownerAlive()) {
        throw TaskCancelled{};
    }
    --m_ownLinkWrites;
    alive.check();
    // Read again here because the notices of these removals were ignored.
    auto loadedForwardLinks = co_await m_s.links->getForwardLinks(m_itemId);
    alive.check();
    m_forwardLinks = std::move(loadedForwardLinks);
    auto loadedReverseLinks = co_await m_s.links->getReverseLinks(m_itemId);
    alive.check();
    m_reverseLinks = std::move(loadedReverseLinks);
}

QCoro::Task<void> ItemDetailViewModel::loadLinkedItems(TaskGuard alive)
{
    // Gathers the other end of each link once, forward links first: forward targets A, B and
    // reverse sources B, C give A, B, C.
    QStringList ids;
    for (const Link& link : std::as_const(m_forwardLinks)) {
        if (!ids.contains(link.toId)) {
            ids << link.toId;
        }
    }
    for (const Link& link : std::as_const(m_reverseLinks)) {
        if (!ids.contains(link.fromId)) {
            ids << link.fromId;
        }
    }
    QList<VaultItem> linked;
    for (const QString& id : std::as_const(ids)) {
        // Caught per item, so one linked item that cannot be read is logged and left out while the
        // rest still appear.
        try {
            const auto other = co_await m_s.items->getItem(id, m_s.auth->dataKey());
            alive.check();
            if (other && !other->tombstone) {
                linked << *other;
            }
        } catch (const std::exception& e) {
            alive.check();
            qCWarning(lcItemDetail).noquote()
                << "ItemDetailViewModel: error loading linked item " + id + ": " + errorText(e);
        }
    }
    // Replaced in one step at the end, so an overtaken load never leaves a half-filled list.
    m_linkedItems = linked;
}

void ItemDetailViewModel::onLinksChanged()
{
    if (m_ownLinkWrites > 0) {
        return;
    }
    // Not silent, unlike the reload after a vault change, so progress is shown and changed() is
    // emitted even when the links read the same.
    m_tasks.start(loadData(), "reload after a link change");
}

QCoro::Task<bool> ItemDetailViewModel::addLink(QString targetItemId)
{
    // Compares with the links held from the last load and only for this role. A link in the other
    // direction, or one with another role, does not prevent the new one. No load is started here.
    for (const Link& link : std::as_const(m_forwardLinks)) {
        if (link.toId == targetItemId && link.role == QLatin1String(kRelatedToRole)) {
            co_return false;
        }
    }
    co_await m_s.links->addLink(m_itemId, QString::fromLatin1(kRelatedToRole), targetItemId);
    co_return true;
}

std::optional<Link> ItemDetailViewModel::findLink(const QString& otherItemId) const
{
    // Forward links win when the two items are linked both ways, and the role plays no part in the
    // match.
    for (const Link& link : m_forwardLinks) {
        if (link.toId == otherItemId) {
            return link;
        }
    }
    for (const Link& link : m_reverseLinks) {
        if (link.fromId == otherItemId) {
            return link;
        }
    }
    return std::nullopt;
}

QCoro::Task<bool> ItemDetailViewModel::removeLinkToItem(QString otherItemId)
{
    // Held by value, because a load running during the await may replace the lists it came from.
    // One link is removed per call.
    const auto link = findLink(otherItemId);
    if (!link) {
        co_return false;
    }
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.links->removeLink(link->id);
    // Stops here if the view model went away during the removal, before loadData would use its
    // members.
    alive.check();
    co_await loadData();
    co_return true;
}

QCoro::Task<void> ItemDetailViewModel::reloadShares()
{
    if (!m_s.shares) {
        co_return;
    }
    // Takes a plain guard instead of renewing the load, so a running load is not overtaken. Unlike
    // in loadOnce, a failure reaches the caller, and the shares held stay as they were.
    const TaskGuard alive = m_tasks.guard();
    QList<ItemShare> shares = co_await m_s.shares->getSharesForItem(m_itemId);
    alive.check();
    m_shares = std::move(shares);
    Q_EMIT changed();
}

QCoro::Task<bool> ItemDetailViewModel::deleteItem()
{
    // Set before the await, so a load that meets the tombstone while the delete is still finishing
    // does not report it as deleted elsewhere.
    m_deletingHere = true;
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.items->deleteItem(m_itemId);
    alive.check();
    if (!m_s.shares) {
        co_return true;
    }
    // With a shares service, the result is its answer about the owners, not whether the delete
    // worked. An exception from the delete goes to the caller.
    const bool told = co_await m_s.shares->ownersToldOfDeletion(m_itemId);
    alive.check();
    co_return told;
}

QCoro::Task<std::optional<QString>> ItemDetailViewModel::duplicateItem(bool includeLinks)
{
    const SecretKeyPtr key = m_s.auth->dataKey();
    if (!m_item || !m_payload || !key) {
        co_return std::nullopt;
    }
    const TaskGuard alive = m_tasks.guard();
    // Copied before the first await, so a load that replaces the members meanwhile cannot mix two
    // states of the item into the copy.
    const VaultItem source = *m_item;
    const QByteArray bytes = toJsonBytes(*m_payload);
    const QList<Link> forward = m_forwardLinks;
    const QList<Link> reverse = m_reverseLinks;
    try {
        // A copy of an unnamed item is named after what the item shows.
        const QString name = source.itemName.value_or(source.displayName()) + QStringLiteral(" Copy");
        const QString newId =
            co_await m_s.items->createItem(key, name, bytes, canonicalItemType(source.itemType));
        if (includeLinks) {
            // Comes after createItem because the copied links need the new item's id.
            co_await m_s.links->addLinks(linksOfCopy(newId, forward, reverse));
        }
        co_return newId;
    } catch (const std::exception& e) {
        qCWarning(lcItemDetail).noquote() << "ItemDetailViewModel: error duplicating item: " + errorText(e);
    }
    co_return std::nullopt;
}

QCoro::Task<void> ItemDetailViewModel::setTaskComplete(QString fieldKey, bool completed)
{
    if (isReadOnlyReceived()) {
        // Refused before anything is written. A read-only item reaches the caller as an exception,
        // not as a silent no-op.
        throw ItemStoreError(QStringLiteral("A read-only shared item cannot be changed here"));
    }
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.items->toggleTaskComplete(m_itemId, completed, fieldKey, m_s.auth->dataKey());
    alive.check();
    // Reads the item back from the store instead of ticking the task in the held payload, so the
    // screen shows what was actually saved.
    co_await loadData();
}

} // namespace quorvan
