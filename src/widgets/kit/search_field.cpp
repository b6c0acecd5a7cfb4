/*
 * Separates what the user does from what the owner sets: typing and the clear icon emit changed(),
 * while setOwnerText() alters the field silently. The owner can therefore answer changed() by
 * handing the text back without starting a loop. Each of these paths also updates the clear icon,
 * which shows only while there is text.
 */
#include "widgets/kit/search_field.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QTimer>

namespace quorvan {

SearchField::SearchField(const QString& text, const QString& hint, bool autofocus, QWidget* parent)
    : QLineEdit(text, parent), m_ownerText(text)
{
    setObjectName(QStringLiteral("searchField"));
    setProperty("houseRole", "search");
    setFieldHint(this, hint);
    const auto hintColor = [](const AppTheme& th) { return th.hintColor; };
    addAction(materialIcon(QStringLiteral("search"), hintColor), QLineEdit::LeadingPosition);
    m_clear = addAction(materialIcon(QStringLiteral("close"), hintColor), QLineEdit::TrailingPosition);
    m_clear->setToolTip(plainToolTip(AppLocalizations::current().text(l10n::key::clearSearch)));
    // clear() counts as a change by the program and emits no textEdited, so the icon and the
    // signal are handled here by hand.
    connect(m_clear, &QAction::triggered, this, [this] {
        QLineEdit::clear();
        refreshClear();
        Q_EMIT changed(QString());
    });
    connect(this, &QLineEdit::textEdited, this, [this](const QString& now) {
        refreshClear();
        Q_EMIT changed(now);
    });
    setStyleSheet(QStringLiteral("QLineEdit { border-radius: %1px; }")
                      .arg(qRound(currentAppearance().roundedOnlyRadius())));
    refreshClear();
    if (autofocus) {
        // Focus is asked for once the event loop runs, after the code building the field has
        // finished; the call is dropped if the field is gone by then.
        QTimer::singleShot(0, this, [this] { setFocus(); });
    }
}

void SearchField::setOwnerText(const QString& text)
{
    // The new value is stored even when the field is left alone, as the next call compares with
    // it. With "ab" from the owner and "abc" typed since, another "ab" equals the previous value
    // and leaves "abc" standing.
    const QString previous = m_ownerText;
    m_ownerText = text;
    if (text != previous && text != this->text()) {
        setText(text);
        refreshClear();
    }
}

bool SearchField::clearButtonShown() const
{
    return m_clear->isVisible();
}

void SearchField::refreshClear()
{
    m_clear->setVisible(!text().isEmpty());
}

} // namespace quorvan
