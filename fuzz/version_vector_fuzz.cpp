#include "data/db/tables.h"
#include "fuzz_target.h"

using namespace quorvan;

// Peers' version vectors as stored in peer_knowledge rows.
QUORVAN_FUZZ_TARGET(version_vector)
{
    db::PeerKnowledgeTable::decodeVector(QString::fromUtf8(fuzz::bytesOf(data, size)));
    return 0;
}
