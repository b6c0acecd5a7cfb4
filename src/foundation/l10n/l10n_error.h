#pragma once

#include "foundation/runtime/quorvan_error.h"

namespace quorvan {

// Failures of the message catalogue: an unsupported locale asked for by name, or broken catalogue
// data in the application's own resources.
class L10nError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

} // namespace quorvan
