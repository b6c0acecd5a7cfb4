#pragma once

#include <QComboBox>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace quorvan {

struct AppTheme;

struct AppDropdownItem {
    QVariant value;
    QString label;
    QString icon;
};

// A labelled drop-down choice over values of any type, with optional icons per entry.
class AppDropdown : public QWidget {
    Q_OBJECT
  public:
    AppDropdown(const QVariant& value, const QList<AppDropdownItem>& items,
                std::function<void(const QVariant&)> onChanged, const QString& label = QString(),
                QWidget* parent = nullptr);

    // The outline of house fields at rest: outline-variant at 45 % opacity.
    static QColor restingBorderColor(const AppTheme& theme);

    void setValue(const QVariant& value);
    // Puts new entries in place of the shown ones and shows `value`; tells no one.
    void setItems(const QList<AppDropdownItem>& items, const QVariant& value);
    QVariant value() const;
    QComboBox* combo() const { return m_combo; }

  private:
    QComboBox* m_combo;
    std::function<void(const QVariant&)> m_onChanged;
};

} // namespace quorvan
