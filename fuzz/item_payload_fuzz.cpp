#include "database/models/item_payload.h"
#include "fuzz_target.h"
#include "store/records/change_log_service.h"
#include "store/records/item_index_plan.h"

using namespace quorvan;

// Decrypted item payloads: the payload model, the search and task index plan, the change-log copy.
QUORVAN_FUZZ_TARGET(item_payload)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] { ItemPayload::fromBytes(bytes); });
    searchableFieldTexts(bytes);
    planItemIndex(bytes, QStringLiteral("name"));
    ChangeLogService::itemCopyPlaintext(bytes, std::nullopt);
    return 0;
}
