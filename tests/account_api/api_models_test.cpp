/*
 * Checks how the account API models convert between JSON and C++ values. The response tests feed
 * small JSON texts to fromJson and look at which members may be absent, which raise
 * ApiFormatError, and how numbers are narrowed. The request tests go the other way, comparing the
 * serialized text exactly, and one request is sent through both directions.
 */
#include "account_api/models/api_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quorvan;

namespace {

// Syntax errors would surface here as the JSON library's own exception, so the texts meant to
// trigger ApiFormatError must be valid JSON of the wrong shape.
ApiJson parse(const char* text)
{
    return ApiJson::parse(text);
}

TEST(ApiModels, LoginResponseOptionalAndRequiredMembers)
{
    // The unknown member "extra" is ignored, so the service can add members without breaking the
    // client.
    const auto r = LoginResponse::fromJson(
        parse(R"({"M2":"m","two_fa_enabled":false,"two_fa_required":true,"pre_auth_token":"p","extra":1})"));
    EXPECT_EQ(r.preAuthToken, QStringLiteral("p"));
    EXPECT_FALSE(r.sessionToken || r.userId || r.passwordChangedAt || r.emailVerified ||
                 r.verificationExpiresIn);
    EXPECT_THROW(LoginResponse::fromJson(parse(R"({"M2":"m","two_fa_required":true})")), ApiFormatError);
}

TEST(ApiModels, FormatErrorsForMissingNullAndMistypedMembers)
{
    // The final entry has a valid token, so it isolates expires_in: the string "60" is rejected,
    // not converted. The array and the bare string check that a root which is not an object gives
    // the same error.
    const char* bad[] = {
        R"({"session_token":null})",
        R"({"session_token":5})",
        R"({})",
        R"([])",
        R"("text")",
        R"({"session_token":"t","expires_in":"60"})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(SessionTokenResponse::fromJson(parse(text)), ApiFormatError);
    }
    // An incomplete nested object fails the whole response: kdf_params names an algorithm but
    // lacks its cost parameters.
    EXPECT_THROW(SrpSessionResponse::fromJson(parse(
                     R"({"salt":"s","B":"b","login_session_id":"l","kdf_params":{"algorithm":"argon2id"}})")),
                 ApiFormatError);
    EXPECT_THROW(KdfPolicyResponse::fromJson(parse(R"({"v2_enabled":"true"})")), ApiFormatError);
}

TEST(ApiModels, IntegersDropTheirFraction)
{
    const auto r =
        RegisterResponse::fromJson(parse(R"({"status":"ok","user_id":"u","verification_expires_in":-7.9})"));
    // Truncation goes toward zero: -7.9 becomes -7, where rounding down would give -8. Likewise
    // 59.99 becomes 59, not 60.
    EXPECT_EQ(r.verificationExpiresIn, -7);
    EXPECT_EQ(SessionTokenResponse::fromJson(parse(R"({"session_token":"t","expires_in":59.99})")).expiresIn,
              59);
}

TEST(ApiModels, DefaultsAndLeftOutMembers)
{
    const auto details = UserDetailsResponse::fromJson(parse(
        R"({"id":"i","email":"e","email_verified":true,"two_fa_enabled":false,"password_changed_at":"p","created_at":"c"})"));
    EXPECT_FALSE(details.recoveryKitDownloaded);
    // An unset creation time is left out of the output entirely.
    EXPECT_FALSE(details.toJson().contains("recovery_key_created_at"));
    EXPECT_TRUE(details.toJson()["verification_expires_in"].is_null());
    // Here null reads as false, whereas a null session_token above is an error. Tolerance for null
    // is decided per member.
    EXPECT_FALSE(
        RecoveryVerifyResponse::fromJson(
            parse(R"({"encrypted_recovery_key":"k","recovery_completion_token":"t","two_fa_required":null})"))
            .twoFaRequired);
    EXPECT_FALSE(StatusResponse{QStringLiteral("OK")}.isOk());
    EXPECT_TRUE(StatusResponse{QStringLiteral("ok")}.isOk());
}

TEST(ApiModels, WritersKeepOrderAndOmitMarkedMembers)
{
    // Positional initialization depends on the declaration order of the fields. The KDF fields at
    // the end are left unset, so neither appears in the text below.
    RegisterRequest v1{QStringLiteral("e"), QStringLiteral("s"),
                       QStringLiteral("v"), QStringLiteral("d"),
                       QStringLiteral("n"), {QStringLiteral("pub"), QStringLiteral("priv")},
                       QStringLiteral("k")};
    // Comparing the dumped text also fixes member order; alphabetically sorted output would begin
    // with device_id.
    EXPECT_EQ(
        v1.toJson().dump(),
        R"({"email":"e","salt":"s","verifier":"v","device_id":"d","device_name":"n","ppk_pair":{"public_key":"pub","private_key":"priv"},"encrypted_data_key":"k"})");
    v1.kdfVersion = 2;
    v1.kdfParams = KdfParams::v2Default();
    // The memory cost is in KiB, so 19456 is 19 MiB.
    EXPECT_EQ(v1.toJson()["kdf_params"].dump(),
              R"({"algorithm":"argon2id","memory_kib":19456,"iterations":2,"parallelism":1})");
    // An unset trust_duration is written as an explicit null, unlike the unset KDF fields, which
    // are omitted.
    EXPECT_EQ(TwoFaVerifyRequest{QStringLiteral("123456")}.toJson().dump(),
              R"({"code":"123456","trust_duration":null})");
    // The parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(StepUpVerifyRequest({QStringLiteral("id"), QStringLiteral("m1")}).toJson().dump(),
              R"({"step_up_session_id":"id","M1":"m1"})");
    EXPECT_EQ(SrpLoginStartRequest(
                  {QStringLiteral("e"), QStringLiteral("A"), QStringLiteral("d"), QStringLiteral("n")})
                  .toJson()
                  .dump(),
              R"({"email":"e","A":"A","device_id":"d","device_name":"n"})");
}

TEST(ApiModels, RoundTripThroughJson)
{
    RecoveryCompleteRequest req{QStringLiteral("t"),
                                QStringLiteral("s"),
                                QStringLiteral("v"),
                                QStringLiteral("k"),
                                QStringLiteral("proof"),
                                std::nullopt,
                                2,
                                KdfParams::v2Default()};
    const auto back = RecoveryCompleteRequest::fromJson(req.toJson());
    // The JSON forms are compared, not the structs. totp_code is unset and therefore missing from
    // the JSON, so reading it back must accept its absence.
    EXPECT_EQ(back.toJson(), req.toJson());
    EXPECT_FALSE(req.toJson().contains("totp_code"));
}

} // namespace
