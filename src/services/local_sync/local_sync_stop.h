#pragma once

#include <QCoro/QCoroTask>

namespace quorvan::sync {

// Stops local sync until the application root is built again: a restore replaces the vault, and
// a peer that pushed into it meanwhile would mix its changes into the restored data.
class LocalSyncStop {
  public:
    virtual ~LocalSyncStop() = default;
    virtual QCoro::Task<void> stopLocalSync() = 0;
};

} // namespace quorvan::sync
