#pragma once

class QFileDevice;
class QSaveFile;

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

} // namespace quorvan
