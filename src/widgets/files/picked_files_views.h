#pragma once

#include "foundation/runtime/task_scope.h"
#include "store/files/file_picker_service.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QToolButton;
class QGridLayout;

namespace quorvan {

class SecureFileStorage;

// The square thumbnail of a file not yet in the vault, read from its path, with a remove
// button in its corner and optionally its name below.
class PickedFileThumb : public QWidget {
    Q_OBJECT
  public:
    PickedFileThumb(PickedFile file, std::function<void()> onTap, std::function<void()> onRemove,
                    QString removeTooltip, std::optional<int> size, bool showName, QWidget* parent = nullptr);
    const PickedFile& file() const { return m_file; }
    bool hasPicture() const { return !m_picture.isNull(); }
    QToolButton* removeButton() const { return m_remove; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    int edge() const;

    PickedFile m_file;
    std::function<void()> m_onTap;
    std::optional<int> m_size;
    bool m_showName;
    QImage m_picture;
    QToolButton* m_remove;
};

// A pager over picked files: images large with zoom, other files as icon and size; the
// current file can be removed (reported through onRemove). Closes when the last one goes.
class PickedFilesPreviewScreen : public QWidget {
    Q_OBJECT
  public:
    PickedFilesPreviewScreen(QList<PickedFile> files, int initialIndex,
                             std::function<void(const PickedFile&)> onRemove,
                             std::optional<QString> removeTooltip = std::nullopt, QWidget* parent = nullptr);
    static QCoro::Task<void> open(const QWidget* context, QList<PickedFile> files, int initialIndex,
                                  std::function<void(const PickedFile&)> onRemove,
                                  std::optional<QString> removeTooltip = std::nullopt);

    int index() const { return m_index; }
    const QList<PickedFile>& files() const { return m_files; }
    QString positionText() const;
    void showPage(int index);
    void removeCurrent();
    QWidget* page() const { return m_page; }

  private:
    void rebuild();

    QList<PickedFile> m_files;
    int m_index = 0;
    std::function<void(const PickedFile&)> m_onRemove;
    std::optional<QString> m_removeTooltip;
    QWidget* m_page = nullptr;
};

// Photos taken for an item, reviewed before they are added: take another, view, remove with
// undo, use them or discard them all. Every photo not handed back is deleted when it closes.
class CaptureReviewScreen : public QWidget {
    Q_OBJECT
  public:
    using TakePhoto = std::function<QCoro::Task<std::optional<PickedFile>>()>;

    CaptureReviewScreen(QList<PickedFile> photos, SecureFileStorage* storage, TakePhoto takePhoto,
                        QWidget* parent = nullptr);
    ~CaptureReviewScreen() override;

    // The whole loop: first photo, then the review; the photos to use (empty when none).
    static QCoro::Task<QList<PickedFile>> capture(const QWidget* context, SecureFileStorage* storage,
                                                  TakePhoto takePhoto);

    const QList<PickedFile>& photos() const { return m_photos; }
    const QList<PickedFile>& discarded() const { return m_discarded; }
    bool isBusy() const { return m_busy; }
    QString titleText() const;

    QCoro::Task<void> takeAnother();
    void remove(const PickedFile& photo);
    void undoRemove(const PickedFile& photo);
    QCoro::Task<void> leave();
    void use();
    // Deletes the photos not handed back (once; also when the screen goes away).
    void discardLeftovers();

  private:
    void rebuild();

    QList<PickedFile> m_photos;
    QList<PickedFile> m_discarded;
    QHash<QString, int> m_removedAt;
    SecureFileStorage* m_storage;
    TakePhoto m_takePhoto;
    bool m_used = false;
    bool m_busy = false;
    bool m_closed = false;
    bool m_leftoversGone = false;
    QWidget* m_content = nullptr;
    TaskScope m_tasks{QStringLiteral("CaptureReviewScreen")};
};

} // namespace quorvan
