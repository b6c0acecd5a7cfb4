/*
 * Erases the local account by running the supplied steps one after another, skipping those left
 * unset. Failures while ending sharing connections, wiping sync data or removing backups are
 * logged and the wipe goes on. An exception from a later awaited step reaches the caller and
 * leaves the steps after it undone.
 */
#include "services/app/local_account_wipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

namespace quorvan {

Q_LOGGING_CATEGORY(lcLocalWipe, "quorvan.localwipe")

QString defaultBackupsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
           QStringLiteral("/Quorvan/backups");
}

bool removeBackupsFolder(const QString& path)
{
    const QFileInfo info(path);
    // Tested first because exists() and isDir() follow links: a broken link would pass as absent
    // and stay behind.
    if (info.isSymLink()) {
        // Only the link goes: whatever it points at belongs to someone else.
        return QFile::remove(path);
    }
    if (!info.exists()) {
        // An absent folder counts as success, so a wipe without backups logs no warning.
        return true;
    }
    if (!info.isDir()) {
        return QFile::remove(path);
    }
    // QDir::removeRecursively does not follow links inside the folder; it removes them.
    return QDir(path).removeRecursively();
}

QCoro::Task<> runLocalWipe(LocalWipeSteps steps)
{
    if (steps.endSharingConnections) {
        try {
            co_await steps.endSharingConnections();
        } catch (const std::exception& error) {
            // Only the exception's type is logged, not its message.
            qCWarning(lcLocalWipe) << "LocalAccountWipe: telling the sharing contacts failed:"
                                   << typeid(error).name();
        }
    }
    if (steps.wipeSyncData) {
        try {
            co_await steps.wipeSyncData();
        } catch (const std::exception& error) {
            qCWarning(lcLocalWipe) << "LocalAccountWipe: sync data wipe failed:" << typeid(error).name();
        }
    }
    if (steps.clearDatabase) {
        co_await steps.clearDatabase();
    }
    if (steps.removeBackups && !steps.removeBackups()) {
        qCWarning(lcLocalWipe)
            << "LocalAccountWipe: failed to delete local backups: some entries could not be removed";
    }
    // Pointers avoid copying the steps; each one finishes before the next begins, in the order
    // listed.
    for (auto* step :
         {&steps.clearBiometrics, &steps.clearTokenStore, &steps.clearSession, &steps.clearAuthData}) {
        if (*step) {
            co_await (*step)();
        }
    }
    if (steps.clearViewModels) {
        steps.clearViewModels();
    }
    if (steps.signOut) {
        co_await steps.signOut();
    }
}

} // namespace quorvan
