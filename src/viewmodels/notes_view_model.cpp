/*
 * Keeps the notes list: it loads note entries with the vault's data key, narrows them by type and
 * sharing, sorts them and signals changed(). A load fills m_all and the sharing data,
 * applyFilterAndSort derives m_notes from them, and sortByContent reorders m_notes when the order
 * depends on decrypted text. Auth and vault changes start loads by themselves, and creating or
 * deleting a note reloads after the write. Loads and content sorts each run under a named slot,
 * where a newer run retires the older one, so both test their guard before storing results that
 * came from a wait.
 */
#include "viewmodels/notes_view_model.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/logic/note_payload.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/home_sources.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace quorvan {

Q_LOGGING_CATEGORY(lcNotes, "quorvan.notes")

namespace {

// Lower-cased so that names sort without regard to case. A note without a name gets the empty key
// and comes first in ascending order.
QString nameKey(const NoteEntry& e)
{
    return e.itemName.value_or(QString()).toLower();
}

// One item can hold several notes, so the item id alone would not tell them apart. Item "a1" with
// field "notes" gives "a1:notes".
QString contentKeyOf(const NoteEntry& e)
{
    return e.itemId + QLatin1Char(':') + e.fieldKey;
}

bool isContentOrder(SortOption option)
{
    return option == SortOption::contentAsc || option == SortOption::contentDesc;
}

} // namespace

NotesViewModel::NotesViewModel(ItemsRepository& items, AuthService& auth, SettingsStore& settings,
                               SessionStateService& session, SharedItemsSource& sharing, QObject* parent)
    : QObject(parent), m_items(items), m_auth(auth), m_settings(settings), m_session(session),
      m_sharing(sharing)
{
    connect(&m_auth, &AuthService::changed, this, [this] { m_tasks.start(initialize(), "initialise"); });
    // Notes written anywhere: an editor, another section, an import, a sync run or a peer.
    VaultChangeNotifier::follow(this, m_items.changes(),
                                VaultChangeKinds(VaultChangeKind::notes) | VaultChangeKind::shares, [this] {
                                    // With the vault closed the notice is dropped, as there is no
                                    // key to read the notes with. The reload is silent, so a
                                    // change made elsewhere does not raise the loading state.
                                    if (vaultOpen()) {
                                        m_tasks.start(loadNotes(true), "reload after a vault change");
                                    }
                                });
    m_tasks.start(initialize(), "initialise");
}

NotesViewModel::~NotesViewModel() = default;

// Builds the item record that decryptPayloads expects out of a list entry, including its encrypted
// blob, so a content sort need not fetch each item again. The file count is simply set to 0.
VaultItem NotesViewModel::toVaultItem(const NoteEntry& e)
{
    VaultItem item;
    item.id = e.itemId;
    item.itemType = e.itemType;
    item.itemName = e.itemName;
    item.version = e.version;
    item.lastModified = e.lastModified;
    item.tombstone = e.tombstone;
    item.encryptedBlob = e.encryptedBlob;
    item.contentModifiedAt = e.contentModifiedAt;
    item.fileCount = 0;
    return item;
}

bool NotesViewModel::vaultOpen() const
{
    // All three must hold: being signed in is not enough while the vault is locked or the data key
    // is absent.
    return m_auth.isAuthenticated() && !m_auth.isLocked() && m_auth.dataKey();
}

QCoro::Task<void> NotesViewModel::initialize()
{
    // Construction and every auth signal lead here, so a call that comes while one is still
    // running ends at once.
    if (m_initializing) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_initializing = true;
    // The session's query and order are taken first. The stored setting is consulted only while
    // the session is not yet initialized, so an order chosen during the session wins over the
    // stored one.
    m_searchQuery = m_session.notesSearchQuery();
    m_sortOption = m_session.notesSortOption();
    try {
        if (!m_session.isInitialized()) {
            co_await m_settings.ready();
            alive.check();
            if (const std::optional<QString> stored = m_settings.find(setting::notesSortOption)) {
                // A stored text that names no known order falls back to name ascending.
                m_sortOption = sortOptionFromString(*stored).value_or(SortOption::nameAsc);
                m_session.setNotesSortOption(m_sortOption);
            }
        }
    } catch (const std::exception& error) {
        // A settings failure is only logged; the notes still load, in the order known so far.
        qCWarning(lcNotes) << "NotesViewModel: error loading settings: " << error.what();
    }
    try {
        co_await loadNotes(false);
    } catch (...) {
        // The flag is a member, so it is touched only if the guard still holds after the wait.
        if (alive) {
            m_initializing = false;
        }
        throw;
    }
    if (alive) {
        m_initializing = false;
    }
}

QCoro::Task<void> NotesViewModel::loadNotes(bool silent)
{
    if (!vaultOpen()) {
        co_return;
    }
    // A newer load retires this one: only the newest result is shown.
    const auto alive = m_tasks.renew("load");
    // Taken before anything is replaced, so that it describes the list as it is shown now.
    QString before;
    if (silent) {
        before = renderSignature();
    } else {
        m_loading = true;
        Q_EMIT changed();
    }
    try {
        // Copied into the lambda, so typing on during the load cannot change the query this load
        // is using.
        const QString query = m_searchQuery;
        QList<NoteEntry> entries = co_await m_auth.withDataKey(
            [this, query](SecretKeyPtr key) { return m_items.getNoteEntries(key, query); });
        if (!alive) {
            co_return;
        }
        QHash<QString, ShareDirection> directions = co_await m_sharing.sharedItemDirections();
        if (!alive) {
            co_return;
        }
        QSet<QString> readOnly = co_await m_sharing.readOnlyReceivedItemIds();
        if (!alive) {
            co_return;
        }
        // All three results are held in locals until the last wait is over and then stored
        // together. A load retired halfway thus leaves the old list with its matching share data
        // untouched.
        m_all = std::move(entries);
        m_directions = std::move(directions);
        m_readOnlyIds = std::move(readOnly);
        // Just the ids out of the share directions, for the shared-only filter.
        m_sharedIds = QSet<QString>(m_directions.keyBegin(), m_directions.keyEnd());
        co_await applyFilterAndSort();
    } catch (const VaultLockedException&) {
    } catch (const std::exception& error) {
        qCWarning(lcNotes) << "NotesViewModel: error loading notes: " << error.what();
    }
    if (!alive) {
        co_return; // a newer load shows its own result
    }
    // Reached after a caught error as well, so a failed load also ends the loading state and keeps
    // the notes shown before.
    m_loaded = true;
    // A quiet reload that retired a shown one ends that one's spinner too, or the list would wait
    // for it for good (a note left unsaved is removed and heard of while the list reloads).
    const bool wasLoading = std::exchange(m_loading, false);
    if (silent && !wasLoading) {
        if (renderSignature() != before) {
            Q_EMIT changed();
        }
    } else {
        Q_EMIT changed();
    }
}

QCoro::Task<void> NotesViewModel::applyFilterAndSort()
{
    QList<NoteEntry> shown;
    // Both sides of the comparison go through canonicalItemType, so different spellings of one
    // type match. Without a chosen type every entry passes.
    const std::optional<QString> filter =
        m_filterType ? std::optional<QString>(canonicalItemType(*m_filterType)) : std::nullopt;
    for (const NoteEntry& e : m_all) {
        if (filter && canonicalItemType(e.itemType) != *filter) {
            continue;
        }
        if (m_showSharedOnly && !m_sharedIds.contains(e.itemId)) {
            continue;
        }
        shown.append(e);
    }
    // Each key is made once, not once per comparison.
    const auto sortBy = [&shown](auto keyOf, bool descending) {
        using Key = decltype(keyOf(shown.front()));
        QList<QPair<Key, NoteEntry>> keyed;
        keyed.reserve(shown.size());
        for (NoteEntry& e : shown) {
            // Braces evaluate from left to right, so the key is read before the entry is moved
            // away.
            keyed.append({keyOf(e), std::move(e)});
        }
        std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
            // Descending swaps the operands instead of reversing the result, so notes with equal
            // keys keep their loaded order in both directions.
            return descending ? b.first < a.first : a.first < b.first;
        });
        shown.clear();
        for (auto& k : keyed) {
            shown.append(std::move(k.second));
        }
    };
    if (!shown.isEmpty()) {
        switch (m_sortOption) {
        case SortOption::nameAsc:
        case SortOption::nameDesc:
            sortBy(nameKey, m_sortOption == SortOption::nameDesc);
            break;
        case SortOption::modifiedAsc:
        case SortOption::modifiedDesc:
            sortBy([](const NoteEntry& e) { return e.lastModified; },
                   m_sortOption == SortOption::modifiedDesc);
            break;
        // The text is still encrypted at this point, so the entries stay in loaded order and
        // sortByContent arranges them below.
        case SortOption::contentAsc:
        case SortOption::contentDesc:
            break;
        }
    }
    // Must come before sortByContent, which reads and reorders m_notes.
    m_notes = std::move(shown);
    if (isContentOrder(m_sortOption)) {
        // sortByContent sends its own changed(), so the list is not announced here in its unsorted
        // order.
        co_await sortByContent();
        co_return;
    }
    Q_EMIT changed();
}

QCoro::Task<void> NotesViewModel::sortByContent()
{
    if (!vaultOpen()) {
        co_return;
    }
    const auto alive = m_tasks.renew("content");
    try {
        const QList<NoteEntry> shown = m_notes;
        QList<VaultItem> sealed;
        for (const NoteEntry& e : shown) {
            sealed.append(toVaultItem(e));
        }
        // Decrypts all shown notes in one call; the result is matched to them by position, and the
        // loop stops at the shorter of the two lists.
        const QList<std::optional<QByteArray>> payloads = co_await m_auth.withDataKey(
            [this, sealed](SecretKeyPtr key) { return m_items.decryptPayloads(sealed, key); });
        QHash<QString, QString> keys;
        for (qsizetype i = 0; i < shown.size() && i < payloads.size(); ++i) {
            // The stored text itself (Delta JSON for rich text), not its plain text; an
            // unreadable note sorts as empty.
            const std::optional<OrderedJson> payload =
                payloads[i] ? parseJsonBytes(*payloads[i]) : std::nullopt;
            keys.insert(
                contentKeyOf(shown[i]),
                payload ? NotePayload::fieldText(*payload, shown[i].fieldKey).value_or(QString()).toLower()
                        : QString());
        }
        if (!alive) {
            co_return;
        }
        const bool descending = m_sortOption == SortOption::contentDesc;
        // Looks keys up by item and field, not by position, because the sort itself moves the
        // entries. A note without a key compares as empty.
        std::stable_sort(m_notes.begin(), m_notes.end(), [&](const NoteEntry& a, const NoteEntry& b) {
            const QString ka = keys.value(contentKeyOf(a));
            const QString kb = keys.value(contentKeyOf(b));
            return descending ? kb < ka : ka < kb;
        });
        Q_EMIT changed();
    } catch (const VaultLockedException&) {
    } catch (const std::exception& error) {
        qCWarning(lcNotes) << "NotesViewModel: error sorting by content: " << error.what();
    }
}

void NotesViewModel::search(const QString& text)
{
    // Stored in the session too, from where initialize picks the query up again. Matching happens
    // in getNoteEntries, so a new text needs a full load, unlike the filters below, which work on
    // m_all.
    m_searchQuery = text;
    m_session.setNotesSearchQuery(text);
    m_tasks.start(loadNotes(false), "search");
}

void NotesViewModel::setFilterType(const std::optional<QString>& type)
{
    m_filterType = type;
    m_tasks.start(applyFilterAndSort(), "filter");
}

void NotesViewModel::setSharedFilter(bool on)
{
    m_showSharedOnly = on;
    m_tasks.start(applyFilterAndSort(), "filter");
}

QCoro::Task<void> NotesViewModel::setSortOption(SortOption option)
{
    const auto alive = m_tasks.guard();
    m_sortOption = option;
    // The session copy serves the running session and the setting serves the next one.
    m_session.setNotesSortOption(option);
    m_settings.set(setting::notesSortOption, toString(option));
    co_await applyFilterAndSort();
    alive.check();
    // Needed because a content sort can end without a signal, for example when the vault is closed
    // or decryption fails.
    Q_EMIT changed();
}

QCoro::Task<VaultItem> NotesViewModel::createEmptyNote(QString name, const AppLocalizations& l)
{
    if (!vaultOpen()) {
        throw QuorvanError(QStringLiteral("Not authenticated"));
    }
    const auto alive = m_tasks.guard();
    // The payload is an array with one field object, whose value is a rich text document holding a
    // single line break. The localized label is read before the first wait, so the reference to
    // the translations is not used after a suspension.
    OrderedJson field = OrderedJson::object();
    field["key"] = "notes";
    field["label"] = toStd(l.text(l10n::key::notes));
    field["value"] = R"([{"insert":"\n"}])";
    field["type"] = "notes";
    const QByteArray payload = toJsonBytes(OrderedJson::array({field}));
    const SecretKeyPtr key = m_auth.dataKey();
    const QString id = co_await m_items.createItem(key, name, payload, QString::fromLatin1(kNoteType));
    alive.check();
    // Reload first, so the list is up to date by the time the caller receives the item. A loud
    // load is used, so the loading state shows.
    co_await loadNotes(false);
    alive.check();
    const std::optional<VaultItem> item = co_await m_items.getItem(id, key);
    if (!item) {
        throw QuorvanError(QStringLiteral("Created note not found"));
    }
    co_return *item;
}

// Removes one note field from an item and writes the rest back; deleteItem below removes the whole
// item. Returns false when the vault is closed or the payload yields nothing to write, and throws
// for read-only or unreadable items.
QCoro::Task<bool> NotesViewModel::deleteNote(VaultItem item, QString fieldKey)
{
    if (!vaultOpen()) {
        co_return false;
    }
    if (isReadOnly(item.id)) {
        throw QuorvanError(QStringLiteral("The note was shared read-only"));
    }
    const auto alive = m_tasks.guard();
    try {
        const SecretKeyPtr key = m_auth.dataKey();
        const QByteArray bytes = co_await m_items.decryptPayload(item, key);
        alive.check();
        const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
        if (!payload) {
            throw ItemStoreError(QStringLiteral("The item's content is not readable"));
        }
        const std::optional<OrderedJson> shortened = NotePayload::withoutNote(*payload, fieldKey);
        // Nothing was written at this point, so there is no reload either.
        if (!shortened) {
            co_return false;
        }
        co_await m_items.updateItem(item.id, key, item.itemName, toJsonBytes(*shortened));
        alive.check();
        co_await loadNotes(false);
        co_return true;
    } catch (const std::exception& error) {
        qCWarning(lcNotes) << "NotesViewModel: error deleting note: " << error.what();
        // Logged and passed on, so the caller can still tell the user that the note remains.
        throw;
    }
}

QCoro::Task<void> NotesViewModel::deleteItem(QString itemId)
{
    const auto alive = m_tasks.guard();
    co_await m_items.deleteItem(itemId);
    alive.check();
    co_await loadNotes(false);
}

void NotesViewModel::clear()
{
    // Cancel before clearing, or a load still under way could fill the emptied lists again. The
    // query and order kept by the session and the settings are left as they are.
    m_tasks.cancel("load");
    m_tasks.cancel("content");
    m_all.clear();
    m_notes.clear();
    m_loading = false;
    m_loaded = false;
    m_sortOption = SortOption::nameAsc;
    m_searchQuery.clear();
    m_filterType.reset();
    m_showSharedOnly = false;
    m_sharedIds.clear();
    m_readOnlyIds.clear();
    m_directions.clear();
    Q_EMIT changed();
}

// Counts m_all, so the numbers follow the search but not the type or shared filter. Entries are
// counted, not items: an item with two notes adds 2 to its type.
QMap<QString, int> NotesViewModel::typeCounts() const
{
    QMap<QString, int> counts;
    for (const NoteEntry& e : m_all) {
        ++counts[canonicalItemType(e.itemType)];
    }
    return counts;
}

std::optional<ShareDirection> NotesViewModel::sharedItemDirection(const QString& itemId) const
{
    const auto it = m_directions.find(itemId);
    return it == m_directions.end() ? std::nullopt : std::optional<ShareDirection>(*it);
}

// A text that differs when the shown notes, their order or the share directions differ. One
// unshared note "a1" named "Milk", modified at 5 in version 2, gives "a1:Milk:5:2|".
QString NotesViewModel::renderSignature() const
{
    QStringList shown;
    for (const NoteEntry& e : m_notes) {
        shown << QStringList{e.itemId, e.itemName.value_or(QString()), QString::number(e.lastModified),
                             QString::number(e.version)}
                     .join(QLatin1Char(':'));
    }
    QStringList shares;
    for (auto it = m_directions.begin(); it != m_directions.end(); ++it) {
        shares << it.key() + QLatin1Char('=') + QString::number(int(it.value()));
    }
    // A QHash has no fixed order, so without sorting the same shares could give two different
    // texts. The notes are left unsorted because their order is part of what is shown.
    shares.sort();
    return shown.join(QLatin1Char(',')) + QLatin1Char('|') + shares.join(QLatin1Char(','));
}

} // namespace quorvan
