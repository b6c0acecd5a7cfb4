/*
 * Checks one-time codes against the published RFC tables, then the handling of stored settings,
 * secrets and otpauth links, and last the running countdown. The static functions take the time as
 * an argument, while a service object gets it from a clock function passed in, so no case depends
 * on the real time. The countdown cases also pass in a timer factory: the fake timer leaves its
 * callback in a variable of the test, which moves the clock first and then calls it.
 */
#include "services/app/totp_service.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace quorvan::test {
namespace {

// Each hash has its own secret, of growing length, and the expected codes below hold only for that
// pairing.
const QString kSha1Secret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
const QString kSha256Secret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====");
const QString kSha512Secret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ"
                                             "QGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA=");

// Codes are kept as text because a leading zero is part of the code, as in "07081804". The seconds
// need 64 bits: the last row, 20000000000, does not fit in 32.
struct VectorCase {
    qint64 seconds;
    const char* sha1;
    const char* sha256;
    const char* sha512;
};

class TotpVectors : public ::testing::TestWithParam<VectorCase> {};

// RFC 6238, appendix B: 8 digits, period 30.
TEST_P(TotpVectors, MatchTheRfcCodesForAllThreeHashes)
{
    const VectorCase& c = GetParam();
    // The time goes in as milliseconds. For 59 s that is 59000, which with a period of 30 s falls
    // in step 59 / 30 = 1.
    const qint64 ms = c.seconds * 1000;
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 8, 30, QStringLiteral("SHA1"), ms), QLatin1String(c.sha1));
    EXPECT_EQ(TotpService::codeAt(kSha256Secret, 8, 30, QStringLiteral("SHA256"), ms),
              QLatin1String(c.sha256));
    EXPECT_EQ(TotpService::codeAt(kSha512Secret, 8, 30, QStringLiteral("SHA512"), ms),
              QLatin1String(c.sha512));
    // The service's clock reading gives the same code.
    TotpService service([ms] { return ms + 999; });
    EXPECT_EQ(service.generateCode(kSha1Secret, 8, 30, QStringLiteral("sha1")), QLatin1String(c.sha1));
}

// The rows for 1111111109 and 1111111111 are two seconds apart but lie on either side of the
// period border at 1111111110, so their codes differ.
INSTANTIATE_TEST_SUITE_P(Rfc6238, TotpVectors,
                         ::testing::Values(VectorCase{59, "94287082", "46119246", "90693936"},
                                           VectorCase{1111111109, "07081804", "68084774", "25091201"},
                                           VectorCase{1111111111, "14050471", "67062674", "99943326"},
                                           VectorCase{1234567890, "89005924", "91819424", "93441116"},
                                           VectorCase{2000000000, "69279037", "90698825", "38618901"},
                                           VectorCase{20000000000, "65353130", "77737706", "47863826"}),
                         [](const auto& info) { return caseName(std::to_string(info.param.seconds)); });

// RFC 4226, appendix D: six digits, counters 0 to 9.
TEST(Hotp, MatchesTheRfcCounterCodes)
{
    // These are the raw key bytes: hotp works below the Base32 decoding that codeAt does. Counter
    // 1 gives 287082, the same six digits that the time-based case further down expects at 59 s.
    const QByteArray key("12345678901234567890");
    const QStringList expected{"755224", "287082", "359152", "969429", "338314",
                               "254676", "287922", "162583", "399871", "520489"};
    for (int counter = 0; counter < expected.size(); ++counter) {
        EXPECT_EQ(TotpService::hotp(key, quint64(counter), 6, OtpHash::sha1), expected[counter]) << counter;
    }
}

TEST(Totp, AlgorithmNamesMapCaseInsensitivelyWithSha1AsFallback)
{
    EXPECT_EQ(TotpService::mapAlgorithm(QStringLiteral("sha256")), OtpHash::sha256);
    EXPECT_EQ(TotpService::mapAlgorithm(QStringLiteral("SHA512")), OtpHash::sha512);
    // An unknown name and a null string do not fail but fall back to SHA-1, so a stored entry with
    // an odd name still yields a code.
    EXPECT_EQ(TotpService::mapAlgorithm(QStringLiteral("MD5")), OtpHash::sha1);
    EXPECT_EQ(TotpService::mapAlgorithm(QString()), OtpHash::sha1);
}

// The result is the period less the whole seconds already spent in it: 24 s in leaves 30 - 24 = 6.
// Part seconds are dropped, so 29.999 s in still gives 1, and at 30 s the count is back at 30.
// Zero is never shown.
TEST(Totp, RemainingSecondsRunFromPeriodDownToOne)
{
    const qint64 start = 1'700'000'040'000; // a multiple of 60 s
    EXPECT_EQ(TotpService::remainingSeconds(start, 30), 30);
    EXPECT_EQ(TotpService::remainingSeconds(start + 24'000, 30), 6);
    EXPECT_EQ(TotpService::remainingSeconds(start + 25'000, 30), 5);
    EXPECT_EQ(TotpService::remainingSeconds(start + 29'999, 30), 1);
    EXPECT_EQ(TotpService::remainingSeconds(start + 30'000, 30), 30);
    EXPECT_EQ(TotpService::remainingSeconds(start + 59'000, 60), 1);
}

// Stored values that would divide by zero or overflow are computed with 30 s and 6 digits.
TEST(Totp, OutOfRangePeriodAndDigitsUseTheDefaults)
{
    const qint64 ms = 59'000;
    // The null algorithm name means SHA-1 here. At 59 s the step is 1, and six digits are the last
    // six of the eight-digit code 94287082.
    const QString sixDigits = TotpService::codeAt(kSha1Secret, 6, 30, QString(), ms);
    EXPECT_EQ(sixDigits, QStringLiteral("287082"));
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 6, 0, QString(), ms), sixDigits);
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 6, -5, QString(), ms), sixDigits);
    // Both 0 and 11 lie just outside the range of digits and give the six-digit code; 10 and 1,
    // tried next, are its ends and are kept as asked.
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 0, 30, QString(), ms), sixDigits);
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 11, 30, QString(), ms), sixDigits);
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 10, 30, QString(), ms).size(), 10);
    EXPECT_EQ(TotpService::codeAt(kSha1Secret, 1, 30, QString(), ms).size(), 1);
    // A period of 0 counts as 30 here too: 59 s is 29 s into its period, which leaves 1.
    EXPECT_EQ(TotpService::remainingSeconds(ms, 0), 1);
}

struct SecretCase {
    const char* text;
    bool valid;
};

class SecretValidation : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretValidation, AcceptsOnlyBase32)
{
    EXPECT_EQ(TotpService::isValidSecret(QString::fromUtf8(GetParam().text)), GetParam().valid);
}

// Lower case and spaces are accepted, since people type secrets in groups. Padding may stand at
// the end but not in the middle, the digits 1, 8 and 9 are not in the Base32 alphabet, and a text
// that is empty or all blanks is no secret.
INSTANTIATE_TEST_SUITE_P(Table, SecretValidation,
                         ::testing::Values(SecretCase{"JBFHX9CSUMMI2IFV", true},
                                           SecretCase{"jbsw y3dp ehpk 3pxp", true},
                                           SecretCase{"GEZA====", true}, SecretCase{"", false},
                                           SecretCase{"   ", false}, SecretCase{"ABC1", false},
                                           SecretCase{"ABC8", false}, SecretCase{"ABC9", false},
                                           SecretCase{"AB=C", false}, SecretCase{"ABC-DEF", false}),
                         [](const auto& info) {
                             // The index keeps the names unique even where the texts differ only
                             // in characters a test name cannot hold.
                             return caseName(std::string(info.param.valid ? "valid_" : "invalid_") +
                                             std::to_string(info.index) + "_" + info.param.text);
                         });

TEST(Totp, InvalidSecretFailsToGenerate)
{
    TotpService service([] { return qint64(0); });
    EXPECT_THROW(service.generateCode(QStringLiteral("NOT-BASE32!"), 6, 30, QString()), OtpError);
    // isValidSecret refuses an empty secret, but generateCode does not throw for it, so a caller
    // that wants it refused has to ask first.
    EXPECT_EQ(service.generateCode(QString(), 6, 30, QString()).size(), 6); // empty key still computes
}

// An expected value of nullopt means the link is refused as a whole.
struct UriCase {
    const char* name;
    const char* uri;
    std::optional<OtpData> expected;
};

// The default arguments are the values the parser fills in when a link leaves out digits, period
// or algorithm.
OtpData otp(QString secret, std::optional<QString> issuer, std::optional<QString> account, int digits = 6,
            int period = 30, QString algorithm = QStringLiteral("SHA1"))
{
    return OtpData{std::move(secret),   std::move(issuer), std::move(account), digits, period,
                   std::move(algorithm)};
}

class UriParsing : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParsing, ReadsTotpUrisAndRefusesTheRest)
{
    EXPECT_EQ(TotpService::parseOtpUri(QString::fromUtf8(GetParam().uri)), GetParam().expected);
}

// In the first row the secret loses its encoded space and becomes upper case, the issuer parameter
// wins over the issuer in front of the label's colon, and the algorithm name is put in upper case.
// Without that parameter, as in the second row, the issuer comes from the label. A counter-based
// link is refused even with a valid secret.
INSTANTIATE_TEST_SUITE_P(
    Table, UriParsing,
    ::testing::Values(
        UriCase{
            "full",
            "otpauth://totp/"
            "ACME:alice@example.com?secret=jbsw%20y3dp&issuer=ACME%20Co&algorithm=sha512&digits=8&period=60",
            otp(QStringLiteral("JBSWY3DP"), QStringLiteral("ACME Co"), QStringLiteral("alice@example.com"), 8,
                60, QStringLiteral("SHA512"))},
        UriCase{"label_issuer", "otpauth://totp/Example:bob?secret=JBSWY3DP",
                otp(QStringLiteral("JBSWY3DP"), QStringLiteral("Example"), QStringLiteral("bob"))},
        UriCase{"no_label", "otpauth://totp/?secret=JBSWY3DP", otp(QStringLiteral("JBSWY3DP"), {}, {})},
        UriCase{"hotp", "otpauth://hotp/x?secret=JBSWY3DP&counter=1", std::nullopt},
        UriCase{"no_secret", "otpauth://totp/x?issuer=A", std::nullopt},
        UriCase{"web_address", "https://example.com/?secret=JBSWY3DP", std::nullopt},
        UriCase{"plain_text", "hello world", std::nullopt}, UriCase{"empty", "", std::nullopt}),
    [](const auto& info) { return caseName(info.param.name); });

// A timer driven by hand: the countdown on a fake clock.
class ManualTimer : public PeriodicTimer {
  public:
    explicit ManualTimer(std::function<void()>* tick) : m_tick(tick) {}
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override
    {
        // Holds because this clock moves in whole seconds, so the next full second is a whole 1000
        // ms away.
        EXPECT_EQ(interval, std::chrono::milliseconds(1000));
        *m_tick = std::move(onTick);
        m_active = true;
    }
    void stop() override
    {
        *m_tick = nullptr;
        m_active = false;
    }
    bool isActive() const override { return m_active; }

  private:
    std::function<void()>* m_tick;
    bool m_active = false;
};

TEST(Totp, CodeStreamCountsDownOnTheClockAndStopsWhenDropped)
{
    qint64 now = 1'111'111'080'000; // a period start
    std::function<void()> tick;
    TotpService service([&now] { return now; }, [&tick] { return std::make_unique<ManualTimer>(&tick); });
    QList<OtpCodeUpdate> seen;
    auto watch = service.watchCode(kSha1Secret, 8, 30, QStringLiteral("SHA1"),
                                   [&seen](const OtpCodeUpdate& u) { seen << u; });
    EXPECT_TRUE(seen.isEmpty()); // the first update comes one second after listening
    ASSERT_TRUE(tick);
    // Thirty-one ticks cross the period border: the update at index i comes i + 1 seconds after
    // the start, so index 28 is the last second of the first period and index 29 the first of the
    // next.
    for (int i = 0; i < 31; ++i) {
        now += 1000;
        // The call starts the timer again and so replaces tick; running a copy keeps the function
        // alive until it returns.
        const std::function<void()> due = tick; // a tick aims the timer anew
        due();
    }
    ASSERT_EQ(seen.size(), 31);
    EXPECT_EQ(seen[0].remainingSeconds, 29);
    EXPECT_EQ(seen[28].remainingSeconds, 1);
    EXPECT_EQ(seen[28].code, QStringLiteral("07081804")); // 1111111109 s
    EXPECT_EQ(seen[30].code, QStringLiteral("14050471")); // 1111111111 s, the next period
    EXPECT_EQ(seen[29].remainingSeconds, 30);
    EXPECT_EQ(seen[30].period, 30);
    // Dropping the watch has to stop the timer, which empties tick.
    watch.reset();
    EXPECT_FALSE(tick);
}

// A timer that only records what it was asked to wait.
class RecordingTimer : public PeriodicTimer {
  public:
    RecordingTimer(QList<qint64>* waits, std::function<void()>* tick) : m_waits(waits), m_tick(tick) {}
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override
    {
        *m_waits << qint64(interval.count());
        *m_tick = std::move(onTick);
    }
    void stop() override { *m_tick = nullptr; }
    bool isActive() const override { return bool(*m_tick); }

  private:
    QList<qint64>* m_waits;
    std::function<void()>* m_tick;
};

// Two cards opened at different moments of a second tick on the same whole seconds, so they show
// the same seconds left at every moment.
TEST(Totp, CodeStreamsStartedApartTickOnTheSameSeconds)
{
    // The clock starts 300 ms into a second, so the first wait is the 700 ms left to the next full
    // one.
    qint64 now = 1'111'111'080'300;
    QList<qint64> waits;
    std::function<void()> tick;
    TotpService service([&now] { return now; },
                        [&] { return std::make_unique<RecordingTimer>(&waits, &tick); });
    QList<int> left;
    auto first = service.watchCode(kSha1Secret, 6, 30, QStringLiteral("SHA1"),
                                   [&left](const OtpCodeUpdate& u) { left << u.remainingSeconds; });
    EXPECT_EQ(waits, (QList<qint64>{700}));
    now += 700;
    const std::function<void()> due = tick;
    due();
    EXPECT_EQ(left, QList<int>{29});
    // The clock now reads 82.040 s where 82.000 was due. The next wait is 1000 - 40 = 960 ms, so
    // lateness does not add up from tick to tick.
    now += 1040; // a late timer: the next tick aims at the second after, not a second later
    const std::function<void()> late = tick;
    late();
    EXPECT_EQ(waits, (QList<qint64>{700, 1000, 960}));
    EXPECT_EQ(left, (QList<int>{29, 28}));

    // The clock is set back to 850 ms into the first second. The second watch waits 150 ms and so
    // aims at the same full second as the first watch did with its 700.
    now = 1'111'111'080'850;
    auto second = service.watchCode(kSha1Secret, 6, 30, QStringLiteral("SHA1"), [](const OtpCodeUpdate&) {});
    EXPECT_EQ(waits.last(), 150);
}

} // namespace
} // namespace quorvan::test
