#pragma once

namespace quorvan {

// Ends the threads the process owns outside any object tree: the crypto worker and the pooled
// threads of background jobs. Called after the event loop ends and before main returns, while
// OpenSSL is still set up; objects that own threads (databases, services) stop theirs when the
// window that holds them is destroyed first.
void stopBackgroundThreads();

} // namespace quorvan
