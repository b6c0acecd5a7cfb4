/*
 * Pins down how ApiException turns service replies and client-side failures into a code, a
 * message, an optional translation key and an optional status. A parameterized table checks the
 * code-to-key mapping on its own. The plain tests then build exceptions from JSON bodies, from the
 * named factories and from the constructor, and compare what the accessors and predicates report.
 * The last test passes such exceptions through ApiExceptionLocalization with stand-alone lookup
 * functions, so no real translation catalogue is needed.
 */
#include "account_api/services/api_exception.h"
#include "support/case_name.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quorvan;

namespace {

// Malformed text makes parse throw, so a typo in a literal fails the test instead of being taken
// for an empty body.
ApiJson body(const char* text)
{
    return ApiJson::parse(text);
}

struct KeyCase {
    const char* code;
    const char* key;
    // GoogleTest finds this friend through argument-dependent lookup and prints the code in
    // failure output. Without it, the parameter would be shown as raw bytes.
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.code; }
};

class CodeToKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CodeToKey, MapsExactly)
{
    EXPECT_EQ(ApiException::mapCodeToKey(QString::fromLatin1(GetParam().code)),
              QString::fromLatin1(GetParam().key));
}

// Keys are not unique: SESSION_REVOKED and PASSWORD_CHANGED share one, and SESSION_EXPIRED shares
// another with UNAUTHORIZED. The last three rows cover the fallback. The lower-case "unauthorized"
// lands on apiErrorDefault, which shows that matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Table, CodeToKey,
                         ::testing::Values(KeyCase{"UNAUTHORIZED", "apiErrorUnauthorized"},
                                           KeyCase{"INVALID_CODE", "verificationCodeInvalid"},
                                           KeyCase{"NOT_FOUND", "apiErrorNotFound"},
                                           KeyCase{"INTERNAL_SERVER_ERROR", "apiErrorServer"},
                                           KeyCase{"ACCOUNT_DELETED", "accountDeletedLoginError"},
                                           KeyCase{"RATE_LIMITED", "apiErrorRateLimited"},
                                           KeyCase{"UPGRADE_REQUIRED", "apiErrorUpgradeRequired"},
                                           KeyCase{"SESSION_REVOKED", "apiErrorSessionRevoked"},
                                           KeyCase{"PASSWORD_CHANGED", "apiErrorSessionRevoked"},
                                           KeyCase{"SESSION_EXPIRED", "apiErrorUnauthorized"},
                                           KeyCase{"STEP_UP_REQUIRED", "apiErrorStepUpRequired"},
                                           KeyCase{"STEP_UP_FAILED", "apiErrorStepUpFailed"},
                                           KeyCase{"TWO_FA_ALREADY_ENABLED", "apiErrorTwoFaAlreadyEnabled"},
                                           KeyCase{"RECOVERY_PROOF_REQUIRED", "apiErrorRecoveryProofFailed"},
                                           KeyCase{"RECOVERY_PROOF_FAILED", "apiErrorRecoveryProofFailed"},
                                           KeyCase{"RECOVERY_PROOF_UNAVAILABLE",
                                                   "apiErrorRecoveryProofUnavailable"},
                                           KeyCase{"TWO_FA_CODE_REQUIRED", "apiErrorTwoFaCodeRequired"},
                                           KeyCase{"TWO_FA_CODE_INVALID", "apiErrorTwoFaCodeInvalid"},
                                           KeyCase{"RECOVERY_CODE_INVALID", "apiErrorRecoveryCodeInvalid"},
                                           KeyCase{"RECOVERY_EXPIRED", "apiErrorRecoveryExpired"},
                                           KeyCase{"EMAIL_NOT_VERIFIED", "twoFactorRequiresVerifiedEmail"},
                                           KeyCase{"VALIDATION_ERROR", "apiErrorDefault"},
                                           KeyCase{"UNKNOWN_ERROR", "apiErrorDefault"},
                                           KeyCase{"unauthorized", "apiErrorDefault"}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.code); });

TEST(ApiException, FromJsonReadsBodyAndDefaults)
{
    // One code can satisfy several predicates: SESSION_EXPIRED is both an expired session and an
    // unauthorized one, and its key is the general unauthorized key.
    const auto expired = ApiException::fromJson(body(R"({"code":"SESSION_EXPIRED","message":"gone"})"), 401);
    EXPECT_EQ(expired.messageKey(), QStringLiteral("apiErrorUnauthorized"));
    EXPECT_TRUE(expired.isUnauthorized());
    EXPECT_TRUE(expired.isSessionExpired());
    EXPECT_EQ(expired.statusCode(), 401);

    // An empty object gets the default code and message. The 500 status does not influence the
    // key, which follows from UNKNOWN_ERROR and stays apiErrorDefault, while httpError(502) in the
    // next test yields apiErrorServer.
    const auto bare = ApiException::fromJson(body("{}"), 500);
    EXPECT_EQ(bare.code(), QStringLiteral("UNKNOWN_ERROR"));
    EXPECT_EQ(bare.message(), QStringLiteral("An unknown error occurred"));
    EXPECT_EQ(bare.messageKey(), QStringLiteral("apiErrorDefault"));
    // Absent details stay unset instead of becoming an empty list, so callers can tell the two
    // apart.
    EXPECT_FALSE(bare.details().has_value());

    const auto validation = ApiException::fromJson(
        body(R"({"code":"VALIDATION_ERROR","message":"bad","details":["email"]})"), 400);
    EXPECT_TRUE(validation.isValidationError());
    // The optional is compared with a plain list, so this fails both for a different list and for
    // an unset value.
    EXPECT_EQ(validation.details(), QStringList{QStringLiteral("email")});

    // Members of the wrong type count as absent.
    const auto wrong = ApiException::fromJson(body(R"({"code":7,"message":null,"details":"x"})"), 400);
    // The number 7 is not converted to the string "7"; the code falls back exactly as it does for
    // an empty body.
    EXPECT_EQ(wrong.code(), QStringLiteral("UNKNOWN_ERROR"));
    EXPECT_EQ(wrong.message(), QStringLiteral("An unknown error occurred"));
    EXPECT_FALSE(wrong.details().has_value());
}

TEST(ApiException, ClientMadeExceptions)
{
    // An unset key or status is an expectation in its own right: the accessor must return an unset
    // optional, not an empty string or zero.
    struct Case {
        ApiException e;
        const char* code;
        const char* message;
        std::optional<QString> key;
        std::optional<int> status;
    };
    // The factories choose their keys independently of mapCodeToKey. STEP_UP_FAILED maps to
    // apiErrorStepUpFailed in the table above, yet stepUpProofFailed() carries no key, and the
    // same holds for sessionExpiredLocally() and SESSION_EXPIRED. A trailing {} means that no
    // status is set. sessionEnded() passes its argument through as the code and leaves the message
    // empty.
    const Case cases[] = {
        {ApiException::certificateError(),
         "CERTIFICATE_ERROR",
         "Invalid SSL certificate",
         QStringLiteral("apiErrorDefault"),
         {}},
        {ApiException::rateLimited(std::chrono::seconds(5)), "RATE_LIMITED", "Too many requests",
         QStringLiteral("apiErrorRateLimited"), 429},
        {ApiException::httpError(502), "HTTP_ERROR", "Request failed with status 502",
         QStringLiteral("apiErrorServer"), 502},
        {ApiException::cancelled(), "CANCELLED", "The request was cancelled", std::nullopt, {}},
        {ApiException::serverUnreachable(), "SERVER_UNREACHABLE", "Server unreachable",
         QStringLiteral("unableToConnectTryLater"), 503},
        {ApiException::networkError(),
         "NETWORK_ERROR",
         "Unable to connect to the server",
         QStringLiteral("apiErrorNetwork"),
         {}},
        {ApiException::timeout(), "TIMEOUT", "The request timed out", QStringLiteral("apiErrorTimeout"), {}},
        {ApiException::invalidServerProof(), "INVALID_SERVER_PROOF", "Server proof verification failed",
         std::nullopt, 401},
        {ApiException::stepUpProofFailed(),
         "STEP_UP_FAILED",
         "Server proof verification failed",
         std::nullopt,
         {}},
        {ApiException::noAccountEmail(), "UNAUTHORIZED", "No account email on this device", std::nullopt, {}},
        {ApiException::kdfUnsupportedParameters(),
         "KDF_UNSUPPORTED",
         "Unsupported key derivation parameters",
         std::nullopt,
         {}},
        {ApiException::kdfUnsupportedVersion(),
         "KDF_UNSUPPORTED",
         "Unsupported key derivation version",
         std::nullopt,
         {}},
        {ApiException::sessionExpiredLocally(), "SESSION_EXPIRED", "Session expired", std::nullopt, 401},
        {ApiException::sessionEnded(QStringLiteral("PASSWORD_CHANGED")), "PASSWORD_CHANGED", "", std::nullopt,
         401},
    };
    for (const auto& c : cases) {
        // The trace names the failing row by its code. Both KDF rows carry KDF_UNSUPPORTED, so for
        // those the message comparison tells them apart.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.e.code(), QLatin1String(c.code));
        EXPECT_EQ(c.e.message(), QLatin1String(c.message));
        EXPECT_EQ(c.e.messageKey(), c.key);
        EXPECT_EQ(c.e.statusCode(), c.status);
    }
    EXPECT_EQ(ApiException::timeout().toString(),
              QStringLiteral("ApiException(TIMEOUT): The request timed out"));
    // The temporary exception lives until the comparison is finished, so the pointer from what()
    // is still valid while it is read.
    EXPECT_STREQ(ApiException::timeout().what(), "ApiException(TIMEOUT): The request timed out");
}

TEST(ApiException, Predicates)
{
    // Without a status argument the predicate has to decide from the code alone, which is what
    // nearly all the checks below rely on.
    const auto make = [](const char* code, std::optional<int> status = std::nullopt) {
        return ApiException(QString::fromLatin1(code), QStringLiteral("m"), std::nullopt, status);
    };
    EXPECT_TRUE(make("PASSWORD_CHANGED").isUnauthorized());
    EXPECT_TRUE(make("SESSION_REVOKED").isUnauthorized());
    EXPECT_TRUE(make("UNAUTHORIZED").isUnauthorized());
    EXPECT_FALSE(make("NOT_FOUND").isUnauthorized());
    // Either signal is enough for rate limiting: status 429 with an unrelated code, or the code
    // RATE_LIMITED with no status.
    EXPECT_TRUE(make("OTHER", 429).isRateLimited());
    EXPECT_TRUE(make("RATE_LIMITED").isRateLimited());
    // Both codes count as server errors even though no 5xx status is present.
    EXPECT_TRUE(make("SERVER_UNREACHABLE").isServerError());
    EXPECT_TRUE(make("INTERNAL_SERVER_ERROR").isServerError());
    EXPECT_TRUE(make("ACCOUNT_DELETED").isAccountDeleted());
    EXPECT_TRUE(make("NOT_FOUND").isNotFound());
    EXPECT_TRUE(make("TIMEOUT").isTimeout());
    EXPECT_TRUE(make("NETWORK_ERROR").isNetworkError());
    EXPECT_TRUE(make("RECOVERY_EXPIRED").isRecoveryExpired());
    EXPECT_TRUE(make("STEP_UP_FAILED").isStepUpFailed());
    EXPECT_TRUE(make("STEP_UP_REQUIRED").isStepUpRequired());
    // Predicates compare codes case-sensitively, as the key mapping does.
    EXPECT_FALSE(make("step_up_required").isStepUpRequired());
}

TEST(ApiExceptionLocalization, LooksUpKnownKeysAndFallsBackToMessage)
{
    // This lookup answers every key with some text. When a message appears below instead of
    // "text:...", the localization code itself must have declined the key; the lookup did not come
    // up short.
    const MessageLookup catalogue = [](const QString& key) -> QString {
        return QStringLiteral("text:") + key;
    };
    EXPECT_EQ(ApiExceptionLocalization::getLocalizedMessage(ApiException::timeout(), catalogue),
              QStringLiteral("text:apiErrorTimeout"));
    // No catalogue text for this key: the service's message shows.
    const auto deleted =
        ApiException::fromJson(body(R"({"code":"ACCOUNT_DELETED","message":"Gone for good"})"), 410);
    EXPECT_EQ(ApiExceptionLocalization::getLocalizedMessage(deleted, catalogue),
              QStringLiteral("Gone for good"));
    // cancelled() has no key at all, so there is nothing to look up and its own message is used.
    EXPECT_EQ(ApiExceptionLocalization::getLocalizedMessage(ApiException::cancelled(), catalogue),
              QStringLiteral("The request was cancelled"));
    // Returns zero characters for any key. A known key whose lookup gives empty text must still
    // fall back to the message, so the user never sees a blank error.
    const MessageLookup empty = [](const QString& key) { return key.left(0); };
    EXPECT_EQ(ApiExceptionLocalization::getLocalizedMessage(ApiException::timeout(), empty),
              QStringLiteral("The request timed out"));
    // Fixes the size of the known-key list; adding or removing a key means updating this number as
    // well.
    EXPECT_EQ(ApiExceptionLocalization::localizedKeys().size(), 22);
}

} // namespace
