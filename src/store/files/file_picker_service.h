#pragma once

#include "database/models/file_kind.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class SecureFileStorage;

// A file chosen for attaching: its path, name, MIME type and size are what addFile takes.
struct PickedFile {
    QString path;
    QString name;
    QString mimeType;
    qint64 sizeBytes = 0;
    bool operator==(const PickedFile&) const = default;
};

// The platform's dialogs and camera. Core holds no widgets: the window layer provides the real
// one (widgets/kit/qt_file_dialogs.h), tests a scripted one.
class FileDialogs {
  public:
    struct Chosen {
        QUrl url;
        QString name; // as the dialog reports it
    };
    virtual ~FileDialogs() = default;
    // Several files allowed; empty when cancelled.
    virtual QCoro::Task<QList<Chosen>> openFiles(bool imagesOnly) = 0;
    // One file to read, the dialog titled `title` and offering files with these extensions
    // (without their dots; every file when there are none); none when cancelled.
    virtual QCoro::Task<std::optional<Chosen>> openFile(QString title, QStringList extensions) = 0;
    virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) = 0;
    // One folder, the dialog titled `title`; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> openFolder(QString title) = 0;
    // Path of one photo from the rear camera, none when the user took none; fails where the
    // platform has no camera.
    virtual QCoro::Task<std::optional<QString>> capturePhoto() = 0;
};

// Gets files into the application and describes them as PickedFile. No state of its own.
class FilePickerService {
  public:
    explicit FilePickerService(FileDialogs& dialogs) : m_dialogs(dialogs) {}

    // The desktop offers no camera: gallery, then filePicker.
    static QList<FileSource> availableSources();
    QCoro::Task<QList<PickedFile>> pick(FileSource source);
    QCoro::Task<std::optional<PickedFile>> capturePhoto(SecureFileStorage& storage);
    QCoro::Task<std::optional<QString>> pickSavePath(QString title, QString suggestedName);

    // "IMG_20250303_090507.jpeg": local time, lower-cased extension, ".jpg" when none.
    static QString captureName(const QDateTime& localTime, const QString& extension);
    // None when the file does not exist. The MIME type comes from the first bytes' magic number
    // before the name's extension; "application/octet-stream" when neither matches.
    static std::optional<PickedFile> describe(const QString& path, const QString& fallbackName,
                                              const std::optional<QString>& displayName = std::nullopt);

  private:
    FileDialogs& m_dialogs;
};

} // namespace quorvan
