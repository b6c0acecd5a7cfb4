#pragma once

#include "store/sync/sync_change.h"
#include "store/sync/version_vector.h"

#include <optional>

namespace quorvan::db {
class Connection;
} // namespace quorvan::db

namespace quorvan::sync {

// What a puller holds of each origin above its entry. A pull asks from the puller's vector, whose
// entries end where its run of an origin breaks, so while a gap stays open (its missing numbers
// held by a device that stays off, as after a restore) every pull would bring every operation
// above it again, the more the longer the gap stays. With the pull the puller says, per origin
// it holds beyond its entry, the highest number it holds and a digest of the operations it holds
// between; a peer that holds exactly those operations there has nothing more for it in that
// range and answers from the highest number on. Any operation the peer holds there that the
// puller lacks, or holds under another id or type, makes the digests differ, and the peer answers
// from the entry as before, so nothing is withheld. A peer of an earlier version does not read
// the key and answers from the entry.
class HeldAboveGaps {
  public:
    // The pull request's key; its value is {origin: {"upTo": number, "digest": text}}.
    static constexpr const char* kKey = "heldAboveGaps";

    // What this device holds above each entry of `after`, or none where it holds nothing beyond.
    static std::optional<Json> describe(db::Connection& c, const VersionVector& after);
    // `after` raised, origin by origin, to the highest number described where this device holds
    // exactly the operations described above the entry. Entries that do not parse are passed over.
    static VersionVector startAfter(db::Connection& c, VersionVector after, const Json& described);

  private:
    static QString digest(db::Connection& c, const QString& origin, qint64 above, qint64 upTo);
};

} // namespace quorvan::sync
