/*
 * Works out where the application's data lives, lifts entries out of a doubled data folder, and
 * derives a credential-store name from the folder's path. The functions share only the folder name
 * constant and keep no state. Entries the move leaves behind are reported in the log, not to the
 * caller.
 */
#include "foundation/runtime/data_folder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcDataFolder, "quorvan.datafolder")

namespace quorvan {

namespace {
constexpr auto kFolderName = "Quorvan";
}

QString appDataFolder()
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return home.isEmpty() ? QString() : home + u'/' + QLatin1String(kFolderName);
}

int moveDoubledDataFolder(const QString& dataFolder)
{
    if (dataFolder.isEmpty()) {
        return 0;
    }
    const QString doubled = dataFolder + u'/' + QLatin1String(kFolderName);
    const QFileInfo doubledInfo(doubled);
    // A symbolic link is left alone: isDir() follows it, so the entries moved would come from
    // wherever it points.
    if (!doubledInfo.isDir() || doubledInfo.isSymLink()) {
        return 0;
    }
    QDir source(doubled);
    int moved = 0;
    const auto entries =
        source.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        const QString target = dataFolder + u'/' + name;
        // exists() follows links and is false for a dangling one, so a link needs its own test to
        // count as taken. An inner entry itself named Quorvan stays too, as its target is the
        // doubled folder.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
            qCWarning(lcDataFolder).noquote() << "DataFolder: kept the older entry" << name << "in place";
            continue;
        }
        if (QDir().rename(source.filePath(name), target)) {
            ++moved;
        } else {
            qCWarning(lcDataFolder).noquote() << "DataFolder: could not move" << name;
        }
    }
    // Only an empty folder goes: anything left behind stays where the user can find it.
    QDir(dataFolder).rmdir(QLatin1String(kFolderName));
    return moved;
}

QString secureStoreNamespace(const QString& dataFolder)
{
    const QString usual = QDir::homePath() + QStringLiteral("/.local/share/") + QLatin1String(kFolderName);
    const QString folder = QDir::cleanPath(dataFolder);
    if (folder.isEmpty() || folder == QDir::cleanPath(usual)) {
        return QLatin1String(kFolderName);
    }
    // The first 16 hex digits keep 64 bits of the hash. The path was cleaned before, so "/a/b/"
    // and "/a/b" give one name.
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QLatin1String(kFolderName) + u'-' + QString::fromLatin1(digest.left(16));
}

} // namespace quorvan
