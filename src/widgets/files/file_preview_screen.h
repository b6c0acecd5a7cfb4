#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/files/file_image_view.h"
#include "widgets/files/file_view_services.h"
#include "widgets/files/pdf_viewer.h"
#include "widgets/files/text_viewers.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QShortcut;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class FilePager;

// The full-window pager over one item's attachments: one file at a time in its built-in
// viewer, the file actions, paging with buttons, keys and swipes (the neighbouring files slide
// in), zoom and full-screen mode; follows the vault's changes to the files while open. Closing yields
// true when the file list was changed here or elsewhere.
class FilePreviewScreen : public QWidget {
    Q_OBJECT
  public:
    FilePreviewScreen(FileViewServices services, VaultFile file, QList<VaultFile> files, bool readOnly,
                      QWidget* parent = nullptr);
    ~FilePreviewScreen() override;

    static QCoro::Task<bool> open(const QWidget* context, FileViewServices services, VaultFile file,
                                  QList<VaultFile> files, bool readOnly);

    // State, for callers and tests.
    const QList<VaultFile>& files() const { return m_files; }
    int index() const { return m_index; }
    const VaultFile& currentFile() const { return m_files[m_index]; }
    bool isLoading() const { return m_loading; }
    bool hasBytes() const { return m_bytes.has_value(); }
    std::optional<QString> errorText() const { return m_error; }
    bool changed() const { return m_changed; }
    bool isFullScreen() const { return m_fullScreen; }
    bool controlsVisible() const { return m_controlsVisible; }
    bool pdfPasswordCancelled() const { return m_pdfCancelled; }
    TextScaleController* textScale() const { return m_textScale; }
    PdfPasswordMemo& pdfPasswords() { return m_memo; }
    FileImageView* imageView() const;
    PdfFileViewer* pdfViewer() const;
    QWidget* body() const { return m_body; }
    FilePager* pager() const { return m_pager; }
    // Whether the current viewer keeps horizontal drags (paging by swipe is off then).
    bool pageOwnsHorizontalDrag() const;
    // How long the last load took from the page change to the bytes (milliseconds).
    qint64 lastLoadMs() const { return m_lastLoadMs; }
    // Whether the picture of this file (current or a neighbour) is decoded and ready to show.
    bool hasDecodedPicture(const QString& fileId) const { return m_decoded.contains(fileId); }

    void step(int delta);
    void showPage(int index);
    void setFullScreen(bool on);
    void retryPdf();
    // A close request: leaves full-screen mode first.
    void requestClose();
    // Test seam: the password prompt every PDF page of this screen uses; the application uses the house
    // password dialog.
    void setPdfPasswordPrompt(PdfFileViewer::PasswordPrompt prompt) { m_pdfPrompt = std::move(prompt); }

  Q_SIGNALS:
    void pageShown();
    void loaded();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QCoro::Task<void> load();
    void prefetchNeighbours(SecretKeyPtr key);
    QCoro::Task<void> prefetch(QString fileId, SecretKeyPtr key);
    // Decodes the picture for the page area on a worker thread, or takes the one decoded before.
    QCoro::Task<FileImageView::Fitted> decodedPicture(QString fileId, QByteArray bytes);
    QSize pictureTarget() const;
    // Drops decoded pictures of files that are neither the current one nor a neighbour.
    void pruneDecoded();
    QCoro::Task<void> reloadFiles();
    void replaceFiles(QList<VaultFile> files);
    void removeCurrent();
    QCoro::Task<void> onMenu(QString action);
    void rebuildAppBar();
    void rebuildBody();
    void rebuildControls();
    // Swiping is off while the image is zoomed, the viewer needs sideways drags, or there is one file.
    void updatePaging();
    // What the file `delta` places away shows while it is swiped into view.
    QWidget* neighbourPage(int delta);
    void placeControls();
    void buildShortcuts();
    void updateShortcuts();
    bool usable() const;
    void imageZoomIn();
    void imageZoomOut();
    void fitCurrent();
    void fillScreen(bool on);

    FileViewServices m_s;
    bool m_readOnly;
    QList<VaultFile> m_files;
    int m_index = 0;
    std::optional<QByteArray> m_bytes;
    // Pictures decoded for the page area, by file id: the current file and its neighbours, so
    // paging to a neighbour shows it without decoding on the interface thread.
    QHash<QString, FileImageView::Fitted> m_decoded;
    bool m_loading = true;
    std::optional<QString> m_error;
    bool m_changed = false;
    bool m_fullScreen = false;
    bool m_controlsVisible = true;
    QPointer<QWidget> m_window;
    Qt::WindowStates m_windowStateBeforeFullScreen;
    bool m_pdfCancelled = false;
    int m_pdfReload = 0;
    qint64 m_lastLoadMs = 0;
    qint64 m_pageShownAt = 0;
    PdfPasswordMemo m_memo;
    PdfFileViewer::PasswordPrompt m_pdfPrompt;
    TextScaleController* m_textScale;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_appBar = nullptr;
    FilePager* m_pager = nullptr;
    QWidget* m_pageArea = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_controls = nullptr;
    QList<QShortcut*> m_navShortcuts;
    QList<QShortcut*> m_viewShortcuts;
    TaskScope m_tasks{QStringLiteral("FilePreviewScreen")};
};

} // namespace quorvan
