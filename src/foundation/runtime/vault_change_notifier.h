#pragma once

#include <QObject>
#include <QStringList>

#include <functional>

namespace quorvan {

// The one process-wide notice that the vault's tables changed underneath the screens: every
// write that arrives from elsewhere (a sync run pulling, a peer pushing, a blob arriving)
// announces the tables it wrote, whichever database object did the writing, and the view models
// that show those tables reload. An import from a file announces what it wrote as well. Writes a
// screen makes itself are not announced here.
class VaultChangeNotifier : public QObject {
    Q_OBJECT

  public:
    static VaultChangeNotifier& instance();

    // The vault is named by its database file, so that only the views of that vault follow.
    // Safe from any thread: receivers on the main thread get the signal queued.
    void announce(const QString& databasePath, const QStringList& tables);
    // The tables whose change the item lists follow.
    static const QStringList& itemTables();
    static bool touchesItems(const QStringList& tables);
    // Calls `reload` whenever tables the item lists show change in the vault at `databasePath`;
    // the connection ends with `receiver`.
    static QMetaObject::Connection whenItemsChange(QObject* receiver, const QString& databasePath,
                                                   std::function<void()> reload);

  Q_SIGNALS:
    void vaultChanged(const QString& databasePath, const QStringList& tables);

  private:
    VaultChangeNotifier() = default;
};

} // namespace quorvan
