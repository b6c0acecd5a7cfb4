#include "services/import_export/kdbx/kdbx_import_job.h"

#include "services/import_export/kdbx/kdbx_reader.h"

namespace quorvan {

namespace {

// The progress of the whole job: opening (key derivation) takes the first 80 %, the document
// the rest.
constexpr int kOpenShare = 80;

} // namespace

KdbxParseResult parseKdbxDatabase(KdbxParseRequest request, const KdbxWorkControl& control)
{
    struct WipeCredentials {
        KdbxCredentials& credentials;
        ~WipeCredentials() { credentials.wipe(); }
    } wipe{request.credentials};
    control.report(0);
    KdbxPayload payload = KdbxReader::read(request.bytes, request.credentials, control);
    request.credentials.wipe();
    control.checkCancelled();
    KdbxWorkControl parseControl = control;
    if (control.progress) {
        parseControl.progress = [report = control.progress](int percent) {
            report(kOpenShare + percent * (100 - kOpenShare) / 100);
        };
    }
    return KdbxEntryParser().parse(payload, request.fallbackName, parseControl);
}

} // namespace quorvan
