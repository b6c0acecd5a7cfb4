#pragma once

#include "foundation/runtime/task_scope.h"

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QPdfDocument;
class QPdfView;
class QStackedLayout;

namespace quorvan {

// Passwords of protected PDFs for the life of one preview, in memory only: the one last
// handed to the renderer (pending) and those with which a document did open (confirmed).
// Keys carry the file id, so a password typed for one file is never tried on another.
class PdfPasswordMemo {
  public:
    ~PdfPasswordMemo() { clear(); }
    QString offer(const QString& key, const QString& password);
    void loaded(const QString& key, bool succeeded);
    std::optional<QString> passwordFor(const QString& key) const;
    // Overwrites and forgets every password.
    void clear();
    bool isEmpty() const { return m_confirmed.isEmpty() && m_pending.isEmpty(); }
    int confirmedCount() const { return int(m_confirmed.size()); }

  private:
    QHash<QString, QString> m_confirmed;
    QHash<QString, QString> m_pending;
};

// Overwrites a string's characters before it is released.
void wipeString(QString& text);

// One PDF attachment drawn by the platform's PDF renderer, asking for its password when it has
// one. The bytes stay in memory; nothing is written to disk and no password is logged.
class PdfFileViewer : public QWidget {
    Q_OBJECT
  public:
    // Asks for a password (wrong: the last one failed); none gives up.
    using PasswordPrompt =
        std::function<QCoro::Task<std::optional<QString>>(const QWidget*, bool wrongPassword)>;

    PdfFileViewer(QByteArray bytes, QString memoKey, PdfPasswordMemo* memo, std::function<void()> onCancelled,
                  QWidget* parent = nullptr);
    ~PdfFileViewer() override;

    void setPasswordPrompt(PasswordPrompt prompt) { m_prompt = std::move(prompt); }
    // Starts loading (separate from construction so that tests can install a prompt first).
    void start();

    static constexpr double kMaxZoom = 8.0;
    static constexpr int kZoomAnimationMs = 220;
    // The fixed zoom stops; the zooms that fit the current page's width and the whole page into
    // the view count as stops too.
    static const QList<double>& zoomStops();

    bool isReady() const;
    bool failed() const { return m_failed; }
    bool lockedOut() const { return m_locked; }
    // The zoom shown (1.0 draws a page at its printed size), also while the view fits the width.
    double zoom() const;
    // The smallest zoom of the current layout: the whole current page fits into the view.
    double minZoom() const;
    double maxZoom() const { return kMaxZoom; }
    double fitWidthZoom() const;
    double fitPageZoom() const;
    // The stop after (up) or before the current zoom, within minZoom()..maxZoom().
    double nextZoomStop(bool up) const;
    int currentPage() const; // from 1
    int pageCount() const;
    // One stop up or down, animated around the view's centre.
    void zoomIn();
    void zoomOut();
    void zoomTo(double zoom);
    // Fits the current page into the view and brings it to the top.
    void fitPage();
    QPdfView* view() const { return m_view; }
    QPdfDocument* document() const { return m_document; }

  Q_SIGNALS:
    void stateChanged();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void load();
    void applyZoom(double zoom);
    QSizeF pagePixels(int page) const; // at zoom 1
    void onStatus();
    QCoro::Task<void> askAndRetry();
    void showError(bool password);

    QByteArray m_bytes;
    QString m_memoKey;
    PdfPasswordMemo* m_memo;
    std::function<void()> m_onCancelled;
    PasswordPrompt m_prompt;
    QPdfDocument* m_document;
    QBuffer* m_buffer = nullptr;
    QPdfView* m_view;
    QStackedLayout* m_stack;
    QWidget* m_loading;
    QWidget* m_error = nullptr;
    int m_attempts = 0;
    bool m_failed = false;
    bool m_locked = false;
    bool m_passwordUsed = false;
    bool m_asking = false;
    QVariantAnimation m_zoomAnimation;
    TaskScope m_tasks{QStringLiteral("PdfFileViewer")};
};

// The PDF control bar: zoom, zoom readout, page readout, fit, full screen.
QWidget* pdfViewerControls(PdfFileViewer* viewer, bool fullScreen, std::function<void()> toggleFullScreen);

} // namespace quorvan
