#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// The built-in viewer of the full-screen preview, or none.
enum class FileViewerKind { image, pdf, markdown, csv, text, none };
// The tile and icon of a file.
enum class FileKind { image, pdf, other };
// Where files come from when attaching.
enum class FileSource { camera, gallery, filePicker };

// "FileViewerKind.pdf", "FileKind.image", "FileSource.gallery".
QString toString(FileViewerKind kind);
QString toString(FileKind kind);
QString toString(FileSource source);
std::optional<FileViewerKind> fileViewerKindFromString(const QString& text);
std::optional<FileKind> fileKindFromString(const QString& text);

// The viewer for a MIME type and a lower-case extension with its dot.
FileViewerKind resolveFileViewerKind(const QString& mimeType, const QString& extension);
FileKind fileKindFromMimeType(const QString& mimeType);

} // namespace quorvan
