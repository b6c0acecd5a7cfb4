/*
 * Builds the small dialogs used around attachments: two text prompts, a progress panel and a list
 * of choices. The prompts and the list are coroutines that build their widgets, hand them to a
 * dialog or sheet and suspend until it closes. Their buttons answer by passing a QVariant to
 * closeRoute(), which comes back as the awaited RouteResult. Each coroutine then turns a missing
 * or unsuitable result into nullopt, so callers need not know about routes. The progress panel
 * instead stays a plain widget that its owner updates through setProgress().
 */
#include "widgets/files/file_dialogs_parts.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

namespace quorvan {

namespace k = l10n::key;

QString uiTextOf(std::string_view key)
{
    return AppLocalizations::of(nullptr).text(key);
}

// Enter and the save button both close with the trimmed text. Nothing here refuses an empty name:
// a field of blanks comes back as an empty string, which is different from nullopt, so the caller
// has to decide what to do with it.
QCoro::Task<std::optional<QString>> askFileName(const QWidget* context, QString current)
{
    const AppLocalizations l10n = AppLocalizations::of(context);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* caption = new ThemedLabel(l10n.text(k::sortByName), TextRole::labelMedium);
    auto* field = new QLineEdit(current);
    field->setObjectName(QStringLiteral("renameField"));
    field->setMinimumWidth(320);
    column->addWidget(caption);
    column->addWidget(field);
    QObject::connect(field, &QLineEdit::returnPressed, field,
                     [field] { closeRoute(field, QVariant(field->text().trimmed())); });
    QPushButton* cancel = dialogButton(l10n.text(k::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* save = new QPushButton(l10n.text(k::save));
    save->setObjectName(QStringLiteral("saveButton"));
    save->setProperty("variant", "text");
    QObject::connect(save, &QPushButton::clicked, field,
                     [field] { closeRoute(field, QVariant(field->text().trimmed())); });
    // Delayed to the next turn of the event loop, because the field is not yet in a shown window
    // here. With the field as context object, the call is dropped if the field is destroyed first.
    QTimer::singleShot(0, field, [field] {
        field->setFocus();
        field->selectAll();
    });
    const RouteResult result =
        co_await AppDialog::show(context, l10n.text(k::filesRenameTitle), content, {cancel, save});
    // Cancelling carries an invalid QVariant, whose type is not QString, so it ends as none just
    // like a missing result.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

QCoro::Task<std::optional<QString>> askPdfPassword(const QWidget* context, bool wrongPassword)
{
    // Checked before content is created without a parent, so leaving here has nothing to free.
    if (!context) {
        co_return std::nullopt;
    }
    const AppLocalizations l10n = AppLocalizations::of(context);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("pdfPasswordDialog"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new ThemedLabel(l10n.text(k::password), TextRole::labelMedium));
    auto* row = new QHBoxLayout;
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("pdfPasswordField"));
    field->setFixedWidth(360);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(l10n.text(k::filesPdfPasswordHint));
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    row->addWidget(field);
    QToolButton* eye = iconToolButton(QStringLiteral("visibility"), QString(), 20, false);
    eye->setObjectName(QStringLiteral("pdfPasswordReveal"));
    // The echo mode itself is the state of the toggle, so the icon is chosen from the mode before
    // the click: a hidden text becomes readable and the button then shows visibility_off.
    QObject::connect(eye, &QToolButton::clicked, field, [field, eye] {
        const bool hidden = field->echoMode() == QLineEdit::Password;
        field->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
        setIconToolButton(eye, hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                          QString());
    });
    row->addWidget(eye);
    column->addLayout(row);
    if (wrongPassword) {
        auto* wrong = new ThemedLabel(l10n.text(k::filesPdfPasswordWrong), TextRole::bodySmall,
                                      [](const AppTheme& t) { return t.scheme.error; });
        wrong->setObjectName(QStringLiteral("pdfPasswordWrong"));
        column->addWidget(wrong);
    }
    // The text travels in the route's result only; the field is cleared as the dialog closes.
    auto submit = [field] {
        const QString text = field->text();
        field->clear();
        closeRoute(field, QVariant(text));
    };
    QObject::connect(field, &QLineEdit::returnPressed, field, submit);
    QPushButton* cancel = dialogButton(l10n.text(k::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* unlock = new QPushButton(l10n.text(k::unlock));
    unlock->setObjectName(QStringLiteral("unlockButton"));
    QObject::connect(unlock, &QPushButton::clicked, field, submit);
    QTimer::singleShot(0, field, [field] { field->setFocus(); });
    const RouteResult result = co_await AppDialog::show(context, l10n.text(k::filesPdfPasswordTitle), content,
                                                        {cancel, unlock}, false);
    // The test is on the type and not on the content: an empty field still yields a QVariant of
    // type QString, so an empty password is returned as an empty string and not as none.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

// All three child widgets must exist before the closing setProgress() call, which writes to each
// of them and sets the starting text. With a total of 0 the bar's range is 0 to 0, which Qt shows
// as a busy indicator.
AttachProgressDialog::AttachProgressDialog(int total, QWidget* parent) : QWidget(parent), m_total(total)
{
    setObjectName(QStringLiteral("attachProgressDialog"));
    auto* column = new QVBoxLayout(this);
    auto* title = new ThemedLabel(uiTextOf(k::filesAddingTitle), TextRole::titleMedium, {}, 600);
    column->addWidget(title);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    m_bar->setRange(0, std::max(0, total));
    column->addWidget(m_bar);
    m_text = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_text->setObjectName(QStringLiteral("attachProgressText"));
    column->addWidget(m_text);
    m_name = new ThemedLabel(QString(), TextRole::labelMedium,
                             [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    column->addWidget(m_name);
    setMinimumWidth(320);
    setProgress(0, QString());
}

void AttachProgressDialog::setProgress(int done, const QString& name)
{
    // The inner max keeps the upper bound from falling below 0, as std::clamp is undefined when
    // its bounds are reversed. With a total of 3, a done of 5 shows as 3 and -1 shows as 0.
    const int clamped = std::clamp(done, 0, std::max(0, m_total));
    m_bar->setValue(clamped);
    m_text->setText(AppLocalizations::of(this).format(k::filesAddingProgress, clamped, m_total));
    // Cut to 300 pixels so that a long file name does not stretch the dialog; without a name the
    // label is hidden and takes no room.
    m_name->setText(fontMetrics().elidedText(name, Qt::ElideRight, 300));
    m_name->setVisible(!name.isEmpty());
}

QString AttachProgressDialog::progressText() const
{
    return m_text->text();
}

// Each row closes the sheet with its own value. A choice needs a valid QVariant as its value,
// because an invalid one cannot be told from a dismissed sheet and comes back as none.
QCoro::Task<std::optional<QVariant>> chooseFromSheet(const QWidget* context, QString title,
                                                     QList<FileChoice> choices)
{
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("fileChoiceSheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 12, 16, 16);
    column->addWidget(new ThemedLabel(title, TextRole::titleMedium));
    int index = 0;
    for (const FileChoice& choice : choices) {
        auto* row = new QPushButton;
        row->setObjectName(QStringLiteral("choice%1").arg(index++));
        row->setProperty("variant", "text");
        row->setIcon(materialIcon(choice.icon, currentTheme().scheme.primary, 24));
        row->setText(choice.hint.isEmpty() ? choice.label : choice.label + QLatin1Char('\n') + choice.hint);
        row->setStyleSheet(QStringLiteral("text-align:left;padding:8px;"));
        // Copied into the click handler, which runs after the loop's reference to the choice has
        // ended.
        const QVariant value = choice.value;
        QObject::connect(row, &QPushButton::clicked, row, [row, value] { closeRoute(row, value); });
        column->addWidget(row);
    }
    const RouteResult result = co_await showBottomSheet(context, sheet);
    if (!result || !result->isValid()) {
        co_return std::nullopt;
    }
    co_return *result;
}

} // namespace quorvan
