#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// Which way an item is shared: received from a contact, sent to one, or both.
enum class ShareDirection { incoming, outgoing, both };

inline bool isReceived(ShareDirection direction)
{
    return direction == ShareDirection::incoming || direction == ShareDirection::both;
}

} // namespace quorvan
