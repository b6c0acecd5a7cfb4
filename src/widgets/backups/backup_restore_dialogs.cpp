/*
 * Asks the two questions of a restore in dialogs and hands the answers back through coroutines; it
 * does not carry out the restore itself. In the picker each row is a button that closes the dialog
 * with its index in the list, and the coroutine turns that index back into a backup from the list
 * it holds. The confirmation closes with a bool instead. After the wait both look at the type of
 * the result first, so a cancelled or dismissed dialog counts as no choice.
 */
#include "widgets/backups/backup_restore_dialogs.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace quorvan {

using backup::BackupInfo;
using namespace l10n::key;

namespace {

QColor mutedColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

} // namespace

// The subtitle is settled before the child widgets are made, because the same string serves the
// label, the accessible description and subtitle(). A backup that has an account and needs a newer
// application gets three lines: device and size, the note, the account. Without either it is a
// single line.
BackupPickerRow::BackupPickerRow(const BackupInfo& info, const BackupDeviceLabel& label, QWidget* parent)
    : QAbstractButton(parent)
{
    const AppLocalizations l = AppLocalizations::of(parent);
    const FormatContext format = FormatContext::current();
    const bool newer = info.needsNewerApp();
    setObjectName(QStringLiteral("backupPickerRow"));
    // Makes the row repaint when the pointer enters or leaves, which the underMouse() check in
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    // The labels inside keep their own colours instead of the button text colour.
    setBackgroundRole(QPalette::Window);
    setForegroundRole(QPalette::WindowText);
    setCursor(newer ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    repaintOnThemeChange(this);
    QStringList lines{label.filterLabel() + QStringLiteral(" · ") +
                      FormatUtils::formatFileSize(format, info.totalSize.value_or(info.fileSize))};
    if (newer) {
        lines << l.text(backupNeedsNewerApp);
    }
    if (!info.email.isEmpty()) {
        lines << info.email;
    }
    m_subtitle = lines.join(QLatin1Char('\n'));
    const QString title = FormatUtils::formatDateTime(format, info.createdAt);
    // The button has no text of its own, since its words sit in child labels, so a screen reader
    // gets them here.
    setAccessibleName(title);
    setAccessibleDescription(m_subtitle);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(16);
    auto* icon =
        themedGlyph(newer ? QStringLiteral("warning_amber") : QStringLiteral("settings_backup_restore"), 24,
                    newer ? ThemeColor([](const AppTheme& t) { return t.scheme.error; })
                          : ThemeColor([](const AppTheme& t) { return t.scheme.primary; }),
                    this);
    icon->setObjectName(newer ? QStringLiteral("pickerWarningIcon") : QStringLiteral("pickerRestoreIcon"));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout();
    text->setSpacing(2);
    auto* heading = new ThemedLabel(title, TextRole::bodyLarge);
    heading->setObjectName(QStringLiteral("pickerRowTitle"));
    heading->setMinimumWidth(0);
    text->addWidget(heading);
    auto* sub = new ThemedLabel(m_subtitle, TextRole::bodySmall, mutedColor);
    sub->setObjectName(QStringLiteral("pickerRowSubtitle"));
    sub->setWordWrap(true);
    text->addWidget(sub);
    row->addLayout(text, 1);
    // A disabled button emits no clicked signal, so the picker cannot return this backup.
    setEnabled(!newer);
}

QString BackupPickerRow::subtitle() const
{
    return m_subtitle;
}

QSize BackupPickerRow::sizeHint() const
{
    return layout()->sizeHint();
}

QSize BackupPickerRow::minimumSizeHint() const
{
    return layout()->minimumSize();
}

bool BackupPickerRow::hasHeightForWidth() const
{
    return layout()->hasHeightForWidth();
}

// The width is that of the whole row, margins included. pickBackup uses the result as the row's
// minimum height.
int BackupPickerRow::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

// Draws just the ground; the child widgets paint themselves over it. A pressed row gets 10% of the
// text colour, a hovered or focused one 6%, so keyboard focus shows the way hover does.
void BackupPickerRow::paintEvent(QPaintEvent*)
{
    if (!isEnabled() || !(underMouse() || isDown() || hasFocus())) {
        return;
    }
    QPainter p(this);
    QColor hover = currentTheme().scheme.onSurface;
    hover.setAlphaF(isDown() ? 0.10f : 0.06f);
    fillBackupShape(p, this, hover);
}

// The list is taken by value so that it lives in the coroutine frame and is still there after the
// wait, when the index is looked up. With a reference the caller's list could be gone by then.
QCoro::Task<std::optional<BackupInfo>>
BackupRestoreDialogs::pickBackup(QWidget* context, QList<std::pair<BackupInfo, BackupDeviceLabel>> backups)
{
    const AppLocalizations l = AppLocalizations::of(context);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("backupPicker"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // 480 wide, less on a phone-sized window (the dialog keeps 40 from the window's sides and
    // pads its content by 24).
    const int windowWidth = context && context->window() ? context->window()->width() : scaledPx(608);
    // The 128 is 40 and 24 on both sides. At scale 1 a window of 608 or more gives 480, one of 500
    // gives 372, and one of 300 would give 172 and is raised to 200.
    const int width = std::clamp(windowWidth - scaledPx(128), scaledPx(200), scaledPx(480));
    list->setFixedWidth(width);
    for (qsizetype i = 0; i < backups.size(); ++i) {
        auto* row = new BackupPickerRow(backups.at(i).first, backups.at(i).second, list);
        // The dialog sizes by minimum heights: each row claims what its wrapped lines need.
        row->setMinimumHeight(row->heightForWidth(width));
        // The index travels as qint64 because the check after the wait accepts LongLong alone; a
        // plain int would be taken for a cancel.
        QObject::connect(row, &QAbstractButton::clicked, row,
                         [row, i] { closeRoute(row, QVariant(qint64(i))); });
        column->addWidget(row);
    }
    // Cancel carries an empty QVariant, which fails that type check and so ends as no backup.
    QPushButton* cancelButton = dialogButton(l.text(cancel), QVariant(), ButtonTone::muted);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    const RouteResult answer =
        co_await AppDialog::show(context, l.text(backupRestorePickTitle), list, {cancelButton}, true,
                                 // A short list takes the height it needs; a long one scrolls.
                                 backups.size() > 5);
    if (!answer || answer->typeId() != QMetaType::LongLong) {
        co_return std::nullopt;
    }
    const qint64 index = answer->toLongLong();
    if (index < 0 || index >= backups.size()) {
        co_return std::nullopt;
    }
    co_return backups.at(index).first;
}

QCoro::Task<bool> BackupRestoreDialogs::confirmRestore(QWidget* context)
{
    const AppLocalizations l = AppLocalizations::of(context);
    const ThemeColor onError = [](const AppTheme& t) { return t.scheme.onError; };
    auto* titleRow = new QWidget;
    auto* row = new QHBoxLayout(titleRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(themedGlyph(QStringLiteral("warning"), 24, onError, titleRow), 0, Qt::AlignVCenter);
    auto* title = new ThemedLabel(l.text(backupRestoreConfirmTitle), TextRole::bodyLarge, onError, 700);
    title->setObjectName(QStringLiteral("restoreConfirmTitle"));
    title->setWordWrap(true);
    row->addWidget(title, 1);
    auto* message = new ThemedLabel(l.text(backupRestoreConfirmMessageAutomatic) + QStringLiteral("\n\n") +
                                        l.text(restoreSyncedDeviceNote),
                                    TextRole::bodyMedium);
    message->setObjectName(QStringLiteral("restoreConfirmMessage"));
    message->setWordWrap(true);
    // At scale 1 the message asks for 280, but in a window of 320 for 224, so that it does not
    // force the dialog wider than the window.
    message->setMinimumWidth(std::min(scaledPx(280), context && context->window()
                                                         ? context->window()->width() - scaledPx(96)
                                                         : scaledPx(280)));
    QPushButton* cancelButton = dialogButton(l.text(cancel), false, ButtonTone::muted);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* restoreButton = dialogButton(l.text(restoreBackup), true, ButtonTone::destructive);
    restoreButton->setObjectName(QStringLiteral("confirmButton"));
    auto* dialog = new HeaderDialog(titleRow, currentTheme().scheme.error, message, QMargins(24, 24, 24, 24),
                                    {cancelButton, restoreButton});
    dialog->setObjectName(QStringLiteral("restoreConfirmDialog"));
    DialogHeader* header = dialog->header();
    // The band was given a finished colour, not a function of the theme as the title was, so it
    // has to be set again on each theme switch. With the header as context the connection ends
    // when the header goes.
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, header,
                     [header] { header->setColor(currentTheme().scheme.error); });
    const RouteResult answer = co_await showDialog(context, dialog);
    // The type is checked before the value, since toBool() would also turn other kinds of result,
    // such as a nonzero number, into true.
    co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

} // namespace quorvan
