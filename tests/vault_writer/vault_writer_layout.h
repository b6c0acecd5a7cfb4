#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"

#include <QString>
#include <QStringList>

// Where the vault writer and the crash tests that start it keep one vault, and what both must
// agree on to open it.
namespace quorvan::vault_writer {

inline const QString kEmail = QStringLiteral("ann@example.org");
inline const QString kPassword = QStringLiteral("correct horse battery");
// Cheap key derivation: each writer signs in once, dozens of times per test.
inline constexpr KdfCostsForTesting kKdfCosts{1000, 64, 1};

// The folder F of the backup set (as the automatic backups name it) and its set id.
inline QStringList backupSetNames()
{
    return {QStringLiteral("Quorvan Backup"), QStringLiteral("ann@example.org"),
            QStringLiteral("0123456789abcdef")};
}

class Layout {
  public:
    explicit Layout(QString folder) : m_folder(std::move(folder)) {}

    QString database() const { return m_folder + QStringLiteral("/vault.sqlite"); }
    QString secureStore() const { return m_folder + QStringLiteral("/secure-store.json"); }
    // The application's data folder (XDG_DATA_HOME) of the writers.
    QString dataHome() const { return m_folder + QStringLiteral("/data"); }
    QString sources() const { return m_folder + QStringLiteral("/sources"); }
    QString backupParent() const { return m_folder + QStringLiteral("/usb"); }
    QString backupSet() const { return backupParent() + u'/' + backupSetNames().join(u'/'); }
    QString exports() const { return m_folder + QStringLiteral("/exports"); }

  private:
    QString m_folder;
};

} // namespace quorvan::vault_writer
