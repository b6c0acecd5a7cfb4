#include "foundation/utils/iso8601.h"
#include "fuzz_target.h"

using namespace quorvan;

// Dates and times in payloads, task fields and replies.
QUORVAN_FUZZ_TARGET(iso8601)
{
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    if (const auto instant = parseIso8601(text)) {
        toIsoUtcMs(*instant);
    }
    parseIso8601Ms(text);
    return 0;
}
