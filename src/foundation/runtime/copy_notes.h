#pragma once

// The one record of copies that write outside the application's private folders (exports moved
// to another disk, backup copies, downloads): a note in a private folder per copy, held (locked)
// while the copy runs, so that the next start removes what a copy whose process died left.

#include <QByteArray>
#include <QString>

#include <memory>

namespace quorvan {

// A note names what its copy made by the thing's own identity (device and inode) and that of the
// folder it was made in, with the path it was made at:
// "<file|folder> <device> <inode> <folder inode>\n<path>". A sweep so finds it wherever its folder
// went since (renamed beside its old place, another folder made or mounted at its path), and
// removes only that very file or folder, never another one that took its name.
class CopyNotes {
  public:
    class Held {
      public:
        Held(QString note, int lock) : m_note(std::move(note)), m_lock(lock) {}
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        QString m_note;
        int m_lock;
    };

    explicit CopyNotes(QString folder) : m_folder(std::move(folder)) {}

    // Notes the file a copy just made at `path`, open as `fd`, before it holds a byte. Throws
    // std::system_error (the errno of the failure) when the note cannot be written.
    std::unique_ptr<Held> noteFile(int fd, const QString& path) const;
    // Notes the folder a copy just made at `path`; throws as noteFile does.
    std::unique_ptr<Held> noteFolder(const QString& path) const;
    // Keeps `text`, a note in the format above written by another record, as the note of a copy
    // whose process is gone. False when it is no such note or cannot be kept.
    bool adoptDeadNote(const QByteArray& text) const;

    // Removes what the copies of dead processes left, and their notes: the noted file (with the
    // temporary files a library made beside it under its name and six more letters) or folder.
    // A note goes once its file or folder is gone for certain, or the folder it was made in is
    // (deleted, emptied by a reboot); one whose folder cannot be reached (its parent missing, a
    // drive not mounted) stays for a later start. Never fails; gives the number of notes cleared.
    int sweep() const;

  private:
    std::unique_ptr<Held> hold(const QByteArray& text) const;
    QString m_folder;
};

} // namespace quorvan
