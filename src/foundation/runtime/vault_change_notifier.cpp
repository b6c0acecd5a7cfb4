/*
 * Turns committed writes into notices and notices into reloads. Table names are mapped to kinds of
 * data, a change without kinds is dropped, and the rest is emitted on the notifier's own thread.
 * Each follower filters by kind and lets a timer gather the notices into one reload.
 */
#include "foundation/runtime/vault_change_notifier.h"

#include <QHash>
#include <QThread>
#include <QTimer>

namespace quorvan {

VaultChangeKinds VaultChange::kindsOfTables(const QStringList& tables)
{
    static const QHash<QString, VaultChangeKinds> byTable{
        {QStringLiteral("items"), itemContent()},
        {QStringLiteral("note_indices"), VaultChangeKind::notes},
        {QStringLiteral("task_indices"),
         VaultChangeKinds(VaultChangeKind::tasks) | VaultChangeKind::reminders},
        {QStringLiteral("vault_files"), VaultChangeKinds(VaultChangeKind::files) | VaultChangeKind::items},
        {QStringLiteral("links"), VaultChangeKind::links},
        {QStringLiteral("shared_items"), VaultChangeKind::shares},
        {QStringLiteral("sharing_contacts"), VaultChangeKind::shares},
    };
    VaultChangeKinds kinds;
    for (const QString& table : tables) {
        // A table missing from the map adds no kinds, so a change to such tables alone is not
        // announced. For example "vault_files" with "links" gives files, items and links.
        kinds |= byTable.value(table);
    }
    return kinds;
}

VaultChangeNotifier::VaultChangeNotifier(QObject* parent) : QObject(parent) {}

void VaultChangeNotifier::announce(const VaultChange& change)
{
    if (!change.kinds) {
        return;
    }
    if (QThread::currentThread() == thread()) {
        Q_EMIT changed(change);
        return;
    }
    // The change is captured by value because the caller's object may be gone when the event loop
    // gets to it. With the notifier as context, a notifier destroyed first drops the call.
    QMetaObject::invokeMethod(
        this, [this, change] { Q_EMIT changed(change); }, Qt::QueuedConnection);
}

void VaultChangeNotifier::announceTables(const QStringList& tables, const QStringList& itemIds)
{
    announce(VaultChange{itemIds, VaultChange::kindsOfTables(tables)});
}

QMetaObject::Connection VaultChangeNotifier::follow(QObject* receiver, VaultChangeNotifier& feed,
                                                    VaultChangeKinds kinds, std::function<void()> reload)
{
    // A burst of notices (an import's steps, a sync batch) gives one reload.
    auto* pending = new QTimer(receiver);
    pending->setSingleShot(true);
    // An interval of 0 fires once control is back in the event loop; starting the timer again
    // before that still leaves one timeout.
    pending->setInterval(0);
    QObject::connect(pending, &QTimer::timeout, receiver, std::move(reload));
    // The timer is the context, and as the receiver's child it ends this connection with the
    // receiver.
    return connect(&feed, &VaultChangeNotifier::changed, pending,
                   [kinds, pending](const VaultChange& change) {
                       if (change.kinds.testAnyFlags(kinds)) {
                           pending->start();
                       }
                   });
}

} // namespace quorvan
