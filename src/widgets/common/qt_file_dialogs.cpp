/*
 * Runs Qt's own file dialogs and hands back the chosen files or path as coroutine results. The
 * dialogs run their own event loop while open, so none of these coroutines suspends.
 */
#include "widgets/common/qt_file_dialogs.h"

#include "store/files/file_store_error.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>

namespace quorvan {

QWidget* QtFileDialogs::parentWindow() const
{
    // A parent destroyed in the meantime reads as null here, and the active window takes its
    // place.
    return m_parent ? m_parent.data() : QApplication::activeWindow();
}

QCoro::Task<QList<FileDialogs::Chosen>> QtFileDialogs::openFiles(bool imagesOnly)
{
    QString filter;
    if (imagesOnly) {
        QStringList patterns;
        for (const QByteArray& format : QImageReader::supportedImageFormats()) {
            // With the formats png and jpg the filter becomes "Images (*.png *.jpg)".
            patterns.append(QStringLiteral("*.") + QString::fromLatin1(format));
        }
        filter = QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
    }
    const QList<QUrl> urls = QFileDialog::getOpenFileUrls(parentWindow(), QString(), QUrl(), filter);
    QList<Chosen> chosen;
    for (const QUrl& url : urls) {
        chosen.append(
            Chosen{url, url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.fileName()});
    }
    co_return chosen;
}

QCoro::Task<std::optional<QString>> QtFileDialogs::saveFile(QString title, QString suggestedName)
{
    const QString path = QFileDialog::getSaveFileName(parentWindow(), title, suggestedName);
    // A cancelled dialog gives an empty path, which becomes no result.
    co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

QCoro::Task<std::optional<QString>> QtFileDialogs::capturePhoto()
{
    // The co_return below makes this a coroutine, so the error surfaces where the task is awaited.
    throw FileStoreError(QStringLiteral("This platform has no camera"));
    co_return std::nullopt;
}

} // namespace quorvan
