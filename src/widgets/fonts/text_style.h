#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace quorvan {

// A text style whose unset parts inherit from the style below it.
struct TextStyle {
    std::optional<QString> family;
    QStringList fallbacks;
    std::optional<double> size;
    std::optional<int> weight;
    std::optional<QColor> color;

    // The style as a QFont: the family and its fallbacks, resolved to the registered
    // families, with the size in pixels times `scale`.
    QFont toFont(double scale = 1.0) const;
};

enum class TextRole {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};
inline constexpr int kTextRoleCount = 15;

using TextTheme = std::array<TextStyle, kTextRoleCount>;

inline const TextStyle& styleOf(const TextTheme& theme, TextRole role)
{
    return theme[static_cast<int>(role)];
}

} // namespace quorvan
