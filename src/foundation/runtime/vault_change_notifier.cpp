#include "foundation/runtime/vault_change_notifier.h"

namespace quorvan {

VaultChangeNotifier& VaultChangeNotifier::instance()
{
    static VaultChangeNotifier notifier;
    return notifier;
}

void VaultChangeNotifier::announce(const QString& databasePath, const QStringList& tables)
{
    if (!tables.isEmpty()) {
        Q_EMIT vaultChanged(databasePath, tables);
    }
}

const QStringList& VaultChangeNotifier::itemTables()
{
    static const QStringList tables{QStringLiteral("items"),        QStringLiteral("links"),
                                    QStringLiteral("task_indices"), QStringLiteral("note_indices"),
                                    QStringLiteral("vault_files"),  QStringLiteral("shared_items")};
    return tables;
}

bool VaultChangeNotifier::touchesItems(const QStringList& tables)
{
    for (const auto& table : tables) {
        if (itemTables().contains(table)) {
            return true;
        }
    }
    return false;
}

QMetaObject::Connection VaultChangeNotifier::whenItemsChange(QObject* receiver, const QString& databasePath,
                                                             std::function<void()> reload)
{
    return connect(
        &instance(), &VaultChangeNotifier::vaultChanged, receiver,
        [databasePath, reload = std::move(reload)](const QString& path, const QStringList& tables) {
            if (path == databasePath && touchesItems(tables)) {
                reload();
            }
        });
}

} // namespace quorvan
