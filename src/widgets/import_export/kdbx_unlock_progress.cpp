/*
 * Parses a password database on a worker thread behind a modal card that shows the progress. run()
 * builds the card, start() launches the job, and the finished handler files the outcome in the
 * shared block before it closes the route, which resumes run(). The percentage and the cancel flag
 * cross threads as atomics; the outcome needs no lock because it is written after the job has
 * ended and read after the card has closed.
 */
#include "widgets/import_export/kdbx_unlock_progress.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/off_thread.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_theme.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

namespace k = l10n::key;

KdbxUnlockProgress::KdbxUnlockProgress(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("kdbxUnlockProgress"));
    const AppLocalizations l = AppLocalizations::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    auto* spinner = new BusySpinner(36, 3);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* text = new ThemedLabel(l.text(k::kdbxUnlocking));
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    m_percent = new ThemedLabel(QStringLiteral("0 %"), TextRole::bodySmall,
                                [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    m_percent->setObjectName(QStringLiteral("kdbxProgressPercent"));
    m_percent->setAlignment(Qt::AlignCenter);
    column->addSpacing(4);
    column->addWidget(m_percent);
    column->addSpacing(16);
    m_cancel = new QPushButton(l.text(k::cancel));
    m_cancel->setObjectName(QStringLiteral("kdbxProgressCancel"));
    m_cancel->setProperty("variant", "text");
    m_cancel->setCursor(Qt::PointingHandCursor);
    // Cancelling only raises a flag for the job to notice. The card stays open until the job ends.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_shared->cancelled = true;
        m_cancel->setEnabled(false);
    });
    column->addWidget(m_cancel, 0, Qt::AlignHCenter);
    // The worker stores the percentage and this timer fetches it ten times a second, so the worker
    // touches no widget.
    auto* timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &KdbxUnlockProgress::refresh);
    timer->start();
}

void KdbxUnlockProgress::refresh()
{
    m_percent->setText(QStringLiteral("%1 %").arg(m_shared->percent.load()));
}

void KdbxUnlockProgress::start(KdbxParseRequest request)
{
    std::shared_ptr<Shared> shared = m_shared;
    // The worker owns its copy of the request and reaches the card only through `shared`.
    QFuture<KdbxParseResult> future = offThread([shared, request = std::move(request)]() mutable {
        // The control holds a bare pointer to the flag; the captured `shared` keeps it alive until
        // the parse returns.
        KdbxWorkControl control{&shared->cancelled, [shared](int p) { shared->percent = p; }};
        return parseKdbxDatabase(std::move(request), control);
    });
    auto* watcher = new QFutureWatcher<KdbxParseResult>(this);
    connect(watcher, &QFutureWatcher<KdbxParseResult>::finished, this, [this, watcher, shared] {
        // result() rethrows what the worker threw, so the cancellation has to be caught before the
        // catch-all files it as an error.
        try {
            shared->outcome.result = watcher->future().result();
        } catch (const KdbxCancelledException&) {
            shared->outcome.cancelled = true;
        } catch (...) {
            shared->outcome.error = std::current_exception();
        }
        // A click too late to stop the parse still counts, so `cancelled` can be set beside a
        // result or an error.
        if (shared->cancelled) {
            shared->outcome.cancelled = true;
        }
        closeRoute(this, true);
    });
    // Set after the connection, so that a job which ends at once still reaches the handler.
    watcher->setFuture(future);
}

QCoro::Task<KdbxUnlockProgress::Outcome> KdbxUnlockProgress::run(const QWidget* context,
                                                                 KdbxParseRequest request)
{
    auto* card = new KdbxUnlockProgress;
    // Taken before the wait, because the card may be gone once the dialog has closed.
    const std::shared_ptr<Shared> shared = card->m_shared;
    card->start(std::move(request));
    co_await showDialog(context, card, false);
    Outcome outcome = shared->outcome;
    co_return outcome;
}

} // namespace quorvan
