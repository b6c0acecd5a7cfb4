#pragma once

#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QCompleter;
class QStringListModel;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

struct AppTheme;
class AppCheckbox;
class AppDropdown;
class IconLabel;
class ThemedLabel;

// A painted surface of the import screens: a fill, corners of the house radius times
// `radiusFactor`, and an optional outline (all round, or only a line at the top or bottom).
// Painted rather than styled, so the theme colours of the labels inside stay their own.
class ImportSurfaceBox : public QWidget {
    Q_OBJECT
  public:
    using Color = std::function<QColor(const AppTheme&)>;
    enum class Outline { none, all, top, bottom };

    explicit ImportSurfaceBox(Color fill, double radiusFactor = 1.0, Color outline = {},
                              Outline where = Outline::none, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Color m_fill;
    double m_radiusFactor;
    Color m_outline;
    Outline m_where;
};

// A column's example value as it will appear on the item: a label over the value; secrets as
// eight bullets.
class FieldPreviewTile : public QWidget {
    Q_OBJECT
  public:
    explicit FieldPreviewTile(QWidget* parent = nullptr);
    void set(const QString& label, const QString& value, bool obscured);
    QString shownValue() const;

  private:
    ThemedLabel* m_label;
    ThemedLabel* m_value;
};

// An editable label field with a menu of suggestions filtered by what was typed. Every edit is
// reported; a value handed in from outside replaces the text without being reported.
class LabelCombobox : public QLineEdit {
    Q_OBJECT
  public:
    LabelCombobox(const QString& value, const QStringList& suggestions,
                  std::function<void(const QString&)> onChanged, const QString& hint,
                  QWidget* parent = nullptr);
    void setValue(const QString& value);
    void setSuggestions(const QStringList& suggestions);
    // The suggestions the menu lists for the current text.
    QStringList listedSuggestions() const;
    void openMenu();
    void closeMenu();
    bool menuShown() const;

  protected:
    void focusInEvent(QFocusEvent* event) override;

  private:
    QString m_value;
    QString m_textAtFocus;
    QStringList m_suggestions;
    QCompleter* m_completer;
    QStringListModel* m_model;
    std::function<void(const QString&)> m_onChanged;
};

// Previous and next arrows around a number field that picks a 1-based row.
class RowNavigator : public QWidget {
    Q_OBJECT
  public:
    RowNavigator(std::function<void(int)> onSubmit, std::function<void()> onPrevious,
                 std::function<void()> onNext, const QString& caption, const QString& previousTip,
                 const QString& nextTip, QWidget* parent = nullptr);
    void set(int current, int count, bool canPrevious, bool canNext, const QString& after);
    QLineEdit* field() const { return m_field; }
    QToolButton* previousButton() const { return m_previous; }
    QToolButton* nextButton() const { return m_next; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void submit();

    std::function<void(int)> m_onSubmit;
    int m_current = 1;
    QLineEdit* m_field;
    QToolButton* m_previous;
    QToolButton* m_next;
    ThemedLabel* m_after;
};

// Shows an item type and opens the item-type picker when tapped.
class ItemTypeDropdown : public QWidget {
    Q_OBJECT
  public:
    ItemTypeDropdown(const QString& value, std::function<void(const QString&)> onChanged,
                     const QString& caption, QWidget* parent = nullptr);
    void setValue(const QString& value);
    // Test seam: what opening asks (the picker sheet by default).
    std::function<QCoro::Task<std::optional<QString>>(const QWidget*)> pick;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QCoro::Task<void> open();
    void restyle();

    QString m_value;
    std::function<void(const QString&)> m_onChanged;
    ImportSurfaceBox* m_box;
    ThemedLabel* m_name;
    IconLabel* m_icon;
    TaskScope m_tasks{QStringLiteral("ItemTypeDropdown")};
};

// One CSV column's line on the mapping screen: a table row when wide, a line with details
// that fold open under it when narrow.
class ColumnMappingRow : public QWidget {
    Q_OBJECT
  public:
    struct Inputs {
        QString title;
        QString sample;
        std::optional<QString> convertedSample;
        QString label;
        QStringList labelSuggestions;
        FieldType fieldType = FieldType::text;
        bool imported = false;
        bool setsItemType = false;
        bool setsItemName = false;
        bool forcedPassword = false;
        bool striped = false;
        bool expanded = false;
        bool canMoveUp = false;
        bool canMoveDown = false;
    };
    struct Actions {
        std::function<void()> onToggleExpanded;
        std::function<void(const QString&)> onLabelChanged;
        std::function<void(FieldType)> onFieldTypeChanged;
        std::function<void(bool)> onImportedChanged;
        std::function<void()> onMoveUp;
        std::function<void()> onMoveDown;
    };

    ColumnMappingRow(bool wide, Actions actions, QWidget* parent = nullptr);
    // Updates the line; the label field keeps its focus and caret when only its value changes.
    void setInputs(const Inputs& inputs);
    const Inputs& inputs() const { return m_in; }
    bool isWide() const { return m_wide; }
    bool hasNoControls() const { return m_in.setsItemType || m_in.setsItemName || !m_in.imported; }

    // The five cells of a table row: example, import, order, label, field type.
    static QWidget* gridRow(const QList<QWidget*>& cells);
    // The nine field types offered, in menu order.
    static QList<FieldType> offeredFieldTypes();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void rebuild();
    void refresh();
    QWidget* preview();
    QWidget* importControl();
    QWidget* reorderControl();
    QWidget* roleBadge();
    QWidget* labelControl(bool captioned);
    QWidget* fieldTypeControl(bool captioned);
    QString shape() const;

    bool m_wide;
    Actions m_actions;
    Inputs m_in;
    QString m_shape;
    QVBoxLayout* m_column;
    QPointer<FieldPreviewTile> m_preview;
    QPointer<ThemedLabel> m_converted;
    QPointer<QWidget> m_convertedLine;
    QPointer<LabelCombobox> m_label;
    QPointer<AppDropdown> m_type;
    QPointer<AppCheckbox> m_import;
    QPointer<QToolButton> m_up;
    QPointer<QToolButton> m_down;
};

} // namespace quorvan
