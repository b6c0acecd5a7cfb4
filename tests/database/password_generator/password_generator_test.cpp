/*
 * Checks the password generator, its strength ratings and the random index source beneath it. The
 * pool tests build a character pool from a configuration, generate a password and confirm that its
 * length, content and entropy agree with that pool. The generator and the meter rate strength on
 * separate scales, so each has its own table. The last tests feed the index source fixed draws to
 * check rejection, then measure uniformity over many real draws.
 */
#include "database/password_generator/password_generator.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>
#include <functional>
#include <vector>

using namespace quorvan;

namespace {

PasswordGeneratorConfig config(bool lower, bool upper, bool digits, bool symbols, bool similar,
                               bool ambiguous, double length = 16)
{
    PasswordGeneratorConfig c;
    c.includeLowercase = lower;
    c.includeUppercase = upper;
    c.includeNumbers = digits;
    c.includeSymbols = symbols;
    c.excludeSimilar = similar;
    c.excludeAmbiguous = ambiguous;
    c.length = length;
    return c;
}

struct PoolCase {
    const char* name;
    PasswordGeneratorConfig config;
    // Without exclusions the classes give 26 + 26 + 10 + 31 = 93 characters. Excluding similar
    // ones leaves 86, and excluding ambiguous ones as well leaves 74.
    int poolSize;
    // The base-2 logarithm of the pool size, so a pool of 8 gives 3 bits.
    double bitsPerChar;
};

class GeneratorPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(GeneratorPoolTest, PoolSizeEntropyAndContent)
{
    const PoolCase& c = GetParam();
    const QString pool = PasswordGenerator::pool(c.config);
    // Stops here on a mismatch, since the checks below take this size as given.
    ASSERT_EQ(pool.size(), c.poolSize);
    // A repeated character would be drawn more often than the rest, and the pool size would then
    // overstate the entropy.
    EXPECT_EQ(QSet<QChar>(pool.begin(), pool.end()).size(), pool.size()) << "no repeated pool characters";
    const QString pw = PasswordGenerator::generate(c.config);
    // With no class selected the pool is empty, and so is the password, whatever length was asked
    // for.
    EXPECT_EQ(pw.size(), c.poolSize == 0 ? 0 : PasswordGenerator::characterCount(c.config));
    for (const QChar ch : pw) {
        EXPECT_TRUE(pool.contains(ch)) << "character outside the pool: " << ch.toLatin1();
        if (c.config.excludeSimilar) {
            EXPECT_FALSE(PasswordGenerator::kSimilar.contains(ch));
        }
        if (c.config.excludeAmbiguous) {
            EXPECT_FALSE(PasswordGenerator::kAmbiguous.contains(ch));
        }
    }
    // An empty password has no per-character entropy, and the division would be by zero.
    if (!pw.isEmpty()) {
        EXPECT_NEAR(PasswordGenerator::entropy(pw, pool.size()) / pw.size(), c.bitsPerChar, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorPoolTest,
    ::testing::Values(
        PoolCase{"Defaults", PasswordGeneratorConfig{}, 86, std::log2(86.0)},
        PoolCase{"AllNoExclusions", config(true, true, true, true, false, false), 93, std::log2(93.0)},
        PoolCase{"BothExclusions", config(true, true, true, true, true, true), 74, std::log2(74.0)},
        PoolCase{"DigitsWithoutSimilar", config(false, false, true, false, true, false), 8, 3.0},
        PoolCase{"SymbolsOnly", config(false, false, false, true, false, false), 31, std::log2(31.0)},
        PoolCase{"SymbolsWithoutAmbiguousOrSimilar", config(false, false, false, true, true, true, 300), 18,
                 std::log2(18.0)},
        PoolCase{"NoClass", config(false, false, false, false, true, false), 0, 0.0},
        PoolCase{"FractionalLength", config(true, false, false, false, false, false, 20.7), 26,
                 std::log2(26.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordGeneratorTest, LengthIsHeldAndTruncated)
{
    // The length is held between 8 and 256 and its fraction is cut, not rounded: 20.7 gives 20.
    EXPECT_EQ(PasswordGenerator::characterCount(config(true, true, true, true, true, false, 20.7)), 20);
    EXPECT_EQ(PasswordGenerator::characterCount(config(true, true, true, true, true, false, 300)), 256);
    EXPECT_EQ(PasswordGenerator::characterCount(config(true, true, true, true, true, false, 5)), 8);
    // Every ordered comparison with NaN is false, so a clamp made of plain comparisons could let
    // it through; the lower bound is expected instead.
    EXPECT_EQ(PasswordGenerator::clampLength(std::nan("")), 8.0);
}

TEST(PasswordGeneratorTest, DefaultEntropyBands)
{
    // Entropy depends on length and pool size, not on the characters: 16 × log2(86) is about 102.8
    // even for a run of x.
    EXPECT_NEAR(PasswordGenerator::entropy(QString(16, 'x'), 86), 102.8, 0.05);
    EXPECT_EQ(PasswordGenerator::rateGenerated(102.8).labelKey, "strengthStrong");
    EXPECT_NEAR(PasswordGenerator::entropy(QString(20, 'x'), 86), 128.5, 0.05);
    EXPECT_EQ(PasswordGenerator::rateGenerated(128.5).labelKey, "strengthVeryStrong");
}

struct BandCase {
    // The rows sit on or just below band edges. A band includes its lower edge: 27.99 is still
    // very weak and 28 is weak, with further steps at 36 and 128.
    double bits;
    const char* generator;
};

class BandTest : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandTest, GeneratorBand)
{
    EXPECT_EQ(PasswordGenerator::rateGenerated(GetParam().bits).labelKey, GetParam().generator);
}

INSTANTIATE_TEST_SUITE_P(Table, BandTest,
                         ::testing::Values(BandCase{0, "strengthVeryWeak"},
                                           BandCase{27.99, "strengthVeryWeak"}, BandCase{28, "strengthWeak"},
                                           BandCase{36, "strengthMedium"}, BandCase{40, "strengthMedium"},
                                           BandCase{60, "strengthStrong"}, BandCase{100, "strengthStrong"},
                                           BandCase{128, "strengthVeryStrong"}),
                         [](const auto& info) {
                             // Test names may not contain a dot, so the bits are scaled by 100,
                             // which also keeps 27.99 and 28 apart.
                             return "Bits" + std::to_string(int(info.param.bits * 100));
                         });

TEST(PasswordGeneratorTest, BarFill)
{
    // Half full at 64 bits; the fill stops at 1.0 however many bits follow.
    EXPECT_DOUBLE_EQ(PasswordGenerator::rateGenerated(64).fill, 0.5);
    EXPECT_DOUBLE_EQ(PasswordGenerator::rateGenerated(500).fill, 1.0);
    EXPECT_DOUBLE_EQ(PasswordStrengthMeter::rate("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").fill, 1.0);
}

struct MeterCase {
    const char* name;
    const char* password;
    // The sum of the classes found in the password: 26 lower, 26 upper, 10 digits and 32 symbols
    // make 94. Characters outside them, such as the hyphen, underscore or backtick, add nothing.
    int pool;
    // Eight lower-case letters give 8 × 4.7, about 37.6 bits, and rate fair; seven give about 32.9
    // and rate weak.
    const char* label;
};

class MeterTest : public ::testing::TestWithParam<MeterCase> {};

TEST_P(MeterTest, PoolAndBand)
{
    const QString pw = QString::fromUtf8(GetParam().password);
    EXPECT_EQ(PasswordStrengthMeter::poolSize(pw), GetParam().pool);
    EXPECT_EQ(PasswordStrengthMeter::rate(pw).labelKey, GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterTest,
    ::testing::Values(MeterCase{"EightLower", "abcdefgh", 26, "strengthFair"},
                      MeterCase{"MixedTen", "aB3!cdefgh", 94, "strengthStrong"},
                      MeterCase{"OutsideClasses", "-_\xC3\xA9-_", 0, "strengthVeryWeak"},
                      MeterCase{"BacktickNotAMeterSymbol", "abc`defgh", 26, "strengthFair"},
                      MeterCase{"ShortDigits", "1234", 10, "strengthVeryWeak"},
                      MeterCase{"Weak", "abcdefg", 26, "strengthWeak"},
                      MeterCase{"VeryStrong", "aB3!aB3!aB3!aB3", 94, "strengthVeryStrong"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordStrengthMeterTest, SameEntropyDifferentLabels)
{
    // 100 and 40 bits rate differently in the generator and the meter.
    EXPECT_EQ(PasswordGenerator::rateGenerated(100).labelKey, "strengthStrong");
    EXPECT_EQ(PasswordGenerator::rateGenerated(40).labelKey, "strengthMedium");
    const QString longMixed = QString(25, 'a') + "A"; // pool 52, 26 characters: about 148 bits
    EXPECT_EQ(PasswordStrengthMeter::rate(longMixed).labelKey, "strengthVeryStrong");
    // An empty password must give exactly zero bits, not NaN from the logarithm of an empty pool.
    EXPECT_EQ(PasswordStrengthMeter::rate("").entropyBits, 0.0);
}

TEST(RandomIndexSourceTest, RejectsDrawsAboveTheLastFullRange)
{
    // bound 3: 2^32 % 3 == 1, so the draw 0xFFFFFFFF must be thrown away and the next used.
    std::vector<std::uint32_t> draws{0xFFFFFFFFu, 5u};
    std::size_t next = 0;
    // Stands in for the random byte supply: each call must ask for four bytes and gets the next
    // listed value, lowest byte first.
    RandomIndexSource source([&](unsigned char* d, std::size_t n) {
        ASSERT_EQ(n, 4u);
        const std::uint32_t v = draws.at(next++);
        for (int i = 0; i < 4; ++i) {
            d[i] = static_cast<unsigned char>(v >> (8 * i));
        }
    });
    // The second draw is used: 5 % 3 is 2.
    EXPECT_EQ(source.below(3), 2u);
    EXPECT_EQ(next, 2u);
    // A bound of 1 has a single answer and takes no draw; at() would throw, as both listed values
    // are used up.
    EXPECT_EQ(source.below(1), 0u);
}

// Chi-square of 86 000 draws over 86 buckets. The 99.9th percentile with 85 degrees of
// freedom is about 130.
double chiSquare(const std::function<std::uint32_t(RandomIndexSource&)>& draw)
{
    constexpr int buckets = 86;
    constexpr int perBucket = 1000;
    RandomIndexSource source;
    std::vector<int> counts(buckets, 0);
    for (int i = 0; i < buckets * perBucket; ++i) {
        // The modulo changes nothing for below(86). For below(256) it folds 256 values onto 86
        // buckets, so buckets 0 to 83 get three values each and the last two only two.
        ++counts.at(draw(source) % buckets);
    }
    double chi = 0;
    for (const int c : counts) {
        // A bucket with 1030 hits adds 30 × 30 / 1000 = 0.9. The cast comes first so that neither
        // the product nor the division is done in integers.
        chi += double(c - perBucket) * (c - perBucket) / perBucket;
    }
    return chi;
}

TEST(RandomIndexSourceTest, ChiSquareUniformity)
{
    EXPECT_LT(chiSquare([](RandomIndexSource& s) { return s.below(86); }), 130.0);
    // Guards the check itself: one byte taken modulo the bucket count is biased and detected.
    EXPECT_GT(chiSquare([](RandomIndexSource& s) { return s.below(256); }), 130.0);
}

} // namespace
