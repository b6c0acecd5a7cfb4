/*
 * Builds the confirmation for duplicating items and turns its closing value into options. The body
 * with its check box is made first and handed to the base dialog; the constructor then finds the
 * box again and adds the buttons below it. The confirm button closes the route with a string, and
 * show() takes any other ending as a refusal.
 */
#include "widgets/item_detail/duplication_confirmation_dialog.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

QWidget* titleView(const QString& title)
{
    auto* label = new ThemedLabel(
        title, TextRole::titleLarge, [](const AppTheme& t) { return t.scheme.onPrimary; }, 700);
    label->setWordWrap(true);
    return label;
}

QWidget* body(const QString& message)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* text = new ThemedLabel(message, TextRole::bodyMedium);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* include = new QCheckBox(AppLocalizations::of(box).text(l10n::key::includeRelatedItems));
    // The constructor looks the box up by this name, so both places must change together.
    include->setObjectName(QStringLiteral("includeRelatedItems"));
    column->addWidget(include);
    column->addSpacing(0);
    return box;
}

} // namespace

DuplicationConfirmationDialog::DuplicationConfirmationDialog(const QString& title, const QString& message,
                                                             const QString& confirmLabel, QWidget* parent)
    : HeaderDialog(titleView(title), std::nullopt, body(message), QMargins(24, 24, 24, 8), {}, std::nullopt,
                   parent)
{
    setObjectName(QStringLiteral("duplicationDialog"));
    // The box is created while the base class is being constructed, before m_include exists, so it
    // can only be fetched afterwards. The confirm handler uses it without a null check.
    m_include = findChild<QCheckBox*>(QStringLiteral("includeRelatedItems"));
    // Actions are added after the body so that the confirm button can read the check box.
    auto* cancel =
        dialogButton(AppLocalizations::of(this).text(l10n::key::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* confirm = new QPushButton(confirmLabel);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    confirm->setProperty("variant", "text");
    confirm->setDefault(true);
    QCheckBox* include = m_include;
    // The box is read at the moment of the click. The answer is a string in both cases, so that an
    // unticked box stays distinct from a cancelled dialog.
    connect(confirm, &QPushButton::clicked, confirm, [confirm, include] {
        closeRoute(confirm, include->isChecked() ? QStringLiteral("links") : QStringLiteral("plain"));
    });
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(16, 0, 16, 12);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout()->addWidget(actions);
}

QCoro::Task<std::optional<DuplicationOptions>>
DuplicationConfirmationDialog::show(const QWidget* context, const QString& title, const QString& message,
                                    const QString& confirmLabel)
{
    const RouteResult result =
        co_await showDialog(context, new DuplicationConfirmationDialog(title, message, confirmLabel));
    // Cancel carries an empty QVariant, which is not a string, so it ends here just as a dismissal
    // without a value does.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    // "links" sets includeLinks to true and "plain" to false.
    co_return DuplicationOptions{result->toString() == QLatin1String("links")};
}

} // namespace quorvan
