/*
 * Draws a PDF held in memory and asks for its password when the document is locked. start() and
 * every retry go through load(), whose outcome comes back in onStatus(): that shows the pages,
 * shows an error panel, or queues askAndRetry(), which sets a new password and loads again. The
 * memo keeps a password as pending until a load settles it, so that later viewers of the same
 * preview can skip the question. Zooming is worked out from page and viewport sizes here, because
 * the view reports no factor for its fit modes. Each change ends in stateChanged, from which the
 * control bar is built anew.
 */
#include "widgets/files/pdf_viewer.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/files/file_dialogs_parts.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace quorvan {

namespace k = l10n::key;

// Gives the string its own buffer before overwriting it, so another QString that shared the
// characters keeps its text. PdfPasswordMemo::loaded() relies on this: it wipes the pending entry
// and still stores the copy it took.
void wipeString(QString& text)
{
    text.detach();
    std::fill(text.begin(), text.end(), QChar(u'\0'));
    text.clear();
}

// Holds the password as pending for this key until loaded() reports how the load went. A second
// offer for the same key replaces the first, whose entry is wiped before it is overwritten.
QString PdfPasswordMemo::offer(const QString& key, const QString& password)
{
    if (auto it = m_pending.find(key); it != m_pending.end()) {
        wipeString(*it);
    }
    m_pending.insert(key, password);
    return password;
}

// Settles the pending password of a key: success moves it to the confirmed ones, failure drops it.
// A failure leaves an earlier confirmed password in place.
void PdfPasswordMemo::loaded(const QString& key, bool succeeded)
{
    auto it = m_pending.find(key);
    // A document that needed no password has nothing pending, so the viewer may report every
    // outcome without checking first.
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

// Answers from confirmed passwords only; one still pending has not opened anything yet and is not
// offered again.
std::optional<QString> PdfPasswordMemo::passwordFor(const QString& key) const
{
    if (auto it = m_confirmed.constFind(key); it != m_confirmed.constEnd()) {
        return *it;
    }
    return std::nullopt;
}

// Wipes the values inside the hashes first, since clearing a hash releases its strings without
// overwriting them.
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
    // The first widget added to a stacked layout is the current one, so this panel shows until
    // onStatus() switches to the pages or an error.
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
        // A scheme may leave the container colour unset; the plain surface colour then stands in.
        const QColor background = c.surfaceContainerLow.isValid() ? c.surfaceContainerLow : c.surface;
        m_view->setStyleSheet(QStringLiteral("QPdfView{background:%1;border:0;}").arg(background.name()));
        // The view fills the space around its pages with its palette's dark colour.
        QPalette palette = m_view->palette();
        palette.setColor(QPalette::Dark, background);
        m_view->setPalette(palette);
    };
    paintBackground();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, paintBackground);
    m_stack->addWidget(m_view);
    connect(m_document, &QPdfDocument::statusChanged, this, &PdfFileViewer::onStatus);
    connect(m_view, &QPdfView::zoomFactorChanged, this, &PdfFileViewer::stateChanged);
    connect(m_view->pageNavigator(), &QPdfPageNavigator::currentPageChanged, this,
            &PdfFileViewer::stateChanged);
    m_zoomAnimation.setDuration(kZoomAnimationMs);
    m_zoomAnimation.setEasingCurve(QEasingCurve::OutCubic);
    // The animation only supplies zoom values; applyZoom() does the work for each step and keeps
    // the view centred.
    connect(&m_zoomAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyZoom(value.toDouble()); });
}

PdfFileViewer::~PdfFileViewer()
{
    // The document is a child and closes as it is deleted after this body, announcing a status
    // change to slots of an object no longer a viewer.
    disconnect(m_document, nullptr, this, nullptr);
    // The view is a child as well, so it lets go of the document before the two are deleted.
    m_view->setDocument(nullptr);
}

void PdfFileViewer::start()
{
    // A password confirmed earlier in this preview opens the document without asking.
    if (const std::optional<QString> known = m_memo ? m_memo->passwordFor(m_memoKey) : std::nullopt) {
        // Counts as the first attempt. If this password fails, askAndRetry() sees 1, skips the
        // memo and prompts with the wrong-password flag instead of trying the same one again.
        ++m_attempts;
        QString p = *known;
        m_memo->offer(m_memoKey, p);
        m_document->setPassword(p);
        wipeString(p);
        m_passwordUsed = true;
    }
    load();
}

// Each attempt reads the bytes from the start through a fresh buffer. The buffer points at m_bytes
// without copying, so m_bytes must stay unchanged while the document uses it.
void PdfFileViewer::load()
{
    QBuffer* previous = m_buffer;
    m_buffer = new QBuffer(&m_bytes, this);
    m_buffer->open(QIODevice::ReadOnly);
    // The outcome arrives through statusChanged, also when loading ends at once.
    m_document->load(m_buffer);
    // The old buffer goes only after the document has been given the new one, and through the
    // event loop, as this call may have come from code still using it.
    if (previous) {
        previous->deleteLater();
    }
}

// Handles the end states of a load. Loading and the other passing states are ignored, which leaves
// the current panel on screen.
void PdfFileViewer::onStatus()
{
    const QPdfDocument::Status status = m_document->status();
    if (status == QPdfDocument::Status::Ready) {
        if (m_memo) {
            m_memo->loaded(m_memoKey, true);
        }
        // The renderer has what it needs; the password does not stay with the document.
        if (m_passwordUsed) {
            // Clearing the password would announce passwordChanged; the blocker keeps this
            // housekeeping from reaching listeners.
            QSignalBlocker block(m_document);
            m_document->setPassword(QString());
        }
        // The view gets the document only once it is ready, and isReady() tests for this link too.
        if (m_view->document() != m_document) {
            m_view->setDocument(m_document);
        }
        m_stack->setCurrentWidget(m_view);
        Q_EMIT stateChanged();
        return;
    }
    if (status != QPdfDocument::Status::Error) {
        return;
    }
    if (m_document->error() == QPdfDocument::Error::IncorrectPassword) {
        // One failed load may lead to one question only; the flag stays set until askAndRetry()
        // has its answer.
        if (!m_asking) {
            m_asking = true;
            // Asked from the event loop: a load started inside the document's own status signal
            // would run nested in the failed one, which goes on reading its state afterwards.
            QTimer::singleShot(0, this, [this] { m_tasks.start(askAndRetry(), "ask for the PDF password"); });
        }
        return;
    }
    if (m_memo) {
        m_memo->loaded(m_memoKey, false);
    }
    showError(false);
}

// One round of asking. A failed retry comes back through onStatus() and starts the next round, so
// this goes on until a password fits or the user gives up.
QCoro::Task<void> PdfFileViewer::askAndRetry()
{
    const auto alive = m_tasks.guard();
    // The count before this round: 0 means nothing was tried, so the memo is looked up and a
    // prompt opens without the wrong-password note. From 1 on the prompt always opens, with the
    // note.
    const int n = m_attempts++;
    std::optional<QString> password = m_memo && n == 0 ? m_memo->passwordFor(m_memoKey) : std::nullopt;
    if (n > 0 || !password) {
        password = co_await m_prompt(this, n > 0);
        // The viewer may have been deleted while the prompt was open, so the guard is checked
        // before any member is touched.
        alive.check();
    }
    // Cleared before load(), or the next wrong password would find the flag set and no prompt
    // would follow.
    m_asking = false;
    if (!password) {
        // Giving up also ends the pending entry left by the last failed try.
        if (m_memo) {
            m_memo->loaded(m_memoKey, false);
        }
        showError(true);
        // The callback comes last because its owner may react by closing the viewer; no member is
        // used after it.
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

// Replaces an earlier error panel, so at most one is in the stack. A locked document and a failed
// one exclude each other in the two flags.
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
    return m_document->status() == QPdfDocument::Status::Ready && m_view->document() == m_document;
}

const QList<double>& PdfFileViewer::zoomStops()
{
    static const QList<double> stops{0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0, 6.0, kMaxZoom};
    return stops;
}

QSizeF PdfFileViewer::pagePixels(int page) const
{
    // The view draws a point as logical DPI / 72 pixels at zoom 1.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double resolution = screen ? screen->logicalDotsPerInch() / 72.0 : 96.0 / 72.0;
    // Rounded to whole pixels. At 96 DPI a page of 595 x 842 points gives 793 x 1123.
    return QSizeF(m_document->pagePointSize(page) * resolution).toSize();
}

double PdfFileViewer::fitWidthZoom() const
{
    const QSizeF page = pagePixels(currentPage() - 1);
    const QMargins m = m_view->documentMargins();
    // With a viewport 1000 wide and margins of 24 on both sides, 952 pixels remain; a page 793
    // wide then fits at about 1.2.
    const double room = m_view->viewport()->width() - m.left() - m.right();
    if (page.width() <= 0 || room <= 0) {
        return 1.0;
    }
    return room / page.width();
}

double PdfFileViewer::fitPageZoom() const
{
    const QSizeF page = pagePixels(currentPage() - 1);
    const QMargins m = m_view->documentMargins();
    // A page that fits needs no sideways scroll bar, so its height does not count against it.
    const QSizeF room(m_view->viewport()->width() - m.left() - m.right(),
                      m_view->maximumViewportSize().height() - m_view->pageSpacing());
    if (page.isEmpty() || room.isEmpty()) {
        return 1.0;
    }
    return std::min(room.width() / page.width(), room.height() / page.height());
}

// In the fit modes zoomFactor() does not follow what is drawn, so the shown zoom is computed from
// the layout.
double PdfFileViewer::zoom() const
{
    switch (m_view->zoomMode()) {
    case QPdfView::ZoomMode::FitToWidth:
        return fitWidthZoom();
    case QPdfView::ZoomMode::FitInView:
        return fitPageZoom();
    case QPdfView::ZoomMode::Custom:
        break;
    }
    return m_view->zoomFactor();
}

int PdfFileViewer::currentPage() const
{
    return m_view->pageNavigator()->currentPage() + 1;
}

int PdfFileViewer::pageCount() const
{
    return m_document->pageCount();
}

double PdfFileViewer::minZoom() const
{
    // Capped at kMaxZoom because a tiny page could fit at more than that, and std::clamp in
    // zoomTo() needs its lower bound not above the upper.
    return std::min({fitPageZoom(), fitWidthZoom(), kMaxZoom});
}

double PdfFileViewer::nextZoomStop(bool up) const
{
    const double low = minZoom();
    QList<double> stops = zoomStops();
    // The fit zooms depend on page and window, so they are mixed in on each call. With fits at
    // 0.69 and 1.2, going up from 1.2 gives 1.25, going down gives 1.0, and going down from 0.75
    // gives 0.69.
    stops << fitWidthZoom() << fitPageZoom() << low;
    std::sort(stops.begin(), stops.end());
    // While an animation runs, step on from where it is going.
    const double now = m_zoomAnimation.state() == QAbstractAnimation::Running
                           ? m_zoomAnimation.endValue().toDouble()
                           : zoom();
    if (up) {
        for (const double stop : stops) {
            // The 0.001 margin keeps a stop equal to the current zoom, apart from rounding, from
            // being chosen as the next one.
            if (stop >= low && stop > now + 0.001) {
                return std::min(stop, kMaxZoom);
            }
        }
        return kMaxZoom;
    }
    for (auto it = stops.crbegin(); it != stops.crend(); ++it) {
        if (*it <= kMaxZoom && *it < now - 0.001) {
            return std::max(*it, low);
        }
    }
    return low;
}

void PdfFileViewer::zoomIn()
{
    if (isReady()) {
        zoomTo(nextZoomStop(true));
    }
}

void PdfFileViewer::zoomOut()
{
    if (isReady()) {
        zoomTo(nextZoomStop(false));
    }
}

void PdfFileViewer::zoomTo(double target)
{
    if (!isReady()) {
        return;
    }
    target = std::clamp(target, minZoom(), kMaxZoom);
    const double from = zoom();
    // The shown zoom is read first and the running animation stopped after, so a new one starts
    // from where the old one had got to.
    m_zoomAnimation.stop();
    if (m_view->zoomMode() != QPdfView::ZoomMode::Custom) {
        // Leaving a fit mode at the zoom it shows, so the page does not jump.
        m_view->setZoomFactor(from);
        m_view->setZoomMode(QPdfView::ZoomMode::Custom);
    }
    if (!motion::enabled()) {
        applyZoom(target);
        return;
    }
    m_zoomAnimation.setStartValue(from);
    m_zoomAnimation.setEndValue(target);
    m_zoomAnimation.start();
}

void PdfFileViewer::applyZoom(double value)
{
    QScrollBar* h = m_view->horizontalScrollBar();
    QScrollBar* v = m_view->verticalScrollBar();
    const QSize port = m_view->viewport()->size();
    const QMargins m = m_view->documentMargins();
    const double old = m_view->zoomFactor();
    // The point of the document at the view's centre stays there (margins do not scale).
    const QPointF centre(h->value() + port.width() / 2.0 - m.left(),
                         v->value() + port.height() / 2.0 - m.top());
    m_view->setZoomFactor(value);
    const double ratio = old > 0 ? value / old : 1.0;
    h->setValue(int(std::lround(centre.x() * ratio + m.left() - port.width() / 2.0)));
    v->setValue(int(std::lround(centre.y() * ratio + m.top() - port.height() / 2.0)));
    Q_EMIT stateChanged();
}

void PdfFileViewer::fitPage()
{
    if (!isReady()) {
        return;
    }
    // A running animation would overwrite the fitted zoom at its next step.
    m_zoomAnimation.stop();
    // Page and zoom are read before the mode changes, since a new layout can shift the current
    // page.
    const int page = currentPage() - 1;
    const double z = fitPageZoom();
    m_view->setZoomMode(QPdfView::ZoomMode::Custom);
    m_view->setZoomFactor(z);
    // The page's top as the view lays pages out: margin, then each page before it and a gap.
    int top = m_view->documentMargins().top();
    for (int i = 0; i < page; ++i) {
        top += QSizeF(pagePixels(i) * z).toSize().height() + m_view->pageSpacing();
    }
    // Half the spacing stays above the page. For the third page at a height of 776: 24 + 2 * (776
    // + 24) = 1624, less 12 gives 1612, and a viewport 800 high then has 12 pixels free on either
    // side.
    m_view->verticalScrollBar()->setValue(top - m_view->pageSpacing() / 2);
    Q_EMIT stateChanged();
}

void PdfFileViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The fit zooms (and so the readout and the smallest zoom) follow the view's size.
    Q_EMIT stateChanged();
}

QWidget* pdfViewerControls(PdfFileViewer* viewer, bool fullScreen, std::function<void()> toggleFullScreen)
{
    // The controls may outlive the viewer, so build and each button check this pointer when they
    // run.
    QPointer<PdfFileViewer> v(viewer);
    auto build = [v, fullScreen, toggleFullScreen]() -> QWidget* {
        const bool ready = v && v->isReady();
        const AppLocalizations l10n = AppLocalizations::of(v);
        auto act = [v](void (PdfFileViewer::*f)()) {
            return std::function<void()>([v, f] {
                if (v) {
                    (v.data()->*f)();
                }
            });
        };
        QList<QWidget*> c;
        // Gets an empty function when nothing is ready or the smallest zoom is reached. The
        // tolerance matches the one in nextZoomStop().
        c << viewerBarButton(QStringLiteral("zoom_out"), l10n.text(k::filesZoomOut),
                             ready && v->zoom() > v->minZoom() + 0.001 ? act(&PdfFileViewer::zoomOut)
                                                                       : std::function<void()>(),
                             QStringLiteral("pdfZoomOut"));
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
    // Runs build again on every stateChanged, so readouts and actions are never updated in place.
    return rebuiltOn(QStringLiteral("pdfViewerControls"), build, viewer, &PdfFileViewer::stateChanged);
}

} // namespace quorvan
