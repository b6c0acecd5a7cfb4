/*
 * Maps field types to labels, glyphs and one-line previews, and runs the chip that shows a field's
 * type. The chip and its menu take names and glyphs from the same two functions, so both show a
 * type alike. Whether a change callback was given decides the chip's tooltip, cursor, colour,
 * arrow and click handler. A menu pick runs through choose() to that callback; m_type is not
 * written after construction, so the chip keeps showing the type it was built with.
 */
#include "widgets/editor/field_type_selector.h"
#include "widgets/kit/popup_menu.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "store/logic/field_value_conversion.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QMenu>
#include <QRegularExpression>

namespace quorvan {

QString fieldTypeShortName(FieldType type, const AppLocalizations& l10n)
{
    using namespace l10n::key;
    // There is no default label, so a compiler's switch warning can point out a type that is added
    // later and not named here. A value outside the enum gets the plain text label after the
    // switch.
    switch (type) {
    case FieldType::text:
        return l10n.text(fieldTypeText);
    case FieldType::multiline:
        return l10n.text(fieldTypeMultiline);
    case FieldType::notes:
        return l10n.text(notes);
    case FieldType::date:
        // The date label shares its key with sorting, so rewording that text also changes this
        // chip.
        return l10n.text(sortByDate);
    case FieldType::time:
        return l10n.text(fieldTypeTime);
    case FieldType::dateTime:
        return l10n.text(fieldTypeDateTime);
    case FieldType::password:
        return l10n.text(password);
    case FieldType::task:
        return l10n.text(task);
    case FieldType::otp:
        return l10n.text(otpCodes);
    case FieldType::reminderPeriod:
        return l10n.text(labelAlertMe);
    }
    return l10n.text(fieldTypeText);
}

QString fieldTypeIcon(FieldType type)
{
    // Text and reminderPeriod have no case and take the default glyph; so would a new type,
    // without a compiler warning.
    switch (type) {
    case FieldType::multiline:
        return QStringLiteral("subject");
    case FieldType::notes:
        return QStringLiteral("notes");
    case FieldType::date:
        return QStringLiteral("calendar_today");
    case FieldType::time:
        return QStringLiteral("access_time");
    case FieldType::dateTime:
        return QStringLiteral("event");
    case FieldType::password:
        return QStringLiteral("password");
    case FieldType::task:
        return QStringLiteral("check_circle_outline");
    case FieldType::otp:
        return QStringLiteral("security");
    default:
        return QStringLiteral("text_fields");
    }
}

QString manageRowValuePreview(const VaultItemField& field, const QString& placeholder)
{
    // Whitespace alone counts as empty. The check precedes the masking, so an unset password shows
    // the placeholder and not bullets.
    if (field.value.trimmed().isEmpty()) {
        return placeholder;
    }
    // The count is fixed at eight bullets, so the row gives away neither the secret nor its
    // length.
    if (field.type == FieldType::password || field.type == FieldType::otp) {
        return QString(8, QChar(0x2022));
    }
    QString text = field.value;
    // These values go through the conversion to readable text; where it yields nothing, the stored
    // value is shown as it is.
    if (field.type == FieldType::notes || field.type == FieldType::date || field.type == FieldType::time ||
        field.type == FieldType::dateTime) {
        text = convertFieldValue(field.value, field.type, FieldType::multiline).value_or(field.value);
    }
    // Line breaks match too, so "a\n\n b" becomes "a b" and the row stays one line.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.replace(blanks, QStringLiteral(" ")).trimmed();
}

FieldTypeSelector::FieldTypeSelector(FieldType type, std::function<void(FieldType)> onChanged,
                                     QWidget* parent)
    : QToolButton(parent), m_type(type), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("fieldTypeSelector"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(14, 14));
    setMaximumWidth(140);
    // A click on the chip leaves the keyboard focus in the field being edited.
    setFocusPolicy(Qt::NoFocus);
    const AppLocalizations l10n = AppLocalizations::of(this);
    setToolTip(plainToolTip(l10n.text(canChange() ? l10n::key::changeFieldType : l10n::key::fieldTypeFixed)));
    if (canChange()) {
        setCursor(Qt::PointingHandCursor);
        connect(this, &QToolButton::clicked, this, &FieldTypeSelector::openMenu);
    }
    restyle();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &FieldTypeSelector::restyle);
}

const QList<FieldType>& FieldTypeSelector::menuTypes()
{
    // Task, otp and reminderPeriod are not offered, so a changeable chip of such a type opens a
    // menu with no row checked.
    static const QList<FieldType> types{FieldType::text,     FieldType::multiline, FieldType::notes,
                                        FieldType::password, FieldType::date,      FieldType::time,
                                        FieldType::dateTime};
    return types;
}

// Passes the type on unchecked: picking the row that is already checked calls the callback as
// well.
void FieldTypeSelector::choose(FieldType type)
{
    if (m_onChanged) {
        m_onChanged(type);
    }
}

void FieldTypeSelector::restyle()
{
    const AppTheme& theme = currentTheme();
    QColor colour = canChange() ? theme.scheme.primary : theme.scheme.onSurfaceVariant;
    QColor fill = colour;
    // The alpha survives only because the style sheet below takes HexArgb; name() alone would give
    // a solid fill.
    fill.setAlphaF(0.1f);
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QString name = fieldTypeShortName(m_type, l10n);
    setIcon(materialIcon(fieldTypeIcon(m_type), colour, 14));
    setText(canChange() ? name + QStringLiteral(" \u25BE") : name);
    setStyleSheet(QStringLiteral("QToolButton{background:%1;color:%2;border:none;border-radius:%3px;"
                                 "padding:4px 8px;font-weight:500;}")
                      .arg(fill.name(QColor::HexArgb), colour.name())
                      .arg(currentAppearance().cornerRadius()));
}

void FieldTypeSelector::openMenu()
{
    auto* menu = new QMenu(this);
    // The chip is the menu's parent, so without this each click would leave one more hidden menu
    // alive until the chip goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QColor colour = currentTheme().scheme.onSurface;
    for (FieldType type : menuTypes()) {
        QAction* action =
            menu->addAction(materialIcon(fieldTypeIcon(type), colour, 18), fieldTypeShortName(type, l10n));
        action->setCheckable(true);
        action->setChecked(type == m_type);
        connect(action, &QAction::triggered, this, [this, type] { choose(type); });
    }
    popupInsideWindow(menu, mapToGlobal(QPoint(0, height())), this);
}

} // namespace quorvan
