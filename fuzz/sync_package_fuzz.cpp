#include "foundation/utils/json_input.h"
#include "fuzz_target.h"
#include "services/sync/bulk_json_field.h"
#include "services/sync/sync_package.h"

#include <cstdlib>

using namespace quorvan;

// Sealed packages and control forms as peers send them; a parsed package is written back and
// its signed bytes formed, as the verifier does before any key is touched.
QUORVAN_FUZZ_TARGET(sync_package)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] {
        const sync::SyncPackage p = sync::SyncPackage::fromJsonText(bytes);
        p.signedBytes(sync::PackagePurpose::request(QStringLiteral("/sync/push")));
        (void)p.toJsonText();
    });
    fuzz::refusing([&] { sync::ControlForm::fromJsonText(bytes).toJson().dump(); });
    // A package's ciphertext and a payload's last member (a page's bulk, a chunk's data) are read
    // past the JSON parser; what comes out must be exactly what the parser gives.
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    const auto parsed = parseJsonInput<nlohmann::json>(text);
    for (const auto& lifted :
         {sync::parseBulkJson<nlohmann::json>(text, "ciphertext"),
          sync::parseBulkJson<nlohmann::json>(text, "data"), sync::parseBulkJson<nlohmann::json>(text)}) {
        if (lifted.is_discarded() != parsed.is_discarded() || (!parsed.is_discarded() && lifted != parsed)) {
            std::abort();
        }
    }
    return 0;
}
