/*
 * Drives pairing from both ends, the device that asks and the device that answers. On the asking
 * side the user picks a nearby device, the view model returns a code to show, and a one-second
 * timer and the model's change signal both lead to a check that settles on success or failure. On
 * the answering side a listener opens a dialog for a pending request, and the typed code goes to
 * the model for confirmation. Both dialogs are step machines: a rebuild draws the view afresh from
 * the current step, the stored fields and the model, then swaps it into the same holder.
 */
#include "widgets/sync/pairing_dialogs.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/native_digits.h"
#include "services/app/device_info_service.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/sync/sync_messages.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Unscaled widths: replaceDialog() passes them through scaledPx() before fixing the content width.
constexpr int kPairingContentWidth = 360;
constexpr int kIncomingContentWidth = 320;

// Returns a function of the theme, not a colour, so the label can work the colour out from
// whichever theme it is given.
ThemeColor mutedText()
{
    return [](const AppTheme& t) { return t.scheme.onSurfaceVariant; };
}

// The box comes back without a parent, so the caller has to put it in a layout. An empty text
// still gives the spinner, which is how the incoming dialog shows that it is confirming.
QWidget* progressLine(const QString& text)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(12);
    column->addWidget(new BusySpinner(28, 3), 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(text, TextRole::bodyMedium, mutedText());
    label->setObjectName(QStringLiteral("progressText"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    return box;
}

// The identity may be null, in which case the view is just the mark and the text. Otherwise the
// layout takes it in and it is freed with the rest of the view.
QWidget* outcomeContent(bool success, const QString& text, QWidget* identity)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* mark = new IconLabel(success ? QStringLiteral("check_circle") : QStringLiteral("error"), 56);
    // This colour is read once as the view is built, unlike mutedText(), which hands over a
    // function of the theme.
    const AppTheme& t = currentTheme();
    mark->setColor(success ? t.scheme.primary : t.scheme.error);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(text, TextRole::bodyMedium);
    label->setObjectName(QStringLiteral("outcomeText"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    if (identity) {
        column->addWidget(identity);
    }
    return box;
}

QPushButton* textButton(const QString& label, const QString& name)
{
    auto* b = new QPushButton(label);
    b->setObjectName(name);
    b->setProperty("variant", QStringLiteral("text"));
    return b;
}

QPushButton* filledButton(const QString& label, const QString& name)
{
    auto* b = new QPushButton(label);
    b->setObjectName(name);
    b->setProperty("variant", QStringLiteral("filled"));
    return b;
}

// The view that held the keys (the code field) goes with the step it belonged to, so the outcome's
// Done takes them: Enter then closes the dialog as the click does.
void takeKeysWhenShown(QPushButton* done)
{
    // The wait of one event loop turn lets replaceDialog() put the button in a visible dialog
    // first. With the button as the timer's context, the call is dropped if another rebuild frees
    // it before then.
    QTimer::singleShot(0, done, [done] { done->setFocus(); });
}

// Replaces the dialog view inside its holder and lets the route fit the new size.
AppDialog* replaceDialog(QWidget* holder, QPointer<AppDialog>& current, const QString& title,
                         QWidget* content, const QList<QWidget*>& actions, int width)
{
    auto* wrapper = new QWidget;
    auto* column = new QVBoxLayout(wrapper);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content);
    // Word-wrapped labels need a known width to work out their height, so the width is fixed and
    // the height follows the text.
    wrapper->setFixedWidth(scaledPx(width));
    auto* dialog = new AppDialog(title, nullptr, wrapper, actions, std::nullopt, true);
    dialog->setCornerRadius(currentAppearance().cornerRadius());
    if (current) {
        // Out of the dialog at once, freed later: the old view may hold the field whose Enter is
        // still being handled.
        current->hide();
        // Losing its parent takes the old view out of the holder's layout, so two views are never
        // laid out together. Nothing else would free it after that, hence the deleteLater().
        current->setParent(nullptr);
        current->deleteLater();
    }
    current = dialog;
    holder->layout()->addWidget(dialog);
    dialog->setVisible(true); // counted in the size the route gives the holder below
    holder->adjustSize();
    // The first build runs in a dialog's constructor, usually before the holder has been put in a
    // route; the lookup then gives null and there is nothing to lay out again.
    if (OverlayRoute* route = OverlayRoute::enclosing(holder)) {
        route->relayout();
    }
    return dialog;
}

} // namespace

// ---------------------------------------------------------------- PairingDialog

PairingDialog::PairingDialog(SyncScreenServices services, PairingDialogOptions options, QWidget* parent)
    : QWidget(parent), m_s(services), m_options(std::move(options))
{
    setObjectName(QStringLiteral("pairingDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Time passing need not make the model signal a change, so this tick keeps the seconds shown
    // current and notices when the code runs out.
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, [this] {
        if (m_step != Step::waitingForCode) {
            m_countdown.stop();
            return;
        }
        // The redraw comes before the check because the check may end in fail(), which draws the
        // failure view itself; that view must be the last one drawn.
        rebuild();
        followPairing();
    });
    connect(m_s.sync, &LocalSyncViewModel::changed, this, [this] {
        rebuild();
        if (m_step == Step::waitingForCode) {
            // The checks act after the rebuild, as the other device's answer may close the exchange.
            QTimer::singleShot(0, this, &PairingDialog::followPairing);
        }
    });
    // The people source is optional. Its list feeds just the device choice, so its changes are
    // ignored in the later steps.
    if (m_s.people) {
        connect(m_s.people, &syncui::SyncPeopleSource::changed, this, [this] {
            if (m_step == Step::discover) {
                rebuild();
            }
        });
    }
    rebuild();
    // Deferred so that the constructor finishes before a task starts. If the dialog is destroyed
    // first, the timer is dropped with it.
    QTimer::singleShot(0, this, &PairingDialog::start);
}

// Waits until the route closes and turns its result into a bool. True comes from Done on the
// success step; Cancel, Done after a failure and a close without a value all give false.
QCoro::Task<bool> PairingDialog::show(const QWidget* context, SyncScreenServices services,
                                      PairingDialogOptions options)
{
    auto* dialog = new PairingDialog(services, std::move(options));
    const RouteResult result = co_await showDialog(context, dialog, false);
    co_return result && result->toBool();
}

// A device chosen beforehand skips discovery and is asked straight away, so the user goes directly
// to the waiting text and then the code.
void PairingDialog::start()
{
    if (m_options.preSelectedDevice) {
        m_tasks.start(selectDevice(*m_options.preSelectedDevice), "requesting the pairing");
    } else {
        m_tasks.start(startDiscovery(), "starting discovery");
    }
}

// With the server already running, a refresh is enough and the list fills through the change
// signals. Otherwise the server is started first, and a failure to start ends in the failure step.
QCoro::Task<void> PairingDialog::startDiscovery()
{
    // Taken before the first suspension and checked after the wait, before members are touched
    // again, since the dialog may be closed while the server starts. The other tasks here follow
    // the same pattern.
    const auto alive = m_tasks.guard();
    if (m_s.sync->isServerRunning()) {
        m_s.sync->refreshDiscovery();
        co_return;
    }
    m_starting = true;
    rebuild();
    const bool running = co_await m_s.sync->ensureRunning();
    alive.check();
    // Cleared before either outcome is drawn, because discoverContent() shows the starting text
    // for as long as this is set.
    m_starting = false;
    if (!running) {
        fail(AppLocalizations::of(this).text(key::pairingLocalSyncNotRunning));
        co_return;
    }
    rebuild();
}

// Takes the device by value because the coroutine outlives the call, and the row that was clicked
// is replaced by the rebuild below.
QCoro::Task<void> PairingDialog::selectDevice(syncui::NearbyDevice device)
{
    const auto alive = m_tasks.guard();
    // Set before the request goes out: cancel() passes it to cancelPairing() while the answer is
    // still awaited.
    m_selected = device;
    m_busy = true;
    rebuild();
    try {
        const QString code =
            co_await m_s.sync->initiatePairing(device, m_options.bridgeMove, m_options.pairingType);
        alive.check();
        // Keeping the code lets followPairing() tell a code that has gone from the model from one
        // that was never received.
        m_code = code;
        m_busy = false;
        setStep(Step::waitingForCode);
        // setStep() stops this timer on leaving the code step but does not start it on entering,
        // so it is started here.
        m_countdown.start();
    } catch (const std::exception&) {
        alive.check();
        m_busy = false;
        // A request the user withdrew also ends in an exception. The dialog then closes without
        // showing an error, finishing what cancel() began.
        if (m_cancelling) {
            closeRoute(this, false);
            co_return;
        }
        fail(pairingErrorText(AppLocalizations::of(this), std::current_exception(),
                              m_options.pairingType == QLatin1String("sharing")));
    }
}

// Reads the outcome from the model's state, as the other device's answer arrives in no direct
// call. It runs on ticks and on change signals, so the step and m_completing guard against acting
// twice on one outcome.
void PairingDialog::followPairing()
{
    if (m_step != Step::waitingForCode || m_completing) {
        return;
    }
    const auto l = AppLocalizations::of(this);
    // Tested first: a refusal that also cleared the active code would otherwise pass for success
    // in the next check.
    if (const auto refusal = m_s.sync->pairingRefusal()) {
        fail(pairingFailureText(l, *refusal));
        return;
    }
    const bool rejected = m_s.sync->pairingRejected();
    const auto active = m_s.sync->activePairingCode();
    // Success shows as an absence. If "123456" was received and the model no longer has an active
    // code, the pairing is done, unless the request was rejected, which is handled below.
    if (!active && m_code && !rejected) {
        // Set before the task starts, so that a tick or change signal arriving meanwhile cannot
        // start a second completion.
        m_completing = true;
        m_tasks.start(complete(), "finishing the pairing");
        return;
    }
    if (rejected) {
        fail(l.text(key::pairingRequestRejected));
        return;
    }
    // Expiry means the code is still active but the model gives no remaining time at all; a
    // remaining time of zero is still a value and does not count. The pairing is cancelled before
    // the step changes, and a check queued by that cancel then finds the failure step and returns.
    if (m_code && active && !m_s.sync->pairingCodeTimeRemaining()) {
        m_s.sync->cancelPairing(m_selected);
        fail(l.text(key::pairingCodeExpired));
    }
}

// Device pairing goes straight to success. Sharing pairing first runs a full share sync behind its
// own step, whose view has no buttons, so the user waits until it ends.
QCoro::Task<void> PairingDialog::complete()
{
    const auto alive = m_tasks.guard();
    if (m_options.pairingType == QLatin1String("sharing") && m_s.people) {
        setStep(Step::syncingShares);
        try {
            co_await m_s.people->fullSyncOnPair();
        } catch (const std::exception&) {
            // The pairing itself is complete; a failed first share sync is caught up later.
        }
        // Placed after the try so that it is reached whether the sync finished or threw.
        alive.check();
    }
    m_completing = false;
    setStep(Step::success);
}

void PairingDialog::fail(const QString& text)
{
    m_error = text;
    setStep(Step::failure);
}

// The one place where this dialog changes step, which keeps the timer and the view in line with
// it. Values the new view reads, such as m_error, must be set before the call.
void PairingDialog::setStep(Step step)
{
    m_step = step;
    if (step != Step::waitingForCode) {
        m_countdown.stop();
    }
    rebuild();
}

// Sharing candidates need both the option and a people source; without either, the list falls back
// to unpaired nearby devices. Excluded ids are dropped from both lists.
QList<syncui::NearbyDevice> PairingDialog::candidates() const
{
    const QList<syncui::NearbyDevice> all = (m_options.liveSharingDevices && m_s.people)
                                                ? m_s.people->nearbySharingDevices()
                                                : m_s.sync->unpairedNearbyDevices();
    QList<syncui::NearbyDevice> kept;
    for (const syncui::NearbyDevice& d : all) {
        if (!m_options.excludeDeviceIds.contains(d.deviceId)) {
            kept << d;
        }
    }
    return kept;
}

// The order of the cases matters: starting comes first, then a list to choose from, and an empty
// list is explained by the most specific reason known before falling back to the searching text.
QWidget* PairingDialog::discoverContent()
{
    const auto l = AppLocalizations::of(this);
    if (m_starting) {
        return progressLine(l.text(key::pairingStartingLocalSync));
    }
    const QList<syncui::NearbyDevice> list = candidates();
    if (list.isEmpty()) {
        const QList<syncui::NearbyDevice> nearby = m_s.sync->nearbyDevices();
        if (!m_options.liveSharingDevices && !nearby.isEmpty()) {
            QSet<QString> paired;
            for (const db::AllowedDevice& d : m_s.sync->pairedDevices()) {
                paired.insert(d.deviceId);
            }
            // Starting from true is sound because nearby is not empty here. With A and B nearby,
            // pairing records for both give the all-paired text, while a record for A alone gives
            // the not-signed-in text.
            bool allPaired = true;
            for (const syncui::NearbyDevice& d : nearby) {
                allPaired = allPaired && paired.contains(d.deviceId);
            }
            auto* text =
                new ThemedLabel(l.text(allPaired ? key::allNearbyDevicesPaired : key::pairDeviceNotSignedIn),
                                TextRole::bodyMedium, mutedText());
            text->setObjectName(QStringLiteral("discoverText"));
            text->setWordWrap(true);
            return text;
        }
        if (!m_s.sync->isDiscoveryAvailable()) {
            // Nothing can turn up while no DNS-SD service runs here: say what to start instead
            // of searching for ever.
            auto* text = new ThemedLabel(l.text(key::pairDiscoveryOff), TextRole::bodyMedium, mutedText());
            text->setObjectName(QStringLiteral("discoverText"));
            text->setWordWrap(true);
            // Lets the user copy what has to be started.
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            return text;
        }
        return progressLine(l.text(key::searchingDevices) + QStringLiteral("\n\n") +
                            l.text(key::searchingDevicesHint));
    }
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* prompt = new ThemedLabel(l.text(key::selectDevicePrompt), TextRole::bodyMedium);
    column->addWidget(prompt);
    for (const syncui::NearbyDevice& d : list) {
        // A device "Laptop" on host "h1" with the vault title "Home" reads "Home" over "Laptop ·
        // h1". Without a vault title it reads "Laptop" over "h1".
        const QString title = d.vaultTitle.value_or(d.deviceName);
        const QString subtitle = d.vaultTitle ? d.deviceName + QStringLiteral(" \u00B7 ") + d.host : d.host;
        auto* row = new SyncPeerSheetAction(QStringLiteral("devices"), title, subtitle, [this, d] {
            // A replaced view is freed a little later, so a click can still reach an old row; the
            // busy flag keeps it from sending a second request.
            if (!m_busy) {
                m_tasks.start(selectDevice(d), "requesting the pairing");
            }
        });
        row->setObjectName(QStringLiteral("candidate-") + d.deviceId);
        row->layout()->addWidget(new DeviceCodeChip(deviceShortCode(d.deviceId)));
        column->addWidget(row);
    }
    return box;
}

// What happens depends on how far the exchange has come. A request still in flight is withdrawn
// and the dialog stays until selectDevice() sees it end; a code on show is withdrawn and the
// dialog closes at once; otherwise there is nothing to withdraw.
void PairingDialog::cancel()
{
    if (m_busy) {
        // Set before the withdrawal, because the request may end as a result of it and
        // selectDevice() reads this flag to choose between closing and showing an error.
        m_cancelling = true;
        m_s.sync->cancelPairing(m_selected);
        rebuild();
        return;
    }
    if (m_step == Step::waitingForCode) {
        m_s.sync->cancelPairing(m_selected);
    }
    m_countdown.stop();
    closeRoute(this, false);
}

// Nothing is kept in the widgets, so this may run at any time and as often as the model changes.
// Widgets made here have no parent until replaceDialog() takes them, so a branch that leaves one
// out must delete it.
void PairingDialog::rebuild()
{
    const auto l = AppLocalizations::of(this);
    QString title;
    QWidget* content = nullptr;
    QList<QWidget*> actions;
    auto* cancelButton = textButton(l.text(key::cancel), QStringLiteral("pairingCancel"));
    // While the other device is asked (it may be busy with another for a while), cancelling
    // withdraws the request; the dialog closes once the request has ended.
    cancelButton->setEnabled(!m_cancelling);
    connect(cancelButton, &QPushButton::clicked, this, &PairingDialog::cancel);
    // The reference to l is fine because the lambda is called within this function, but the click
    // handler runs later and so copies the value it closes with.
    auto doneButton = [this, &l](bool value) {
        auto* done = filledButton(l.text(key::done), QStringLiteral("pairingDone"));
        connect(done, &QPushButton::clicked, this, [this, value] { closeRoute(this, value); });
        takeKeysWhenShown(done);
        return done;
    };
    switch (m_step) {
    case Step::discover:
        title = l.text(key::selectDevice);
        // The chosen device is asked; it may be busy with another's request for a while.
        content = m_busy ? progressLine(l.text(key::waitingForDevice)) : discoverContent();
        actions = {cancelButton};
        break;
    case Step::waitingForCode: {
        title = l.text(key::pairingCode);
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(new ThemedLabel(l.text(key::enterCodeOnOtherDevice), TextRole::bodyMedium));
        if (m_selected) {
            column->addWidget(new PairingPeerIdentity(m_selected->deviceId, m_selected->deviceName,
                                                      std::nullopt, m_selected->vaultTitle));
        }
        // The model's code comes first. Once the model has dropped it, the stored copy stays on
        // screen until followPairing() changes the step; the placeholder covers having neither.
        const QString shown =
            m_s.sync->activePairingCode().value_or(m_code.value_or(l.text(key::pairingCodePlaceholder)));
        auto* code = new ThemedLabel(shown, TextRole::displaySmall, {}, 700);
        code->setObjectName(QStringLiteral("pairingCodeText"));
        QFont f = code->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 8);
        code->setFont(f);
        code->setAlignment(Qt::AlignCenter);
        column->addWidget(code);
        if (const auto remaining = m_s.sync->pairingCodeTimeRemaining()) {
            // Whole seconds, rounded down: a count of 59999 shows 59 and a count of 900 shows 0.
            // With no remaining time the line is left out.
            auto* expiry = new ThemedLabel(l.format(key::expiresInSeconds, int(remaining->count() / 1000)),
                                           TextRole::bodySmall, mutedText());
            expiry->setObjectName(QStringLiteral("pairingExpiry"));
            expiry->setAlignment(Qt::AlignCenter);
            column->addWidget(expiry);
        }
        column->addWidget(progressLine(l.text(key::waitingForDevice)));
        content = box;
        actions = {cancelButton};
        break;
    }
    case Step::syncingShares:
        // Not offered in this step, and without a parent it would leak.
        delete cancelButton;
        title = l.text(key::syncingSharedItems);
        content = progressLine(l.text(key::syncingSharedItemsPleaseWait));
        break;
    case Step::success: {
        title = l.text(key::paired);
        QWidget* identity = nullptr;
        const auto peer = m_s.sync->lastPairedPeer();
        // The last paired peer may belong to another pairing, so it is shown only if it is the
        // device chosen here. Its email is added for sharing alone.
        if (peer && m_selected && peer->deviceId == m_selected->deviceId) {
            const bool sharing = m_options.pairingType == QLatin1String("sharing");
            identity = new PairingPeerIdentity(peer->deviceId, peer->deviceName,
                                               sharing ? peer->email : std::nullopt, peer->vaultTitle);
        }
        content = outcomeContent(true, l.text(key::pairingSuccess), identity);
        // Nothing is left to cancel once the devices are paired.
        delete cancelButton;
        actions = {doneButton(true)};
        break;
    }
    case Step::failure:
        title = l.text(key::pairingFailed);
        content = outcomeContent(false, m_error.value_or(l.text(key::pairingFailedMessage)), nullptr);
        // Both buttons close the dialog with false, since cancel() finds nothing to withdraw in
        // this step.
        actions = {cancelButton, doneButton(false)};
        break;
    }
    replaceDialog(this, m_dialog, title, content, actions, kPairingContentWidth);
}

// ---------------------------------------------------------------- IncomingPairingDialog

IncomingPairingDialog::IncomingPairingDialog(SyncScreenServices services, sync::PairRequest request,
                                             QWidget* parent)
    : QWidget(parent), m_s(services), m_request(std::move(request))
{
    setObjectName(QStringLiteral("incomingPairingDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(m_s.sync, &LocalSyncViewModel::changed, this, &IncomingPairingDialog::onModelChanged);
    m_shownTo = m_s.sync;
    // The destructor makes the matching call with false, so the model learns that the dialog has
    // gone however it was closed.
    m_s.sync->noteIncomingPairingShown(true);
    rebuild();
}

IncomingPairingDialog::~IncomingPairingDialog()
{
    if (m_shownTo) {
        m_shownTo->noteIncomingPairingShown(false);
    }
}

// The request leaving the model while the code is being typed means there is nothing left to
// answer, so the dialog goes. In later steps the model's changes are ignored, which keeps the
// outcome on screen until Done.
void IncomingPairingDialog::onModelChanged()
{
    if (m_step == Step::enterCode && !m_s.sync->incomingPairRequest()) {
        dismiss();
    }
}

// Can be called from inside the model's change signal, so the close waits for the event loop. The
// flag keeps repeated signals from closing the route twice.
void IncomingPairingDialog::dismiss()
{
    if (m_dismissing) {
        return;
    }
    m_dismissing = true;
    QTimer::singleShot(0, this, [this] { closeRoute(this); });
}

void IncomingPairingDialog::reject()
{
    // This just queues the close, so the dialog still exists for the call below, and a change
    // signal raised by the rejection finds the dismissal already under way.
    dismiss();
    m_s.sync->rejectIncomingPairing();
}

// Reached from Enter and from the Accept button. The typed text is read before any rebuild, as
// that replaces the field.
QCoro::Task<void> IncomingPairingDialog::accept()
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    // The field takes the language's own digits too; the peer compares ASCII ones.
    const QString code = asciiDigits((m_field ? m_field->text() : m_code).trimmed());
    m_code = code;
    // Five digits, for instance, stop here: the model is not asked, the step stays the same and
    // the rebuilt field keeps what was typed.
    if (code.size() != 6) {
        m_error = l.text(key::enterSixDigitCode);
        rebuild();
        co_return;
    }
    // Changed before the model is asked. The rebuild takes away the field and both buttons, so the
    // code cannot be sent twice, and onModelChanged() no longer closes the dialog if the request
    // disappears during confirmation.
    m_step = Step::processing;
    m_error.reset();
    rebuild();
    try {
        const bool paired = co_await m_s.sync->confirmIncomingPairing(code);
        alive.check();
        if (paired && m_request.isSharing() && m_s.people) {
            co_await m_s.people->loadContacts();
            alive.check();
        }
        // A false result is reported as a wrong code, while an exception gets its text in the
        // handler below.
        m_step = paired ? Step::success : Step::failure;
        if (!paired) {
            m_error = l.text(key::invalidPairingCode);
        }
    } catch (const std::exception&) {
        alive.check();
        m_step = Step::failure;
        try {
            // Rethrown to sort it by its real type. The specific handler has to stand first, since
            // the first one that matches is used.
            throw;
        } catch (const syncui::PairingFailure& failure) {
            m_error = pairingFailureText(l, failure);
        } catch (const std::exception&) {
            m_error = l.text(key::pairingFailedMessage);
        }
    }
    rebuild();
}

void IncomingPairingDialog::rebuild()
{
    const auto l = AppLocalizations::of(this);
    const bool sharing = m_request.isSharing();
    // A function, so that steps which do not show the peer create no widget that nobody would own.
    auto identity = [this, sharing] {
        return new PairingPeerIdentity(m_request.deviceId, m_request.deviceName,
                                       sharing ? m_request.contactEmail : std::nullopt, m_request.vaultTitle);
    };
    QString title = l.format(key::deviceWantsToPair, m_request.deviceName);
    QWidget* content = nullptr;
    QList<QWidget*> actions;
    auto doneButton = [this, &l] {
        auto* done = filledButton(l.text(key::done), QStringLiteral("incomingDone"));
        connect(done, &QPushButton::clicked, this, [this] { closeRoute(this); });
        takeKeysWhenShown(done);
        return done;
    };
    switch (m_step) {
    case Step::enterCode: {
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(identity());
        auto* prompt = new ThemedLabel(l.text(key::enterSixDigitCodeFromDevice), TextRole::bodyMedium);
        prompt->setWordWrap(true);
        column->addWidget(prompt);
        // After a length error the previous field still exists, as replaced views are freed later,
        // so its text carries over. Without one, the last submitted code is used.
        auto* field = new QLineEdit(m_field ? m_field->text() : m_code);
        field->setObjectName(QStringLiteral("pairingCodeField"));
        field->setPlaceholderText(QStringLiteral("000000"));
        field->setMaxLength(6);
        field->setAlignment(Qt::AlignCenter);
        field->setInputMethodHints(Qt::ImhDigitsOnly);
        // With Unicode properties on, \d matches the digits of any script, which accept() then
        // turns into ASCII.
        field->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("\\d*"), QRegularExpression::UseUnicodePropertiesOption),
            field));
        QFont f = field->font();
        f.setPixelSize(scaledPx(28));
        f.setLetterSpacing(QFont::AbsoluteSpacing, 8);
        field->setFont(f);
        // Enter is signalled only for input the validator accepts. The pattern also accepts a
        // short or empty code, so Enter reaches accept() and the user sees the length message.
        connect(field, &QLineEdit::returnPressed, this,
                [this] { m_tasks.start(accept(), "confirming the pairing"); });
        // Assigned after the new field has been filled, because the text above comes from the old
        // one.
        m_field = field;
        column->addWidget(field);
        if (m_error) {
            auto* error = new ThemedLabel(*m_error, TextRole::bodySmall,
                                          [](const AppTheme& t) { return t.scheme.error; });
            error->setObjectName(QStringLiteral("incomingError"));
            error->setWordWrap(true);
            column->addWidget(error);
        }
        content = box;
        auto* rejectButton = textButton(l.text(key::reject), QStringLiteral("incomingReject"));
        connect(rejectButton, &QPushButton::clicked, this, &IncomingPairingDialog::reject);
        auto* acceptButton = filledButton(l.text(key::accept), QStringLiteral("incomingAccept"));
        connect(acceptButton, &QPushButton::clicked, this,
                [this] { m_tasks.start(accept(), "confirming the pairing"); });
        actions = {rejectButton, acceptButton};
        // Waits until replaceDialog() has shown the field, which cannot take the keys before that.
        QTimer::singleShot(0, field, [field] { field->setFocus(); });
        break;
    }
    case Step::processing: {
        content = progressLine(QString());
        break;
    }
    case Step::success:
        title = l.text(key::paired);
        content = outcomeContent(true, l.text(key::pairingSuccess), identity());
        actions = {doneButton()};
        break;
    case Step::failure:
        title = l.text(key::pairingFailed);
        content = outcomeContent(false, m_error.value_or(l.text(key::pairingFailedMessage)), nullptr);
        actions = {doneButton()};
        break;
    }
    if (m_step != Step::enterCode) {
        // The old field lives on until its deferred deletion, so the pointer is cleared here to
        // keep it from being read as current input.
        m_field = nullptr;
    }
    replaceDialog(this, m_dialog, title, content, actions, kIncomingContentWidth);
}

// ---------------------------------------------------------------- PairingRequestListener

PairingRequestListener::PairingRequestListener(SyncScreenServices services, QWidget* host)
    : QObject(host), m_s(services), m_host(host)
{
    connect(m_s.sync, &LocalSyncViewModel::changed, this, &PairingRequestListener::check);
    // Catches a request that was already pending before this listener connected.
    QTimer::singleShot(0, this, &PairingRequestListener::check);
}

// The model signals many kinds of change, so the device id last shown is remembered and further
// signals about the same request open no second dialog.
void PairingRequestListener::check()
{
    const auto request = m_s.sync->incomingPairRequest();
    if (!request || m_shownFor == request->deviceId) {
        return;
    }
    m_shownFor = request->deviceId;
    // The model may drop or replace its request before the queued call runs, so the dialog gets
    // its own copy.
    const sync::PairRequest copy = *request;
    QTimer::singleShot(0, this, [this, copy] { m_tasks.start(open(copy), "showing a pairing request"); });
}

QCoro::Task<void> PairingRequestListener::open(sync::PairRequest request)
{
    const auto alive = m_tasks.guard();
    if (!m_host) {
        co_return;
    }
    // Resumes when the dialog closes. Until then m_shownFor stays set, which is what holds back
    // repeats for this device.
    co_await showDialog(m_host, new IncomingPairingDialog(m_s, std::move(request)), false);
    alive.check();
    m_shownFor.reset();
    // A request still pending (a wrong code) gets a fresh dialog; a dropped one does not.
    check();
}

} // namespace quorvan
