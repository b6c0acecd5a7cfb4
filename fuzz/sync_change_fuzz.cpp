/*
 * Reads changes from JSON and writes each back out.
 */
#include "foundation/utils/json_input.h"
#include "fuzz_target.h"
#include "store/sync/sync_change.h"

using namespace quorvan;

// Pages of change-log operations that own devices push and pull.
QUORVAN_FUZZ_TARGET(sync_change)
{
    const auto json = parseJsonInput<sync::Json>(fuzz::bytesOf(data, size));
    if (json.is_discarded()) {
        return 0;
    }
    fuzz::refusing([&] {
        // A lone value is wrapped as a one-element array, so a single change object is read like a
        // page of one.
        for (const sync::SyncChange& c :
             sync::changesFromJson(json.is_array() ? json : sync::Json::array({json}))) {
            (void)c.toJson().dump();
        }
    });
    return 0;
}
