#include "foundation/runtime/vault_change_notifier.h"

#include <QCoreApplication>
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
        kinds |= byTable.value(table);
    }
    return kinds;
}

VaultChangeNotifier& VaultChangeNotifier::instance()
{
    static VaultChangeNotifier notifier;
    return notifier;
}

void VaultChangeNotifier::announce(const QString& databasePath, const VaultChange& change)
{
    if (!change.kinds) {
        return;
    }
    if (QThread::currentThread() == thread()) {
        Q_EMIT changed(databasePath, change);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, databasePath, change] { Q_EMIT changed(databasePath, change); }, Qt::QueuedConnection);
}

void VaultChangeNotifier::announceTables(const QString& databasePath, const QStringList& tables,
                                         const QStringList& itemIds)
{
    announce(databasePath, VaultChange{itemIds, VaultChange::kindsOfTables(tables)});
}

QMetaObject::Connection VaultChangeNotifier::follow(QObject* receiver, const QString& databasePath,
                                                    VaultChangeKinds kinds, std::function<void()> reload)
{
    // A burst of notices (an import's steps, a sync batch) gives one reload.
    auto* pending = new QTimer(receiver);
    pending->setSingleShot(true);
    pending->setInterval(0);
    QObject::connect(pending, &QTimer::timeout, receiver, std::move(reload));
    return connect(&instance(), &VaultChangeNotifier::changed, pending,
                   [databasePath, kinds, pending](const QString& path, const VaultChange& change) {
                       if (path == databasePath && change.kinds.testAnyFlags(kinds)) {
                           pending->start();
                       }
                   });
}

} // namespace quorvan
