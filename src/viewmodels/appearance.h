#pragma once

#include <QRgb>
#include <QString>

#include <optional>

namespace quorvan {

inline constexpr QRgb kDefaultPrimaryColor = 0xFFE33241;
inline constexpr double kDefaultCornerRadius = 8.0;

enum class ThemeMode { system, light, dark };
QString toString(ThemeMode mode);
ThemeMode themeModeFromString(const QString& text);

// The appearance settings every house view reads. The settings view model owns the stored
// values; the shell pushes them to the theme whenever they change.
struct Appearance {
    QRgb primaryColor = kDefaultPrimaryColor;
    ThemeMode themeMode = ThemeMode::system;
    QString borderStyle = QStringLiteral("flat");
    double borderRadius = kDefaultCornerRadius;
    // None: the default font of the interface language.
    std::optional<QString> fontFamily;
    double appScale = 1.0;

    // Radius of the themed shapes, header dialogs and most house views: 0 when "flat".
    double cornerRadius() const { return borderStyle == QLatin1String("flat") ? 0.0 : borderRadius; }
    // Radius of views that round only for "rounded" (plain dialogs, search fields, tiles).
    double roundedOnlyRadius() const { return borderStyle == QLatin1String("rounded") ? borderRadius : 0.0; }

    bool operator==(const Appearance&) const = default;
};

} // namespace quorvan
