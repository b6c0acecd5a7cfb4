/*
 * Writes files so that a lack of space shows as a failure, and opens files under an exclusive
 * lock. The functions share no state; failures come back as a bool, an errno or -1, and
 * copyDescriptor leaves both descriptors open.
 */
#include "foundation/runtime/file_writes.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvan {

bool writeStoppedForSpace(const QFileDevice& file)
{
    return file.error() == QFileDevice::ResourceError || file.error() == QFileDevice::NoError;
}

bool flushAndCommit(QSaveFile& file)
{
    if (!file.flush()) {
        // Leaves the temporary file to the QSaveFile's destructor, which removes it.
        return false;
    }
    return file.commit();
}

int copyDescriptor(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno != EINTR) {
                return errno;
            }
            if (w == 0) {
                return ENOSPC;
            }
            // An interrupted write leaves w at -1 and adds nothing, so the same bytes are tried
            // again. A short write adds what it took: 1000 of 4096 leaves 3096 for the next round.
            done += w > 0 ? w : 0;
        }
    }
}

int openLocked(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // The lock goes with this descriptor, so the caller must keep it open for as long as it needs
    // the lock.
    return fd;
}

} // namespace quorvan
