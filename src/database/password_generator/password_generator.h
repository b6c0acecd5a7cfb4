#pragma once

#include "database/models/password_generator_config.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvan {

// How strong a password is, as one of five bands; the label key names the catalogue text.
enum class StrengthBand { VeryWeak, Weak, Medium, Strong, VeryStrong };

struct StrengthRating {
    StrengthBand band = StrengthBand::VeryWeak;
    std::string_view labelKey; // catalogue key such as "strengthStrong"
    double entropyBits = 0.0;
    double fill = 0.0; // bar fill, 0..1
};

// Draws uniform indices for the generator. The default draws from the system's secure
// source with rejection sampling, so no index is favoured.
class RandomIndexSource {
  public:
    // Fills `size` bytes; the default uses the secure generator of the platform.
    using ByteSource = std::function<void(unsigned char* data, std::size_t size)>;

    RandomIndexSource();
    explicit RandomIndexSource(ByteSource bytes);

    // Uniform in [0, bound); bound must be at least 1.
    std::uint32_t below(std::uint32_t bound);

  private:
    ByteSource m_bytes;
};

// Builds random passwords from the chosen character classes and rates their strength.
class PasswordGenerator {
  public:
    static constexpr double kMinLength = PasswordGeneratorConfig::kMinLength;
    static constexpr double kMaxLength = PasswordGeneratorConfig::kMaxLength;
    static const QString kLowercase;
    static const QString kUppercase;
    static const QString kDigits;
    static const QString kSymbols;
    static const QString kSimilar;
    static const QString kAmbiguous;

    // The characters the options allow, in class order.
    static QString pool(const PasswordGeneratorConfig& config);
    static double clampLength(double length);
    // The integer part of the (held) length.
    static int characterCount(const PasswordGeneratorConfig& config);

    static QString generate(const PasswordGeneratorConfig& config, RandomIndexSource& random);
    static QString generate(const PasswordGeneratorConfig& config);

    // Length times log2(pool size); 0 when either is empty.
    static double entropy(const QString& password, int poolSize);
    // Bands of the generator panel (top band from 128 bits, bar full at 128).
    static StrengthRating rateGenerated(double entropyBits);
};

// The strength meter shown under typed passwords; its pool is guessed from the text.
class PasswordStrengthMeter {
  public:
    static int poolSize(const QString& password);
    static double entropy(const QString& password);
    // Bands of the meter (top band from 80 bits, bar full at 100).
    static StrengthRating rate(const QString& password);
};

} // namespace quorvan
