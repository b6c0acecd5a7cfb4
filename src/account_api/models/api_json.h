#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace quorvan {

// Account-service bodies keep their members in the order they are written.
using ApiJson = nlohmann::ordered_json;

// A reply that lacks a required member, carries one of the wrong type, or is no JSON object.
class ApiFormatError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// How a member is treated: Required must be present and non-null; Optional reads as none
// (or keeps its default) when absent or null and is written as null when none; Omit reads
// like Optional and is left out of the written object when none.
enum class ApiPresence { Required, Optional, Omit };

} // namespace quorvan
