#pragma once

#include <QDeadlineTimer>

#include <sys/types.h>

class QThreadPool;

namespace quorvan {

// Ends the threads the process owns outside any object tree: the pooled threads of background
// jobs and every pool registered below. Called after the event loop ends and before main
// returns, while OpenSSL is still set up; objects that own threads (databases, each registry's
// crypto worker, services) stop theirs when the window that holds them is destroyed first.
//
// Waiting for a pool (like QThread::wait) returns as its threads' runs end, before each thread's
// exit frees what libraries keep per thread: OpenSSL's state among it, which its exit-time
// cleanup frees too. So this returns only once the kernel no longer lists any thread that ran a
// pooled job (or after a few seconds, should one not end).
void stopBackgroundThreads();

// A process-wide pool of its own (a function-local static): its threads end with the others.
void registerBackgroundPool(QThreadPool& pool);

// Notes the calling thread as a pooled one that stopBackgroundThreads waits to be gone. Each job
// and map item calls it; only a thread's first call costs anything.
void noteBackgroundThread();

// Called by a thread its owner ends and waits for itself (with waitUntilThreadGone), which
// stopBackgroundThreads then leaves alone even when it runs a map's items; gives its kernel id.
pid_t noteOwnedThread();

// The kernel's id of the calling thread.
pid_t currentKernelThreadId();

// Waits until the kernel no longer lists thread `tid` of this process, or the deadline passes;
// true when it is gone. A thread's owner calls it after QThread::wait, so that nothing the
// thread's exit still frees runs after the owner (and possibly the process) has gone on.
bool waitUntilThreadGone(pid_t tid, QDeadlineTimer deadline = QDeadlineTimer(5000));

} // namespace quorvan
