#pragma once

#include "widgets/files/file_view_services.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

class QWidget;

namespace quorvan {

// One program the desktop hand-off tries after the URL launcher.
struct OpenCommand {
    QString program;
    QStringList arguments;
    bool operator==(const OpenCommand&) const = default;
};

// Every action the window takes on attachments: save a plain copy, delete, open in another
// program, rename, send, pick and attach. Each reads the data key once when it needs it, shows
// its own dialogs and notices (only while the calling view still exists) and reports a plain
// result.
class FileActions {
  public:
    static constexpr qint64 kMaxFileBytes = 26214400;

    // "512 B", "2 KB", "25.0 MB": ASCII digits in every language, no gigabyte step.
    static QString formatSize(qint64 bytes);
    // The last path segment, trimmed; "file" for nothing, "." or "..".
    static QString downloadFileName(const QString& name);
    // "Bank - Main- 2024.txt" for "Bank / Main: 2024"; "item.txt" for nothing.
    static QString itemTextFileName(const QString& title);
    static QList<OpenCommand> linuxOpenCommands(const QString& path);

    // The extension a plain copy for another program may carry: "." and 1-16 of [a-z0-9] from
    // the name, else "".
    static QString safeOpenExtension(const QString& name);
    // Launchers, scripts and programs are never handed to the desktop opener.
    static bool mayOpenExternally(const QString& name, const QString& mimeType);

    static QCoro::Task<void> downloadFile(const QWidget* context, FileViewServices s, VaultFile file);
    static QCoro::Task<bool> deleteFile(const QWidget* context, FileViewServices s, VaultFile file);
    static QCoro::Task<int> deleteFiles(const QWidget* context, FileViewServices s, QList<VaultFile> files);
    static QCoro::Task<void> openExternally(const QWidget* context, FileViewServices s, VaultFile file);
    static QCoro::Task<bool> renameFile(const QWidget* context, FileViewServices s, VaultFile file);
    static QCoro::Task<void> sendFile(const QWidget* context, FileViewServices s, VaultFile file);
    static QCoro::Task<void> sendFiles(const QWidget* context, FileViewServices s, QList<VaultFile> files);
    static QCoro::Task<void> sendItem(const QWidget* context, FileViewServices s, QList<VaultFile> files,
                                      QString text, QString title);

    // Attaching.
    static QCoro::Task<QList<PickedFile>> pickFiles(const QWidget* context, FileViewServices s,
                                                    FileSource source);
    static QCoro::Task<QList<VaultFile>> addFiles(const QWidget* context, FileViewServices s, QString itemId,
                                                  FileSource source);
    // How a file left out for its size is told. After a save that also closes the editor, the one
    // file's notice must say that it was left out, not only the limit.
    enum class SizeNotice { byPickedCount, counted };
    static QCoro::Task<QList<VaultFile>> attachPicked(const QWidget* context, FileViewServices s,
                                                      QString itemId, QList<PickedFile> picked,
                                                      SizeNotice sizeNotice = SizeNotice::byPickedCount);

    // URL launcher first, then the open commands in order; true when a program took the file.
    static QCoro::Task<bool> launchOnDesktop(FileViewServices s, QString path);
};

// Icon, label and tooltip of a file source.
struct FileSourcePresentation {
    static QString icon(FileSource source);
    static QString label(FileSource source, bool singleSource);
    static QString tooltip(FileSource source, bool singleSource);
};

bool isFileAvailable(const VaultFile& file);

} // namespace quorvan
