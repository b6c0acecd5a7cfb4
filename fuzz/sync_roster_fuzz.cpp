/*
 * Feeds arbitrary bytes to the attestation decoder and, read as JSON, through the readers and
 * writers of roster entries and retired records.
 */
#include "foundation/utils/json_input.h"
#include "fuzz_target.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"

using namespace quorvan;

// The devices exchange: roster entries, retired records and attestations from a peer.
QUORVAN_FUZZ_TARGET(sync_roster)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    (void)sync::DeviceAttestation::decode(QString::fromUtf8(bytes));
    const auto json = parseJsonInput<sync::Json>(bytes);
    if (json.is_discarded()) {
        return 0;
    }
    // An array gives one round per element; any other value is wrapped, so {} runs once and [] not
    // at all.
    for (const auto& entry : json.is_array() ? json : sync::Json::array({json})) {
        fuzz::refusing([&] { (void)sync::rosterEntryToJson(sync::rosterEntryFromJson(entry)).dump(); });
        fuzz::refusing([&] { (void)sync::RetiredDeviceRecord::fromJson(entry).toJson().dump(); });
    }
    return 0;
}
