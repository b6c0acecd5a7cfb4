#pragma once

#include "database/models/sort_option.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <QCoro/QCoroTask>

namespace quorvan {

class AuthService;
class ItemsRepository;
class SessionStateService;
class SettingsStore;

// One otp field of one item.
struct OtpEntry {
    VaultItem item;
    VaultItemField field;
    QString value; // the OTP parameters as JSON text, never empty
};

// Every otp field of every live item, filtered by a search text and sorted. Payloads are opened
// once per item version; a newer load or search supersedes a running one.
class OtpViewModel : public QObject {
    Q_OBJECT
  public:
    // The search text and order are the session's: a new sign-in starts from the stored order.
    OtpViewModel(ItemsRepository& items, AuthService& auth, SettingsStore& settings,
                 SessionStateService& session, QObject* parent = nullptr);

    const QList<OtpEntry>& entries() const { return m_entries; }
    const QList<OtpEntry>& allEntries() const { return m_allEntries; }
    bool isLoading() const { return m_isLoading; }
    bool hasLoaded() const { return m_hasLoaded; }
    SortOption sortOption() const { return m_sortOption; }
    const QString& searchQuery() const { return m_searchQuery; }
    // Payloads opened so far (the benchmark checks the cache).
    int payloadsOpened() const { return m_opened; }

    // A load that a newer one takes over ends quietly at its next step; the newer one shows the
    // list (isLoading() stays true until it has).
    QCoro::Task<void> loadOtpEntries();
    void search(const QString& text);
    void setSortOption(SortOption option);
    void clear();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> initialize();
    QCoro::Task<void> loadNewest();
    void applyFilterAndSort();

    struct Cached {
        qint64 version = 0;
        qint64 lastModified = 0;
        QList<OtpEntry> entries;
    };

    ItemsRepository& m_items;
    AuthService& m_auth;
    SettingsStore& m_settings;
    SessionStateService& m_session;
    QList<OtpEntry> m_entries;
    QList<OtpEntry> m_allEntries;
    QHash<QString, Cached> m_cache;
    bool m_isLoading = false;
    bool m_hasLoaded = false;
    bool m_initializing = false;
    SortOption m_sortOption = SortOption::nameAsc;
    QString m_searchQuery;
    int m_opened = 0;
    TaskScope m_tasks{QStringLiteral("OtpViewModel")};
};

} // namespace quorvan
