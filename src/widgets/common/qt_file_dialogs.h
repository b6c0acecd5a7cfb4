#pragma once

#include "store/files/file_picker_service.h"

#include <QPointer>
#include <QWidget>

namespace quorvan {

// The desktop's file dialogs behind FilePickerService. There is no camera on this platform.
// Without a window of their own, the dialogs open over the active window.
class QtFileDialogs final : public FileDialogs {
  public:
    explicit QtFileDialogs(QWidget* parentWindow = nullptr) : m_parent(parentWindow) {}
    QCoro::Task<QList<Chosen>> openFiles(bool imagesOnly) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override;
    QCoro::Task<std::optional<QString>> capturePhoto() override;

  private:
    QWidget* parentWindow() const;

    QPointer<QWidget> m_parent;
};

} // namespace quorvan
