#pragma once

#include "database/models/password_generator_config.h"
#include "database/password_generator/password_generator.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QSlider;
class QToolButton;

namespace quorvan {

class ClipboardGuard;
class SettingsViewModel;

// Where the generator keeps its options and copies its passwords; either may be missing
// (the options then live only as long as the panel, and copying uses the plain clipboard).
struct PasswordGeneratorServices {
    SettingsViewModel* settings = nullptr;
    ClipboardGuard* clipboard = nullptr;
};

// The colour of a strength band.
QColor strengthColor(StrengthBand band, bool meter);
// The band's colour for its name: the same hue, toned where needed to read at 4.5:1 on the
// surfaces of the current theme (the band's yellow and light green do not on a light one).
QColor strengthTextColor(StrengthBand band);

// A thin bar with a label that rates a typed password; shows nothing for an empty one.
class PasswordStrengthIndicator : public QWidget {
    Q_OBJECT
  public:
    explicit PasswordStrengthIndicator(QWidget* parent = nullptr);
    void setPassword(const QString& password);
    StrengthRating rating() const { return m_rating; }
    QString labelText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

  private:
    StrengthRating m_rating;
    bool m_empty = true;
};

// The generator panel: options, the password with its strength, regenerate and copy, and
// the use and cancel actions.
class PasswordGeneratorContent : public QWidget {
    Q_OBJECT
  public:
    PasswordGeneratorContent(PasswordGeneratorServices services, std::function<void(QString)> onUse,
                             std::function<void()> onCancel, QWidget* parent = nullptr);

    QString password() const { return m_password; }
    double entropy() const { return m_entropy; }
    const PasswordGeneratorConfig& config() const { return m_config; }
    QString settingsSummary() const;
    QString strengthLabel() const;
    QLineEdit* lengthField() const { return m_lengthField; }

    // The length as the field and slider report it: held between 8 and 256.
    void updateLength(double value);
    void setOption(const PasswordGeneratorConfig::Changes& changes);
    void regenerate();
    void setOptionsOpen(bool open);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  private:
    void applyLengthText();
    void refresh();
    void saveConfig();
    void copyPassword();

    PasswordGeneratorServices m_services;
    std::function<void(QString)> m_onUse;
    std::function<void()> m_onCancel;
    PasswordGeneratorConfig m_config;
    QString m_password;
    double m_entropy = 0.0;
    bool m_optionsOpen = false;

    QWidget* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_footer = nullptr;
    QWidget* m_options = nullptr;
    QLabel* m_summary = nullptr;
    QSlider* m_slider = nullptr;
    QLineEdit* m_lengthField = nullptr;
    QList<QToolButton*> m_chips;
    QLabel* m_passwordLabel = nullptr;
    QWidget* m_passwordBox = nullptr;
    QWidget* m_bar = nullptr;
    QLabel* m_strength = nullptr;
    TaskScope m_tasks{QStringLiteral("PasswordGeneratorContent")};
};

class PasswordGeneratorDialog {
  public:
    // The password taken, or none when the dialog was cancelled or dismissed.
    static QCoro::Task<std::optional<QString>> show(const QWidget* context,
                                                    PasswordGeneratorServices services);
};

// The password input of the item form: hidden text, a reveal button and the generator.
class PasswordEditorField : public QWidget {
    Q_OBJECT
  public:
    PasswordEditorField(const QString& text, const QString& label, std::function<void(QString)> onChanged,
                        PasswordGeneratorServices services, QWidget* parent = nullptr);

    QLineEdit* input() const { return m_input; }
    QToolButton* revealButton() const { return m_reveal; }
    QToolButton* generateButton() const { return m_generate; }
    bool isHidden() const { return m_hidden; }
    void setGenerated(const QString& password);

  private:
    QCoro::Task<void> generate();
    void refreshReveal();

    QLineEdit* m_input;
    QToolButton* m_reveal;
    QToolButton* m_generate;
    std::function<void(QString)> m_onChanged;
    PasswordGeneratorServices m_services;
    bool m_hidden = true;
    TaskScope m_tasks{QStringLiteral("PasswordEditorField")};
};

} // namespace quorvan
