#pragma once

#include <QFlags>
#include <QObject>
#include <QStringList>

#include <functional>

namespace quorvan {

// The kinds of vault data a change touched, so that a view reloads only for what it shows.
enum class VaultChangeKind : quint16 {
    items = 1 << 0,     // item rows: names, payloads, types, file counts
    notes = 1 << 1,     // notes fields
    tasks = 1 << 2,     // tasks and task lists
    otp = 1 << 3,       // one-time password fields
    reminders = 1 << 4, // dates that raise reminders (due tasks, birthdays, expiries)
    files = 1 << 5,     // attachments
    links = 1 << 6,     // links between items
    shares = 1 << 7,    // shares and sharing contacts
};
Q_DECLARE_FLAGS(VaultChangeKinds, VaultChangeKind)
Q_DECLARE_OPERATORS_FOR_FLAGS(VaultChangeKinds)

// One committed change: the items it touched (none named when it rewrote whole tables) and
// what kinds of data it may have changed.
struct VaultChange {
    QStringList itemIds;
    VaultChangeKinds kinds;

    // An item's row carries everything its fields hold: a write of it may change any of these.
    static constexpr VaultChangeKinds itemContent()
    {
        return VaultChangeKinds(VaultChangeKind::items) | VaultChangeKind::notes | VaultChangeKind::tasks |
               VaultChangeKind::otp | VaultChangeKind::reminders;
    }
    static constexpr VaultChangeKinds everything() { return VaultChangeKinds::fromInt(0xff); }
    // The kinds a write to these tables may have changed.
    static VaultChangeKinds kindsOfTables(const QStringList& tables);
};

// The feed of one vault's changes, owned by its database (db::AppDatabase::changes()). Every
// committed change to the vault is announced here once, after its commit, whoever wrote it: the
// item store's own writes (saves, duplicates, deletes, task and file edits), imports, restores,
// sync runs and peers' pushes, received shares. The view models that show vault data follow it
// and reload what they show; no screen refreshes another.
class VaultChangeNotifier : public QObject {
    Q_OBJECT

  public:
    // The notices are given on the thread that makes the notifier (the main thread).
    explicit VaultChangeNotifier(QObject* parent = nullptr);

    // Safe from any thread.
    void announce(const VaultChange& change);
    // A change known by the tables it wrote.
    void announceTables(const QStringList& tables, const QStringList& itemIds = {});

    // Calls `reload` after changes of any of `kinds` announced on `feed`; the notices of one pass
    // of the event loop give one call. The connection ends with `receiver` or `feed`.
    static QMetaObject::Connection follow(QObject* receiver, VaultChangeNotifier& feed,
                                          VaultChangeKinds kinds, std::function<void()> reload);

  Q_SIGNALS:
    void changed(const quorvan::VaultChange& change);
};

} // namespace quorvan

Q_DECLARE_METATYPE(quorvan::VaultChange)
