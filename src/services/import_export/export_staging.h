#pragma once

#include "foundation/runtime/copy_notes.h"

#include <QString>

#include <memory>

namespace quorvan {

// Where an export grows until it is complete: a folder of its own inside the application's
// private staging folder, never the folder the user chose (a USB stick or a synced folder, where
// a crash would leave the vault in the clear). The export holds a lock on its folder while it
// runs; a sweep removes only folders whose export is gone, whichever process ran it.
//
// The finished archive takes the target's name in one move. Across file systems it is copied
// into a file without a name where the file system allows one, else under a hidden name beside
// the target, and renamed at the end. The copy is noted by its own identity in the copy notes
// (CopyNotes, in `notes`) before it holds a byte of the vault or a name, so the sweep of those
// notes finds a copy a crash interrupted even where its folder has gone since, and the note
// outlives the staging folder's archive until that copy is gone.
class ExportStaging {
  public:
    // Throws ImportExportError when the folder cannot be made.
    ExportStaging(const QString& stagingRoot, const QString& notes, const QString& target);
    ~ExportStaging();
    ExportStaging(const ExportStaging&) = delete;
    ExportStaging& operator=(const ExportStaging&) = delete;

    // The archive being written.
    const QString& file() const { return m_file; }
    // A fresh path inside the staging folder for a plain file that goes into the archive.
    QString scratchPath(const QString& name);
    // Moves the archive to the target; ImportExportError (ImportExportDiskFullError when the
    // target's disk is full) leaves the target as it was.
    void commit();

    // Removes the staging folders of exports that are no longer running; never fails. The note of
    // a hidden copy an earlier version kept in one goes to the copy notes in `notes`, whose sweep
    // (CopyNotes::sweep, run after this one) removes the copy. Gives the number of folders removed.
    static int sweep(const QString& stagingRoot, const QString& notes);
    // Removes what interrupted exports left in a destination folder: hidden copies no export
    // holds, and the staging folders earlier versions made beside the target. Never fails.
    static int sweepDestination(const QString& folder);

  private:
    void copyAcross();
    void remove();

    QString m_notes;
    QString m_dir;
    QString m_file;
    QString m_target;
    QString m_copy;
    std::unique_ptr<CopyNotes::Held> m_copyNote;
    int m_lock = -1;
    int m_scratch = 0;
};

} // namespace quorvan
