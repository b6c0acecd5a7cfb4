#include "database/models/shared_file_entry.h"
#include "foundation/utils/json_input.h"
#include "fuzz_target.h"

using namespace quorvan;

// File manifests that peers send with shared items: a JSON array of file entries.
QUORVAN_FUZZ_TARGET(shared_manifest)
{
    const auto json = parseJsonInput<nlohmann::ordered_json>(fuzz::bytesOf(data, size));
    if (json.is_array()) {
        for (const auto& entry : json) {
            SharedFileEntry::tryParse(entry);
        }
    } else if (!json.is_discarded()) {
        SharedFileEntry::tryParse(json);
    }
    return 0;
}
