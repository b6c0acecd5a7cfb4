/*
 * Turns the file enums into qualified text such as "FileKind.pdf", reads two of them back, and
 * picks a viewer and a tile kind for a file. The text conversions rest on name tables indexed by
 * the enumerator's numeric value, so writing and reading cannot drift apart. The two choosers
 * lower-case their input and test from the specific to the general, and the first match decides.
 */
#include "database/models/file_kind.h"

#include <array>

namespace quorvan {

namespace {

// Each table must keep the order of its enum in the header: toString indexes it by enumerator
// value, and fromQualified casts the index back. An enumerator added without a name here would
// read past the end.
constexpr std::array kViewerNames{"image", "pdf", "markdown", "csv", "text", "none"};
constexpr std::array kKindNames{"image", "pdf", "other"};
constexpr std::array kSourceNames{"camera", "gallery", "filePicker"};

// The match is exact and case-sensitive. For "FileKind.pdf" the prefix "FileKind." is cut off,
// "pdf" is found at index 1, and Enum(1) is FileKind::pdf. A bare "pdf" or an unknown name gives
// nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> fromQualified(const QString& text, const char* type,
                                  const std::array<const char*, N>& names)
{
    const QString prefix = QString::fromLatin1(type) + QLatin1Char('.');
    if (!text.startsWith(prefix)) {
        return std::nullopt;
    }
    const QString value = text.mid(prefix.size());
    for (std::size_t i = 0; i < N; ++i) {
        if (value == QLatin1String(names[i])) {
            return Enum(i);
        }
    }
    return std::nullopt;
}

bool isOneOf(const QString& value, std::initializer_list<const char*> options)
{
    for (const char* option : options) {
        if (value == QLatin1String(option)) {
            return true;
        }
    }
    return false;
}

} // namespace

QString toString(FileViewerKind kind)
{
    return QStringLiteral("FileViewerKind.") + QLatin1String(kViewerNames[std::size_t(kind)]);
}

QString toString(FileKind kind)
{
    return QStringLiteral("FileKind.") + QLatin1String(kKindNames[std::size_t(kind)]);
}

QString toString(FileSource source)
{
    return QStringLiteral("FileSource.") + QLatin1String(kSourceNames[std::size_t(source)]);
}

std::optional<FileViewerKind> fileViewerKindFromString(const QString& text)
{
    return fromQualified<FileViewerKind>(text, "FileViewerKind", kViewerNames);
}

std::optional<FileKind> fileKindFromString(const QString& text)
{
    return fromQualified<FileKind>(text, "FileKind", kKindNames);
}

FileViewerKind resolveFileViewerKind(const QString& mimeType, const QString& extension)
{
    const QString mime = mimeType.trimmed().toLower();
    const QString ext = extension.toLower();
    if (mime.startsWith(QLatin1String("image/"))) {
        return FileViewerKind::image;
    }
    if (mime == QLatin1String("application/pdf") || ext == QLatin1String(".pdf")) {
        return FileViewerKind::pdf;
    }
    // Markdown and CSV come before the general "text/" test, so a ".md" file sent as "text/plain"
    // still gets the markdown viewer.
    if (isOneOf(mime, {"text/markdown", "text/x-markdown"}) || isOneOf(ext, {".md", ".markdown"})) {
        return FileViewerKind::markdown;
    }
    if (isOneOf(mime, {"text/csv", "text/tab-separated-values"}) || isOneOf(ext, {".csv", ".tsv"})) {
        return FileViewerKind::csv;
    }
    // RTF has to be caught before the "text/" prefix below, which would otherwise show its markup
    // as plain text.
    if (isOneOf(mime, {"text/rtf", "text/richtext"}) || ext == QLatin1String(".rtf")) {
        return FileViewerKind::none;
    }
    if (mime.startsWith(QLatin1String("text/")) || isOneOf(mime, {"application/json", "application/xml"})) {
        return FileViewerKind::text;
    }
    // The extension decides when the MIME type did not: "application/octet-stream" with ".log"
    // ends up as text.
    if (isOneOf(ext, {".txt", ".text", ".log", ".json", ".xml", ".yaml", ".yml", ".ini", ".conf", ".cfg",
                      ".toml", ".env"})) {
        return FileViewerKind::text;
    }
    return FileViewerKind::none;
}

// Looks at the MIME type alone, so it can differ from the viewer chosen above, which also accepts
// a ".pdf" extension.
FileKind fileKindFromMimeType(const QString& mimeType)
{
    const QString mime = mimeType.trimmed().toLower();
    if (mime.startsWith(QLatin1String("image/"))) {
        return FileKind::image;
    }
    return mime == QLatin1String("application/pdf") ? FileKind::pdf : FileKind::other;
}

} // namespace quorvan
