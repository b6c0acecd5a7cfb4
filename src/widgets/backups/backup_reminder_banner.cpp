/*
 * Shows a card that reminds the user of missing, stale, stuck or device-only backups, and hides it
 * when the manager has no reminder to give. Signals from the manager, the home view model and the
 * theme, and a timer set for the reminder's next change, all lead to rebuild(), which reads the
 * state afresh. A separate path follows the window's height: an event filter switches between a
 * wrapped layout and a compact single line. Both paths end in showText(), which fits the stored
 * full text to the current layout.
 */
#include "widgets/backups/backup_reminder_banner.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/auto_backup_manager.h"
#include "viewmodels/home_view_model.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <limits>

namespace quorvan {

using namespace l10n::key;

BackupReminderBanner::BackupReminderBanner(BackupReminderBannerServices services, QWidget* parent)
    : QWidget(parent), m_s(std::move(services))
{
    setObjectName(QStringLiteral("backupReminderBanner"));
    // A card in the house colours and corners.
    setAttribute(Qt::WA_StyledBackground, true);
    // The object name in the selector keeps the border and background off the child widgets.
    styleWithTheme(this, [](const AppTheme& t) {
        return QStringLiteral("#backupReminderBanner{background:%1;border:1px solid %2;border-radius:%3px;}")
            .arg(t.scheme.surfaceContainerLow.name(), t.scheme.outlineVariant.name())
            .arg(currentAppearance().cornerRadius());
    });
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(16, 12, 16, 10);
    auto* top = new QHBoxLayout();
    m_top = top;
    top->setSpacing(12);
    m_icon = new IconLabel(QStringLiteral("shield"), 24, this);
    m_icon->setObjectName(QStringLiteral("backupReminderIcon"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("backupReminderText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    // Lets eventFilter() cut the compact line again when the label's width changes.
    m_text->installEventFilter(this);
    top->addWidget(m_icon, 0, Qt::AlignTop);
    top->addWidget(m_text, 1);
    m_layout->addLayout(top);
    m_buttonRow = new QWidget(this);
    auto* buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    const AppLocalizations l = AppLocalizations::of(this);
    m_later = new QPushButton(l.text(backupReminderLater), m_buttonRow);
    m_later->setObjectName(QStringLiteral("backupReminderLater"));
    m_later->setFlat(true);
    m_action = new QPushButton(m_buttonRow);
    m_action->setObjectName(QStringLiteral("backupReminderAction"));
    buttons->addWidget(m_later);
    buttons->addWidget(m_action);
    m_layout->addWidget(m_buttonRow);
    // Does not hide the banner itself: visibility is settled in rebuild(), which the manager's
    // change signal calls.
    connect(m_later, &QPushButton::clicked, this, [this] {
        if (m_s.manager) {
            m_s.manager->snoozeReminder();
        }
    });
    // One button serves two actions, and the flag from the last rebuild() picks between them at
    // the time of the click. If the matching callback is not set, the click does nothing.
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_chooseFolder && m_s.chooseFolder) {
            m_tasks.start(m_s.chooseFolder(this, m_tasks.guard()), "choosing the backup folder");
        } else if (!m_chooseFolder && m_s.openBackups) {
            m_s.openBackups(this);
        }
    });
    if (m_s.manager) {
        connect(m_s.manager, &AutoBackupManager::changed, this, [this] { rebuild(); });
    }
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] { rebuild(); });
    m_recheck.setSingleShot(true);
    connect(&m_recheck, &QTimer::timeout, this, [this] { rebuild(); });
    if (m_s.home) {
        connect(m_s.home, &HomeViewModel::changed, this, [this] { rebuild(); });
    }
    rebuild();
}

void BackupReminderBanner::rebuild()
{
    // A second past the moment, so that the reminder has changed when it is read again; a wait
    // longer than a timer holds is simply taken again.
    const std::optional<QDateTime> next = m_s.manager ? m_s.manager->nextReminderChange() : std::nullopt;
    if (next) {
        // A change 5 s ahead gives 6000 ms, and one 10 s past gives -9000, raised to 0 for an
        // immediate recheck. Thirty days are 2,592,000,000 ms, more than an int holds, so the
        // timer runs for its maximum of about 24.8 days and rebuild() then sets the rest.
        const qint64 wait = m_s.manager->now().msecsTo(*next) + 1000;
        m_recheck.start(int(std::clamp<qint64>(wait, 0, std::numeric_limits<int>::max())));
    } else {
        m_recheck.stop();
    }
    // The defaults differ for callbacks that are not set: no verification is pending, but the
    // vault counts as empty.
    const bool pending = m_s.verificationPending && m_s.verificationPending();
    const bool vaultEmpty = !m_s.vaultEmpty || m_s.vaultEmpty();
    const auto reminder = m_s.manager && !pending ? m_s.manager->reminder(vaultEmpty) : std::nullopt;
    // The timer was set before this point, so a hidden banner can still come back by itself.
    setVisible(reminder.has_value());
    if (!reminder) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    QString text;
    QString action = l.text(backupReminderSetUp);
    // The widgets are reused from one reminder to the next, so the flag, glyph and colour go back
    // to their defaults before a case changes them.
    m_chooseFolder = false;
    const ColorScheme& colours = currentTheme().scheme;
    m_icon->setGlyph(QStringLiteral("shield"));
    m_icon->setColor(colours.onSurfaceVariant);
    if (std::holds_alternative<NeverBackedUp>(*reminder)) {
        text = l.text(backupReminderNever);
    } else if (const auto* stale = std::get_if<BackupStale>(&*reminder)) {
        text = l.format(backupReminderStale, stale->days);
    } else if (const auto* stuck = std::get_if<AutoBackupStuck>(&*reminder)) {
        m_icon->setGlyph(QStringLiteral("folder_off"));
        m_icon->setColor(colours.error);
        text = stuck->lastSuccessAt
                   ? l.format(backupReminderStuck,
                              FormatUtils::formatDateTime(FormatContext::current(), *stuck->lastSuccessAt))
                   : l.text(backupReminderStuckNever);
        action = l.text(backupReminderCheck);
    } else {
        // Takes whatever kind of reminder the tests above did not name; a new kind would be shown
        // as this one until it has its own branch.
        text = l.text(backupReminderOnDevice);
        action = l.text(autoBackupChooseFolderButton);
        m_chooseFolder = true;
    }
    // Kept apart from the label, whose text may be a shortened form that could not be widened
    // again.
    m_fullText = text;
    showText();
    m_action->setText(action);
    m_action->setIcon(m_chooseFolder ? materialIcon(QStringLiteral("create_new_folder"), colours.primary)
                                     : QIcon());
}

bool BackupReminderBanner::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        // The window's height decides the layout, the label's width the cut. A wrapped label
        // breaks its lines itself and needs no new text.
        if (watched == m_watchedWindow) {
            placeForHeight();
        } else if (watched == m_text && m_compact) {
            showText();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BackupReminderBanner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The banner may have moved into another window since it was last shown.
    QWidget* top = window();
    // The filter moves from the old window to the new one, so a window the banner has left no
    // longer drives its layout. A banner that is its own window is not watched and stays wrapped.
    if (top != this && top != m_watchedWindow) {
        if (m_watchedWindow) {
            m_watchedWindow->removeEventFilter(this);
        }
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
    placeForHeight();
}

void BackupReminderBanner::placeForHeight()
{
    // Below this height the wrapped reminder and its own button row would leave the list under
    // it less than two rows.
    constexpr int kShortWindow = 600;
    const QWidget* top = window();
    // A window 599 high is compact, one of 600 is not.
    const bool compact = top != this && top->height() < kShortWindow;
    if (compact == m_compact) {
        return;
    }
    m_compact = compact;
    m_layout->setContentsMargins(16, compact ? 6 : 12, 16, compact ? 2 : 10);
    // A spacing of -1 gives the choice back to the style.
    m_layout->setSpacing(compact ? 0 : -1);
    m_top->setAlignment(m_icon, compact ? Qt::AlignVCenter : Qt::AlignTop);
    m_text->setWordWrap(!compact);
    // A line set against one edge has its last letter's overhang there; the margin holds it.
    m_text->setContentsMargins(compact ? 4 : 0, 0, compact ? 4 : 0, 0);
    // With wrapping off, the full line would set the label's minimum width; ignoring the size hint
    // lets the label shrink and the text be cut to fit.
    m_text->setSizePolicy(compact ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Preferred);
    showText();
}

void BackupReminderBanner::showText()
{
    if (!m_compact) {
        m_text->setText(m_fullText);
        m_text->setToolTip(QString());
        return;
    }
    // Nastaliq's letters reach past the advance a line is measured by; the cut leaves them room.
    const QFontMetrics fm = m_text->fontMetrics();
    const int room = m_text->contentsRect().width();
    QString shown;
    int limit = room;
    // Cuts, measures and cuts shorter, three times at most; the last cut stands even if it is
    // still too wide. With no room at all the loop is skipped and the line stays empty.
    for (int attempt = 0; attempt < 3 && limit > 0; ++attempt) {
        shown = fm.elidedText(m_fullText, Qt::ElideRight, limit);
        const QRect ink = fm.tightBoundingRect(shown);
        // Counts ink beyond the advance on both sides: an advance of 200 with ink from -3 to 204
        // gives 205 + 3 = 208, so a room of 200 lowers the next limit by 8.
        const int wide = std::max(fm.size(0, shown).width(), ink.right() + 1) - std::min(0, ink.left());
        if (wide <= room) {
            break;
        }
        limit -= wide - room;
    }
    m_text->setText(shown);
    // The full text is offered as a tooltip only when something was cut off.
    m_text->setToolTip(shown == m_fullText ? QString() : m_fullText);
}

} // namespace quorvan
