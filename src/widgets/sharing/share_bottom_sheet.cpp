/*
 * Lets the user share a set of items with people, choose an access level per person and one expiry
 * for all, stop sharing with someone, or invite somebody by e-mail. User actions change member
 * state and then call rebuild(), which discards the child views and builds new ones from that
 * state, so whatever must outlast a rebuild has to live in a member. Longer work runs as
 * coroutines started on m_tasks; they take a guard and check it after a wait before they touch the
 * sheet again. show() opens the sheet and waits for the answer, which closeWith() hands to the
 * enclosing route.
 */
#include "widgets/sharing/share_bottom_sheet.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/sharing/sharing_records.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroTimer>

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace quorvan {

using sharing::SharedItem;
using sharing::ShareSendOutcome;

namespace {

// How long a finished state stays readable before the view moves on: the done mark on the share
// button before the sheet closes, and the sent label before the invite section folds.
constexpr int kDoneCloseDelayMs = 900;
const char* const kResultProperty = "shareSheetResult";

QColor mutedColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// A row that acts on a click anywhere in it (a person, the expiry choice).
class ClickableRow : public QFrame {
  public:
    // The callback is called without a test, so it must not be empty.
    explicit ClickableRow(std::function<void()> onClick) : m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Acting on release, and only if the pointer is still inside, lets the user cancel a press
        // by dragging off the row.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            // The callback may rebuild the sheet and so discard this very row. rebuild() uses
            // deleteLater(), which keeps the row alive until this handler has returned; deleting
            // it at once would destroy m_onClick while it runs.
            m_onClick();
        }
    }

  private:
    std::function<void()> m_onClick;
};

// The round initial of a person, with a dot telling whether a device of theirs is online.
class PersonAvatar : public QWidget {
  public:
    // Both values are fixed for the widget's life; a change of name or online state reaches the
    // screen when rebuild() makes a new avatar.
    PersonAvatar(QString initial, bool online) : m_initial(std::move(initial)), m_online(online)
    {
        setScaledFixedSize(this, 40, 40);
        repaintOnThemeChange(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto& scheme = currentTheme().scheme;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(scheme.primaryContainer);
        p.drawEllipse(circle);
        p.setPen(scheme.onPrimaryContainer);
        QFont f = font();
        f.setPixelSize(scaledPx(16));
        f.setBold(true);
        p.setFont(f);
        p.drawText(circle, Qt::AlignCenter, m_initial);
        // The dot is 32% of the width: at 40 pixels d is 12.8, so it spans 26.2 to 39. Its 2-pixel
        // outline reaches 1 pixel further, just to the widget's edge, and in the surface colour it
        // cuts the dot off from the circle behind.
        const double d = width() * 0.32;
        const QRectF dot(width() - d - 1, height() - d - 1, d, d);
        p.setPen(QPen(scheme.surface, 2));
        p.setBrush(m_online ? scheme.primary : scheme.outline);
        p.drawEllipse(dot);
        // Offline also gets a cross, so the state does not rest on colour alone. The inset of 30%
        // on each side leaves the middle 40% of the dot, about 5 pixels when d is 12.8.
        if (!m_online) {
            p.setPen(QPen(scheme.surface, 1.5));
            const QRectF x = dot.adjusted(d * 0.3, d * 0.3, -d * 0.3, -d * 0.3);
            p.drawLine(x.topLeft(), x.bottomRight());
            p.drawLine(x.topRight(), x.bottomLeft());
        }
    }

  private:
    QString m_initial;
    bool m_online;
};

// The encoder answers pure ASCII bytes, percent signs included, so reading them as Latin-1 loses
// nothing even for non-English text. As an example, "a&b" becomes "a%26b".
QString percentEncoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

// The order matters: m_expiry and the chips address an option by its position, and the constructor
// takes the last entry as the default, so the entry without a duration has to stay last for new
// shares to start without an expiry. Six months counts as 182 days and a year as 365. The list is
// built on the first call and lives until the program ends, so references to it stay valid.
const QList<ShareExpiryOption>& shareExpiryOptions()
{
    static const QList<ShareExpiryOption> options{
        {l10n::key::autoLock1Hour, 3'600'000LL},      {l10n::key::expiry24Hours, 86'400'000LL},
        {l10n::key::expiry7Days, 604'800'000LL},      {l10n::key::expiry30Days, 2'592'000'000LL},
        {l10n::key::expiry6Months, 15'724'800'000LL}, {l10n::key::expiry1Year, 31'536'000'000LL},
        {l10n::key::noExpiry, std::nullopt},
    };
    return options;
}

// Maps a stored expiry back to the option whose duration is closest to the time left, since the
// option once chosen is not stored as such. With 20 hours left, one hour is 1140 minutes off and
// 24 hours is 240 minutes off, so index 1 wins. An expiry already past gives a negative remainder,
// for which the shortest duration is nearest.
int nearestExpiryOption(std::optional<qint64> expiresAt, qint64 nowMs)
{
    const auto& options = shareExpiryOptions();
    // No expiry maps to the first option without a duration; index 0 is just the fallback for a
    // list that has none.
    if (!expiresAt) {
        for (int i = 0; i < options.size(); ++i) {
            if (!options[i].durationMs) {
                return i;
            }
        }
        return 0;
    }
    const qint64 remaining = *expiresAt - nowMs;
    int best = -1;
    qint64 bestDistance = 0;
    for (int i = 0; i < options.size(); ++i) {
        if (!options[i].durationMs) {
            continue;
        }
        // Whole minutes are compared, so differences below a minute do not count. On a tie the
        // strict comparison below keeps the earlier option.
        const qint64 distance = std::llabs((*options[i].durationMs - remaining) / 60'000);
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best < 0 ? 0 : best;
}

ShareBottomSheet::ShareBottomSheet(SharingViewModel& viewModel, QStringList itemIds, ShareSheetHooks hooks,
                                   QWidget* parent)
    : QWidget(parent), m_vm(viewModel), m_itemIds(std::move(itemIds)), m_hooks(std::move(hooks)),
      m_expiry(int(shareExpiryOptions().size()) - 1), m_content(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("shareBottomSheet"));
    m_content->setContentsMargins(scaledPx(16), scaledPx(4), scaledPx(16), scaledPx(16));
    m_content->setSpacing(scaledPx(8));
    // Connected before the loads start, so a change signalled while contacts are being loaded
    // already redraws the sheet.
    connect(&m_vm, &SharingViewModel::changed, this, &ShareBottomSheet::rebuild);
    m_tasks.start(m_vm.loadContacts(), "loading contacts");
    m_tasks.start(prefillFromExistingShares(), "pre-filling from the current shares");
    // Draws the sheet with what is known now; prefillFromExistingShares() rebuilds it again once
    // the current shares have been read.
    rebuild();
}

// Answers false when the sheet is dismissed and when the user goes to the sharing setup, and true
// for the other results, such as shared or stoppedSharing.
QCoro::Task<bool> ShareBottomSheet::show(const QWidget* context, SharingViewModel& viewModel,
                                         QStringList itemIds, ShareSheetHooks hooks)
{
    // The context widget may be destroyed while the sheet is open. The pointer then turns null,
    // and the setup hook is skipped instead of getting a dangling widget.
    QPointer<const QWidget> where(context);
    // Copied here because the hooks are moved into the sheet on the next line, and this one is
    // called after the sheet has given its answer.
    auto setup = hooks.setupSharing;
    auto* sheet = new ShareBottomSheet(viewModel, std::move(itemIds), std::move(hooks));
    const RouteResult answer = co_await showBottomSheet(context, sheet);
    if (!answer || !answer->isValid()) {
        co_return false;
    }
    const auto result = ShareSheetResult(answer->toInt());
    if (result == ShareSheetResult::setupSharing) {
        if (where && setup) {
            setup(where);
        }
        co_return false;
    }
    co_return true;
}

QPushButton* ShareBottomSheet::shareButton() const
{
    return m_shareButton;
}

QSize ShareBottomSheet::sizeHint() const
{
    // The sheet opens at nearly the window's height, whatever its content.
    QSize hint = QWidget::sizeHint();
    // Without a parent, window() is the sheet itself and its height would feed back into its own
    // hint, so the plain hint stands. In a window 1000 pixels high the hint is at least 950;
    // taller content keeps its larger value.
    if (parentWidget()) {
        hint.setHeight(std::max(hint.height(), int(window()->height() * 0.95)));
    }
    return hint;
}

// Turns the chosen duration into a point in time, counted from the moment of the call and not from
// when the option was picked. m_expiry must be a valid index, as it is not checked here;
// chooseExpiry() and nearestExpiryOption() both yield one.
std::optional<qint64> ShareBottomSheet::expiresAtMs() const
{
    const auto& duration = shareExpiryOptions()[m_expiry].durationMs;
    if (!duration) {
        return std::nullopt;
    }
    return sharing::nowMs() + *duration;
}

void ShareBottomSheet::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitToWindow();
}

// The height follows the window the sheet is shown in, known only once it is shown; the route
// places its content only when opened or when the window is resized.
void ShareBottomSheet::fitToWindow()
{
    updateGeometry();
    // Queued so that the route lays out after the current call, often a rebuild or the show event,
    // has finished. With the sheet as the context object, the call is dropped if the sheet is
    // destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
                route->relayout();
            }
        },
        Qt::QueuedConnection);
}

// With a result the route closes with its integer value, which show() turns back into the enum;
// without one the route is dismissed.
void ShareBottomSheet::closeWith(std::optional<ShareSheetResult> result)
{
    if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
        if (result) {
            route->close(int(*result));
        } else {
            route->dismiss();
        }
    }
    // The same answer is left on the sheet as a property, also when it sits in no route. An
    // invalid QVariant removes the property, so a dismissal leaves no value behind.
    setProperty(kResultProperty, result ? QVariant(int(*result)) : QVariant());
}

// ---------------------------------------------------------------- state changes

void ShareBottomSheet::toggleUser(const QString& userIdHash)
{
    // Taking a person out leaves their entry in m_access, so selecting them again brings back the
    // level chosen before. Someone selected for the first time starts with read access.
    if (m_selected.contains(userIdHash)) {
        m_selected.removeAll(userIdHash);
    } else {
        m_selected.append(userIdHash);
        if (!m_access.contains(userIdHash)) {
            m_access.insert(userIdHash, sharing::kAccessRead);
        }
    }
    rebuild();
}

void ShareBottomSheet::setAccess(const QString& userIdHash, const QString& level)
{
    m_access.insert(userIdHash, level);
    rebuild();
}

void ShareBottomSheet::chooseExpiry(int index)
{
    // An index out of range is pulled to the nearest end: with seven options, -1 becomes 0 and 9
    // becomes 6. expiresAtMs() and buildExpiryTile() rely on this.
    m_expiry = std::clamp(index, 0, int(shareExpiryOptions().size()) - 1);
    m_expiryExpanded = false;
    rebuild();
}

// Finds the people the items are already shared with and marks them in m_existing, which gives
// their rows a stop button. For a single item it also selects them and takes over their access
// level and expiry; for several items nobody is preselected.
QCoro::Task<void> ShareBottomSheet::prefillFromExistingShares()
{
    const auto alive = m_tasks.guard();
    // Taken once, so that all shares are judged live or not at the same moment, and the remaining
    // time further down is measured from it too.
    const qint64 now = sharing::nowMs();
    QStringList order;
    QHash<QString, SharedItem> kept;
    for (const auto& itemId : m_itemIds) {
        const auto shares = co_await m_vm.sharesForItem(itemId);
        // The sheet may have been closed during the wait, so the guard is checked before the loop
        // goes back to m_itemIds, which is a member.
        alive.check();
        for (const auto& s : shares) {
            if (!s.isOwn() || !s.isLiveAt(now) || !sharing::hasText(s.recipientUserIdHash)) {
                continue;
            }
            const QString hash = *s.recipientUserIdHash;
            const auto it = kept.find(hash);
            // The list keeps the order in which people were first met, which the hash would not. A
            // further row for the same person replaces the kept one only if it was shared later:
            // rows shared at 100, 300 and 200 leave the one from 300.
            if (it == kept.end()) {
                order.append(hash);
                kept.insert(hash, s);
            } else if (s.sharedAt > it->sharedAt) {
                *it = s;
            }
        }
    }
    // Set even when no share was found, so it tells that the look-up has ended, not that it had a
    // result.
    m_prefilled = true;
    if (!kept.isEmpty()) {
        m_existing = QSet<QString>(order.cbegin(), order.cend());
        if (m_itemIds.size() == 1) {
            for (const auto& hash : order) {
                // The user may have selected this person while the shares were loading; a second
                // entry would make shareItems() send to them twice.
                if (!m_selected.contains(hash)) {
                    m_selected.append(hash);
                }
                m_access.insert(hash, kept[hash].accessLevel);
            }
            // The sheet has one expiry for all people, so it is preset only when the kept shares
            // agree. If none of them expires, the empty values compare equal and the option
            // without expiry is chosen; if they differ, m_expiry stays as it is. The list is not
            // empty here, so first() is valid.
            const auto firstExpiry = kept[order.first()].expiresAt;
            const bool same = std::all_of(order.cbegin(), order.cend(),
                                          [&](const QString& h) { return kept[h].expiresAt == firstExpiry; });
            if (same) {
                m_expiry = nearestExpiryOption(firstExpiry, now);
            }
        }
    }
    rebuild();
}

// ---------------------------------------------------------------- sharing

void ShareBottomSheet::showOutcome(ShareSendOutcome outcome)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QWidget* context = parentWidget() ? parentWidget() : this;
    // The message goes to the widget that holds the route, because shareItems() closes the sheet
    // right after this call and a message placed on the sheet would go with it.
    if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
        context = route->parentWidget() ? route->parentWidget() : context;
    }
    switch (outcome) {
    // Nothing to report: the share button itself shows the done state.
    case ShareSendOutcome::delivered:
        break;
    case ShareSendOutcome::unreachable:
        AppSnackBar::showError(context, l10n.text(l10n::key::shareRecipientOffline));
        break;
    case ShareSendOutcome::rejected:
        AppSnackBar::showError(context, l10n.text(l10n::key::shareRecipientRejected));
        break;
    case ShareSendOutcome::keyMismatch:
        AppSnackBar::showError(context, l10n.text(l10n::key::shareKeyMismatch));
        break;
    case ShareSendOutcome::localError:
        AppSnackBar::showError(context, l10n.text(l10n::key::shareError));
        break;
    // Reported as a success, in line with shareItems(), which closes the sheet with the shared
    // result for this outcome.
    case ShareSendOutcome::noLocalRoute:
        AppSnackBar::showSuccess(context, l10n.text(l10n::key::shareViaConnectedDevice));
        break;
    }
}

// Sends the items to the selected people one after another, then either shows the done state and
// closes, or reports a problem. One failed send does not stop the rest, and a single outcome
// stands for the whole round: results of rejected, delivered and unreachable are reported as
// unreachable, the last that was not delivered.
QCoro::Task<void> ShareBottomSheet::shareItems()
{
    const auto alive = m_tasks.guard();
    // The flag is set before the first wait, so a second press during sending ends here and does
    // not send twice.
    if (m_selected.isEmpty() || m_isSharing) {
        co_return;
    }
    m_isSharing = true;
    refreshShareButton();
    try {
        ShareSendOutcome outcome = ShareSendOutcome::delivered;
        // Loops over a copy, because a click on a person during one of the waits changes
        // m_selected and would upset the iteration.
        for (const auto& hash : QStringList(m_selected)) {
            const QString level = m_access.value(hash, sharing::kAccessRead);
            const auto result = co_await m_vm.shareWithUser(level, expiresAtMs(), m_itemIds, hash);
            alive.check();
            if (result != ShareSendOutcome::delivered) {
                outcome = result;
            }
        }
        // Reloaded whatever the outcome, since some people may have received their share even when
        // another send failed.
        if (m_hooks.reloadSharedState) {
            co_await m_hooks.reloadSharedState();
            alive.check();
        }
        if (outcome == ShareSendOutcome::delivered) {
            // Cleared before the rebuild because refreshShareButton() shows the done label only
            // while no sharing is running. A full rebuild is needed for the check glyph, which is
            // picked when the button is made.
            m_isSharing = false;
            m_shareDone = true;
            rebuild();
            co_await QCoro::sleepFor(std::chrono::milliseconds(kDoneCloseDelayMs));
            alive.check();
            closeWith(ShareSheetResult::shared);
            co_return;
        }
        // The message comes before the close, while the sheet can still find its enclosing route
        // and, through that, the widget to show it on.
        showOutcome(outcome);
        closeWith(outcome == ShareSendOutcome::noLocalRoute ? std::optional(ShareSheetResult::shared)
                                                            : std::nullopt);
    } catch (const std::exception&) {
        // After an exception the sheet stays open with its selection, and the lines below make the
        // button usable again for another try.
        AppSnackBar::showError(this, AppLocalizations::of(this).text(l10n::key::shareError));
    }
    m_isSharing = false;
    refreshShareButton();
}

// The person is taken by value: the row whose button started this can be rebuilt away during the
// waits, while the coroutine keeps its own copy.
QCoro::Task<void> ShareBottomSheet::confirmStopSharing(SharingUser user)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto yes = co_await ConfirmationDialog::show(
        this, l10n.text(l10n::key::stopSharingWithContact),
        l10n.format(l10n::key::stopSharingItemsConfirm, qint64(m_itemIds.size()), user.displayLabel()),
        l10n.text(l10n::key::remove), true);
    alive.check();
    // The answer is optional, so closing the dialog without a choice ends here just like a
    // refusal.
    if (yes != true) {
        co_return;
    }
    // The rows are read afresh after the confirmation instead of being remembered from the
    // pre-fill, so shares added or revoked in the meantime are taken into account. Only own,
    // unrevoked rows for this person are collected, over all the items.
    QList<SharedItem> found;
    for (const auto& itemId : m_itemIds) {
        for (const auto& s : co_await m_vm.sharesForItem(itemId)) {
            if (s.isOwn() && !s.isRevoked && s.recipientUserIdHash == user.userIdHash) {
                found.append(s);
            }
        }
        alive.check();
    }
    // Nothing is left to remove, so the sheet closes with the same result but without a message.
    if (found.isEmpty()) {
        closeWith(ShareSheetResult::stoppedSharing);
        co_return;
    }
    const bool allTold = co_await m_vm.removeShares(found);
    alive.check();
    if (m_hooks.reloadSharedState) {
        co_await m_hooks.reloadSharedState();
        alive.check();
    }
    // Looked up before closeWith(), while the sheet still sits in its route; the message then
    // appears on the widget behind and outlasts the sheet.
    const QWidget* context = this;
    if (OverlayRoute* route = OverlayRoute::enclosing(this); route && route->parentWidget()) {
        context = route->parentWidget();
    }
    closeWith(ShareSheetResult::stoppedSharing);
    AppSnackBar::showSuccess(context,
                             l10n.text(allTold ? l10n::key::shareRemoved : l10n::key::shareRemovedOffline));
}

// Hands a prepared mailto link to the openUrl hook; the message itself is written and sent in the
// user's mail program. The address comes from the visible field, or from the saved text when the
// section is folded.
QCoro::Task<void> ShareBottomSheet::sendInvite()
{
    const auto alive = m_tasks.guard();
    const QString address = (m_inviteField ? m_inviteField->text() : m_inviteText).trimmed();
    if (address.isEmpty()) {
        co_return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QString body = l10n.text(l10n::key::inviteBody) + m_hooks.productSite;
    // The parts are encoded one by one, so only the "?" and "&" written here divide the link. A
    // line break in the translated body becomes %0A and stays part of the body.
    const QUrl link(QStringLiteral("mailto:") + percentEncoded(address) + QStringLiteral("?subject=") +
                    percentEncoded(l10n.text(l10n::key::inviteSubject)) + QStringLiteral("&body=") +
                    percentEncoded(body));
    // A missing hook counts as a failed launch. The form then stays open with its text, and the
    // user sees the error.
    const bool opened = m_hooks.openUrl ? m_hooks.openUrl(link) : false;
    if (!opened) {
        AppSnackBar::showError(this, l10n.text(l10n::key::couldNotLaunchEmail));
        co_return;
    }
    // The send button shows the sent label for 900 ms, and then the section folds back to its
    // opening button.
    m_inviteSent = true;
    rebuild();
    co_await QCoro::sleepFor(std::chrono::milliseconds(kDoneCloseDelayMs));
    alive.check();
    m_inviteSent = false;
    m_inviteExpanded = false;
    m_inviteText.clear();
    rebuild();
}

// ---------------------------------------------------------------- building

void ShareBottomSheet::refreshShareButton()
{
    // There is no button while there is nobody to share with, since rebuild() then returns before
    // making one.
    if (!m_shareButton) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_shareButton->setLoading(m_isSharing);
    m_shareButton->setLabel(m_shareDone && !m_isSharing
                                ? l10n.text(l10n::key::shared)
                                : l10n.format(l10n::key::shareWithUsers, qint64(m_selected.size())));
    // The button is enabled exactly while it has something to do.
    if (!m_selected.isEmpty() && !m_isSharing) {
        m_shareButton->setOnPressed([this] { m_tasks.start(shareItems(), "share items"); });
    } else {
        m_shareButton->setOnPressed({});
    }
    Q_EMIT stateChanged();
}

void ShareBottomSheet::rebuild()
{
    // Saves what is being typed before the field is discarded. buildInviteSection() puts it into
    // the new field, so a rebuild set off by a contact changing does not wipe a half-written
    // address.
    if (m_inviteField) {
        m_inviteText = m_inviteField->text();
    }
    // Both widgets are about to go, and not every path below makes new ones. sendInvite() and
    // refreshShareButton() test for null, so a stale pointer here would lead them to a deleted
    // widget.
    m_inviteField = nullptr;
    m_shareButton = nullptr;
    // takeAt() hands over the layout item but not its widget, so the two are released separately;
    // a stretch has no widget and loses just its item. The widget is deleted later because this
    // call often comes from a click handler of one of these very views.
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, so that look-ups by name find only the new views.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);

    auto* titleRow = new QWidget;
    auto* titleLayout = new QHBoxLayout(titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->addWidget(new ThemedLabel(l10n.text(l10n::key::shareRecord), TextRole::titleLarge), 1);
    auto* close = iconToolButton(QStringLiteral("close"), l10n.text(l10n::key::close));
    close->setObjectName(QStringLiteral("closeSheet"));
    connect(close, &QToolButton::clicked, this, [this] { closeWith(std::nullopt); });
    titleLayout->addWidget(close);
    m_content->addWidget(titleRow);

    const QList<SharingUser> users = m_vm.usersToShareWith();
    if (users.isEmpty()) {
        m_content->addStretch();
        auto* icon = new QLabel;
        icon->setPixmap(materialIcon(QStringLiteral("people_outline"), currentTheme().scheme.onSurfaceVariant,
                                     scaledPx(56))
                            .pixmap(scaledPx(56)));
        m_content->addWidget(icon, 0, Qt::AlignHCenter);
        auto* none = new ThemedLabel(l10n.text(l10n::key::noPairedContacts), TextRole::titleMedium);
        none->setObjectName(QStringLiteral("noPairedContacts"));
        m_content->addWidget(none, 0, Qt::AlignHCenter);
        auto* hint = new ThemedLabel(l10n.text(l10n::key::pairToShare), TextRole::bodyMedium, mutedColor);
        hint->setWordWrap(true);
        hint->setAlignment(Qt::AlignHCenter);
        m_content->addWidget(hint);
        // The setup does not start from here. The sheet closes with this result, and show() then
        // calls the setup hook with the original context.
        auto* setup = new PrimaryButton(
            l10n.text(l10n::key::setupSharing), [this] { closeWith(ShareSheetResult::setupSharing); },
            QStringLiteral("person_add"));
        setup->setObjectName(QStringLiteral("setupSharing"));
        m_content->addWidget(setup, 0, Qt::AlignHCenter);
        m_content->addStretch();
        return;
    }

    auto* people = new QWidget;
    auto* peopleLayout = new QVBoxLayout(people);
    peopleLayout->setContentsMargins(0, 0, 0, 0);
    peopleLayout->setSpacing(scaledPx(4));
    auto* heading = new ThemedLabel(l10n.text(l10n::key::yourContacts), TextRole::labelMedium, mutedColor);
    peopleLayout->addWidget(heading);
    for (const auto& user : users) {
        peopleLayout->addWidget(buildPersonTile(user));
    }
    peopleLayout->addStretch();
    auto* peopleScroll = transparentScrollArea(people);
    peopleScroll->setWidgetResizable(true);
    peopleScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content->addWidget(peopleScroll, 1);

    auto* lower = new QWidget;
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->setSpacing(scaledPx(8));
    const auto divider = [] {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        return line;
    };
    lowerLayout->addWidget(divider());
    lowerLayout->addWidget(buildExpiryTile());
    // Made with an empty label on purpose: refreshShareButton(), called below, sets the label, the
    // loading state and the callback, which keeps those rules in one place. The glyph is settled
    // here.
    m_shareButton = new PrimaryButton(
        QString(), [this] { m_tasks.start(shareItems(), "share items"); },
        m_shareDone ? QStringLiteral("check") : QStringLiteral("share"));
    m_shareButton->setObjectName(QStringLiteral("shareButton"));
    lowerLayout->addWidget(m_shareButton);
    lowerLayout->addWidget(divider());
    lowerLayout->addWidget(buildInviteSection());
    auto* lowerScroll = transparentScrollArea(lower);
    lowerScroll->setWidgetResizable(true);
    lowerScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const QWidget* host = window();
    // The lower part takes at most 60% of the window's height, but never less than 160 scaled
    // pixels as its limit: 1000 gives 600, while 200 at scale 1 gives 160 and not 120. Its minimum
    // is the content's height up to that limit, so content of 300 shows in full and content of 700
    // scrolls within 600. The list of people gets the space that remains.
    lowerScroll->setMaximumHeight(std::max(scaledPx(160), int(host->height() * 0.6)));
    lowerScroll->setMinimumHeight(std::min(lower->sizeHint().height(), lowerScroll->maximumHeight()));
    m_content->addWidget(lowerScroll);
    refreshShareButton();
    fitToWindow();
    Q_EMIT stateChanged();
}

QWidget* ShareBottomSheet::buildPersonTile(const SharingUser& user)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool selected = m_selected.contains(user.userIdHash);
    // The click handlers capture this copy, because the parameter refers into a list local to
    // rebuild() that is gone when the user clicks.
    const QString hash = user.userIdHash;
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("person:") + hash);
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(scaledPx(4));

    auto* tile = new ClickableRow([this, hash] { toggleUser(hash); });
    tile->setObjectName(QStringLiteral("personTile"));
    if (selected) {
        // The selector names this row because QLabel is a QFrame too, and a bare QFrame rule would
        // also tint the labels inside. HexArgb keeps the 8% opacity, which the plain colour name
        // would drop.
        styleWithTheme(tile, [](const AppTheme& t) {
            QColor tint = t.scheme.primary;
            tint.setAlphaF(0.08f);
            return QStringLiteral("QFrame#personTile { background: %1; border-radius: %2px; }")
                .arg(tint.name(QColor::HexArgb))
                .arg(t.radius);
        });
    }
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(scaledPx(8), scaledPx(6), scaledPx(8), scaledPx(6));
    row->setSpacing(scaledPx(12));
    const QString label = user.displayLabel();
    // One reachable device is enough for the person to count as online; someone without contacts
    // counts as offline.
    const bool online = std::any_of(user.contacts.cbegin(), user.contacts.cend(),
                                    [this](const auto& c) { return m_vm.isContactOnline(c.contactId); });
    row->addWidget(new PersonAvatar(label.isEmpty() ? QStringLiteral("?") : label.left(1).toUpper(), online));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    auto* name = new ThemedLabel(label, TextRole::bodyLarge);
    name->setObjectName(QStringLiteral("personLabel"));
    // An ignored width hint keeps a long name from widening the row and pushing the buttons out;
    // the label gets the space that is left.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(name);
    lines->addWidget(new ThemedLabel(user.deviceCount() == 1
                                         ? l10n.text(l10n::key::oneDevice)
                                         : l10n.format(l10n::key::deviceCount, qint64(user.deviceCount())),
                                     TextRole::bodySmall, mutedColor));
    row->addLayout(lines, 1);
    // Appears once prefillFromExistingShares() has found a share for this person. The button takes
    // its own mouse events, so pressing it does not also toggle the row.
    if (m_existing.contains(hash)) {
        auto* stop =
            iconToolButton(QStringLiteral("link_off"), l10n.text(l10n::key::stopSharingWithContact), 20);
        stop->setObjectName(QStringLiteral("stopSharing"));
        stop->setIcon(materialIcon(QStringLiteral("link_off"), currentTheme().scheme.error));
        connect(stop, &QToolButton::clicked, this,
                [this, user] { m_tasks.start(confirmStopSharing(user), "stop sharing"); });
        row->addWidget(stop);
    }
    auto* mark = new QLabel;
    mark->setObjectName(selected ? QStringLiteral("selectedMark") : QStringLiteral("unselectedMark"));
    mark->setPixmap(
        materialIcon(selected ? QStringLiteral("check_circle") : QStringLiteral("radio_button_unchecked"),
                     selected ? currentTheme().scheme.primary : currentTheme().scheme.outline, scaledPx(22))
            .pixmap(scaledPx(22)));
    row->addWidget(mark);
    blockLayout->addWidget(tile);

    if (selected) {
        // A person without a stored level yields an empty string and is shown as view only,
        // matching the default that shareItems() sends.
        const bool edit = m_access.value(hash) == sharing::kAccessEdit;
        auto* toggle = new QWidget;
        toggle->setObjectName(QStringLiteral("accessToggle"));
        auto* segments = new QHBoxLayout(toggle);
        // The left margin lines the switch up with the name above: 8 for the row's margin, 40 for
        // the avatar and 12 for the spacing make 60. The switch sits below the clickable row, not
        // in it, so using it does not deselect the person.
        segments->setContentsMargins(scaledPx(60), 0, scaledPx(8), scaledPx(4));
        segments->setSpacing(0);
        const auto segment = [&](const QString& level, const QString& glyph, std::string_view text,
                                 bool active) {
            auto* b = new QPushButton(materialIcon(glyph, active ? currentTheme().scheme.onPrimaryContainer
                                                                 : currentTheme().scheme.onSurfaceVariant),
                                      l10n.text(text));
            b->setObjectName(level == sharing::kAccessRead ? QStringLiteral("viewOnlySegment")
                                                           : QStringLiteral("canEditSegment"));
            b->setCheckable(true);
            b->setChecked(active);
            b->setCursor(Qt::PointingHandCursor);
            styleWithTheme(b, [](const AppTheme& t) {
                return QStringLiteral(
                           "QPushButton { border: 1px solid %1; padding: 6px 12px; border-radius: %4px; }"
                           "QPushButton:checked { background: %2; color: %3; }")
                    .arg(t.scheme.outlineVariant.name(), t.scheme.primaryContainer.name(),
                         t.scheme.onPrimaryContainer.name())
                    .arg(t.radius);
            });
            // A checkable button flips its own state on a click. setAccess() rebuilds both
            // segments from m_access, so exactly one ends up checked, even after a click on the
            // one already active.
            connect(b, &QPushButton::clicked, this, [this, hash, level] { setAccess(hash, level); });
            segments->addWidget(b, 1);
        };
        segment(sharing::kAccessRead, QStringLiteral("visibility"), l10n::key::viewOnly, !edit);
        segment(sharing::kAccessEdit, QStringLiteral("edit"), l10n::key::canEdit, edit);
        blockLayout->addWidget(toggle);
    }
    return block;
}

QWidget* ShareBottomSheet::buildExpiryTile()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(scaledPx(8));
    // The chips exist only while the tile is expanded, so a click flips the flag and rebuilds;
    // chooseExpiry() folds the tile again.
    auto* tile = new ClickableRow([this] {
        m_expiryExpanded = !m_expiryExpanded;
        rebuild();
    });
    tile->setObjectName(QStringLiteral("expiryTile"));
    // Named for the same reason as the person row: the labels inside would otherwise get the
    // border as well.
    styleWithTheme(tile, [](const AppTheme& t) {
        return QStringLiteral("QFrame#expiryTile { border: 1px solid %1; border-radius: %2px; }")
            .arg(t.scheme.outlineVariant.name())
            .arg(t.radius);
    });
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(scaledPx(12), scaledPx(8), scaledPx(12), scaledPx(8));
    row->setSpacing(scaledPx(12));
    auto* stopwatch = new QLabel(QStringLiteral("\u23F1\uFE0F"));
    stopwatch->setTextFormat(Qt::PlainText);
    row->addWidget(stopwatch);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    lines->addWidget(new ThemedLabel(l10n.text(l10n::key::accessExpires), TextRole::bodySmall, mutedColor));
    auto* chosen = new ThemedLabel(l10n.text(shareExpiryOptions()[m_expiry].label), TextRole::bodyLarge);
    chosen->setObjectName(QStringLiteral("expiryChoice"));
    lines->addWidget(chosen);
    row->addLayout(lines, 1);
    auto* arrow = new QLabel;
    arrow->setPixmap(
        materialIcon(m_expiryExpanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                     currentTheme().scheme.onSurfaceVariant, scaledPx(22))
            .pixmap(scaledPx(22)));
    row->addWidget(arrow);
    column->addWidget(tile);
    if (m_expiryExpanded) {
        auto* chips = new QWidget;
        chips->setObjectName(QStringLiteral("expiryChips"));
        auto* flow = new FlowLayout(chips, scaledPx(8));
        const auto& options = shareExpiryOptions();
        // The index caught by the click handler is the position in shareExpiryOptions(), just what
        // chooseExpiry() expects, so the chips must follow the list's order without gaps.
        for (int i = 0; i < options.size(); ++i) {
            auto* chip = new QPushButton(l10n.text(options[i].label));
            chip->setObjectName(QStringLiteral("expiryChip%1").arg(i));
            chip->setCheckable(true);
            chip->setChecked(i == m_expiry);
            chip->setCursor(Qt::PointingHandCursor);
            styleWithTheme(chip, [](const AppTheme& t) {
                return QStringLiteral(
                           "QPushButton { border: 1px solid %1; padding: 4px 12px; border-radius: %4px; }"
                           "QPushButton:checked { background: %2; color: %3; }")
                    .arg(t.scheme.outlineVariant.name(), t.scheme.secondaryContainer.name(),
                         t.scheme.onSecondaryContainer.name())
                    .arg(t.radius);
            });
            connect(chip, &QPushButton::clicked, this, [this, i] { chooseExpiry(i); });
            flow->addWidget(chip);
        }
        column->addWidget(chips);
    }
    return box;
}

QWidget* ShareBottomSheet::buildInviteSection()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("inviteSection"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(scaledPx(6));
    // While folded, the section is one button and m_inviteField stays null.
    if (!m_inviteExpanded) {
        auto* open = new QPushButton(l10n.text(l10n::key::inviteSomeoneNew));
        open->setObjectName(QStringLiteral("inviteOpen"));
        open->setFlat(true);
        open->setCursor(Qt::PointingHandCursor);
        connect(open, &QPushButton::clicked, this, [this] {
            m_inviteExpanded = true;
            rebuild();
        });
        column->addWidget(open, 0, Qt::AlignHCenter);
        return box;
    }
    auto* head = new QHBoxLayout;
    head->addWidget(new ThemedLabel(l10n.text(l10n::key::inviteToQuorvan), TextRole::titleSmall), 1);
    auto* close = iconToolButton(QStringLiteral("close"), l10n.text(l10n::key::close), 18);
    // Folding keeps the typed address: rebuild() reads it from the field first, and opening the
    // section again puts it back.
    connect(close, &QToolButton::clicked, this, [this] {
        m_inviteExpanded = false;
        rebuild();
    });
    head->addWidget(close);
    column->addLayout(head);
    auto* explainer = new ThemedLabel(l10n.text(l10n::key::inviteExplainer), TextRole::bodySmall, mutedColor);
    explainer->setWordWrap(true);
    column->addWidget(explainer);
    m_inviteField = new QLineEdit(m_inviteText);
    m_inviteField->setObjectName(QStringLiteral("inviteEmail"));
    m_inviteField->setPlaceholderText(l10n.text(l10n::key::emailAddress));
    // This guides input methods such as on-screen keyboards; it does not check or filter what a
    // hardware keyboard types.
    m_inviteField->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    column->addWidget(m_inviteField);
    auto* send = new QPushButton(l10n.text(m_inviteSent ? l10n::key::shared : l10n::key::sendEmail));
    send->setObjectName(QStringLiteral("sendInvite"));
    send->setFlat(true);
    connect(send, &QPushButton::clicked, this, [this] { m_tasks.start(sendInvite(), "send invitation"); });
    column->addWidget(send, 0, Qt::AlignRight);
    return box;
}

} // namespace quorvan
