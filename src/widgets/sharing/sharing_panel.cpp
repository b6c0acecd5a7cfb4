/*
 * Shows who an item is shared with and by whom, and lets the user change it. The panel keeps the
 * share rows, sums them up in a collapsible header and hands the same rows to the section in its
 * body, which turns them into one tile per person. A click on a tile starts a coroutine in the
 * section's task scope: it calls the view model, for access changes and removals then runs the
 * caller's hooks, and ends with a snack bar. Fresh rows come back only through setShares, while a
 * change signal from the view model redraws the rows already held.
 */
#include "widgets/sharing/sharing_panel.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wheel_guard.h"
#include "widgets/sharing/share_direction_indicator.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHash>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

using sharing::hasText;
using sharing::SharedItem;
using sharing::ShareSendOutcome;

namespace {

// Compared with the window's width as it is, without scaledPx.
constexpr int kNarrowWindowWidth = 320;

// Names the person a row was sent to by the first identifier present: user hash, then email, then
// contact id. The prefix keeps equal texts of different kinds apart. With none of them, rows share
// the one key "c:" unless the flag is set, when each share id stands as a person of its own.
QString recipientKey(const SharedItem& s, bool contactFallsBackToShareId)
{
    if (hasText(s.recipientUserIdHash)) {
        return QStringLiteral("u:") + *s.recipientUserIdHash;
    }
    if (hasText(s.recipientEmail)) {
        return QStringLiteral("e:") + *s.recipientEmail;
    }
    if (s.recipientContactId) {
        return QStringLiteral("c:") + *s.recipientContactId;
    }
    return QStringLiteral("c:") + (contactFallsBackToShareId ? s.shareId : QString());
}

// Names the sender of a received row, by email before contact id; rows with neither fall together
// under "c:".
QString ownerKey(const SharedItem& s)
{
    if (hasText(s.ownerEmail)) {
        return QStringLiteral("e:") + *s.ownerEmail;
    }
    return QStringLiteral("c:") + s.ownerContactId.value_or(QString());
}

// Keeps, per key, the row with the greatest sharedAt (a later equal one replaces the kept one
// only when `equalReplaces`); keys stay in the order first met.
template <class KeyOf>
QList<SharedItem> newestPerKey(const QList<SharedItem>& rows, KeyOf keyOf, bool equalReplaces)
{
    QStringList order;
    QHash<QString, SharedItem> kept;
    for (const auto& row : rows) {
        const QString key = keyOf(row);
        // For one key with sharedAt 5, 9 and 9 the second row is kept, or the third when
        // equalReplaces is set.
        const auto it = kept.find(key);
        if (it == kept.end()) {
            order.append(key);
            kept.insert(key, row);
        } else if (row.sharedAt > it->sharedAt || (equalReplaces && row.sharedAt == it->sharedAt)) {
            *it = row;
        }
    }
    QList<SharedItem> out;
    for (const auto& key : order) {
        out.append(kept.value(key));
    }
    return out;
}

// The colours are passed as functions rather than values, so that whoever holds one can ask again
// under a new theme.
QColor errorColor(const AppTheme& t)
{
    return t.scheme.error;
}

QColor primaryColor(const AppTheme& t)
{
    return t.scheme.primary;
}

QColor mutedColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// Makes a label whose pixmap is drawn now and again on each theme change, since a pixmap cannot
// follow the theme by itself.
QLabel* glyphLabel(const QString& glyph, ThemeColor color, int size)
{
    auto* label = new QLabel;
    const auto paint = [label, glyph, color, size] {
        label->setPixmap(materialIcon(glyph, color(currentTheme()), scaledPx(size)).pixmap(scaledPx(size)));
    };
    paint();
    // The label is the connection's context, so the connection ends with it and the captured
    // pointer is not used afterwards.
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, label, paint);
    return label;
}

} // namespace

// Prepares the two lists of tiles in three steps: one row per share id, a split by ownership, then
// the newest row per person on each side. Of rows with equal sharedAt the first is kept.
SharingInfoLists sharingInfoLists(const QList<SharedItem>& shares, qint64 nowMs)
{
    // One row per share id, the later row winning, at the place of the first.
    QStringList ids;
    QHash<QString, SharedItem> byId;
    for (const auto& s : shares) {
        if (!byId.contains(s.shareId)) {
            ids.append(s.shareId);
        }
        byId.insert(s.shareId, s);
    }
    QList<SharedItem> own;
    QList<SharedItem> received;
    for (const auto& id : ids) {
        const SharedItem& s = byId[id];
        // Own rows stay whatever their state, so an expired or revoked one still gets a tile and
        // can be removed. A received row drops out once it expires, but not for being revoked.
        if (s.isOwn()) {
            own.append(s);
        } else if (!s.isExpiredAt(nowMs)) {
            received.append(s);
        }
    }
    return {newestPerKey(received, ownerKey, false),
            newestPerKey(
                own, [](const SharedItem& s) { return recipientKey(s, false); }, false)};
}

// Counts the people who have access now, by level; received rows play no part.
SharingAccessCounts sharingAccessCounts(const QList<SharedItem>& shares, qint64 nowMs)
{
    QList<SharedItem> live;
    for (const auto& s : shares) {
        // Ended rows go before the newest per person is picked, so a revoked newer share does not
        // hide an older one that is still live.
        if (s.isOwn() && !s.isRevoked && !s.isExpiredAt(nowMs)) {
            live.append(s);
        }
    }
    SharingAccessCounts counts;
    // Two live rows to one person count once, by the newer row, and of two with equal sharedAt the
    // later in the list decides. A row whose level is anything but read counts as edit.
    for (const auto& s : newestPerKey(
             live, [](const SharedItem& s) { return recipientKey(s, true); }, true)) {
        (s.accessLevel == sharing::kAccessRead ? counts.view : counts.edit) += 1;
    }
    return counts;
}

// Turns the result of a push into the text of a snack bar and whether it is shown as a success.
// Having no local route counts as success here, with its own text.
SharingNotice pushOutcomeNotice(ShareSendOutcome outcome, const AppLocalizations& l10n)
{
    switch (outcome) {
    case ShareSendOutcome::delivered:
        return {l10n.text(l10n::key::pushUpdateSuccess), true};
    case ShareSendOutcome::rejected:
        return {l10n.text(l10n::key::shareRecipientRejected), false};
    case ShareSendOutcome::keyMismatch:
        return {l10n.text(l10n::key::shareKeyMismatch), false};
    case ShareSendOutcome::noLocalRoute:
        return {l10n.text(l10n::key::shareViaConnectedDevice), true};
    // Both leave the switch for the offline text below, which is also the answer to a value
    // outside the listed ones.
    case ShareSendOutcome::unreachable:
    case ShareSendOutcome::localError:
        break;
    }
    return {l10n.text(l10n::key::pushUpdateOffline), false};
}

// ---------------------------------------------------------------- info section

SharingInfoSection::SharingInfoSection(SharingViewModel& viewModel, QList<SharedItem> shares,
                                       SharingSectionHooks hooks, QWidget* parent)
    : QWidget(parent), m_vm(viewModel), m_shares(std::move(shares)), m_hooks(std::move(hooks)),
      m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("sharingInfoSection"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(scaledPx(4));
    // The rows do not change with this signal; the rebuild is for what is looked up in the view
    // model, such as contact names and gateway labels.
    connect(&m_vm, &SharingViewModel::changed, this, &SharingInfoSection::rebuild);
    rebuild();
}

// Replaces the rows and builds the tiles anew; nothing in the section fetches rows by itself.
void SharingInfoSection::setShares(QList<SharedItem> shares)
{
    m_shares = std::move(shares);
    rebuild();
}

// Judged by the whole window, not by the section's own width.
bool SharingInfoSection::isNarrow() const
{
    return window()->width() < kNarrowWindowWidth;
}

void SharingInfoSection::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Rebuilds only when the limit is crossed: from 400 to 330 nothing happens, at 319 the tiles
    // change to the stacked form. As rebuild records the form it used, further resizes on the same
    // side cost nothing.
    if (isNarrow() != m_builtNarrow) {
        rebuild();
    }
}

// Finds a tile by the object name buildTile gave it. The result is null when the row has no tile,
// for instance because a newer share to the same person took its place.
QWidget* SharingInfoSection::tileFor(const QString& shareId) const
{
    return findChild<QWidget*>(QStringLiteral("shareTile:") + shareId);
}

// Takes the email in the row first, then the contact's own email, then the contact's name. A
// contact the view model does not find is shown by its bare id, and a row with neither email nor
// id as unknown.
QString SharingInfoSection::labelForContact(const std::optional<QString>& contactId,
                                            const std::optional<QString>& email) const
{
    if (hasText(email)) {
        return *email;
    }
    if (!hasText(contactId)) {
        return AppLocalizations::of(this).text(l10n::key::unknownContact);
    }
    if (const auto contact = m_vm.getContactById(*contactId)) {
        return contact->contactEmail ? *contact->contactEmail : contact->contactName;
    }
    return *contactId;
}

// Gives the expiry text and sets `expired` on every path, whatever it held before; a row without
// an expiry instant never expires.
QString SharingInfoSection::expiryLabel(const SharedItem& row, bool& expired) const
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    expired = false;
    if (!row.expiresAt) {
        return l10n.text(l10n::key::neverExpires);
    }
    if (row.isExpiredAt(sharing::nowMs())) {
        expired = true;
        return l10n.text(l10n::key::shareExpired);
    }
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(*row.expiresAt).toLocalTime();
    const FormatContext ctx = FormatContext::current();
    return l10n.format(l10n::key::shareExpiresAt, FormatUtils::formatDateTime(ctx, when));
}

// Throws all tiles away and builds them from m_shares, so a pointer to a tile or its controls must
// not be kept across a call.
void SharingInfoSection::rebuild()
{
    // takeAt hands over the layout item but does not delete its widget, so the two are disposed of
    // separately. Stretch items have no widget.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, so that look-ups by name find only the new views.
            w->hide();
            w->setParent(nullptr);
            // Deferred because the rebuild may have been set off from a signal of one of these
            // widgets, which must outlive its own handler.
            w->deleteLater();
        }
        delete item;
    }
    // Set before the tiles are made, since they are laid out by it and resizeEvent compares
    // against it.
    m_builtNarrow = isNarrow();
    // Asked for once per section. Without the flag, an empty contact list would be requested again
    // at each rebuild, and the change signal after loading could keep that going. The call is
    // queued so that loading starts from the event loop and not in the middle of building, which
    // may still be inside the constructor.
    if (m_vm.loadedContacts().isEmpty() && !m_askedForContacts) {
        m_askedForContacts = true;
        QMetaObject::invokeMethod(
            this, [this] { m_tasks.start(m_vm.loadContacts(), "loading contacts"); }, Qt::QueuedConnection);
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    const SharingInfoLists lists = sharingInfoLists(m_shares, sharing::nowMs());
    // With a single recipient the tile's own remove button is enough.
    if (lists.outgoing.size() > 1) {
        auto* removeAll = new QPushButton(materialIcon(QStringLiteral("person_remove"), errorColor),
                                          l10n.text(l10n::key::removeAllShares));
        removeAll->setObjectName(QStringLiteral("removeAllShares"));
        removeAll->setFlat(true);
        removeAll->setCursor(Qt::PointingHandCursor);
        styleWithTheme(removeAll, [](const AppTheme& t) {
            return QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; }")
                .arg(t.scheme.error.name());
        });
        // A copy of the rows as shown now, so the number in the question and the shares removed
        // agree even if the section is rebuilt while the dialog is open.
        const QList<SharedItem> rows = lists.outgoing;
        connect(removeAll, &QPushButton::clicked, this,
                [this, rows] { m_tasks.start(removeAllSharesFlow(rows), "remove all shares"); });
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addStretch();
        h->addWidget(removeAll);
        m_layout->addWidget(row);
    }
    // Adds a heading and its tiles, or nothing at all for an empty list.
    const auto section = [&](const QList<SharedItem>& rows, std::string_view heading, bool outgoing) {
        if (rows.isEmpty()) {
            return;
        }
        auto* title = new ThemedLabel(l10n.text(heading), TextRole::labelLarge, mutedColor);
        title->setObjectName(outgoing ? QStringLiteral("sharedWithOthers")
                                      : QStringLiteral("sharedByOthers"));
        m_layout->addWidget(title);
        for (const auto& row : rows) {
            m_layout->addWidget(buildTile(row, outgoing, m_builtNarrow));
        }
    };
    section(lists.incoming, l10n::key::sharedByOthers, false);
    section(lists.outgoing, l10n::key::sharedWithOthers, true);
    // Takes up spare height so that the tiles stay together at the top.
    m_layout->addStretch(1);
}

// Builds one person's tile: who and until when on the left, and on the right the controls that the
// row's ownership, state and access allow. Handlers capture the row by value, because the tile may
// be replaced while their task still runs.
QWidget* SharingInfoSection::buildTile(const SharedItem& row, bool outgoing, bool narrow)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool own = row.isOwn();
    const bool live = !row.isRevoked && !row.isExpiredAt(sharing::nowMs());
    const bool readOnly = row.accessLevel == sharing::kAccessRead;
    const QString label = outgoing ? labelForContact(row.recipientContactId, row.recipientEmail)
                                   : labelForContact(row.ownerContactId, row.ownerEmail);

    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("shareTile:") + row.shareId);
    auto* info = new QWidget;
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(0, 0, 0, 0);
    infoRow->setSpacing(scaledPx(8));
    infoRow->addWidget(
        glyphLabel(readOnly ? QStringLiteral("visibility") : QStringLiteral("edit"), mutedColor, 20), 0,
        Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    auto* name = new ThemedLabel(label, TextRole::bodyMedium);
    name->setObjectName(QStringLiteral("shareLabel"));
    // Emails and contact names are shown literally, never read as rich text.
    name->setTextFormat(Qt::PlainText);
    name->setMinimumWidth(scaledPx(40));
    // With the width hint ignored, a long address cannot widen the tile beyond the panel; the
    // minimum above keeps part of the name visible.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(name);
    bool expired = false;
    const QString expiry = expiryLabel(row, expired);
    auto* expiryLine =
        new ThemedLabel(expiry, TextRole::bodySmall, expired ? ThemeColor(errorColor) : mutedColor);
    expiryLine->setObjectName(QStringLiteral("shareExpiry"));
    lines->addWidget(expiryLine);
    // Adds a line naming the device the share goes through, but only for outgoing rows whose
    // gateway is not this device and has a label.
    if (outgoing && !m_vm.isLocalGatewayForShare(row)) {
        if (const auto via = m_vm.gatewayDeviceLabelForShare(row)) {
            lines->addWidget(new ThemedLabel(l10n.format(l10n::key::shareConnectedVia, *via),
                                             TextRole::bodySmall, mutedColor));
        }
    }
    infoRow->addLayout(lines, 1);

    auto* controls = new QWidget;
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(scaledPx(4));
    // Access can be changed only on a live share of the user's own; otherwise a badge stands in
    // its place.
    if (outgoing && own && live) {
        auto* access = new QComboBox;
        leaveWheelToPage(access);
        access->setObjectName(QStringLiteral("accessLevel"));
        access->addItem(materialIcon(QStringLiteral("visibility"), mutedColor),
                        l10n.text(l10n::key::viewOnly), sharing::kAccessRead);
        access->addItem(materialIcon(QStringLiteral("edit"), mutedColor), l10n.text(l10n::key::editAccess),
                        sharing::kAccessEdit);
        // The indexes follow the order of the two items added above, so view must stay first and
        // edit second.
        access->setCurrentIndex(readOnly ? 0 : 1);
        // activated comes from a choice by the user, not from setCurrentIndex, but also when the
        // same entry is picked again; hence the comparison before any task starts.
        connect(access, &QComboBox::activated, this, [this, row, access](int index) {
            const QString level = access->itemData(index).toString();
            // Levels other than read are shown as edit, so they are compared as edit too; picking
            // edit on such a row sends nothing.
            const QString current =
                row.accessLevel == sharing::kAccessRead ? sharing::kAccessRead : sharing::kAccessEdit;
            if (level != current) {
                m_tasks.start(changeAccessLevel(row, level), "change access level");
            }
        });
        controlRow->addWidget(access);
    } else {
        QString badge;
        // Expiry wins over revocation: a row that is both reads as expired.
        if (expired) {
            badge = l10n.text(l10n::key::shareExpired);
        } else if (row.isRevoked) {
            badge = l10n.text(l10n::key::shareRevoked);
        } else {
            badge = readOnly ? l10n.text(l10n::key::viewOnly) : l10n.text(l10n::key::editAccess);
        }
        auto* chip =
            new ThemedLabel(badge, TextRole::labelMedium, expired ? ThemeColor(errorColor) : mutedColor);
        chip->setObjectName(QStringLiteral("accessBadge"));
        styleWithTheme(chip, [](const AppTheme& t) {
            return QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px; padding: 2px 8px; }")
                .arg(t.scheme.outlineVariant.name());
        });
        controlRow->addWidget(chip);
    }
    // Own shares can be pushed while live. A received one can be sent back only with edit access,
    // so a live read-only row from someone else gets no button.
    const bool canPush = live && (outgoing ? own : !readOnly);
    if (canPush) {
        auto* push = iconToolButton(
            QStringLiteral("cloud_upload"),
            l10n.text(outgoing ? l10n::key::pushUpdateTooltip : l10n::key::pushUpdateBackTooltip), 20);
        push->setObjectName(QStringLiteral("pushUpdate"));
        push->setIcon(materialIcon(QStringLiteral("cloud_upload"), primaryColor));
        connect(push, &QToolButton::clicked, this,
                [this, row, outgoing] { m_tasks.start(pushUpdateFlow(row, outgoing), "push update"); });
        controlRow->addWidget(push);
    }
    // Offered for expired and revoked rows as well, since live is not asked for here.
    if (outgoing && own) {
        auto* remove =
            iconToolButton(QStringLiteral("person_remove"), l10n.text(l10n::key::removeShareTooltip), 20);
        remove->setObjectName(QStringLiteral("removeShare"));
        remove->setIcon(materialIcon(QStringLiteral("person_remove"), errorColor));
        connect(remove, &QToolButton::clicked, this,
                [this, row, label] { m_tasks.start(removeShareFlow(row, label), "remove share"); });
        controlRow->addWidget(remove);
    }

    // In a narrow window the controls go centred under the name instead of beside it.
    if (narrow) {
        auto* column = new QVBoxLayout(tile);
        column->setContentsMargins(0, scaledPx(4), 0, scaledPx(4));
        column->addWidget(info);
        column->addWidget(controls, 0, Qt::AlignHCenter);
    } else {
        auto* line = new QHBoxLayout(tile);
        line->setContentsMargins(0, scaledPx(4), 0, scaledPx(4));
        line->addWidget(info, 1);
        line->addWidget(controls);
    }
    return tile;
}

// Saves the new level, lets the hooks reload, then reports. The row and level are taken by value
// because the coroutine outlives the click that started it.
QCoro::Task<void> SharingInfoSection::changeAccessLevel(SharedItem row, QString level)
{
    const auto alive = m_tasks.guard();
    const auto outcome = co_await m_vm.changeAccessLevel(row, level);
    // The section may be gone after any co_await, so the guard is checked each time before a
    // member is touched again.
    alive.check();
    // Either hook may be unset. onChanged finishes before refreshItems starts, and the notice
    // comes last, when both are done.
    if (m_hooks.onChanged) {
        co_await m_hooks.onChanged();
        alive.check();
    }
    if (m_hooks.refreshItems) {
        co_await m_hooks.refreshItems();
        alive.check();
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    // Both branches report success; the text tells whether the other side was reached or the
    // change was made while it was offline. No local route counts as reached.
    const bool reached = outcome == ShareSendOutcome::delivered || outcome == ShareSendOutcome::noLocalRoute;
    AppSnackBar::showSuccess(
        this, l10n.text(reached ? l10n::key::accessLevelUpdated : l10n::key::accessLevelUpdatedOffline),
        SnackBehavior::fixed);
}

// The common end of both removal flows: hooks first, then a notice whose text depends on `told`,
// the view model's answer.
QCoro::Task<void> SharingInfoSection::afterRemoval(bool told)
{
    const auto alive = m_tasks.guard();
    if (m_hooks.onChanged) {
        co_await m_hooks.onChanged();
        alive.check();
    }
    if (m_hooks.refreshItems) {
        co_await m_hooks.refreshItems();
        alive.check();
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    AppSnackBar::showSuccess(this,
                             l10n.text(told ? l10n::key::shareRemoved : l10n::key::shareRemovedOffline));
}

// Asks first, naming the person by the same label as the tile, then removes the one share.
QCoro::Task<void> SharingInfoSection::removeShareFlow(SharedItem row, QString label)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto yes = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::removeShare),
                                                       l10n.format(l10n::key::removeShareConfirm, label),
                                                       l10n.text(l10n::key::remove), true);
    alive.check();
    // Only a plain yes goes on; any other answer leaves the share as it is.
    if (yes != true) {
        co_return;
    }
    const bool told = co_await m_vm.removeShare(row);
    alive.check();
    co_await afterRemoval(told);
}

// Asks once for all the rows and removes them in one call, so there is one reload and one notice
// however many people are affected.
QCoro::Task<void> SharingInfoSection::removeAllSharesFlow(QList<SharedItem> rows)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto yes =
        co_await ConfirmationDialog::show(this, l10n.text(l10n::key::removeAllShares),
                                          l10n.format(l10n::key::removeAllSharesConfirm, qint64(rows.size())),
                                          l10n.text(l10n::key::remove), true);
    alive.check();
    if (yes != true) {
        co_return;
    }
    const bool told = co_await m_vm.removeShares(rows);
    alive.check();
    co_await afterRemoval(told);
}

// Sends the item's current state to the recipient, or for a received row the user's edits back to
// the owner. No hook runs afterwards; the notice is the whole result.
QCoro::Task<void> SharingInfoSection::pushUpdateFlow(SharedItem row, bool outgoing)
{
    const auto alive = m_tasks.guard();
    const auto outcome = outgoing ? co_await m_vm.pushUpdate(row) : co_await m_vm.pushReceivedEdit(row);
    alive.check();
    const SharingNotice notice = pushOutcomeNotice(outcome, AppLocalizations::of(this));
    if (notice.success) {
        AppSnackBar::showSuccess(this, notice.text);
    } else {
        AppSnackBar::showError(this, notice.text);
    }
}

// ---------------------------------------------------------------- panel

SharingPanel::SharingPanel(SharingViewModel& viewModel, QList<SharedItem> shares, SharingSectionHooks hooks,
                           int horizontalPadding, bool initiallyExpanded, QWidget* parent)
    : QWidget(parent), m_shares(shares), m_header(new QToolButton), m_indicator(nullptr),
      m_counts(new QWidget), m_body(nullptr), m_section(nullptr)
{
    setObjectName(QStringLiteral("sharingPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header->setObjectName(QStringLiteral("sharingPanelHeader"));
    m_header->setCheckable(true);
    // Set before toggled is connected, as the handler uses m_body, which is still null here. The
    // body's first visibility is therefore set by hand below.
    m_header->setChecked(initiallyExpanded);
    m_header->setAutoRaise(true);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_header->setCursor(Qt::PointingHandCursor);
    setScaledFixedHeight(m_header, 40);
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(scaledPx(horizontalPadding), 0, scaledPx(horizontalPadding), 0);
    headerRow->setSpacing(scaledPx(8));
    m_indicator = new ShareDirectionIndicator(shareDirectionOf(m_shares, sharing::nowMs()), 16);
    auto* title = new ThemedLabel(AppLocalizations::of(this).text(l10n::key::sharing), TextRole::titleSmall,
                                  primaryColor);
    auto* chevron = new QLabel;
    // The header's parts let the mouse through, so a click on any of them reaches the button and
    // toggles the panel.
    for (QWidget* w : {static_cast<QWidget*>(m_indicator), static_cast<QWidget*>(title), m_counts,
                       static_cast<QWidget*>(chevron)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    headerRow->addWidget(m_indicator);
    headerRow->addWidget(title);
    headerRow->addStretch();
    headerRow->addWidget(m_counts);
    headerRow->addWidget(chevron);
    // refreshHeader casts this layout to QHBoxLayout and fills it, so it must exist, and be of
    // that type, before the first call.
    new QHBoxLayout(m_counts);
    m_counts->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_header);

    m_section = new SharingInfoSection(viewModel, m_shares, std::move(hooks));
    auto* inset = new QWidget;
    auto* insetLayout = new QVBoxLayout(inset);
    insetLayout->setContentsMargins(scaledPx(horizontalPadding), 0, scaledPx(horizontalPadding), scaledPx(8));
    insetLayout->addWidget(m_section);
    m_body = transparentScrollArea(inset);
    m_body->setObjectName(QStringLiteral("sharingPanelBody"));
    m_body->setWidgetResizable(true);
    m_body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body->setVisible(initiallyExpanded);
    column->addWidget(m_body);
    // Reads the header's state each time it runs, so one function serves the first drawing, a
    // toggle and a theme change.
    const auto paintChevron = [this, chevron] {
        chevron->setPixmap(
            materialIcon(isExpanded() ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                         currentTheme().scheme.onSurfaceVariant, scaledPx(20))
                .pixmap(scaledPx(20)));
    };
    paintChevron();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, chevron, paintChevron);
    connect(m_header, &QToolButton::toggled, this, [this, paintChevron](bool on) {
        m_body->setVisible(on);
        paintChevron();
        limitBodyHeight();
    });
    refreshHeader();
    limitBodyHeight();
}

// The header's checked state is the only record of whether the panel is open.
bool SharingPanel::isExpanded() const
{
    return m_header->isChecked();
}

// Goes through the header's toggled signal, which shows or hides the body and turns the chevron;
// setting the present state again does nothing.
void SharingPanel::setExpanded(bool expanded)
{
    m_header->setChecked(expanded);
}

// Gives the same rows to the section and the header, so that tiles, direction and counts agree.
void SharingPanel::setShares(QList<SharedItem> shares)
{
    m_shares = shares;
    m_section->setShares(std::move(shares));
    refreshHeader();
}

// Works out the direction and the counts for the moment of the call, replacing the old count
// boxes.
void SharingPanel::refreshHeader()
{
    m_indicator->setDirection(shareDirectionOf(m_shares, sharing::nowMs()));
    auto* row = static_cast<QHBoxLayout*>(m_counts->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->deleteLater();
        }
        delete item;
    }
    const SharingAccessCounts counts = sharingAccessCounts(m_shares, sharing::nowMs());
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto addCount = [&](const QString& glyph, int count, const QString& tip, const QString& name) {
        auto* box = new QWidget;
        box->setObjectName(name);
        box->setToolTip(plainToolTip(tip));
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(scaledPx(2));
        h->addWidget(glyphLabel(glyph, mutedColor, 16));
        auto* number = new ThemedLabel(FormatUtils::localizeInt(count), TextRole::labelMedium, mutedColor);
        number->setObjectName(QStringLiteral("count"));
        h->addWidget(number);
        row->addWidget(box);
    };
    // A zero count is left out rather than shown: two editors and no viewers give just the pencil
    // with 2.
    if (counts.edit >= 1) {
        addCount(QStringLiteral("edit"), counts.edit, l10n.text(l10n::key::canEdit),
                 QStringLiteral("editCount"));
    }
    // The gap is needed only between two boxes.
    if (counts.edit > 0 && counts.view > 0) {
        row->addSpacing(scaledPx(12));
    }
    if (counts.view > 0) {
        addCount(QStringLiteral("visibility"), counts.view, l10n.text(l10n::key::viewOnly),
                 QStringLiteral("viewCount"));
    }
}

void SharingPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    limitBodyHeight();
}

// Caps the body at two fifths of the window's height, but not below 80 scaled pixels. At a scale
// of 1, a window 900 high allows 360, and one 150 high allows 80 rather than 60. A longer list
// scrolls inside the body.
void SharingPanel::limitBodyHeight()
{
    const int limit = std::max(scaledPx(80), int(window()->height() * 0.4));
    m_body->setMaximumHeight(limit);
}

} // namespace quorvan
