/*
 * Checks how stored item values become what the read view shows or opens: launch addresses, field
 * icons, date texts and task due times. Tables of cases drive the address and date tests through
 * one body each, while the rest are single tests. The QR tests at the end chain three steps: a
 * string is drawn as a PNG, decoded back to text, then parsed as one-time password data.
 */
#include "services/app/totp_service.h"
#include "support/case_name.h"
#include "widgets/item_detail/detail_field_format.h"
#include "widgets/otp/qr_image_decoder.h"

#include <gtest/gtest.h>

#include <QImage>

#include "qr_sample.h"

namespace quorvan::test {
namespace {

struct LaunchCase {
    const char* value;
    const char* address; // "" when not launchable
};

class LaunchAddresses : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchAddresses, OpenOnlyWholeWebAndMailValues)
{
    const auto url = launchAddress(QString::fromUtf8(GetParam().value));
    if (*GetParam().address == '\0') {
        EXPECT_FALSE(url) << url->toString().toStdString();
    } else {
        // Stops the case here when there is no address, since the next line dereferences it.
        ASSERT_TRUE(url);
        EXPECT_EQ(url->toString(), QString::fromUtf8(GetParam().address));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchAddresses,
    ::testing::Values(LaunchCase{"example.com", "https://example.com"},
                      LaunchCase{"docs.example.co.uk/a/b?c=1", "https://docs.example.co.uk/a/b?c=1"},
                      LaunchCase{"http://example.com/x", "http://example.com/x"},
                      LaunchCase{"https://example.com", "https://example.com"},
                      LaunchCase{"ana@example.com", "mailto:ana@example.com"},
                      LaunchCase{"mailto:ana@example.com", "mailto:ana@example.com"},
                      LaunchCase{"example.com:8080", ""}, LaunchCase{"192.168.0.1", ""},
                      LaunchCase{"HTTPS://example.com", ""}, LaunchCase{"example.com\nnext", ""},
                      LaunchCase{"localhost", ""}, LaunchCase{"plain words", ""}),
    [](const auto& info) { return caseName(info.param.value); });

// A user name that reads like a domain is a name: no address to open. Other fields, and a user
// name that is an e-mail address, keep theirs.
TEST(LaunchableFields, AUserNameIsNoWebAddress)
{
    // Sets just the key and the value, so the cases differ in nothing else.
    const auto of = [](const char* key, const char* value) {
        VaultItemField field;
        field.key = QString::fromLatin1(key);
        field.value = QString::fromLatin1(value);
        return launchableType(field);
    };
    EXPECT_EQ(of("username", "alice.dev"), std::nullopt);
    EXPECT_EQ(of("username", "alice@example.com"), LaunchType::email);
    EXPECT_EQ(of("website", "alice.dev"), LaunchType::url);
    EXPECT_EQ(of("", "alice.dev"), LaunchType::url);
}

TEST(UnlabeledFieldIcon, FollowsValueThenType)
{
    // Spaces around the value do not hide the e-mail address.
    EXPECT_EQ(unlabeledFieldIcon(FieldType::text, QStringLiteral(" ana@example.com ")),
              QStringLiteral("alternate_email"));
    EXPECT_EQ(unlabeledFieldIcon(FieldType::multiline, QStringLiteral("example.com")),
              QStringLiteral("link"));
    // The password type wins over a value that looks like a domain, though the same text in a
    // multiline field gives the link icon.
    EXPECT_EQ(unlabeledFieldIcon(FieldType::password, QStringLiteral("example.com")), QStringLiteral("key"));
    EXPECT_EQ(unlabeledFieldIcon(FieldType::date, QStringLiteral("2024-01-01")), QStringLiteral("event"));
    EXPECT_EQ(unlabeledFieldIcon(FieldType::otp, QString()), QStringLiteral("pin"));
}

// One row of the date table. The name labels the test because several rows share a value, and
// googletest needs unique names within a suite.
struct DateCase {
    const char* name;
    FieldType type;
    const char* value;
    const char* format;
    const char* shown;
};

class ReadViewDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(ReadViewDates, FormatUnderTheDateSetting)
{
    QString shown = readViewDateText(GetParam().type, QString::fromUtf8(GetParam().value),
                                     QString::fromUtf8(GetParam().format), QStringLiteral("en"));
    shown.replace(QChar(0x202F), QLatin1Char(' ')); // ICU's narrow space before AM/PM
    EXPECT_EQ(shown, QString::fromUtf8(GetParam().shown));
}

// A plain date drops the time part of the pattern, and a time field uses that part alone. When the
// pattern has no time part, the time takes the locale's short form: 14:30 under "dd.MM.yyyy" reads
// 2:30 PM. Text that is not a date comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadViewDates,
    ::testing::Values(
        DateCase{"system_date", FieldType::date, "2024-03-05", "system", "Mar 5, 2024"},
        DateCase{"pattern_date", FieldType::date, "2024-03-05", "dd.MM.yyyy HH:mm", "05.03.2024"},
        DateCase{"pattern_with_time", FieldType::dateTime, "2024-03-05T14:30:00", "dd.MM.yyyy HH:mm",
                 "05.03.2024 14:30"},
        DateCase{"date_pattern_date_time", FieldType::dateTime, "2024-03-05T14:30:00", "dd.MM.yyyy",
                 "05.03.2024 2:30 PM"},
        DateCase{"time_from_pattern", FieldType::time, "2024-03-05T14:30:00", "dd/MM/yyyy HH:mm", "14:30"},
        DateCase{"time_without_pattern", FieldType::time, "2024-03-05T14:30:00", "yyyy-MM-dd", "2:30 PM"},
        DateCase{"words", FieldType::date, "next tuesday", "system", "next tuesday"}),
    [](const auto& info) { return caseName(info.param.name); });

// The editor writes due dates as ISO text; numbers and their text still read.
TEST(TaskDue, ReadsIsoTextNumbersAndLegacyDue)
{
    // These milliseconds are 2024-03-05 14:30 UTC. QDateTime compares moments, so the checks hold
    // in whatever time zone the tests run.
    const QDateTime expected = QDateTime::fromMSecsSinceEpoch(1709649000000).toLocalTime();
    EXPECT_EQ(taskDueTime(QStringLiteral(R"({"text":"a","dueDate":"2024-03-05T14:30:00.000Z"})")), expected);
    EXPECT_EQ(taskDueTime(QStringLiteral(R"({"text":"a","dueDate":1709649000000})")), expected);
    EXPECT_EQ(taskDueTime(QStringLiteral(R"({"text":"a","dueDate":"1709649000000"})")), expected);
    // Without a dueDate key, the due key is read instead.
    EXPECT_EQ(taskDueTime(QStringLiteral(R"({"text":"a","due":"2024-03-05T14:30:00.000Z"})")), expected);
    EXPECT_FALSE(taskDueTime(QStringLiteral(R"({"text":"a"})")));
    EXPECT_FALSE(taskDueTime(QStringLiteral("not json")));
}

TEST(QrImage, ReadsBackTheOtpDataOfAQrCode)
{
    // Eight digits, 60 seconds and SHA512 all differ from the usual 6, 30 and SHA1, so a parser
    // that fell back to defaults would fail. The %20 must come back as a space, and the issuer
    // prefix before the colon must not stay in the account name.
    const QString uri = QStringLiteral("otpauth://totp/"
                                       "ACME%20Co:ana@example.com?secret=JBFHX9CSUMMI2IFV&issuer=ACME%20Co&"
                                       "algorithm=SHA512&digits=8&period=60");
    const auto text = QrImageDecoder::decode(qrPng(uri));
    ASSERT_TRUE(text);
    const auto data = TotpService::parseOtpUri(*text);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (OtpData{QStringLiteral("JBFHX9CSUMMI2IFV"), QStringLiteral("ACME Co"),
                              QStringLiteral("ana@example.com"), 8, 60, QStringLiteral("SHA512")}));
}

// Keeps three outcomes apart: a readable image without a code gives an empty result, bytes that
// are no image throw, and a code with other content decodes but does not parse.
TEST(QrImage, NoCodeAndNoImageAreTold)
{
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_FALSE(QrImageDecoder::decode(blank));
    EXPECT_THROW(QrImageDecoder::decode(QByteArray("not an image")), QrImageError);
    const auto web = QrImageDecoder::decode(qrPng(QStringLiteral("https://example.com")));
    ASSERT_TRUE(web);
    EXPECT_FALSE(TotpService::parseOtpUri(*web)); // read, but not an authenticator code
}

} // namespace
} // namespace quorvan::test
