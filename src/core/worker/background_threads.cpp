#include "core/worker/background_threads.h"

#include "core/worker/worker_service.h"

#include <QThreadPool>

namespace quorvan {

void stopBackgroundThreads()
{
    WorkerService::instance().shutdown();
    // Waits for running jobs, then ends every pooled thread.
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace quorvan
