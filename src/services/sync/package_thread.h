#pragma once

#include "foundation/utils/off_thread.h"

namespace quorvan::sync {

// The one thread that does the byte work of sync packages: JSON texts, Base64 and the AES of
// package bodies, which for file chunks and change pages run to hundreds of kilobytes each.
// Kept to one long-lived thread because large buffers made and freed across many threads cost
// far more than the work itself (fresh pages and their release on every thread's own heap);
// the RSA work with private keys, which needs no large buffers, runs on the global pool.
QThreadPool& packageThread();

// Runs `job` there; its result is moved, not copied, to the awaiting coroutine.
template <class F> auto onPackageThread(F&& job)
{
    return movedOffThread(packageThread(), std::decay_t<F>(std::forward<F>(job)));
}

} // namespace quorvan::sync
