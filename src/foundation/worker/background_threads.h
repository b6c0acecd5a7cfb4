#pragma once

class QThreadPool;

namespace quorvan {

// Ends the threads the process owns outside any object tree: the pooled threads of background
// jobs and every pool registered below. Called after the event loop ends and before main
// returns, while OpenSSL is still set up (a thread that outlives its cleanup frees OpenSSL's
// per-thread state a second time on exit); objects that own threads (databases, each
// registry's crypto worker, services) stop theirs when the window that holds them is destroyed
// first.
void stopBackgroundThreads();

// A process-wide pool of its own (a function-local static): its threads end with the others.
void registerBackgroundPool(QThreadPool& pool);

} // namespace quorvan
