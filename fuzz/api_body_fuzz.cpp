/*
 * Cuts one input at its first newline, tries the rest as a JSON body against ten reply models,
 * then passes both halves through the error mapping for four statuses.
 */
#include "account_api/models/api_models.h"
#include "account_api/services/api_client.h"
#include "account_api/services/api_exception.h"
#include "account_api/services/token_storage.h"
#include "fuzz_target.h"

using namespace quorvan;

namespace {

// Each model has its own refusal guard, so one that rejects the body does not keep the next from
// being tried. An accepted body is also written back out.
template <class Model> void readAs(const ApiJson& body)
{
    fuzz::refusing([&] { Model::fromJson(body).toJson().dump(); });
}

} // namespace

// Account service replies: success bodies read as each reply model, error replies (with a
// "retry-after" header taken from the first line) and session tokens.
QUORVAN_FUZZ_TARGET(api_body)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const auto parts = fuzz::splitFirstLine(bytes);
    const QByteArray& header = parts.first;
    const QByteArray& body = parts.second;
    fuzz::refusing([&] {
        const ApiJson json = parseReplyBody(body);
        readAs<StatusResponse>(json);
        readAs<SrpSessionResponse>(json);
        readAs<LoginResponse>(json);
        readAs<SessionTokenResponse>(json);
        readAs<StepUpStartResponse>(json);
        readAs<KdfPolicyResponse>(json);
        readAs<UserDetailsResponse>(json);
        readAs<UserPPKResponse>(json);
        readAs<RecoveryVerifyResponse>(json);
        readAs<TwoFaSetupResponse>(json);
    });
    // Runs outside refusing(), so an exception thrown here escapes as a finding.
    for (const int status : {400, 401, 426, 429}) {
        const ApiException e = mapTransportFailure(
            TransportFailure{TransportFailure::Kind::ErrorStatus, status, body, header, QString()});
        e.details();
    }
    parseRetryAfter(QString::fromLatin1(header));
    // Takes the whole input, newline included, not just the body.
    TokenStorage::decodeJwtExpiry(QString::fromUtf8(bytes));
    return 0;
}
