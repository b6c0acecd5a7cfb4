#pragma once

// The files and folders backups write outside the vault: each the owner's alone whatever the
// umask, copies that tell a full disk from other failures, and notes that let the next start
// remove what a killed copy left.

#include <QString>

#include <memory>

namespace quorvan::backup {

// Makes `path` and each missing folder above it, every one it makes mode 0700; `path` itself is
// made 0700 when it is there already. False when it cannot be made.
bool makeOwnerFolder(const QString& path);
// Makes a written file the owner's alone (0600).
void makeOwnerFile(const QString& path);

// Copies `source` into a new file `working` (mode 0600); BackupDiskFullError when the disk is
// full, BackupStorageError naming `target` otherwise, removing `working` either way.
void copyFileInto(const QString& source, const QString& working, const QString& target, const QString& what);

// Notes, in a private folder of the application, of the copies that write outside it while they
// run. A note is held (locked) while its copy runs; the next start removes what a copy whose
// process died left, by the note's name: a working file beside a target ("<target>.partial" and
// the ZIP library's "<target>.partial.XXXXXX"), or a private folder of a download.
class CopyNotes {
  public:
    class Held {
      public:
        Held(QString note, int lock) : m_note(std::move(note)), m_lock(lock) {}
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        friend class CopyNotes;
        QString m_note;
        int m_lock;
    };

    // A private folder the copy of a download grows in, noted before it is made and removed with
    // its note when the last holder lets it go.
    class Folder {
      public:
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        const QString& path() const { return m_path; }

      private:
        friend class CopyNotes;
        Folder(QString path, std::unique_ptr<Held> note) : m_path(std::move(path)), m_note(std::move(note)) {}
        QString m_path;
        std::unique_ptr<Held> m_note;
    };

    explicit CopyNotes(QString folder) : m_folder(std::move(folder)) {}

    // Notes a copy that writes `target` through its working files; throws BackupStorageError when
    // the note cannot be written.
    std::unique_ptr<Held> noteCopy(const QString& target) const;
    // Makes a private folder ("backup_download-XXXXXX", mode 0700) in `parent`, noted first.
    std::unique_ptr<Folder> makeFolder(const QString& parent) const;
    // Removes what the copies of dead processes left, and their notes; a note whose folder cannot
    // be reached (an unplugged drive) stays for a later start. Never fails; gives the number of
    // notes cleared.
    int sweep() const;

  private:
    std::unique_ptr<Held> hold(const QByteArray& text) const;
    QString m_folder;
};

} // namespace quorvan::backup
