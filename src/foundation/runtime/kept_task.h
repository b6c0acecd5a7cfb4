#pragma once

// Read before anything else in every file of the build (see the top-level CMakeLists.txt): a
// coroutine's task that nobody keeps is work nobody owns, cancels or hears fail from. Declaring the
// task type [[nodiscard]] ahead of its definition makes the compiler flag every call that drops
// one, and the build turns that warning into an error. Work nobody waits for goes to the owner's
// TaskScope::start.
namespace QCoro {
template <typename T> class [[nodiscard]] Task;
} // namespace QCoro
