#include "foundation/l10n/catalogue_data.h"
#include "fuzz_target.h"

using namespace quorvan;
using namespace quorvan::l10n;

// Language texts of the message catalogue, checked against the key table compiled in.
QUORVAN_FUZZ_TARGET(catalogue)
{
    const KeyTable& table = KeyTable::instance();
    fuzz::refusing([&] {
        const auto texts = LanguageTexts::parse(fuzz::bytesOf(data, size), table);
        texts->missingKeys(table);
    });
    return 0;
}
