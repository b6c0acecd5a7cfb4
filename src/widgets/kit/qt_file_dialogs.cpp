/*
 * Runs the file dialogs through QFileDialog's static calls, which block until the user has
 * answered; the coroutines therefore finish without awaiting anything. The dialogs share one
 * remembered folder: startFolder() reads it before a dialog opens, and a successful choice updates
 * it afterwards. A cancelled dialog gives an empty list or nullopt and leaves the folder as it
 * was.
 */
#include "widgets/kit/qt_file_dialogs.h"

#include "store/files/file_store_error.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>

namespace quorvan {

// The QPointer turns null when the parent widget is destroyed, so later dialogs fall back to the
// active window instead of using a dangling pointer. The result is null when no window is active
// either.
QWidget* QtFileDialogs::parentWindow() const
{
    return m_parent ? m_parent.data() : QApplication::activeWindow();
}

QString QtFileDialogs::startFolder() const
{
    // The folder is checked at each use, since it may have been deleted or unmounted after it was
    // remembered.
    if (!m_lastFolder.isEmpty() && QFileInfo(m_lastFolder).isDir()) {
        return m_lastFolder;
    }
    return documentsFolder();
}

QString QtFileDialogs::documentsFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

// The file name is cut off: /data/in/a.csv leaves /data/in. A URL that is not local changes
// nothing.
void QtFileDialogs::remember(const QUrl& chosen)
{
    if (chosen.isLocalFile()) {
        m_lastFolder = QFileInfo(chosen.toLocalFile()).absolutePath();
    }
}

// An empty extension list would give "Title ()", which is why openFile() passes an empty filter in
// that case instead of calling this.
QString QtFileDialogs::nameFilter(const QString& title, const QStringList& extensions)
{
    QStringList patterns;
    for (const QString& extension : extensions) {
        patterns.append(QStringLiteral("*.") + extension);
    }
    return title + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QCoro::Task<QList<FileDialogs::Chosen>> QtFileDialogs::openFiles(bool imagesOnly)
{
    QString filter;
    // Otherwise the filter stays empty and the dialog does not restrict the file types.
    if (imagesOnly) {
        QStringList formats;
        for (const QByteArray& format : QImageReader::supportedImageFormats()) {
            formats.append(QString::fromLatin1(format));
        }
        filter = nameFilter(QStringLiteral("Images"), formats);
    }
    const QList<QUrl> urls =
        QFileDialog::getOpenFileUrls(parentWindow(), QString(), QUrl::fromLocalFile(startFolder()), filter);
    QList<Chosen> chosen;
    for (const QUrl& url : urls) {
        chosen.append(
            Chosen{url, url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.fileName()});
    }
    // A cancelled dialog returns an empty list, on which first() must not be called. Of several
    // files, the first one decides the folder.
    if (!urls.isEmpty()) {
        remember(urls.first());
    }
    co_return chosen;
}

QCoro::Task<std::optional<FileDialogs::Chosen>> QtFileDialogs::openFile(QString title, QStringList extensions)
{
    const QUrl url =
        QFileDialog::getOpenFileUrl(parentWindow(), title, QUrl::fromLocalFile(startFolder()),
                                    extensions.isEmpty() ? QString() : nameFilter(title, extensions));
    if (url.isEmpty()) {
        co_return std::nullopt;
    }
    remember(url);
    co_return Chosen{url, url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.fileName()};
}

QCoro::Task<std::optional<QString>> QtFileDialogs::saveFile(QString title, QString suggestedName)
{
    const QString path =
        QFileDialog::getSaveFileName(parentWindow(), title, QDir(startFolder()).filePath(suggestedName));
    if (path.isEmpty()) {
        co_return std::nullopt;
    }
    // The path is turned into a URL because remember() takes one; it then keeps the folder the
    // file is saved in.
    remember(QUrl::fromLocalFile(path));
    co_return path;
}

// Stores the folder directly instead of through remember(), which would cut off the last part and
// keep the parent: /data for a chosen /data/in.
QCoro::Task<std::optional<QString>> QtFileDialogs::openFolder(QString title)
{
    const QString path = QFileDialog::getExistingDirectory(parentWindow(), title, startFolder());
    if (path.isEmpty()) {
        co_return std::nullopt;
    }
    // The next dialog opens in the chosen folder.
    m_lastFolder = QDir(path).absolutePath();
    co_return path;
}

QCoro::Task<std::optional<QString>> QtFileDialogs::capturePhoto()
{
    throw FileStoreError(QStringLiteral("This platform has no camera"));
    // Never reached, but the co_return makes this function a coroutine, so the exception travels
    // in the task to whoever awaits it instead of leaving the call itself.
    co_return std::nullopt;
}

} // namespace quorvan
