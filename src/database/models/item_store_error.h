#pragma once

#include "foundation/runtime/quorvan_error.h"

namespace quorvan {

// Failures of the item store: unreadable or mistyped payloads, items sealed for another
// row, missing rows, malformed OTP parameters or settings values.
class ItemStoreError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The item asked for is not in the store (never was, or deleted).
class ItemNotFoundError : public ItemStoreError {
  public:
    using ItemStoreError::ItemStoreError;
};

// The item came from someone else with view-only access: this user may not change or delete it.
class ReceivedReadOnlyItemError : public ItemStoreError {
  public:
    using ItemStoreError::ItemStoreError;
};

// A task has no list to go to: none was chosen and the user has no task list yet.
class NoTaskListError : public ItemStoreError {
  public:
    using ItemStoreError::ItemStoreError;
};

// A save of an item that was deleted meanwhile, by a deletion later than the save: the
// deletion stands, as it would against the same edit arriving from another device.
class ItemDeletedError : public ItemNotFoundError {
  public:
    using ItemNotFoundError::ItemNotFoundError;
};

} // namespace quorvan
