/*
 * Replaces the attachment store by renaming folders, and finishes that work after an interruption.
 * Its state lies in the folders on disk and in one settings row; the row decides whether a staged
 * folder is put in place or thrown away. The order is makeStagingDir, recordOwed, perform, forget.
 */
#include "store/files/attachment_store_swap.h"

#include "database/db/app_database.h"
#include "database/db/sqlite_connection.h"
#include "database/models/setting_keys.h"
#include "store/files/file_store_error.h"
#include "store/files/files_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace quorvan {

namespace {

// lstat looks at the name itself, so a link counts as present even when its target is missing.
bool isThere(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// mkpath accepts a folder that already exists, so the chmod is what sets the mode on new and old
// folders alike.
void makeOwnerOnly(const QString& path)
{
    if (!QDir().mkpath(path)) {
        throw FileStoreError(QStringLiteral("Could not create directory ") + path);
    }
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

} // namespace

void AttachmentStoreSwap::makeStagingDir() const
{
    QDir(stagingDir()).removeRecursively();
    makeOwnerOnly(stagingDir());
}

void AttachmentStoreSwap::recordOwed(db::Connection& c, const db::AppDatabase& database)
{
    database.appSettings().save(c, setting::restoreStoreSwapOwed.name(), QStringLiteral("true"));
}

void AttachmentStoreSwap::perform(const StepHook& stopAt) const
{
    const auto stop = [&stopAt](Step step) {
        if (stopAt) {
            stopAt(step);
        }
    };
    const QString staged = stagingDir();
    const QString old = replacedDir();
    // Until its rename the staged store is whole, and whatever stands at the root or beside it
    // as the old store belongs to the vault the committed rows replaced.
    if (isThere(staged)) {
        // The rename below does not replace an existing folder, so a leftover has to go first.
        QDir(old).removeRecursively();
        // The root may be missing because an earlier run died between the two renames. The retry
        // then skips this move and goes straight on to putting the staged store in place.
        if (isThere(m_root) && !QDir().rename(m_root, old)) {
            throw FileStoreError(QStringLiteral("Cannot move the attachment store aside: ") + m_root);
        }
        stop(Step::movedAside);
        if (!QDir().rename(staged, m_root)) {
            throw FileStoreError(QStringLiteral("Cannot put the restored attachment store in place: ") +
                                 m_root);
        }
        stop(Step::putInPlace);
    }
    // Also reached with no staged folder: a run that died after the second rename has only this
    // cleanup left.
    QDir(old).removeRecursively();
    makeOwnerOnly(m_root);
    stop(Step::oldRemoved);
}

QFuture<void> AttachmentStoreSwap::forget(db::AppDatabase& database)
{
    return database.run([settings = &database.appSettings()](db::Connection& c) {
        settings->deleteKey(c, setting::restoreStoreSwapOwed.name());
    });
}

QFuture<void> AttachmentStoreSwap::finishInterrupted(db::AppDatabase& database) const
{
    // The job gets its own copy of the swap, as it may run after this object is gone.
    return database.run([swap = *this, settings = &database.appSettings()](db::Connection& c) {
        const QString key = setting::restoreStoreSwapOwed.name();
        try {
            if (settings->isSet(c, key)) {
                swap.perform();
                // Reached only when perform() did not throw; after a failure the record stays and
                // the next start tries again.
                settings->deleteKey(c, key);
                qCInfo(lcFiles) << "AttachmentStoreSwap: put in place the attachments of a restore that was "
                                   "interrupted after its commit";
                return;
            }
            if (isThere(swap.stagingDir())) {
                QDir(swap.stagingDir()).removeRecursively();
                qCInfo(lcFiles) << "AttachmentStoreSwap: removed the attachments of a restore that never "
                                   "committed";
            }
            QDir(swap.replacedDir()).removeRecursively();
        } catch (const std::exception& e) {
            qCWarning(lcFiles).noquote()
                << "AttachmentStoreSwap: finishing an interrupted restore failed:" << e.what();
        }
    });
}

} // namespace quorvan
