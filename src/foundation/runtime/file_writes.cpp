#include "foundation/runtime/file_writes.h"

#include <QSaveFile>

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

} // namespace quorvan
