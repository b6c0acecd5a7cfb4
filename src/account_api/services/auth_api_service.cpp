/*
 * Turns each account operation into one HTTP request and one typed reply. A method builds its JSON
 * body, awaits ApiClient's get or post, and hands the reply to the response type's fromJson.
 * Operations that accept a step-up token go through postWithStepUp, which adds the token as a
 * header. Nothing is caught or retried here, so exceptions from the client and from reading the
 * reply reach whoever awaits the task. No result is kept between calls, so tokens from one reply
 * must be passed on by the caller.
 */
#include "account_api/services/auth_api_service.h"

#include "account_api/services/api_client.h"

#include <nlohmann/json.hpp>

namespace quorvan {

// Shared path of the operations that accept a step-up token. Parameters are taken by value because
// a coroutine may be suspended after the caller's own variables are gone; references could then
// dangle.
QCoro::Task<ApiJson> AuthApiService::postWithStepUp(QString path, std::optional<QString> stepUpToken,
                                                    std::optional<ApiJson> data)
{
    // Tests presence, not content: a token that is set but empty still sends the header. Without a
    // token the request goes out plain, and the service decides whether to accept it.
    if (!stepUpToken) {
        co_return co_await m_client.post(std::move(path), std::move(data));
    }
    ApiClient::Headers headers;
    headers.insert(QStringLiteral("X-Step-Up-Token"), *stepUpToken);
    co_return co_await m_client.postWithHeaders(std::move(path), std::move(data), std::move(headers));
}

QCoro::Task<SrpSessionResponse> AuthApiService::loginStart(SrpLoginStartRequest request)
{
    co_return SrpSessionResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/srp/login/start"), request.toJson()));
}

QCoro::Task<LoginResponse> AuthApiService::loginVerify(SrpLoginVerifyRequest request)
{
    co_return LoginResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/srp/login/verify"), request.toJson()));
}

// The pre-auth token travels in its own header and not in the body. The reply has the same type as
// that of loginVerify, so callers can handle both in one way.
QCoro::Task<LoginResponse> AuthApiService::loginVerify2FA(QString code, QString preAuthToken,
                                                          std::optional<QString> trustDuration)
{
    ApiJson body = ApiJson::object();
    body["code"] = code.toStdString();
    // The member is left out entirely when no duration is given; it is not sent as null. Code
    // "123456" alone gives {"code": "123456"}.
    if (trustDuration) {
        body["trust_duration"] = trustDuration->toStdString();
    }
    ApiClient::Headers headers;
    headers.insert(QStringLiteral("X-Pre-Auth-Token"), preAuthToken);
    co_return LoginResponse::fromJson(co_await m_client.postWithHeaders(
        QStringLiteral("/auth/srp/login/verify/2fa"), body, std::move(headers)));
}

// The longer name is needed because "register" is a reserved word in C++.
QCoro::Task<RegisterResponse> AuthApiService::registerAccount(RegisterRequest request)
{
    co_return RegisterResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/register"), request.toJson()));
}

// Sends no body; the request relies on the session token that the client adds. The new token is
// only returned, so ApiClient::sessionToken keeps the old one until the caller replaces it.
QCoro::Task<SessionTokenResponse> AuthApiService::refreshToken()
{
    co_return SessionTokenResponse::fromJson(co_await m_client.post(QStringLiteral("/auth/refresh")));
}

// Only tells the service. The client's cached session token is left as it is, so clearing it is up
// to the caller.
QCoro::Task<StatusResponse> AuthApiService::logout()
{
    co_return StatusResponse::fromJson(co_await m_client.post(QStringLiteral("/auth/logout")));
}

QCoro::Task<StatusResponse> AuthApiService::resendVerificationEmail(QString email)
{
    co_return StatusResponse::fromJson(co_await m_client.post(
        QStringLiteral("/auth/verify-email/resend"), ResendVerificationEmailRequest{email}.toJson()));
}

QCoro::Task<RecoveryStartResponse> AuthApiService::recoveryStart(RecoveryStartRequest request)
{
    co_return RecoveryStartResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/recovery/start"), request.toJson()));
}

// The e-mail is a separate argument and takes the place of whatever third member the request
// already holds.
QCoro::Task<RecoveryVerifyResponse> AuthApiService::recoveryVerify(QString email,
                                                                   RecoveryVerifyRequest request)
{
    // Filled by position, so this line depends on the member order of RecoveryVerifyRequest: code,
    // recovery token, e-mail. Reordering members of the same type there would still compile but
    // send the values under the wrong names.
    const RecoveryVerifyRequest sent{request.code, request.recoveryToken, email};
    co_return RecoveryVerifyResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/recovery/verify"), sent.toJson()));
}

QCoro::Task<StatusResponse> AuthApiService::recoveryComplete(RecoveryCompleteRequest request)
{
    co_return StatusResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/recovery/complete"), request.toJson()));
}

QCoro::Task<StepUpStartResponse> AuthApiService::stepUpStart(StepUpStartRequest request)
{
    co_return StepUpStartResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/step-up/start"), request.toJson()));
}

// Returns the reply without storing it, so a later protected call gets its step-up token only if
// the caller passes one in.
QCoro::Task<StepUpVerifyResponse> AuthApiService::stepUpVerify(StepUpVerifyRequest request)
{
    co_return StepUpVerifyResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/step-up/verify"), request.toJson()));
}

// The moved token and the serialised request are separate objects, so the unspecified order in
// which the arguments are evaluated does no harm.
QCoro::Task<StatusResponse> AuthApiService::kdfUpgrade(KdfUpgradeRequest request,
                                                       std::optional<QString> stepUpToken)
{
    co_return StatusResponse::fromJson(co_await postWithStepUp(QStringLiteral("/auth/kdf-upgrade"),
                                                               std::move(stepUpToken), request.toJson()));
}

QCoro::Task<StatusResponse> AuthApiService::changePassword(ChangePasswordRequest request,
                                                           std::optional<QString> stepUpToken)
{
    co_return StatusResponse::fromJson(co_await postWithStepUp(QStringLiteral("/auth/change-password"),
                                                               std::move(stepUpToken), request.toJson()));
}

QCoro::Task<StatusResponse> AuthApiService::updateRecoveryKey(UpdateRecoveryKeyRequest request,
                                                              std::optional<QString> stepUpToken)
{
    co_return StatusResponse::fromJson(co_await postWithStepUp(QStringLiteral("/auth/user/recovery-key"),
                                                               std::move(stepUpToken), request.toJson()));
}

// Passes no data, so postWithStepUp's default applies and the client gets no JSON body, only the
// header when there is a token.
QCoro::Task<TwoFaSetupResponse> AuthApiService::setup2FA(std::optional<QString> stepUpToken)
{
    co_return TwoFaSetupResponse::fromJson(
        co_await postWithStepUp(QStringLiteral("/auth/2fa/setup"), std::move(stepUpToken)));
}

// Takes no step-up token, unlike setup2FA and disable2FA; what it proves is in the request itself.
QCoro::Task<StatusResponse> AuthApiService::verify2FA(TwoFaVerifyRequest request)
{
    co_return StatusResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/2fa/verify"), request.toJson()));
}

QCoro::Task<StatusResponse> AuthApiService::disable2FA(std::optional<QString> stepUpToken)
{
    co_return StatusResponse::fromJson(
        co_await postWithStepUp(QStringLiteral("/auth/2fa/disable"), std::move(stepUpToken)));
}

// A POST like the other changing operations, as ApiClient offers only get and post. A second
// endpoint, used by verifyDeleteUser, takes its own request and no step-up token.
QCoro::Task<StatusResponse> AuthApiService::deleteUser(std::optional<QString> stepUpToken)
{
    co_return StatusResponse::fromJson(
        co_await postWithStepUp(QStringLiteral("/auth/user/delete"), std::move(stepUpToken)));
}

QCoro::Task<StatusResponse> AuthApiService::verifyDeleteUser(DeleteAccountVerifyRequest request)
{
    co_return StatusResponse::fromJson(
        co_await m_client.post(QStringLiteral("/auth/user/delete/verify"), request.toJson()));
}

// The reads from here on use GET with neither body nor extra headers, so they depend only on what
// the client adds to each request.
QCoro::Task<KdfPolicyResponse> AuthApiService::kdfPolicy()
{
    co_return KdfPolicyResponse::fromJson(co_await m_client.get(QStringLiteral("/auth/kdf-policy")));
}

QCoro::Task<UserDetailsResponse> AuthApiService::getUserDetails()
{
    co_return UserDetailsResponse::fromJson(co_await m_client.get(QStringLiteral("/auth/user/details")));
}

QCoro::Task<UserPPKResponse> AuthApiService::getUserPPK()
{
    co_return UserPPKResponse::fromJson(co_await m_client.get(QStringLiteral("/auth/user/ppk")));
}

QCoro::Task<EncryptedDataKeyResponse> AuthApiService::getUserEncryptedDataKey()
{
    co_return EncryptedDataKeyResponse::fromJson(
        co_await m_client.get(QStringLiteral("/auth/user/encrypted-data-key")));
}

QCoro::Task<EncryptedRecoveryKeyResponse> AuthApiService::getUserEncryptedRecoveryKey()
{
    co_return EncryptedRecoveryKeyResponse::fromJson(
        co_await m_client.get(QStringLiteral("/auth/user/encrypted-recovery-key")));
}

} // namespace quorvan
