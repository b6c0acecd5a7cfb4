/*
 * Builds a column of an optional caption and a combo box, and passes the value of an entry picked
 * by the user to the change action. The constructor fills the list through setItems, which
 * rebuilds the entries and ends in setValue, where the entry is found by its value. An entry with
 * an icon also stores its glyph name, from which the combo's own painting remakes the icon in
 * another colour.
 */
#include "widgets/kit/app_dropdown.h"

#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wheel_guard.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// The glyph name of an entry's icon, beside the icon itself.
constexpr int kIconNameRole = Qt::UserRole + 1;

// Passed to materialIcon as a function, so the colour is worked out from a theme and not fixed
// here.
QColor primaryColor(const AppTheme& theme)
{
    return theme.scheme.primary;
}

QColor menuLabelColor(const AppTheme&)
{
    return PopupMenuColors::popupMenuLabelColor();
}

// The open list shows each entry's icon in the menu label colour; the closed field shows the
// chosen entry's icon in the primary colour. Both draw from one item, so the closed field
// swaps the icon in as it paints.
class DropdownCombo : public QComboBox {
  public:
    using QComboBox::QComboBox;

  protected:
    // Draws the frame first and the label last. The icon is changed in the local style option
    // between the two, so the item itself keeps the icon meant for the list.
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QString icon = currentData(kIconNameRole).toString();
        if (!icon.isEmpty()) {
            option.currentIcon = materialIcon(icon, primaryColor);
        }
        // Index -1 is what setValue leaves when no entry matches. The label is drawn with the
        // ButtonText brush, so the placeholder colour goes there.
        if (currentIndex() < 0 && !placeholderText().isEmpty()) {
            option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
            option.currentText = placeholderText();
        }
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

} // namespace

QColor AppDropdown::restingBorderColor(const AppTheme& theme)
{
    // A scheme without an outline variant falls back to onSurface; the alpha is replaced, not
    // multiplied.
    QColor c = theme.scheme.outlineVariant.isValid() ? theme.scheme.outlineVariant : theme.scheme.onSurface;
    c.setAlphaF(0.45f);
    return c;
}

AppDropdown::AppDropdown(const QVariant& value, const QList<AppDropdownItem>& items,
                         std::function<void(const QVariant&)> onChanged, const QString& label,
                         QWidget* parent)
    : QWidget(parent), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("appDropdown"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!label.isEmpty()) {
        column->addWidget(new ThemedLabel(label, TextRole::bodySmall,
                                          [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    }
    m_combo = new DropdownCombo(this);
    leaveWheelToPage(m_combo);
    m_combo->setIconSize(QSize(18, 18));
    m_combo->setStyleSheet(
        QStringLiteral("QComboBox { border-radius: %1px; }").arg(qRound(currentAppearance().cornerRadius())));
    column->addWidget(m_combo);
    setItems(items, value);
    m_combo->setEnabled(static_cast<bool>(m_onChanged));
    // Qt emits activated for a user's choice, even of the entry already shown, and not for
    // setCurrentIndex, so setValue does not call the action.
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        if (m_onChanged) {
            m_onChanged(m_combo->itemData(index));
        }
    });
}

void AppDropdown::setItems(const QList<AppDropdownItem>& items, const QVariant& value)
{
    // Clearing and adding move the current index. The blocker lasts until the end of the method,
    // so listeners on combo() miss these steps and the final setValue too.
    const QSignalBlocker quiet(m_combo);
    m_combo->clear();
    for (const AppDropdownItem& item : items) {
        if (item.icon.isEmpty()) {
            m_combo->addItem(item.label, item.value);
        } else {
            m_combo->addItem(materialIcon(item.icon, menuLabelColor), item.label, item.value);
            // The new entry is the last one. Its value sits in Qt::UserRole, hence a separate role
            // for the glyph name.
            m_combo->setItemData(m_combo->count() - 1, item.icon, kIconNameRole);
        }
    }
    setValue(value);
}

// Among equal values the first entry wins. Called on its own, this can still emit
// currentIndexChanged.
void AppDropdown::setValue(const QVariant& value)
{
    // A value that matches no entry shows an empty field.
    m_combo->setCurrentIndex(m_combo->findData(value));
}

QVariant AppDropdown::value() const
{
    return m_combo->currentData();
}

} // namespace quorvan
