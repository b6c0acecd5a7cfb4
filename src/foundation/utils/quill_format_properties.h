#pragma once

#include <QTextFormat>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

class QTextCharFormat;
class QTextBlock;
class QTextBlockFormat;

// Shared between the Delta reader/writer and the editor's formatting: the format properties
// that carry what the writer reads back, and the way each known attribute is shown.
namespace quorvan::quill_detail {

inline constexpr int kStoredAttributes = QTextFormat::UserProperty + 1; // attributes object as JSON text
inline constexpr int kEmbed = QTextFormat::UserProperty + 2;            // embed object as JSON text
inline constexpr int kSizeName = QTextFormat::UserProperty + 3;         // "small", "large", "huge"
inline constexpr int kCode = QTextFormat::UserProperty + 4;
inline constexpr int kBlockquote = QTextFormat::UserProperty + 5;
inline constexpr int kListKind = QTextFormat::UserProperty + 6; // list value as written

// Shows one known attribute on a format; false when the name is not a known one.
bool applyInlineAttribute(QTextCharFormat& format, const std::string& name,
                          const nlohmann::ordered_json& value);
bool applyBlockAttribute(QTextBlockFormat& format, const std::string& name,
                         const nlohmann::ordered_json& value);
// The attribute as a format or line shows it; none when it is not set or not known.
std::optional<nlohmann::ordered_json> readInlineAttribute(const QTextCharFormat& format,
                                                          const std::string& name);
std::optional<nlohmann::ordered_json> readBlockAttribute(const QTextBlock& block, const std::string& name);

} // namespace quorvan::quill_detail
