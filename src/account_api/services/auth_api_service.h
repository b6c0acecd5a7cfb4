/*
 * Declares the typed front of the account service, which lets callers work with request and
 * response models instead of paths and JSON. Each public method is a coroutine that gives its
 * result when awaited. The flows that take several calls, such as login start and verify, are not
 * tied together here: the caller keeps their order and carries values from one reply to the next
 * request.
 */
#pragma once

#include "account_api/models/api_models.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvan {

// A forward declaration is enough because only a reference is held; the source file includes the
// full client.
class ApiClient;

// One operation per account-service endpoint: writes the request body, sends it through the
// client, reads the reply. Failed requests throw ApiException; replies lacking a required
// member or carrying one of the wrong type throw ApiFormatError. Stateless.
class AuthApiService {
  public:
    // Borrows the client without owning it, so the client must still exist whenever a method is
    // called.
    explicit AuthApiService(ApiClient& client) : m_client(client) {}

    QCoro::Task<SrpSessionResponse> loginStart(SrpLoginStartRequest request);
    QCoro::Task<LoginResponse> loginVerify(SrpLoginVerifyRequest request);
    // Leaving trustDuration out omits it from the request body.
    QCoro::Task<LoginResponse> loginVerify2FA(QString code, QString preAuthToken,
                                              std::optional<QString> trustDuration = std::nullopt);
    QCoro::Task<RegisterResponse> registerAccount(RegisterRequest request);
    QCoro::Task<SessionTokenResponse> refreshToken();
    QCoro::Task<StatusResponse> logout();
    QCoro::Task<StatusResponse> resendVerificationEmail(QString email);
    QCoro::Task<RecoveryStartResponse> recoveryStart(RecoveryStartRequest request);
    QCoro::Task<RecoveryVerifyResponse> recoveryVerify(QString email, RecoveryVerifyRequest request);
    QCoro::Task<StatusResponse> recoveryComplete(RecoveryCompleteRequest request);
    QCoro::Task<StepUpStartResponse> stepUpStart(StepUpStartRequest request);
    QCoro::Task<StepUpVerifyResponse> stepUpVerify(StepUpVerifyRequest request);
    // The token has no default here or in the other step-up operations, so callers must write
    // std::nullopt to go without one.
    QCoro::Task<StatusResponse> kdfUpgrade(KdfUpgradeRequest request, std::optional<QString> stepUpToken);
    QCoro::Task<StatusResponse> changePassword(ChangePasswordRequest request,
                                               std::optional<QString> stepUpToken);
    QCoro::Task<StatusResponse> updateRecoveryKey(UpdateRecoveryKeyRequest request,
                                                  std::optional<QString> stepUpToken);
    QCoro::Task<TwoFaSetupResponse> setup2FA(std::optional<QString> stepUpToken);
    QCoro::Task<StatusResponse> verify2FA(TwoFaVerifyRequest request);
    QCoro::Task<StatusResponse> disable2FA(std::optional<QString> stepUpToken);
    QCoro::Task<StatusResponse> deleteUser(std::optional<QString> stepUpToken);
    QCoro::Task<StatusResponse> verifyDeleteUser(DeleteAccountVerifyRequest request);
    QCoro::Task<KdfPolicyResponse> kdfPolicy();
    QCoro::Task<UserDetailsResponse> getUserDetails();
    QCoro::Task<UserPPKResponse> getUserPPK();
    QCoro::Task<EncryptedDataKeyResponse> getUserEncryptedDataKey();
    QCoro::Task<EncryptedRecoveryKeyResponse> getUserEncryptedRecoveryKey();

  private:
    // Data left at its default means a request without a JSON body.
    QCoro::Task<ApiJson> postWithStepUp(QString path, std::optional<QString> stepUpToken,
                                        std::optional<ApiJson> data = std::nullopt);

    // The only state. Copies of the service share this client and so its session token.
    ApiClient& m_client;
};

} // namespace quorvan
