#pragma once

#include "store/files/file_picker_service.h"

#include <QPointer>
#include <QWidget>

namespace quorvan {

// The desktop's file dialogs behind FilePickerService. There is no camera on this platform.
// Without a window of their own, the dialogs open over the active window. They start in the
// folder last used by any of them, and in the user's documents folder before that.
class QtFileDialogs final : public FileDialogs {
  public:
    explicit QtFileDialogs(QWidget* parentWindow = nullptr) : m_parent(parentWindow) {}
    QCoro::Task<QList<Chosen>> openFiles(bool imagesOnly) override;
    QCoro::Task<std::optional<Chosen>> openFile(QString title, QStringList extensions) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override;
    QCoro::Task<std::optional<QString>> openFolder(QString title) override;
    QCoro::Task<std::optional<QString>> capturePhoto() override;

    // Where the next dialog starts.
    QString startFolder() const;
    // The user's documents folder (the home folder where there is none): where a dialog without
    // a folder of its own to remember starts, instead of the process's working folder.
    static QString documentsFolder();
    // Remembers the folder of a chosen file (local files only).
    void remember(const QUrl& chosen);
    // "Import (*.csv *.zip)" for the title "Import" and the extensions "csv" and "zip".
    static QString nameFilter(const QString& title, const QStringList& extensions);

  private:
    QWidget* parentWindow() const;

    QPointer<QWidget> m_parent;
    QString m_lastFolder;
};

} // namespace quorvan
