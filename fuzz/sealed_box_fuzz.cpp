#include "foundation/crypto/sealed_box.h"
#include "fuzz_target.h"

using namespace quorvan;

// Sealed boxes (item names and payloads, change-log copies) opened with a fixed key.
QUORVAN_FUZZ_TARGET(sealed_box)
{
    static const QByteArray key(32, '\x17');
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] { sealed_box::open(bytes, key); });
    fuzz::refusing([&] { sealed_box::open(bytes, key, QByteArray("aad")); });
    return 0;
}
