/*
 * Collects the otp fields of the vault's items and offers them as a filtered, sorted list. Sign-in
 * changes go through initialize(), which restores the search text and order before loading, while
 * vault changes start loadOtpEntries() directly. Both end in loadNewest(), which fills m_cache and
 * rebuilds m_allEntries, from which applyFilterAndSort() derives m_entries. Searching and sorting
 * redo only that last step, so they need no decryption. Members are touched after an await only
 * once a guard has confirmed that the load still counts.
 */
#include "viewmodels/otp_view_model.h"

#include "database/models/item_payload.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcOtp, "quorvan.otp")

QList<OtpEntry> entriesOf(const VaultItem& item, const QByteArray& plain)
{
    QList<OtpEntry> out;
    const auto json = parseJsonBytes(plain);
    if (!json) {
        throw std::runtime_error("payload is not UTF-8 JSON");
    }
    if (!json->is_array()) {
        return out; // task lists keep their fields under "fields" and hold no otp field
    }
    for (const OrderedJson& element : *json) {
        if (!element.is_object()) {
            continue;
        }
        const auto type = element.find("type");
        if (type == element.end() || jsonAsText(&*type) != QLatin1String("otp")) {
            continue;
        }
        // A missing value reads as empty text and is skipped like an empty one, which keeps
        // OtpEntry::value non-empty.
        const auto value = element.find("value");
        const QString text = value == element.end() ? QString() : jsonAsText(&*value);
        if (text.isEmpty()) {
            continue;
        }
        out << OtpEntry{item, VaultItemField::fromJson(element), text};
    }
    return out;
}

} // namespace

OtpViewModel::OtpViewModel(ItemsRepository& items, AuthService& auth, SettingsStore& settings,
                           SessionStateService& session, QObject* parent)
    : QObject(parent), m_items(items), m_auth(auth), m_settings(settings), m_session(session)
{
    connect(&m_auth, &AuthService::changed, this, [this] { m_tasks.start(initialize(), "initialize"); });
    // Codes written anywhere (an editor, an import, a sync run, a peer) reach this list here.
    VaultChangeNotifier::follow(this, m_items.changes(), VaultChangeKind::otp, [this] {
        if (m_auth.isAuthenticated() && !m_auth.isLocked()) {
            m_tasks.start(loadOtpEntries(), "reload after a vault change");
        }
    });
    m_tasks.start(initialize(), "initialize");
}

QCoro::Task<void> OtpViewModel::initialize()
{
    // Auth changes may arrive while an earlier run is suspended in an await; they return here
    // instead of starting a second run.
    if (m_initializing) {
        co_return;
    }
    const TaskGuard alive = m_tasks.guard();
    m_initializing = true;
    m_searchQuery = m_session.otpSearchQuery();
    m_sortOption = m_session.otpSortOption();
    try {
        // Only a session that is not yet initialized takes the stored order, and it is copied into
        // the session as well. A text that names no known order falls back to nameAsc.
        if (!m_session.isInitialized()) {
            co_await m_settings.ready();
            alive.check();
            if (const auto stored = m_settings.find(setting::otpSortOption)) {
                m_sortOption = sortOptionFromString(*stored).value_or(SortOption::nameAsc);
                m_session.setOtpSortOption(m_sortOption);
            }
        }
    } catch (const std::exception& e) {
        // Failing settings do not stop the list: once the guard has passed, the error is logged
        // and loading goes on with the order held so far.
        alive.check();
        qCWarning(lcOtp).noquote() << "OtpViewModel: error loading settings: " + QString::fromUtf8(e.what());
    }
    try {
        co_await loadOtpEntries();
    } catch (...) {
        // The view model may have been destroyed during the await, so the flag is written only
        // while the owner is alive.
        if (alive.ownerAlive()) {
            m_initializing = false;
        }
        throw;
    }
    if (alive.ownerAlive()) {
        m_initializing = false;
    }
}

// Wraps loadNewest() so that being superseded does not look like a failure to the awaiter. Other
// exceptions pass through.
QCoro::Task<void> OtpViewModel::loadOtpEntries()
{
    // This guard stands for the whole view model, unlike the "load" guard in loadNewest(), and so
    // can tell a superseded load from a cancelled owner.
    const TaskGuard owner = m_tasks.guard();
    try {
        co_await loadNewest();
    } catch (const TaskCancelled&) {
        // A newer load took over and shows the list: whoever waited on this one goes on. Only a
        // view model that is gone (or cancelled as a whole) stops its awaiter.
        if (!owner.ownerAlive()) {
            throw;
        }
    }
}

QCoro::Task<void> OtpViewModel::loadNewest()
{
    const SecretKeyPtr key = m_auth.dataKey();
    if (!m_auth.isAuthenticated() || !key) {
        if (m_auth.isLocked()) {
            // What the codes were computed from stays sealed while locked.
            m_cache.clear();
        }
        co_return;
    }
    // Renewed only after the key check, so a call made while the vault is closed does not
    // supersede a load that is already running.
    const TaskGuard alive = m_tasks.renew("load");
    m_isLoading = true;
    Q_EMIT changed();
    try {
        const QList<VaultItem> items = co_await m_items.getAllItems(key);
        alive.check();
        // The payloads not in the cache are opened in one background job.
        QSet<QString> live;
        QList<VaultItem> toOpen;
        for (const VaultItem& item : items) {
            if (item.tombstone) {
                continue;
            }
            live.insert(item.id);
            const auto hit = m_cache.constFind(item.id);
            // Both stamps must match for a hit. An item cached at version 3 is opened again when
            // it arrives as version 4, and also when it is still version 3 but has another
            // lastModified.
            if (hit == m_cache.constEnd() || hit->version != item.version ||
                hit->lastModified != item.lastModified) {
                toOpen << item;
            }
        }
        // The results are matched to toOpen by index below, so toOpen must not be reordered or
        // filtered between here and the cache update.
        const QList<std::optional<QByteArray>> opened = co_await m_items.decryptPayloads(toOpen, key);
        alive.check();
        // Looking for otp fields parses every opened payload: that runs on the workers too.
        struct Found {
            QList<OtpEntry> entries;
            QString error; // names the failure, never the payload
        };
        QList<std::pair<VaultItem, std::optional<QByteArray>>> jobs;
        jobs.reserve(toOpen.size());
        for (qsizetype i = 0; i < toOpen.size(); ++i) {
            jobs.append({toOpen[i], opened[i]});
        }
        // The closure owns its jobs and captures nothing of the view model, so the worker threads
        // share no members with this thread.
        auto pending = offThread([jobs = std::move(jobs)]() {
            return mappedInParallel<QList<Found>>(
                jobs, [](const std::pair<VaultItem, std::optional<QByteArray>>& job) {
                    Found out;
                    try {
                        if (!job.second) {
                            throw std::runtime_error("the payload did not open");
                        }
                        out.entries = entriesOf(job.first, *job.second);
                    } catch (const std::exception& e) {
                        out.error = QString::fromUtf8(e.what());
                    }
                    return out;
                });
        });
        const QList<Found> parsed = co_await pending;
        alive.check();
        for (qsizetype i = 0; i < toOpen.size(); ++i) {
            const VaultItem& item = toOpen[i];
            ++m_opened;
            if (!parsed[i].error.isEmpty()) {
                qCWarning(lcOtp).noquote()
                    << "OtpViewModel: error decrypting item " + item.id + ": " + parsed[i].error;
            }
            // A failed item is cached too, with no entries. It is therefore not opened again, nor
            // logged again, until its version or lastModified changes.
            m_cache.insert(item.id, Cached{item.version, item.lastModified, parsed[i].entries});
        }
        QList<OtpEntry> found;
        for (const VaultItem& item : items) {
            if (item.tombstone) {
                continue;
            }
            for (OtpEntry entry : m_cache.value(item.id).entries) {
                // The cached copy dates from when the payload was opened; the entry gets the item
                // as this load read it.
                entry.item = item;
                found << entry;
            }
        }
        // Drops cached payloads of items that are deleted or gone. erase() returns the next
        // iterator, so the loop has no increment of its own.
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            it = live.contains(it.key()) ? std::next(it) : m_cache.erase(it);
        }
        // Replaced only after each step before it has succeeded, so a failed load leaves the
        // previous list in place.
        m_allEntries = found;
        applyFilterAndSort();
        m_hasLoaded = true;
    } catch (const std::exception& e) {
        // A superseded load leaves here without logging; only a failure of the current load is
        // reported.
        alive.check();
        qCWarning(lcOtp).noquote() << "OtpViewModel: error loading OTP entries: " +
                                          QString::fromUtf8(e.what());
    }
    // Only the current load may end the loading state; a superseded one leaves it to its
    // successor.
    if (alive) {
        m_isLoading = false;
        Q_EMIT changed();
    }
}

void OtpViewModel::applyFilterAndSort()
{
    // Runs at every keystroke: each entry's lower-cased texts are made once, not per comparison.
    struct Shown {
        // Points into m_allEntries, which must stay unchanged until the entries are copied out at
        // the end of this method.
        const OtpEntry* entry;
        QString name;
    };
    std::vector<Shown> shown;
    shown.reserve(m_allEntries.size());
    const QString query = m_searchQuery.toLower();
    for (const OtpEntry& entry : std::as_const(m_allEntries)) {
        // A field without a label shows under its key.
        const QString& label = entry.field.label.isEmpty() ? entry.field.key : entry.field.label;
        QString name = entry.item.displayName().toLower();
        // Either the item's name or the field's label may match. The query "MAIL" is lowered to
        // "mail" and finds an item named "Work Mail".
        if (query.isEmpty() || name.contains(query) || label.contains(query, Qt::CaseInsensitive)) {
            shown.push_back(Shown{&entry, std::move(name)});
        }
    }
    switch (m_sortOption) {
    case SortOption::nameAsc:
    case SortOption::nameDesc: {
        const bool asc = m_sortOption == SortOption::nameAsc;
        // Descending order swaps the operands instead of negating the result. Equal names then
        // compare as equal in both directions, and the stable sort keeps them in load order.
        std::stable_sort(shown.begin(), shown.end(), [asc](const Shown& a, const Shown& b) {
            return asc ? a.name < b.name : b.name < a.name;
        });
        break;
    }
    case SortOption::modifiedAsc:
    case SortOption::modifiedDesc: {
        const bool asc = m_sortOption == SortOption::modifiedAsc;
        std::stable_sort(shown.begin(), shown.end(), [asc](const Shown& a, const Shown& b) {
            return asc ? a.entry->item.lastModified < b.entry->item.lastModified
                       : b.entry->item.lastModified < a.entry->item.lastModified;
        });
        break;
    }
    case SortOption::contentAsc:
    case SortOption::contentDesc:
        break; // load order
    }
    QList<OtpEntry> entries;
    entries.reserve(qsizetype(shown.size()));
    for (const Shown& s : shown) {
        entries << *s.entry;
    }
    m_entries = std::move(entries);
}

void OtpViewModel::search(const QString& text)
{
    // Filters what the last load found: loads follow every change of the stored items already.
    m_searchQuery = text;
    // The session keeps the text as well, because initialize() takes it from there on its next
    // run.
    m_session.setOtpSearchQuery(text);
    applyFilterAndSort();
    Q_EMIT changed();
}

void OtpViewModel::setSortOption(SortOption option)
{
    m_sortOption = option;
    m_session.setOtpSortOption(option);
    m_settings.set(setting::otpSortOption, toString(option));
    applyFilterAndSort();
    Q_EMIT changed();
}

// Cancelling comes first, so that a load in flight cannot refill the lists emptied here. The
// session's search text and order are left alone, and the next initialize() reads them back.
void OtpViewModel::clear()
{
    m_tasks.cancel();
    m_entries.clear();
    m_allEntries.clear();
    m_cache.clear();
    m_isLoading = false;
    m_sortOption = SortOption::nameAsc;
    m_searchQuery.clear();
    Q_EMIT changed();
}

} // namespace quorvan
