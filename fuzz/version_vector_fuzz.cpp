#include "database/db/tables.h"
#include "fuzz_target.h"
#include "store/sync/version_vector.h"

using namespace quorvan;

// Peers' version vectors as stored in peer_knowledge rows.
QUORVAN_FUZZ_TARGET(version_vector)
{
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    db::PeerKnowledgeTable::decodeVector(text);
    fuzz::refusing([&] { (void)sync::VersionVector::fromText(text).toText(); });
    return 0;
}
