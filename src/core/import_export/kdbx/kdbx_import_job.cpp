/*
 * Runs one import from file bytes to items: read, then parse, with credentials and XML wiped along
 * the way.
 */
#include "core/import_export/kdbx/kdbx_import_job.h"

#include "core/crypto/secret_key.h"
#include "core/import_export/kdbx/kdbx_reader.h"

namespace quorvan {

KdbxParseResult parseKdbxDatabase(KdbxParseRequest request, const KdbxWorkControl& control)
{
    struct WipeCredentials {
        KdbxCredentials& credentials;
        ~WipeCredentials() { credentials.wipe(); }
    } wipe{request.credentials};
    control.report(0);
    KdbxPayload payload = KdbxReader::read(request.bytes, request.credentials, control);
    // Wiped before parsing, which no longer needs them; the guard above covers a read that throws.
    request.credentials.wipe();
    control.checkCancelled();
    KdbxParseResult result = KdbxEntryParser().parse(payload, request.fallbackName);
    secureWipe(payload.xml);
    control.report(100);
    return result;
}

} // namespace quorvan
