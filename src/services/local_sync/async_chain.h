#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

namespace quorvan::sync {

// Serialises enabling and disabling: each waits for the one before it, whatever became of it.
// The chain dies with its owner while holders and waiters may still be suspended: a holder's
// release then touches nothing, and each waiter is resumed once more so it can see its owner
// gone and end instead of staying suspended for good.
class AsyncChain {
  public:
    // Held from the end of the wait until the work has ended; lets the next waiter in on release.
    class Release {
      public:
        Release(AsyncChain* chain, std::shared_ptr<bool> alive) : m_chain(chain), m_alive(std::move(alive)) {}
        Release(Release&& other) noexcept
            : m_chain(std::exchange(other.m_chain, nullptr)), m_alive(std::move(other.m_alive))
        {
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        Release& operator=(Release&&) = delete;
        ~Release()
        {
            if (m_chain && m_alive && *m_alive) {
                m_chain->release();
            }
        }

      private:
        AsyncChain* m_chain;
        std::shared_ptr<bool> m_alive;
    };
    struct Awaiter {
        AsyncChain* chain;
        std::shared_ptr<bool> alive;
        bool await_ready()
        {
            if (!chain->m_held) {
                chain->m_held = true;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { chain->m_waiters.push_back(h); }
        Release await_resume() { return Release(chain, alive); }
    };

    AsyncChain() = default;
    AsyncChain(const AsyncChain&) = delete;
    AsyncChain& operator=(const AsyncChain&) = delete;
    ~AsyncChain();

    // const auto release = co_await chain.acquire(); holds the chain until `release` ends.
    Awaiter acquire() { return Awaiter{this, m_alive}; }

  private:
    void release();

    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_waiters;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quorvan::sync
