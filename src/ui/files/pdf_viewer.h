#pragma once

#include "core/utils/task_scope.h"

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QString>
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

    bool isReady() const;
    bool failed() const { return m_failed; }
    bool lockedOut() const { return m_locked; }
    double zoom() const;
    double minZoom() const { return 0.25; }
    double maxZoom() const { return 8.0; }
    int currentPage() const; // from 1
    int pageCount() const;
    void zoomIn();
    void zoomOut();
    void fitPage();
    QPdfView* view() const { return m_view; }
    QPdfDocument* document() const { return m_document; }

  Q_SIGNALS:
    void stateChanged();

  private:
    void load();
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
    TaskScope m_tasks{QStringLiteral("PdfFileViewer")};
};

// The PDF control bar: zoom, zoom readout, page readout, fit, full screen.
QWidget* pdfViewerControls(PdfFileViewer* viewer, bool fullScreen, std::function<void()> toggleFullScreen);

} // namespace quorvan
