/*
 * Shows a PDF held in memory, asks for its password as often as needed, and builds the zoom and
 * page controls. start() tries a password already confirmed in the PdfPasswordMemo, then calls
 * load(); the outcome reaches onStatus(), which shows the pages, starts askAndRetry() or shows an
 * error panel. askAndRetry() sets the next password and loads again, until the document opens, the
 * prompt is cancelled or another error occurs. The memo holds a password as pending until the
 * document is ready. stateChanged tells the controls to catch up.
 */
#include "ui/files/pdf_viewer.h"

#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/icons.h"
#include "ui/common/themed_label.h"
#include "ui/files/file_dialogs_parts.h"
#include "ui/files/viewer_bars.h"

#include <QBoxLayout>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QSignalBlocker>
#include <QStackedLayout>

#include <cmath>

namespace quorvan {

namespace k = l10n::key;

// The string gets a buffer of its own before it is zeroed, so other QStrings sharing the text keep
// it. loaded() relies on this: the password it has just stored survives the wipe of its local
// copy.
void wipeString(QString& text)
{
    text.detach();
    std::fill(text.begin(), text.end(), QChar(u'\0'));
    text.clear();
}

// Holds the password as pending until loaded() reports the outcome; a second offer for the same
// key wipes and replaces the first. The password is returned unchanged.
QString PdfPasswordMemo::offer(const QString& key, const QString& password)
{
    if (auto it = m_pending.find(key); it != m_pending.end()) {
        wipeString(*it);
    }
    m_pending.insert(key, password);
    return password;
}

// Settles the pending password: success moves it to the confirmed ones, failure drops it and
// leaves an earlier confirmed one in place. With nothing pending, as for a document without a
// password, the call has no effect.
void PdfPasswordMemo::loaded(const QString& key, bool succeeded)
{
    auto it = m_pending.find(key);
    if (it == m_pending.end()) {
        return;
    }
    QString password = *it;
    wipeString(*it);
    m_pending.erase(it);
    if (succeeded) {
        if (auto old = m_confirmed.find(key); old != m_confirmed.end()) {
            wipeString(*old);
        }
        m_confirmed.insert(key, password);
    }
    wipeString(password);
}

// Looks at confirmed passwords only, so one that is still being tried is not handed out.
std::optional<QString> PdfPasswordMemo::passwordFor(const QString& key) const
{
    if (auto it = m_confirmed.constFind(key); it != m_confirmed.constEnd()) {
        return *it;
    }
    return std::nullopt;
}

void PdfPasswordMemo::clear()
{
    for (QString& p : m_confirmed) {
        wipeString(p);
    }
    for (QString& p : m_pending) {
        wipeString(p);
    }
    m_confirmed.clear();
    m_pending.clear();
}

PdfFileViewer::PdfFileViewer(QByteArray bytes, QString memoKey, PdfPasswordMemo* memo,
                             std::function<void()> onCancelled, QWidget* parent)
    : QWidget(parent), m_bytes(std::move(bytes)), m_memoKey(std::move(memoKey)), m_memo(memo),
      m_onCancelled(std::move(onCancelled)), m_prompt(askPdfPassword), m_document(new QPdfDocument(this))
{
    setObjectName(QStringLiteral("pdfFileViewer"));
    m_stack = new QStackedLayout(this);
    // The first widget added to a stacked layout becomes the current one, so this panel shows
    // until onStatus() switches to the pages or showError() to an error.
    m_loading = fileMessagePanel(QStringLiteral("hourglass_empty"), QString(), QString());
    m_stack->addWidget(m_loading);
    m_view = new QPdfView;
    m_view->setObjectName(QStringLiteral("pdfView"));
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setDocumentMargins(QMargins(24, 24, 24, 24));
    m_view->setPageSpacing(24);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    auto paintBackground = [this] {
        const ColorScheme& c = currentTheme().scheme;
        m_view->setStyleSheet(
            QStringLiteral("QPdfView{background:%1;border:0;}")
                .arg((c.surfaceContainerLow.isValid() ? c.surfaceContainerLow : c.surface).name()));
    };
    paintBackground();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, paintBackground);
    m_stack->addWidget(m_view);
    connect(m_document, &QPdfDocument::statusChanged, this, &PdfFileViewer::onStatus);
    connect(m_view, &QPdfView::zoomFactorChanged, this, &PdfFileViewer::stateChanged);
    connect(m_view->pageNavigator(), &QPdfPageNavigator::currentPageChanged, this,
            &PdfFileViewer::stateChanged);
}

PdfFileViewer::~PdfFileViewer()
{
    // The document was created before the view, so Qt's child clean-up would delete it first; the
    // view lets go of it here, while both still exist.
    m_view->setDocument(nullptr);
}

void PdfFileViewer::start()
{
    // A password confirmed earlier in this preview opens the document without asking.
    if (const std::optional<QString> known = m_memo ? m_memo->passwordFor(m_memoKey) : std::nullopt) {
        // The remembered password counts as an attempt. If it is rejected, askAndRetry() sees a
        // count above zero, skips the memo and prompts with the retry flag set.
        ++m_attempts;
        QString p = *known;
        m_memo->offer(m_memoKey, p);
        m_document->setPassword(p);
        wipeString(p);
        m_passwordUsed = true;
    }
    load();
}

void PdfFileViewer::load()
{
    QBuffer* previous = m_buffer;
    // The buffer reads m_bytes without copying them, so the bytes must stay unchanged while the
    // document is in use. Each attempt gets a fresh buffer that starts at position 0.
    m_buffer = new QBuffer(&m_bytes, this);
    m_buffer->open(QIODevice::ReadOnly);
    // The outcome arrives through statusChanged, also when loading ends at once.
    m_document->load(m_buffer);
    // The old buffer is released only after the document has been given the new one, since it may
    // read from the old one until then.
    if (previous) {
        previous->deleteLater();
    }
}

void PdfFileViewer::onStatus()
{
    const QPdfDocument::Status status = m_document->status();
    if (status == QPdfDocument::Status::Ready) {
        if (m_memo) {
            m_memo->loaded(m_memoKey, true);
        }
        // The renderer has what it needs; the password does not stay with the document.
        if (m_passwordUsed) {
            // Signals stay blocked while the password is cleared, so nothing connected to the
            // document reacts to this change.
            QSignalBlocker block(m_document);
            m_document->setPassword(QString());
        }
        if (m_view->document() != m_document) {
            m_view->setDocument(m_document);
        }
        m_stack->setCurrentWidget(m_view);
        Q_EMIT stateChanged();
        return;
    }
    // Other states are steps on the way; a later statusChanged brings the result.
    if (status != QPdfDocument::Status::Error) {
        return;
    }
    if (m_document->error() == QPdfDocument::Error::IncorrectPassword) {
        // One prompt at a time: further error signals are ignored while askAndRetry() is waiting
        // for an answer.
        if (!m_asking) {
            m_asking = true;
            m_tasks.start(askAndRetry(), "ask for the PDF password");
        }
        return;
    }
    // The file failed for a reason other than its password, so the pending one is dropped without
    // being confirmed.
    if (m_memo) {
        m_memo->loaded(m_memoKey, false);
    }
    showError(false);
}

QCoro::Task<void> PdfFileViewer::askAndRetry()
{
    const auto alive = m_tasks.guard();
    // n is the number of earlier attempts. Without a remembered password the first round has n = 0
    // and prompts with false; after a wrong answer n = 1 and the prompt gets true. The memo is
    // consulted only at n = 0.
    const int n = m_attempts++;
    std::optional<QString> password = m_memo && n == 0 ? m_memo->passwordFor(m_memoKey) : std::nullopt;
    if (n > 0 || !password) {
        password = co_await m_prompt(this, n > 0);
        // The viewer can go away while the prompt is open, so the guard is checked before any
        // member is touched again.
        alive.check();
    }
    // Cleared before load(), because loading may fail at once and a wrong password must then be
    // able to start the next prompt.
    m_asking = false;
    if (!password) {
        if (m_memo) {
            // After a wrong answer the rejected password is still pending in the memo; cancelling
            // drops it.
            m_memo->loaded(m_memoKey, false);
        }
        showError(true);
        if (m_onCancelled) {
            m_onCancelled();
        }
        co_return;
    }
    if (m_memo) {
        m_memo->offer(m_memoKey, *password);
    }
    m_document->setPassword(*password);
    wipeString(*password);
    m_passwordUsed = true;
    load();
}

// Shows the locked panel when password is true and the failure panel otherwise. The flags and the
// panel are in place before stateChanged goes out, so listeners read the new state. An earlier
// error panel is removed first, which keeps at most one in the stack.
void PdfFileViewer::showError(bool password)
{
    m_failed = !password;
    m_locked = password;
    if (m_error) {
        m_stack->removeWidget(m_error);
        m_error->deleteLater();
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_error = fileMessagePanel(password ? QStringLiteral("lock") : QStringLiteral("error_outline"), QString(),
                               l10n.text(password ? k::filesPdfLocked : k::filesOpenFailed));
    m_error->setObjectName(password ? QStringLiteral("pdfLocked") : QStringLiteral("pdfFailed"));
    m_stack->addWidget(m_error);
    m_stack->setCurrentWidget(m_error);
    Q_EMIT stateChanged();
}

bool PdfFileViewer::isReady() const
{
    // Status alone is not enough: the view receives the document only in onStatus(), and the zoom
    // and page calls act on the view.
    return m_document->status() == QPdfDocument::Status::Ready && m_view->document() == m_document;
}

double PdfFileViewer::zoom() const
{
    return m_view->zoomFactor();
}

int PdfFileViewer::currentPage() const
{
    // The navigator counts pages from 0, so its page 0 is reported as 1, in line with pageCount().
    return m_view->pageNavigator()->currentPage() + 1;
}

int PdfFileViewer::pageCount() const
{
    return m_document->pageCount();
}

void PdfFileViewer::zoomIn()
{
    if (!isReady()) {
        return;
    }
    // The fit mode has to be left first, or the view would go on sizing pages to the window
    // instead of by the factor. From 100% one step gives 125% and the next 156.25%, up to
    // maxZoom().
    m_view->setZoomMode(QPdfView::ZoomMode::Custom);
    m_view->setZoomFactor(std::min(maxZoom(), zoom() * 1.25));
}

void PdfFileViewer::zoomOut()
{
    if (!isReady()) {
        return;
    }
    m_view->setZoomMode(QPdfView::ZoomMode::Custom);
    // Dividing by the same 1.25 undoes one zoomIn() step, from 125% back to 100%, and stops at
    // minZoom().
    m_view->setZoomFactor(std::max(minZoom(), zoom() / 1.25));
}

void PdfFileViewer::fitPage()
{
    if (!isReady()) {
        return;
    }
    m_view->setZoomMode(QPdfView::ZoomMode::FitInView);
    // The constructor listens to zoomFactorChanged but not to a change of zoom mode, so the change
    // is announced here.
    Q_EMIT stateChanged();
}

QWidget* pdfViewerControls(PdfFileViewer* viewer, bool fullScreen, std::function<void()> toggleFullScreen)
{
    QPointer<PdfFileViewer> v(viewer);
    auto build = [v, fullScreen, toggleFullScreen]() -> QWidget* {
        // ready is true only while the viewer exists, so the expressions below that test it first
        // can use v directly.
        const bool ready = v && v->isReady();
        const AppLocalizations l10n = AppLocalizations::of(v);
        // Binds a viewer method to a button through the QPointer, so a click after the viewer is
        // gone does nothing.
        auto act = [v](void (PdfFileViewer::*f)()) {
            return std::function<void()>([v, f] {
                if (v) {
                    (v.data()->*f)();
                }
            });
        };
        QList<QWidget*> c;
        // The 0.001 margin absorbs rounding left by repeated steps of 1.25: a zoom a hair above
        // the minimum counts as the minimum, and the button gets an empty action. Zooming in uses
        // the same margin below the maximum.
        c << viewerBarButton(QStringLiteral("zoom_out"), l10n.text(k::filesZoomOut),
                             ready && v->zoom() > v->minZoom() + 0.001 ? act(&PdfFileViewer::zoomOut)
                                                                       : std::function<void()>(),
                             QStringLiteral("pdfZoomOut"));
        // Rounded to whole percent for display only: a factor of 1.5625 reads 156%, while the view
        // keeps the exact value.
        c << viewerBarReadout(ready ? QString::number(std::lround(v->zoom() * 100)) + QLatin1Char('%')
                                    : QString(),
                              48, QStringLiteral("pdfZoomReadout"));
        c << viewerBarButton(QStringLiteral("zoom_in"), l10n.text(k::filesZoomIn),
                             ready && v->zoom() < v->maxZoom() - 0.001 ? act(&PdfFileViewer::zoomIn)
                                                                       : std::function<void()>(),
                             QStringLiteral("pdfZoomIn"));
        c << viewerBarSeparator();
        c << viewerBarReadout(ready ? l10n.format(k::filesPdfPagePosition, v->currentPage(), v->pageCount())
                                    : QString(),
                              72, QStringLiteral("pdfPageReadout"));
        c << viewerBarSeparator();
        c << viewerBarButton(QStringLiteral("fit_screen"), l10n.text(k::filesFitToScreen),
                             ready ? act(&PdfFileViewer::fitPage) : std::function<void()>(),
                             QStringLiteral("pdfFit"));
        c << viewerBarButton(fullScreen ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen"),
                             l10n.text(fullScreen ? k::filesExitFullScreen : k::filesFullScreen),
                             toggleFullScreen, QStringLiteral("fullScreenToggle"));
        return new ViewerControlBar(c);
    };
    // build reads page, zoom and readiness when it runs, so the bar has to be made anew on
    // stateChanged to stay current.
    return rebuiltOn(QStringLiteral("pdfViewerControls"), build, viewer, &PdfFileViewer::stateChanged);
}

} // namespace quorvan
