#pragma once

// The files and folders backups write outside the vault: each the owner's alone whatever the
// umask, copies that tell a full disk from other failures, and noted (CopyNotes) so that the next
// start removes what a killed copy left.

#include "foundation/runtime/copy_notes.h"

#include <QString>

#include <memory>

namespace quorvan::backup {

// Makes `path` and each missing folder above it, every one it makes mode 0700; `path` itself is
// made 0700 when it is there already. False when it cannot be made.
bool makeOwnerFolder(const QString& path);
// Makes a written file the owner's alone (0600).
void makeOwnerFile(const QString& path);

// Copies `source` into the file `working` (mode 0600); BackupDiskFullError when the disk is
// full, BackupStorageError naming `target` otherwise, removing `working` either way.
void copyFileInto(const QString& source, const QString& working, const QString& target, const QString& what);

// The private folder ("backup_download-XXXXXX", mode 0700) a download's copy grows in, noted in
// `notes` (CopyNotes) as soon as it is made and removed with its note when released; one a killed
// process left goes at the next start. Throws BackupStorageError when it cannot be made or noted.
class DownloadFolder {
  public:
    DownloadFolder(const QString& parent, const QString& notes);
    ~DownloadFolder();
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;
    const QString& path() const { return m_path; }

  private:
    QString m_path;
    std::unique_ptr<CopyNotes::Held> m_note;
};

// Makes the working file `working` of a copy to `target` (mode 0600, empty) and notes it in
// `notes`; the note goes when the returned one is released. BackupDiskFullError when the disk is
// full, BackupStorageError naming `target` otherwise.
std::unique_ptr<CopyNotes::Held> makeNotedWorkingFile(const QString& working, const QString& target,
                                                      const QString& notes);

} // namespace quorvan::backup
