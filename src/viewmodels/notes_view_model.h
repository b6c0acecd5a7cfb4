#pragma once

#include "database/models/share_direction.h"
#include "database/models/sort_option.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;
class AuthService;
class SessionStateService;
class SettingsStore;
class SharedItemsSource;

// The notes section's list: one entry per notes field of a live item, searched, filtered by
// type and sharing, and sorted in one of six orders (two by content). Loads while the vault is
// open; the newest load decides what is shown.
class NotesViewModel : public QObject {
    Q_OBJECT
  public:
    NotesViewModel(ItemsRepository& items, AuthService& auth, SettingsStore& settings,
                   SessionStateService& session, SharedItemsSource& sharing, QObject* parent = nullptr);
    ~NotesViewModel() override;

    static VaultItem toVaultItem(const NoteEntry& entry);

    const QList<NoteEntry>& notes() const { return m_notes; }
    const QList<NoteEntry>& allEntries() const { return m_all; }
    bool isLoading() const { return m_loading; }
    // A load has finished since the view model was made or cleared.
    bool hasLoaded() const { return m_loaded; }
    SortOption sortOption() const { return m_sortOption; }
    const QString& searchQuery() const { return m_searchQuery; }
    const std::optional<QString>& filterType() const { return m_filterType; }
    bool showSharedOnly() const { return m_showSharedOnly; }

    QCoro::Task<void> loadNotes(bool silent = false);
    void search(const QString& text);
    void setFilterType(const std::optional<QString>& type);
    void setSharedFilter(bool on);
    QCoro::Task<void> setSortOption(SortOption option);

    // A "note" item with one empty notes field; throws when the vault is not open.
    QCoro::Task<VaultItem> createEmptyNote(QString name, const AppLocalizations& l);
    // Removes the note's field from its item; true when something was removed.
    QCoro::Task<bool> deleteNote(VaultItem item, QString fieldKey);
    QCoro::Task<void> deleteItem(QString itemId);
    void clear();

    QMap<QString, int> typeCounts() const;
    int totalCount() const { return static_cast<int>(m_all.size()); }
    int sharedItemCount() const { return static_cast<int>(m_sharedIds.size()); }
    bool isItemShared(const QString& itemId) const { return m_sharedIds.contains(itemId); }
    std::optional<ShareDirection> sharedItemDirection(const QString& itemId) const;

    // Whether an item was received through a share that may not be changed; such notes can be
    // read but neither edited nor removed.
    bool isReadOnly(const QString& itemId) const { return m_readOnlyIds.contains(itemId); }

    QString renderSignature() const;

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> initialize();
    QCoro::Task<void> applyFilterAndSort();
    QCoro::Task<void> sortByContent();
    bool vaultOpen() const;

    ItemsRepository& m_items;
    AuthService& m_auth;
    SettingsStore& m_settings;
    SessionStateService& m_session;
    SharedItemsSource& m_sharing;

    QList<NoteEntry> m_all;
    QList<NoteEntry> m_notes;
    bool m_loading = false;
    bool m_loaded = false;
    SortOption m_sortOption = SortOption::nameAsc;
    QString m_searchQuery;
    std::optional<QString> m_filterType;
    bool m_showSharedOnly = false;
    QSet<QString> m_sharedIds;
    QSet<QString> m_readOnlyIds;
    QHash<QString, ShareDirection> m_directions;
    bool m_initializing = false;
    TaskScope m_tasks{QStringLiteral("NotesViewModel")};
};

} // namespace quorvan
