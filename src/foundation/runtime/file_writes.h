#pragma once

class QFileDevice;
class QSaveFile;
class QString;

namespace quorvan {

// Qt tells of a full disk in three ways: a write that takes fewer bytes than it was given with
// no error set (the file system filled up part-way), the resource error it gives for ENOSPC on
// a write or flush, and, for QSaveFile, not at all when the last buffered bytes do not fit at
// commit (commit() still succeeds, leaving the file short).

// Whether a write to `file` that did not take all its bytes stopped for lack of space.
bool writeStoppedForSpace(const QFileDevice& file);

// Flushes the buffered bytes, then commits: false when either fails, so that a full disk can
// never commit a short file.
bool flushAndCommit(QSaveFile& file);

// Copies the rest of `in` to `out` with the system's own reads and writes, as Qt reads a write
// the disk cut short as no error at all. 0, or the errno of the failure (ENOSPC for a write that
// took nothing).
int copyDescriptor(int in, int out);

// Opens `path` (never through a symbolic link) with `flags` and takes its exclusive lock without
// waiting; -1 when it cannot be opened or another holds the lock.
int openLocked(const QString& path, int flags);

} // namespace quorvan
