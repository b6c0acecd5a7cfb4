#include "core/sync/sync_package.h"
#include "fuzz_target.h"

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
    return 0;
}
