#pragma once

#include "foundation/runtime/quorvan_error.h"

namespace quorvan::sync {

// A change, vector or body from a peer that cannot be taken as it stands (missing or mistyped
// keys, ids that do not agree, an origin that cannot be true). Whatever batch it is in fails
// before anything of it is kept.
class SyncDataError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

} // namespace quorvan::sync
