/*
 * Shows an optional caption above a combo box and reports the user's choice as the QVariant stored
 * with the entry, not as an index. Only the activated signal is connected, which Qt sends for
 * choices made by the user, so setItems and setValue do not call onChanged. A dropdown built
 * without a callback is disabled.
 */
#include "ui/common/app_dropdown.h"

#include "ui/app_theme/theme_manager.h"
#include "ui/common/icons.h"
#include "ui/common/themed_label.h"

#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quorvan {

QColor AppDropdown::restingBorderColor(const AppTheme& theme)
{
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
    m_combo = new QComboBox(this);
    m_combo->setIconSize(QSize(18, 18));
    m_combo->setStyleSheet(
        QStringLiteral("QComboBox { border-radius: %1px; }").arg(qRound(currentAppearance().cornerRadius())));
    column->addWidget(m_combo);
    // Needs m_combo, so it comes after the combo box is created.
    setItems(items, value);
    m_combo->setEnabled(static_cast<bool>(m_onChanged));
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        if (m_onChanged) {
            m_onChanged(m_combo->itemData(index));
        }
    });
}

void AppDropdown::setItems(const QList<AppDropdownItem>& items, const QVariant& value)
{
    // Lives until the function returns and so covers the final setValue too: no
    // currentIndexChanged goes out for the cleared or half-filled list.
    const QSignalBlocker quiet(m_combo);
    m_combo->clear();
    for (const AppDropdownItem& item : items) {
        if (item.icon.isEmpty()) {
            m_combo->addItem(item.label, item.value);
        } else {
            m_combo->addItem(materialIcon(item.icon, [](const AppTheme& th) { return th.scheme.primary; }),
                             item.label, item.value);
        }
    }
    setValue(value);
}

void AppDropdown::setValue(const QVariant& value)
{
    // A value that matches no entry shows an empty field.
    m_combo->setCurrentIndex(m_combo->findData(value));
}

// With nothing selected, as after a setValue that found no match, this is an invalid QVariant.
QVariant AppDropdown::value() const
{
    return m_combo->currentData();
}

} // namespace quorvan
