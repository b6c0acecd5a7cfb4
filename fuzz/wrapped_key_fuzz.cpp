#include "foundation/crypto/base64.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "fuzz_target.h"

using namespace quorvan;

// Wrapped data keys (stored and sent by the account service) and the strict Base64 under them.
QUORVAN_FUZZ_TARGET(wrapped_key)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] { base64::decode(bytes); });
    fuzz::refusing([&] {
        const auto key = WrappedDataKey::parse(QString::fromUtf8(bytes));
        key->version();
    });
    return 0;
}
