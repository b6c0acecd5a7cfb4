/*
 * Shows a backup reminder strip only while the backup manager has a reminder to give, with one
 * button that fits it. The constructor builds the labels and buttons once and ties the change
 * signals of the manager and the home model to rebuild(), which works out visibility, text, icon
 * and action afresh from the services. rebuild() also leaves m_chooseFolder behind, and the action
 * button reads it at the moment of the click to pick the folder chooser or the backups page.
 */
#include "widgets/screens/backup_reminder_banner.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/auto_backup_manager.h"
#include "viewmodels/home_view_model.h"
#include "widgets/common/format_utils.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quorvan {

using namespace l10n::key;

BackupReminderBanner::BackupReminderBanner(BackupReminderBannerServices services, QWidget* parent)
    : QWidget(parent), m_s(std::move(services))
{
    setObjectName(QStringLiteral("backupReminderBanner"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    auto* top = new QHBoxLayout();
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("backupReminderIcon"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("backupReminderText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    top->addWidget(m_icon, 0, Qt::AlignTop);
    top->addWidget(m_text, 1);
    layout->addLayout(top);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    const AppLocalizations l = AppLocalizations::of(this);
    m_later = new QPushButton(l.text(backupReminderLater), this);
    m_later->setObjectName(QStringLiteral("backupReminderLater"));
    m_later->setFlat(true);
    m_action = new QPushButton(this);
    m_action->setObjectName(QStringLiteral("backupReminderAction"));
    buttons->addWidget(m_later);
    buttons->addWidget(m_action);
    layout->addLayout(buttons);
    // The click does not hide the banner itself; visibility changes only in rebuild().
    connect(m_later, &QPushButton::clicked, this, [this] {
        if (m_s.manager) {
            m_s.manager->snoozeReminder();
        }
    });
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_chooseFolder && m_s.chooseFolder) {
            m_s.chooseFolder(this);
        } else if (!m_chooseFolder && m_s.openBackups) {
            m_s.openBackups(this);
        }
    });
    if (m_s.manager) {
        connect(m_s.manager, &AutoBackupManager::changed, this, [this] { rebuild(); });
    }
    if (m_s.home) {
        connect(m_s.home, &HomeViewModel::changed, this, [this] { rebuild(); });
    }
    rebuild();
}

void BackupReminderBanner::rebuild()
{
    // The unset hooks default in opposite ways: no verificationPending means nothing is pending,
    // while no vaultEmpty means the vault counts as empty.
    const bool pending = m_s.verificationPending && m_s.verificationPending();
    const bool vaultEmpty = !m_s.vaultEmpty || m_s.vaultEmpty();
    // While verification is pending the manager is not asked at all, so the banner stays hidden
    // whatever it would have answered.
    const auto reminder = m_s.manager && !pending ? m_s.manager->reminder(vaultEmpty) : std::nullopt;
    setVisible(reminder.has_value());
    if (!reminder) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    QString text;
    QString action = l.text(backupReminderSetUp);
    // Flag, icon and action label are set again on each pass, since an earlier reminder may have
    // changed them. Otherwise the button would go on opening the folder chooser after an on-device
    // reminder had given way to a stale one.
    m_chooseFolder = false;
    m_icon->setText(QStringLiteral("🛡"));
    if (std::holds_alternative<NeverBackedUp>(*reminder)) {
        text = l.text(backupReminderNever);
    } else if (const auto* stale = std::get_if<BackupStale>(&*reminder)) {
        text = l.format(backupReminderStale, stale->days);
    } else if (const auto* stuck = std::get_if<AutoBackupStuck>(&*reminder)) {
        m_icon->setText(QStringLiteral("⚠"));
        text = stuck->lastSuccessAt
                   ? l.format(backupReminderStuck,
                              FormatUtils::formatDateTime(FormatContext::current(), *stuck->lastSuccessAt))
                   : l.text(backupReminderStuckNever);
        action = l.text(backupReminderCheck);
    } else {
        text = l.text(backupReminderOnDevice);
        action = l.text(autoBackupChooseFolderButton);
        m_chooseFolder = true;
    }
    m_text->setText(text);
    m_action->setText(action);
}

} // namespace quorvan
