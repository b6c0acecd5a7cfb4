#pragma once

#include "foundation/crypto/base64.h"
#include "services/sync/sync_wire.h"

#include <QString>

#include <optional>

namespace quorvan::sync {

// Who may call a route: anyone (the health probe, goodbyes and the pairing routes, which come
// before any pairing), or only the paired devices and, on the sharing routes, the contacts.
enum class SyncRouteAccess { open, paired };

// What a route's one row in the route table says besides its handler.
struct SyncRouteRule {
    SyncRouteAccess access;
    // The largest body the route takes (SyncRouteCeilings); none for those that keep the sender's limit.
    std::optional<qint64> ceiling;
};

// The largest body each route of the sync server takes, by what the route legitimately carries.
// A request is held to the lower of its route's ceiling and what its sender may send, and a
// larger one is refused by its head. A paired device's id is public in the adverts: without a
// ceiling of its own, a route that reads a few fields would read and parse megabytes for anyone
// naming one.
class SyncRouteCeilings {
  public:
    // A form or package of a few fixed fields (ids, hashes, numbers, one public key). The largest,
    // the rekey form (a PEM key, a package of that key and a countersignature), is under 4 KiB.
    static constexpr qint64 kNoticeBytes = 16 * 1024;
    // The same with texts a person typed (a device's name, a vault's title) or a pairing
    // confirmation's hashes of the people it connects to, which a form's 64 members bound: under
    // 8 KiB with names of hundreds of characters.
    static constexpr qint64 kNamedFormBytes = 64 * 1024;
    // A version vector, in a package: about 80 bytes for each device that ever wrote to the vault,
    // so room for more than ten thousand.
    static constexpr qint64 kVectorBytes = 1024 * 1024;
    // One pushed attachment chunk: its bytes in Base64 inside the payload, the payload in Base64
    // inside the package, twice over.
    static constexpr qint64 kChunkBytes =
        2 * (base64::encodedSize(base64::encodedSize(wire::kFileChunkSize)) + kNoticeBytes);
    // The own devices' roster and the retired ones, about 1.5 KiB each in the package: room for
    // more than two thousand.
    static constexpr qint64 kRosterBytes = 4 * 1024 * 1024;

    // The ceiling in a route's row of the route table (its path without the leading "/"); none
    // for the routes that carry pages of changes, share lists and shared items, which keep their
    // sender's limit. A path that is no route is answered 404 and takes a notice's.
    static std::optional<qint64> forRoute(const QString& route);
    // The lower of the route's ceiling and a sender's limit.
    static qint64 cap(const QString& route, qint64 senderLimit);
};

} // namespace quorvan::sync
