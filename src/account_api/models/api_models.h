/*
 * Gives each request and reply body of the account service a plain struct whose visit is the
 * single description of its JSON form. visit is a template over both the visitor and the model, so
 * one list serves a const model being written and a fresh one being filled. A field's type and the
 * presence passed with it decide what an absent member means: a plain field is an error unless
 * marked otherwise, a std::optional simply stays empty. Only the JSON type is checked, so dates,
 * keys and codes stay text as received.
 */
#pragma once

#include "account_api/models/api_json.h"

#include <QString>

#include <optional>

// Bodies of the account service. Each model lists its members once, in wire order, in
// `visit`; the JSON reader and writer are generated from that list.
#define QUORVAN_API_MODEL(Type)                                                                              \
    ApiJson toJson() const;                                                                                  \
    static Type fromJson(const ApiJson& json);

namespace quorvan {

// Nested under kdf_params in the bodies below. v2Default fills the struct by position, so the
// order of the fields is part of its meaning: swapping two of the integers would still compile.
struct KdfParams {
    QString algorithm{};
    qint64 memoryKib = 0;
    qint64 iterations = 0;
    qint64 parallelism = 0;

    // The one parameter set the application accepts and sends.
    static KdfParams v2Default() { return {QStringLiteral("argon2id"), 19456, 2, 1}; }
    // Compares all four fields, so 19456 KiB (19 MiB) with 2 iterations and a parallelism of 2 is
    // not equal to v2Default.
    bool operator==(const KdfParams&) const = default;

    template <class V, class S> static void visit(V& v, S& s)
    {
        v("algorithm", s.algorithm);
        v("memory_kib", s.memoryKib);
        v("iterations", s.iterations);
        v("parallelism", s.parallelism);
    }
    QUORVAN_API_MODEL(KdfParams)
};

// Nested under ppk_pair in RegisterRequest. Both members must come as text, but an empty string
// passes the reader.
struct PpkPair {
    QString publicKey{};
    QString privateKey{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("public_key", s.publicKey);
        v("private_key", s.privateKey);
    }
    QUORVAN_API_MODEL(PpkPair)
};

// Request bodies. Readers exist too, for the local account service.

struct SrpLoginStartRequest {
    // Member names are matched exactly, capitals included, so "A" on the wire must not become "a"
    // to suit the field.
    QString email{}, a{}, deviceId{}, deviceName{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("email", s.email);
        v("A", s.a);
        v("device_id", s.deviceId);
        v("device_name", s.deviceName);
    }
    QUORVAN_API_MODEL(SrpLoginStartRequest)
};

// login_session_id has the same wire name as in SrpSessionResponse, which is where a client gets
// the value to return here.
struct SrpLoginVerifyRequest {
    QString email{}, m1{}, loginSessionId{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("email", s.email);
        v("M1", s.m1);
        v("login_session_id", s.loginSessionId);
    }
    QUORVAN_API_MODEL(SrpLoginVerifyRequest)
};

// Carries no email, unlike SrpLoginStartRequest. The action is free text at this level; no list of
// permitted values is kept here.
struct StepUpStartRequest {
    QString a{}, action{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("A", s.a);
        v("action", s.action);
    }
    QUORVAN_API_MODEL(StepUpStartRequest)
};

struct StepUpVerifyRequest {
    QString stepUpSessionId{}, m1{};
    // Left out of the body when empty, so an account without a second factor sends no totp_code
    // member.
    std::optional<QString> totpCode{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("step_up_session_id", s.stepUpSessionId);
        v("M1", s.m1);
        v("totp_code", s.totpCode, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(StepUpVerifyRequest)
};

struct KdfUpgradeRequest {
    QString salt{}, verifier{}, encryptedDataKey{};
    // The two defaults belong together and serve the sender. A reader never falls back on them,
    // because both members are required and a body without kdf_version is refused.
    qint64 kdfVersion = 2;
    KdfParams kdfParams = KdfParams::v2Default();
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("salt", s.salt);
        v("verifier", s.verifier);
        v("encrypted_data_key", s.encryptedDataKey);
        v("kdf_version", s.kdfVersion);
        v("kdf_params", s.kdfParams);
    }
    QUORVAN_API_MODEL(KdfUpgradeRequest)
};

// The key pair is written as a nested object and not as two members of the body. Two groups of
// fields can be told apart here: everything up to encryptedDataKey must be present, the rest may
// be missing.
struct RegisterRequest {
    QString email{}, salt{}, verifier{}, deviceId{}, deviceName{};
    PpkPair ppkPair{};
    QString encryptedDataKey{};
    // An empty value means the sender said nothing about the version, which a plain integer could
    // not tell from 0. Setting one of the two does not write the other, so a caller must fill both
    // to send both.
    std::optional<qint64> kdfVersion{};
    std::optional<KdfParams> kdfParams{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("email", s.email);
        v("salt", s.salt);
        v("verifier", s.verifier);
        v("device_id", s.deviceId);
        v("device_name", s.deviceName);
        v("ppk_pair", s.ppkPair);
        v("encrypted_data_key", s.encryptedDataKey);
        v("kdf_version", s.kdfVersion, ApiPresence::Omit);
        v("kdf_params", s.kdfParams, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(RegisterRequest)
};

// Only the salt and the verifier have the "new_" prefix on the wire; the data key is plain
// encrypted_data_key here but new_encrypted_data_key in RecoveryCompleteRequest.
struct ChangePasswordRequest {
    QString newSalt{}, newVerifier{}, encryptedDataKey{};
    std::optional<qint64> kdfVersion{};
    std::optional<KdfParams> kdfParams{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("new_salt", s.newSalt);
        v("new_verifier", s.newVerifier);
        v("encrypted_data_key", s.encryptedDataKey);
        v("kdf_version", s.kdfVersion, ApiPresence::Omit);
        v("kdf_params", s.kdfParams, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(ChangePasswordRequest)
};

// Both members are required. The creation time travels as text and is not parsed, so its format is
// the caller's affair.
struct UpdateRecoveryKeyRequest {
    QString encryptedRecoveryKey{}, recoveryKeyCreatedAt{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("encrypted_recovery_key", s.encryptedRecoveryKey);
        v("recovery_key_created_at", s.recoveryKeyCreatedAt);
    }
    QUORVAN_API_MODEL(UpdateRecoveryKeyRequest)
};

struct ResendVerificationEmailRequest {
    QString email{};
    template <class V, class S> static void visit(V& v, S& s) { v("email", s.email); }
    QUORVAN_API_MODEL(ResendVerificationEmailRequest)
};

struct RecoveryStartRequest {
    QString email{}, deviceId{}, deviceName{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("email", s.email);
        v("device_id", s.deviceId);
        v("device_name", s.deviceName);
    }
    QUORVAN_API_MODEL(RecoveryStartRequest)
};

// recovery_token is the value handed out in RecoveryStartResponse. The email is left out when
// empty, so a body with only the code and the token is complete.
struct RecoveryVerifyRequest {
    QString code{}, recoveryToken{};
    std::optional<QString> email{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("code", s.code);
        v("recovery_token", s.recoveryToken);
        v("email", s.email, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(RecoveryVerifyRequest)
};

// The completion token comes from RecoveryVerifyResponse and is a different member from the
// recovery_token of the step before. The four optional fields are left out independently of one
// another, so the shortest valid body has just the four required texts.
struct RecoveryCompleteRequest {
    QString recoveryCompletionToken{}, newSalt{}, newVerifier{}, newEncryptedDataKey{};
    std::optional<QString> recoveryProof{}, totpCode{};
    std::optional<qint64> kdfVersion{};
    std::optional<KdfParams> kdfParams{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("recovery_completion_token", s.recoveryCompletionToken);
        v("new_salt", s.newSalt);
        v("new_verifier", s.newVerifier);
        v("new_encrypted_data_key", s.newEncryptedDataKey);
        v("recovery_proof", s.recoveryProof, ApiPresence::Omit);
        v("totp_code", s.totpCode, ApiPresence::Omit);
        v("kdf_version", s.kdfVersion, ApiPresence::Omit);
        v("kdf_params", s.kdfParams, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(RecoveryCompleteRequest)
};

struct DeleteAccountVerifyRequest {
    QString code{};
    template <class V, class S> static void visit(V& v, S& s) { v("code", s.code); }
    QUORVAN_API_MODEL(DeleteAccountVerifyRequest)
};

struct TwoFaVerifyRequest {
    QString code{};
    // Visited without Omit, so an empty value goes out as an explicit null and not as a missing
    // member; adding Omit would change the body on the wire.
    std::optional<QString> trustDuration{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("code", s.code);
        v("trust_duration", s.trustDuration);
    }
    QUORVAN_API_MODEL(TwoFaVerifyRequest)
};

// Response bodies.

struct StatusResponse {
    // The status is kept as text, so a value unknown to this application still reads without an
    // error and simply fails isOk.
    QString status{};
    std::optional<QString> sessionToken{};
    // The comparison is exact: "OK" or "ok " does not count.
    bool isOk() const { return status == QLatin1String("ok"); }
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("status", s.status);
        v("session_token", s.sessionToken);
    }
    QUORVAN_API_MODEL(StatusResponse)
};

struct SrpSessionResponse {
    QString salt{}, b{}, loginSessionId{};
    // Three states: true, false, and not stated. Testing the optional itself asks only whether the
    // service sent the member, not whether the email is verified.
    std::optional<bool> emailVerified{};
    // Empty when the service names no version or parameters. KdfUpgradeRequest's defaults are not
    // filled in, so the caller can tell silence from version 2.
    std::optional<qint64> kdfVersion{};
    std::optional<KdfParams> kdfParams{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("salt", s.salt);
        v("B", s.b);
        v("login_session_id", s.loginSessionId);
        v("email_verified", s.emailVerified);
        v("kdf_version", s.kdfVersion);
        v("kdf_params", s.kdfParams);
    }
    QUORVAN_API_MODEL(SrpSessionResponse)
};

// The two flags must be present in every reply, whereas the tokens and account details may be
// missing or null. A login that still waits for its second factor can therefore be read without a
// session token, and callers must test each optional before use.
struct LoginResponse {
    QString m2{};
    bool twoFaEnabled = false;
    bool twoFaRequired = false;
    std::optional<QString> preAuthToken{}, sessionToken{}, userId{}, passwordChangedAt{};
    std::optional<bool> emailVerified{};
    std::optional<qint64> verificationExpiresIn{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("M2", s.m2);
        v("two_fa_enabled", s.twoFaEnabled);
        v("two_fa_required", s.twoFaRequired);
        v("pre_auth_token", s.preAuthToken);
        v("session_token", s.sessionToken);
        v("user_id", s.userId);
        v("password_changed_at", s.passwordChangedAt);
        v("email_verified", s.emailVerified);
        v("verification_expires_in", s.verificationExpiresIn);
    }
    QUORVAN_API_MODEL(LoginResponse)
};

struct SessionTokenResponse {
    QString sessionToken{};
    std::optional<qint64> expiresIn{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("session_token", s.sessionToken);
        v("expires_in", s.expiresIn);
    }
    QUORVAN_API_MODEL(SessionTokenResponse)
};

struct StepUpStartResponse {
    QString salt{}, b{}, stepUpSessionId{};
    // Required here, so a reply without it is refused, whereas RecoveryVerifyResponse reads a
    // missing flag as false.
    bool twoFaRequired = false;
    std::optional<qint64> kdfVersion{};
    std::optional<KdfParams> kdfParams{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("salt", s.salt);
        v("B", s.b);
        v("step_up_session_id", s.stepUpSessionId);
        v("two_fa_required", s.twoFaRequired);
        v("kdf_version", s.kdfVersion);
        v("kdf_params", s.kdfParams);
    }
    QUORVAN_API_MODEL(StepUpStartResponse)
};

struct StepUpVerifyResponse {
    QString m2{}, stepUpToken{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("M2", s.m2);
        v("step_up_token", s.stepUpToken);
    }
    QUORVAN_API_MODEL(StepUpVerifyResponse)
};

// The initial false is not a fallback for a missing member: a reply without v2_enabled throws and
// does not read as disabled.
struct KdfPolicyResponse {
    bool v2Enabled = false;
    template <class V, class S> static void visit(V& v, S& s) { v("v2_enabled", s.v2Enabled); }
    QUORVAN_API_MODEL(KdfPolicyResponse)
};

// Mixes all three presences. Most members must come, verification_expires_in may be missing and is
// written as null, and the last two are treated as noted at their lines.
struct UserDetailsResponse {
    QString id{}, email{};
    bool emailVerified = false;
    std::optional<qint64> verificationExpiresIn{};
    bool twoFaEnabled = false;
    QString passwordChangedAt{}, createdAt{};
    bool recoveryKitDownloaded = false;
    std::optional<QString> recoveryKeyCreatedAt{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("id", s.id);
        v("email", s.email);
        v("email_verified", s.emailVerified);
        v("verification_expires_in", s.verificationExpiresIn);
        v("two_fa_enabled", s.twoFaEnabled);
        v("password_changed_at", s.passwordChangedAt);
        v("created_at", s.createdAt);
        // The field is a plain bool, so Optional means that a reply without the member reads as
        // false. It is still written each time, and a value such as "yes" is refused.
        v("recovery_kit_downloaded", s.recoveryKitDownloaded, ApiPresence::Optional);
        // Left out when empty, while EncryptedRecoveryKeyResponse writes null under the same name.
        // Both forms read back as none.
        v("recovery_key_created_at", s.recoveryKeyCreatedAt, ApiPresence::Omit);
    }
    QUORVAN_API_MODEL(UserDetailsResponse)
};

// Has the same member names as PpkPair, but at the top level of the body and not under ppk_pair,
// so the two are not interchangeable on the wire.
struct UserPPKResponse {
    QString publicKey{}, privateKey{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("public_key", s.publicKey);
        v("private_key", s.privateKey);
    }
    QUORVAN_API_MODEL(UserPPKResponse)
};

struct EncryptedDataKeyResponse {
    QString encryptedDataKey{};
    template <class V, class S> static void visit(V& v, S& s) { v("encrypted_data_key", s.encryptedDataKey); }
    QUORVAN_API_MODEL(EncryptedDataKeyResponse)
};

struct EncryptedRecoveryKeyResponse {
    QString encryptedRecoveryKey{};
    std::optional<QString> recoveryKeyCreatedAt{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("encrypted_recovery_key", s.encryptedRecoveryKey);
        v("recovery_key_created_at", s.recoveryKeyCreatedAt);
    }
    QUORVAN_API_MODEL(EncryptedRecoveryKeyResponse)
};

// The status is plain text with no helper like StatusResponse's isOk, and the body has no session
// token member.
struct RegisterResponse {
    QString status{}, userId{};
    std::optional<qint64> verificationExpiresIn{};
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("status", s.status);
        v("user_id", s.userId);
        v("verification_expires_in", s.verificationExpiresIn);
    }
    QUORVAN_API_MODEL(RegisterResponse)
};

struct RecoveryStartResponse {
    QString recoveryToken{};
    template <class V, class S> static void visit(V& v, S& s) { v("recovery_token", s.recoveryToken); }
    QUORVAN_API_MODEL(RecoveryStartResponse)
};

// Only the recovery key and the completion token are certain to be there. recoveryChallenge and
// encryptedPrivateKey are read independently, so one can be set while the other is empty.
struct RecoveryVerifyResponse {
    QString encryptedRecoveryKey{}, recoveryCompletionToken{};
    std::optional<QString> recoveryChallenge{}, encryptedPrivateKey{};
    bool twoFaRequired = false;
    template <class V, class S> static void visit(V& v, S& s)
    {
        v("encrypted_recovery_key", s.encryptedRecoveryKey);
        v("recovery_completion_token", s.recoveryCompletionToken);
        v("recovery_challenge", s.recoveryChallenge);
        v("encrypted_private_key", s.encryptedPrivateKey);
        v("two_fa_required", s.twoFaRequired, ApiPresence::Optional);
    }
    QUORVAN_API_MODEL(RecoveryVerifyResponse)
};

struct TwoFaSetupResponse {
    QString totpUri{};
    template <class V, class S> static void visit(V& v, S& s) { v("totp_uri", s.totpUri); }
    QUORVAN_API_MODEL(TwoFaSetupResponse)
};

} // namespace quorvan
