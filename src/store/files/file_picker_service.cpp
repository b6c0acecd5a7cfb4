/*
 * Turns files chosen in a dialog or taken with the camera into PickedFile records. pick() sends
 * the camera source to capturePhoto() and the others to the open dialog; both ways end in
 * describe(), which reads the file's size and first bytes from disk. Choices that are not local
 * files or do not exist are left out without an error.
 */
#include "store/files/file_picker_service.h"

#include "store/files/secure_file_storage.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

namespace quorvan {

namespace {

constexpr auto kOctetStream = "application/octet-stream";

// Content goes before name. A PNG called notes.txt is recognised by its signature as image/png,
// while a text file called data.csv is left to its name and gives text/csv.
QString lookUpMimeType(const QString& name, const std::optional<QByteArray>& head)
{
    static const QMimeDatabase database;
    if (head && !head->isEmpty()) {
        // Plain-text detection from content is a guess, not a magic number: leave it to the name.
        const QMimeType byContent = database.mimeTypeForData(*head);
        if (byContent.isValid() && !byContent.isDefault() &&
            !byContent.inherits(QStringLiteral("text/plain"))) {
            return byContent.name();
        }
    }
    const QList<QMimeType> byName = database.mimeTypesForFileName(name);
    if (!byName.isEmpty()) {
        return byName.first().name();
    }
    return QString::fromLatin1(kOctetStream);
}

} // namespace

QList<FileSource> FilePickerService::availableSources()
{
    return {FileSource::gallery, FileSource::filePicker};
}

QCoro::Task<QList<PickedFile>> FilePickerService::pick(FileSource source)
{
    QList<PickedFile> picked;
    if (source == FileSource::camera) {
        // Default folders will do, as adopting a photo needs nothing but the capture folder.
        SecureFileStorage storage;
        if (auto photo = co_await capturePhoto(storage)) {
            picked.append(*photo);
        }
        co_return picked;
    }
    const QList<FileDialogs::Chosen> chosen = co_await m_dialogs.openFiles(source == FileSource::gallery);
    for (const FileDialogs::Chosen& entry : chosen) {
        if (!entry.url.isLocalFile()) {
            continue;
        }
        const QString path = entry.url.toLocalFile();
        // An empty dialog name is passed as no display name, so that describe() takes the file
        // name from the path; as a display name it would win and stay empty.
        if (auto file =
                describe(path, entry.name, entry.name.isEmpty() ? std::nullopt : std::optional(entry.name))) {
            picked.append(*file);
        }
    }
    co_return picked;
}

QCoro::Task<std::optional<PickedFile>> FilePickerService::capturePhoto(SecureFileStorage& storage)
{
    const auto taken = co_await m_dialogs.capturePhoto();
    if (!taken) {
        co_return std::nullopt;
    }
    // Moved before it is described, so the path in the result is the final one. Throws
    // FileStoreError when the photo can be neither moved nor copied.
    const QString adopted = storage.adoptCapture(*taken);
    const QString name = captureName(QDateTime::currentDateTime(), SecureFileStorage::extensionOf(adopted));
    co_return describe(adopted, QFileInfo(*taken).fileName(), name);
}

QCoro::Task<std::optional<QString>> FilePickerService::pickSavePath(QString title, QString suggestedName)
{
    co_return co_await m_dialogs.saveFile(std::move(title), std::move(suggestedName));
}

QString FilePickerService::captureName(const QDateTime& localTime, const QString& extension)
{
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    // The extension brings its own dot, as extensionOf() returns it: ".JPG" becomes ".jpg".
    const QString ext = extension.isEmpty() ? QStringLiteral(".jpg") : extension.toLower();
    return QStringLiteral("IMG_%1%2%3_%4%5%6")
               .arg(date.year())
               .arg(date.month(), 2, 10, QLatin1Char('0'))
               .arg(date.day(), 2, 10, QLatin1Char('0'))
               .arg(time.hour(), 2, 10, QLatin1Char('0'))
               .arg(time.minute(), 2, 10, QLatin1Char('0'))
               .arg(time.second(), 2, 10, QLatin1Char('0')) +
           ext;
}

std::optional<PickedFile> FilePickerService::describe(const QString& path, const QString& fallbackName,
                                                      const std::optional<QString>& displayName)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        return std::nullopt;
    }
    QString name = displayName.value_or(info.fileName());
    if (name.isEmpty()) {
        name = fallbackName;
    }
    std::optional<QByteArray> head;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Enough for signatures at the very start of a file. A file that cannot be opened is not
        // dropped; its type then comes from the name.
        head = file.read(12);
    }
    return PickedFile{path, name, lookUpMimeType(name, head), info.size()};
}

} // namespace quorvan
