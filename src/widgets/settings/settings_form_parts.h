#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class ThemedLabel;

// One choice of a settings list dialog; the current value is drawn bold in the primary colour.
class SettingsDialogOption : public QAbstractButton {
    Q_OBJECT
  public:
    SettingsDialogOption(const QString& label, bool selected, QWidget* parent = nullptr);
    bool selected() const { return m_selected; }
    QString label() const { return text(); }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QFont labelFont() const;
    bool m_selected;
    bool m_hover = false;
};

// The list dialog of a single-choice setting: a header band with the title and a close button
// over a scrolling list of options, at most 400 wide and 80% of the window high.
class SettingsDialog : public QWidget {
    Q_OBJECT
  public:
    struct Choice {
        QString label;
        bool selected = false;
    };
    SettingsDialog(const QString& title, const QList<Choice>& choices, QWidget* parent = nullptr);

    QList<SettingsDialogOption*> options() const { return m_options; }

    // The index of the option picked; none when closed without a choice.
    static QCoro::Task<std::optional<int>> show(const QWidget* context, const QString& title,
                                                const QList<Choice>& choices);

  protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

  private:
    QList<SettingsDialogOption*> m_options;
    QWidget* m_list = nullptr;
};

// Related settings under a heading: heading and content side by side from 600 pixels of inner
// width on, stacked below that; the footer spans the width (indented to the content when wide).
class SettingsGroupCard : public QWidget {
    Q_OBJECT
  public:
    SettingsGroupCard(const QString& title, const QString& description, QWidget* child,
                      QWidget* footer = nullptr, QWidget* parent = nullptr);
    bool isWide() const { return m_wide; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void relayout(int innerWidth);

    QWidget* m_heading;
    QWidget* m_child;
    QWidget* m_footer;
    bool m_wide = false;
    bool m_laidOut = false;
};

// A whole number with minus and plus steppers inside min..max. Enter or leaving the field
// submits what was typed (clamped); the owner hands the stored value back with setValue.
class NumberSettingField : public QWidget {
    Q_OBJECT
  public:
    NumberSettingField(int value, int min, int max, std::function<void(int)> onChanged, const QString& label,
                       const QString& helperText, QWidget* parent = nullptr);

    int value() const { return m_value; }
    // The owner's value; the text follows unless the field is being edited.
    void setValue(int value);
    QLineEdit* field() const { return m_field; }
    QToolButton* minusButton() const { return m_minus; }
    QToolButton* plusButton() const { return m_plus; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void submit(const QString& text);
    void step(int delta);
    void refreshSteppers();

    int m_value;
    int m_min;
    int m_max;
    std::function<void(int)> m_onChanged;
    QLineEdit* m_field;
    QToolButton* m_minus;
    QToolButton* m_plus;
};

// Edits the vault title, which other devices see as this device's name. Returns the text as
// typed (not trimmed), or none when closed without saving.
class EditAppTitleDialog : public QWidget {
    Q_OBJECT
  public:
    explicit EditAppTitleDialog(const QString& currentTitle, QWidget* parent = nullptr);
    QLineEdit* field() const { return m_field; }
    static QCoro::Task<std::optional<QString>> show(const QWidget* context, const QString& currentTitle);

  private:
    QLineEdit* m_field;
};

} // namespace quorvan
