#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

struct OrphanSweepResult {
    int deleted = 0;       // orphan blobs removed
    QSet<QString> missing; // live ids without a blob
};

// Every path of the attachment store ("vault_files" in the support directory, part files in its
// "tmp") and of the plaintext scratch directories "quorvan_open" and "quorvan_capture" in the
// temporary directory. Holds no keys and reads no rows. Instances share nothing but the
// directories, so any number may exist. Runs on the calling thread; the work is a few file
// system calls.
//
// Attachment ids become file names: every operation that builds a path from an id refuses an id
// that is not [A-Za-z0-9_-]{1,64} (a version-4 UUID always passes) with InvalidFileIdError.
// The scratch directories are created mode 0700; one reached through a symbolic link or owned by
// another user is refused with FileStoreError.
class SecureFileStorage {
  public:
    static constexpr const char* kStoreDirName = "vault_files";
    static constexpr const char* kPartDirName = "tmp";
    static constexpr const char* kOpenDirName = "quorvan_open";
    static constexpr const char* kCaptureDirName = "quorvan_capture";
    static constexpr const char* kExportStagingDirName = "export_staging";
    static constexpr const char* kCopyNotesDirName = "copy_notes";
    static constexpr const char* kBlobSuffix = "enc";
    static constexpr const char* kThumbSuffix = "thumb.enc";

    // The platform's support (application data) and temporary directories.
    SecureFileStorage();
    // Explicit directories (tests, tools).
    SecureFileStorage(QString supportDir, QString tempDir);

    static bool isValidFileId(const QString& id);
    static void requireValidFileId(const QString& id);

    // The store root, created when missing. Failures propagate (FileStoreError).
    QString root();
    // The store root's path; nothing is touched.
    QString rootPath() const;
    QString blobPath(const QString& id);
    QString thumbPath(const QString& id);
    // Creates the part directory when missing.
    QString partPath(const QString& id, const QString& suffix = QString::fromLatin1(kBlobSuffix));
    // Renames the part file over the final path; FileStoreError when there is no part file.
    void commitPart(const QString& partPath, const QString& finalPath);
    bool blobExists(const QString& id);
    bool thumbExists(const QString& id);

    // Quietly deletes blob, thumbnail and both part files; never fails.
    void deleteFile(const QString& id);
    void deleteFiles(const QStringList& ids);
    // Deletes the whole store, re-creates an empty root and sweeps the captures; never fails.
    void deleteAll();

    QString openDir();
    QString captureDir();
    // "export_staging" in the support directory (mode 0700), where exports grow until complete:
    // private, and usually on the same file system as the user's own folders.
    QString exportStagingDir();
    // "copy_notes" in the support directory (mode 0700): the one record (CopyNotes) of the copies
    // that write outside the application's folders while they run: exports moved to another
    // disk, backup copies and downloads.
    QString copyNotesDir();
    // A fresh token-named path in the open directory keeping the name's extension.
    QString allocateOpenPath(const QString& fileName);
    // A fresh token directory in the open directory joined with the cleaned name.
    QString allocateSharePath(const QString& fileName);
    // A fresh token directory in the open directory, owner-only: the copies of one send go there
    // side by side, and the sweep removes it with the other plain copies.
    QString allocateShareDir();
    // Creates a new empty owner-only file for the cleaned name in `dir` and gives its path: the
    // name itself, else "name (2).ext", "name (3).ext" and so on, so that several copies with
    // one name fit in one folder. Never follows or replaces an existing entry.
    static QString createFileIn(const QString& dir, const QString& fileName);
    // Moves a photo just taken into the capture directory (copy and delete across file systems).
    QString adoptCapture(const QString& path);
    // Deletes those paths that lie inside the capture directory; never fails.
    void discardCaptures(const QStringList& paths);

    // Sweeps never fail; they give the number of entries removed.
    int sweepOpenDir();
    int sweepCaptureDir();
    QSet<QString> listBlobIds();
    // Deletes blobs not in `live` (with their thumbnails and part files), empties the part
    // directory and reports live ids without a blob. `listedBlobIds` is a listing taken before
    // the live ids were read, so that a blob written after it is never taken for an orphan;
    // without it the root is listed now.
    OrphanSweepResult sweepOrphans(const QSet<QString>& live,
                                   const std::optional<QSet<QString>>& listedBlobIds = std::nullopt);

    // 18 lower-case hex digits from the secure random generator.
    static QString randomToken();
    // The extension of a name's last segment, dot included, or "".
    static QString extensionOf(const QString& name);
    // The last non-empty segment of a name, trimmed; "file" when nothing usable remains.
    static QString cleanFileName(const QString& name);

  private:
    QString scratchDir(const char* name);
    QString partDir();

    QString m_supportDir;
    QString m_tempDir;
    std::optional<QString> m_root;
};

} // namespace quorvan
