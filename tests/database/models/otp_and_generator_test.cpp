/*
 * Checks how text becomes OTP settings, password generator settings, task sort options and task
 * statuses, and how these are written back. OTP URIs are read leniently where a part is optional,
 * while JSON with a mistyped member ends in ItemStoreError. Expected JSON is compared as whole
 * strings, so member order and number format count as part of the stored form. The tests share no
 * state and can run in any order.
 */
#include "database/models/item_store_error.h"
#include "database/models/otp_data.h"
#include "database/models/password_generator_config.h"
#include "database/models/task_status.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quorvan;
using Json = nlohmann::ordered_json;

TEST(OtpDataTest, FromUriPrefersIssuerParameter)
{
    // The label names ACME, yet the issuer parameter wins. The secret loses its space and is
    // upper-cased, and the parameters absent from the URI take the values 6, 30 and SHA1.
    const auto otp =
        OtpData::fromUri(QUrl("otpauth://totp/ACME:john@example.com?secret=jbsw%20y3dp&issuer=Other"));
    EXPECT_EQ(otp.issuer, QString("Other"));
    EXPECT_EQ(otp.accountName, QString("john@example.com"));
    EXPECT_EQ(otp.secret, "JBSWY3DP");
    EXPECT_EQ(otp.digits, 6);
    EXPECT_EQ(otp.period, 30);
    EXPECT_EQ(otp.algorithm, "SHA1");
}

TEST(OtpDataTest, FromUriLabelForms)
{
    // A label ending in its colon gives an account name that is set but empty, whereas the URI
    // with no label at all leaves both members unset.
    auto otp = OtpData::fromUri(QUrl("OTPAUTH://totp/ACME:?secret=abc"));
    EXPECT_EQ(otp.issuer, QString("ACME"));
    EXPECT_EQ(otp.accountName, QString(""));
    // Only the first colon splits the label, so A:b:c gives the account b:c. A digits value that
    // is not a number falls back to 6 instead of failing.
    otp = OtpData::fromUri(QUrl("otpauth://totp/A:b:c?secret=abc&digits=abc&algorithm=sha256&period=60"));
    EXPECT_EQ(otp.accountName, QString("b:c"));
    EXPECT_EQ(otp.digits, 6);
    EXPECT_EQ(otp.period, 60);
    EXPECT_EQ(otp.algorithm, "SHA256");
    otp = OtpData::fromUri(QUrl("otpauth://totp/?secret=abc"));
    EXPECT_FALSE(otp.issuer);
    EXPECT_FALSE(otp.accountName);
    // Without a colon the whole label, percent-decoded, is the account name. The plus in a+b is
    // dropped from the secret.
    otp = OtpData::fromUri(QUrl("otpauth://totp/My%20Bank?secret=a+b"));
    EXPECT_EQ(otp.accountName, QString("My Bank"));
    EXPECT_EQ(otp.secret, "AB");
}

TEST(OtpDataTest, FromUriFailures)
{
    // Returns the error text, or a null string when nothing is thrown; that never equals the
    // non-empty texts expected below, so a URI wrongly accepted fails the test.
    auto message = [](const char* uri) {
        try {
            OtpData::fromUri(QUrl(uri));
        } catch (const ItemStoreError& e) {
            return e.message();
        }
        return QString();
    };
    EXPECT_EQ(message("otpauth://hotp/x?secret=a"), "Only TOTP is supported, got: hotp");
    EXPECT_EQ(message("otpauth://totp/x"), "Secret is required in OTP URI");
    EXPECT_EQ(message("otpauth://totp/x?secret="), "Secret is required in OTP URI");
    // Host and secret are valid here, which leaves the scheme as the only reason to refuse.
    EXPECT_EQ(message("https://totp/x?secret=a"), "Invalid OTP URI scheme: https");
}

TEST(OtpDataTest, JsonRoundTrip)
{
    OtpData otp;
    otp.secret = "ABC";
    // Unset issuer and account name are left out of the JSON rather than written as null.
    EXPECT_EQ(otp.toFieldValue(), R"({"secret":"ABC","digits":6,"period":30,"algorithm":"SHA1"})");
    otp.issuer = "I";
    otp.accountName = "A";
    EXPECT_EQ(OtpData::fromJson(otp.toJson()), otp);
    EXPECT_EQ(OtpData::fromJson(Json::object()), OtpData{});
    // JSON is stricter than the URI form: a quoted 6 or a fractional 6.5 is refused, not replaced
    // by the default.
    EXPECT_THROW(OtpData::fromJson(Json::parse(R"({"digits":"6"})")), ItemStoreError);
    EXPECT_THROW(OtpData::fromJson(Json::parse(R"({"digits":6.5})")), ItemStoreError);
}

TEST(PasswordGeneratorConfigTest, DefaultsAndLength)
{
    EXPECT_EQ(PasswordGeneratorConfig::fromJson("{}"), PasswordGeneratorConfig{});
    EXPECT_EQ(PasswordGeneratorConfig::fromJson(R"({"length":20})").length, 20.0);
    // Stored lengths outside the accepted range are held at the nearer bound when read.
    EXPECT_EQ(PasswordGeneratorConfig::fromJson(R"({"length":300})").length, 256.0);
    EXPECT_EQ(PasswordGeneratorConfig::fromJson(R"({"length":2})").length, 8.0);
    // A fraction inside the range survives reading; cutting it to whole characters is left to the
    // generator.
    EXPECT_EQ(PasswordGeneratorConfig::fromJson(R"({"length":20.7})").length, 20.7);
    EXPECT_EQ(PasswordGeneratorConfig{}.toJson(),
              R"({"length":16.0,"includeUppercase":true,"includeLowercase":true,"includeNumbers":true,)"
              R"("includeSymbols":true,"excludeSimilar":true,"excludeAmbiguous":false})");
    EXPECT_THROW(PasswordGeneratorConfig::fromJson("[]"), ItemStoreError);
    EXPECT_THROW(PasswordGeneratorConfig::fromJson(R"({"includeSymbols":"yes"})"), ItemStoreError);
    PasswordGeneratorConfig::Changes changes;
    changes.excludeAmbiguous = true;
    EXPECT_TRUE(PasswordGeneratorConfig{}.copyWith(changes).excludeAmbiguous);
}

TEST(TaskSortOptionTest, ByName)
{
    EXPECT_EQ(taskSortOptionFromString("dueDate"), TaskSortOption::dueDate);
    EXPECT_EQ(taskSortOptionFromString("DueDate"), std::nullopt);
    EXPECT_EQ(toString(TaskSortOption::status), "status");
}

TEST(TaskStatusTest, JsonAndLookup)
{
    const auto status = TaskStatus::fromJson(Json::parse(R"({"id":"x","label":"X","color":"#00ff00"})"));
    // Six hex digits carry no alpha, so FF is put in front: #00ff00 becomes 0xFF00FF00. Writing
    // drops that opaque alpha again and uses upper case.
    EXPECT_EQ(status.color, 0xFF00FF00u);
    EXPECT_EQ(status.toJson().dump(), R"({"id":"x","label":"X","color":"#00FF00"})");
    // With eight digits the first pair is the alpha, here 80.
    EXPECT_EQ(TaskStatus::fromJson(Json::parse(R"({"id":"x","label":"X","color":"#8000ff00"})")).color,
              0x8000FF00u);
    EXPECT_THROW(TaskStatus::fromJson(Json::parse(R"({"id":"x","label":"X","color":"#zz"})")),
                 ItemStoreError);
    EXPECT_THROW(TaskStatus::fromJson(Json::parse(R"({"id":"x","color":"#000000"})")), ItemStoreError);
    const auto defaults = defaultTaskStatuses();
    EXPECT_EQ(defaults[0].toJson().dump(), R"({"id":"todo","label":"To Do","color":"#4285F4"})");
    EXPECT_EQ(TaskStatus::findById(defaults, "done")->label, "Done");
    EXPECT_FALSE(TaskStatus::findById(defaults, "nope"));
    const TaskStatus done{"done", "Finished", 0};
    // The callback receives the id, not the stored label, so "Finished" has no effect on the
    // result.
    EXPECT_EQ(done.getLocalizedLabel([](const QString& key) { return QString("<" + key + ">"); }), "<done>");
}
