#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

namespace quorvan {

// Keeps writers of the attachment store (adds, thumbnail rebuilds, blob transfers) and the
// orphan sweep apart: the sweep waits until running writes have finished and new writes wait
// until the sweep is done, so the sweep never takes a blob whose row is still being written for
// an orphan, nor removes a part file still being filled. Main thread only.
class StoreWriteGate {
  public:
    // Released when destroyed (move-only).
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)), m_sweep(other.m_sweep)
        {
        }
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { release(); }
        void release();

      private:
        friend class StoreWriteGate;
        Lease(StoreWriteGate* gate, bool sweep) : m_gate(gate), m_sweep(sweep) {}
        StoreWriteGate* m_gate = nullptr;
        bool m_sweep = false;
    };

    StoreWriteGate();
    ~StoreWriteGate();
    StoreWriteGate(const StoreWriteGate&) = delete;
    StoreWriteGate& operator=(const StoreWriteGate&) = delete;

    // The gate of this process's store (every SecureFileStorage shares the same directories).
    static StoreWriteGate& shared();

    QCoro::Task<Lease> enterWrite();
    QCoro::Task<Lease> enterSweep();

    int activeWriters() const;
    bool sweeping() const;

  private:
    struct State;
    QCoro::Task<void> waitForChange();
    void leave(bool sweep);
    std::unique_ptr<State> m_state;
};

} // namespace quorvan
