/*
 * Builds random passwords from a configurable set of characters and turns entropy into a strength
 * band with a bar fill. Generation collects the allowed characters into a pool and picks from it
 * by unbiased random index, once per position. Rating has two entry points with their own band
 * tables: one takes an entropy figure, the other estimates the entropy of a typed password from
 * the character classes found in it. Both end in the same band search.
 */
#include "database/password_generator/password_generator.h"

#include "foundation/crypto/openssl_util.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorvan {

namespace {

struct Band {
    double below; // upper bound (exclusive)
    StrengthBand band;
    std::string_view key;
};

// Takes the first band whose upper bound lies above the entropy, so the table must be in ascending
// order. Bounds are exclusive: exactly 28 bits falls in the second band of the tables below. The
// infinite last bound catches every finite value.
StrengthRating rateWith(const std::array<Band, 5>& bands, double entropyBits, double fullAt)
{
    StrengthRating out;
    out.entropyBits = entropyBits;
    out.fill = std::clamp(entropyBits / fullAt, 0.0, 1.0);
    for (const Band& b : bands) {
        if (entropyBits < b.below) {
            out.band = b.band;
            out.labelKey = b.key;
            return out;
        }
    }
    return out;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

const QString PasswordGenerator::kLowercase = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString PasswordGenerator::kUppercase = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString PasswordGenerator::kDigits = QStringLiteral("0123456789");
const QString PasswordGenerator::kSymbols = QStringLiteral("!@#$%^&*()-_=+[]{}|;:'\",.<>/?\\~");
const QString PasswordGenerator::kSimilar = QStringLiteral("l1IO0i|");
const QString PasswordGenerator::kAmbiguous = QStringLiteral("{}[]()/\"'\\<>");

RandomIndexSource::RandomIndexSource()
    : m_bytes([](unsigned char* d, std::size_t n) { ossl::randomFill(d, n); })
{
}

RandomIndexSource::RandomIndexSource(ByteSource bytes) : m_bytes(std::move(bytes)) {}

// Example for bound 62: 2^32 leaves a remainder of 4, so limit is 4294967292 and the four highest
// draws are repeated. Without that, the first four indices would come up slightly more often than
// the rest.
std::uint32_t RandomIndexSource::below(std::uint32_t bound)
{
    if (bound <= 1) {
        return 0;
    }
    // Largest multiple of bound that fits in 32 bits: draws at or above it are thrown away,
    // so each residue is equally likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    // For a power of two the remainder is 0 and limit is 2^32 itself, which needs the 64-bit type;
    // in 32 bits it would wrap to 0 and no draw would be accepted.
    const std::uint64_t limit = range - (range % bound);
    for (;;) {
        std::array<unsigned char, 4> b{};
        m_bytes(b.data(), b.size());
        const std::uint32_t v = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) |
                                (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
        if (v < limit) {
            return v % bound;
        }
    }
}

QString PasswordGenerator::pool(const PasswordGeneratorConfig& config)
{
    QString out;
    if (config.includeLowercase) {
        out += kLowercase;
    }
    if (config.includeUppercase) {
        out += kUppercase;
    }
    if (config.includeNumbers) {
        out += kDigits;
    }
    if (config.includeSymbols) {
        out += kSymbols;
    }
    // Removes every occurrence from the classes gathered so far, so it has to run after they are
    // added. Digits alone without the similar characters leave "23456789". With no class chosen
    // the pool stays empty.
    const auto drop = [&out](const QString& chars) {
        for (const QChar c : chars) {
            out.remove(c);
        }
    };
    if (config.excludeSimilar) {
        drop(kSimilar);
    }
    if (config.excludeAmbiguous) {
        drop(kAmbiguous);
    }
    return out;
}

double PasswordGenerator::clampLength(double length)
{
    // NaN compares false with everything, so std::clamp would hand it back, and converting it to
    // int in characterCount() would be undefined.
    if (std::isnan(length)) {
        return kMinLength;
    }
    return std::clamp(length, kMinLength, kMaxLength);
}

int PasswordGenerator::characterCount(const PasswordGeneratorConfig& config)
{
    return static_cast<int>(std::floor(clampLength(config.length)));
}

QString PasswordGenerator::generate(const PasswordGeneratorConfig& config, RandomIndexSource& random)
{
    const QString chars = pool(config);
    // below(0) returns 0, which is no valid index into an empty string, so an empty pool has to
    // end here with an empty password.
    if (chars.isEmpty()) {
        return {};
    }
    const int count = characterCount(config);
    QString out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        out += chars.at(static_cast<int>(random.below(static_cast<std::uint32_t>(chars.size()))));
    }
    return out;
}

QString PasswordGenerator::generate(const PasswordGeneratorConfig& config)
{
    RandomIndexSource random;
    return generate(config, random);
}

// Sixteen characters from a pool of 62 give 16 * 5.954, about 95.3 bits. The guard keeps log(0),
// which is minus infinity, out of the product.
double PasswordGenerator::entropy(const QString& password, int poolSize)
{
    if (password.isEmpty() || poolSize <= 0) {
        return 0.0;
    }
    return password.size() * (std::log(double(poolSize)) / std::log(2.0));
}

// Those 95.3 bits are Strong here with the bar at about 0.74; rate() below calls the same figure
// VeryStrong and fills the bar to about 0.95.
StrengthRating PasswordGenerator::rateGenerated(double entropyBits)
{
    static const std::array<Band, 5> bands{{
        {28, StrengthBand::VeryWeak, "strengthVeryWeak"},
        {36, StrengthBand::Weak, "strengthWeak"},
        {60, StrengthBand::Medium, "strengthMedium"},
        {128, StrengthBand::Strong, "strengthStrong"},
        {kInf, StrengthBand::VeryStrong, "strengthVeryStrong"},
    }};
    return rateWith(bands, entropyBits, 128.0);
}

// One character is enough to count its whole class: "aB3" gives 26 + 26 + 10 = 62, and so about
// 17.9 bits over its three characters.
int PasswordStrengthMeter::poolSize(const QString& password)
{
    static const QString meterSymbols = QStringLiteral("!@#$%^&*(),.?\":{}|<>");
    bool lower = false, upper = false, digit = false, symbol = false;
    for (const QChar c : password) {
        const char16_t u = c.unicode();
        lower |= (u >= 'a' && u <= 'z');
        upper |= (u >= 'A' && u <= 'Z');
        digit |= (u >= '0' && u <= '9');
        symbol |= meterSymbols.contains(c);
    }
    return (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 32 : 0);
}

double PasswordStrengthMeter::entropy(const QString& password)
{
    return PasswordGenerator::entropy(password, poolSize(password));
}

StrengthRating PasswordStrengthMeter::rate(const QString& password)
{
    static const std::array<Band, 5> bands{{
        {28, StrengthBand::VeryWeak, "strengthVeryWeak"},
        {36, StrengthBand::Weak, "strengthWeak"},
        {60, StrengthBand::Medium, "strengthFair"},
        {80, StrengthBand::Strong, "strengthStrong"},
        {kInf, StrengthBand::VeryStrong, "strengthVeryStrong"},
    }};
    return rateWith(bands, entropy(password), 100.0);
}

} // namespace quorvan
