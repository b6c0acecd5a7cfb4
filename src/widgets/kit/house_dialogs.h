#pragma once

#include "widgets/kit/navigation.h"

#include <QColor>
#include <QList>
#include <QMargins>
#include <QWidget>

#include <optional>

class QPushButton;
class QVBoxLayout;

namespace quorvan {

struct Appearance;

enum class ButtonTone { normal, muted, destructive };

// A text button that closes the dialog holding it with `value`.
QPushButton* dialogButton(const QString& label, const QVariant& value, ButtonTone tone = ButtonTone::normal,
                          QWidget* parent = nullptr);

// The plain house dialog: optional title, content, actions at the end.
class AppDialog : public QWidget {
    Q_OBJECT
  public:
    AppDialog(const QString& title, QWidget* titleWidget, QWidget* content, const QList<QWidget*>& actions,
              std::optional<QMargins> contentPadding = std::nullopt, bool scrollable = false,
              QWidget* parent = nullptr);

    // Radius 0 unless the border style is "rounded".
    static double cornerRadius(const Appearance& appearance);
    static QMargins defaultContentPadding(bool hasActions);
    QMargins contentPadding() const { return m_contentPadding; }
    void setCornerRadius(double radius) { m_radius = radius; }

    static QCoro::Task<RouteResult> show(const QWidget* context, const QString& title, QWidget* content,
                                         const QList<QWidget*>& actions, bool barrierDismissible = true,
                                         bool scrollable = false);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QMargins m_contentPadding;
    std::optional<double> m_radius;
};

// The coloured band at the top of a header dialog (primary colour unless given).
class DialogHeader : public QWidget {
    Q_OBJECT
  public:
    explicit DialogHeader(QWidget* title, std::optional<QColor> color = std::nullopt,
                          QWidget* parent = nullptr);
    QColor fillColor() const;
    void setColor(std::optional<QColor> color)
    {
        m_color = color;
        update();
    }
    void setTopRadius(double radius)
    {
        m_radius = radius;
        update();
    }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QColor> m_color;
    double m_radius = 0.0;
};

// A dialog with a coloured header band over a body of content and actions.
class HeaderDialog : public QWidget {
    Q_OBJECT
  public:
    HeaderDialog(QWidget* title, std::optional<QColor> headerColor, QWidget* content, QMargins contentPadding,
                 const QList<QWidget*>& actions = {}, std::optional<QMargins> actionsPadding = std::nullopt,
                 QWidget* parent = nullptr);

    static QColor bodyColor();
    // Radius 0 when the border style is "flat", else the corner radius.
    static double shape(const Appearance& appearance);
    // Left and right content padding shrink as the text scale grows (a third at 2x).
    static QMargins scaledContentPadding(QMargins padding, double textScale);

    DialogHeader* header() const { return m_header; }
    QMargins appliedContentPadding() const { return m_appliedPadding; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The route sized the dialog when it opened; parts shown or hidden later (an error banner,
    // a section opened) resize it instead of squashing the rest.
    bool event(QEvent* event) override;

  private:
    DialogHeader* m_header;
    QMargins m_appliedPadding;
};

// Yes/no confirmation on a header dialog.
class ConfirmationDialog : public HeaderDialog {
    Q_OBJECT
  public:
    ConfirmationDialog(const QString& title, const QString& message, const QString& confirmLabel,
                       std::function<void()> onConfirm = {}, bool isDestructive = false,
                       QWidget* parent = nullptr);

    // True after confirm, false after cancel, none when dismissed. Act only on true.
    static QCoro::Task<std::optional<bool>> show(const QWidget* context, const QString& title,
                                                 const QString& message, const QString& confirmLabel,
                                                 bool isDestructive = false);
};

// The notice that an action needs a network connection.
class OfflineAlertWidget : public QWidget {
    Q_OBJECT
  public:
    explicit OfflineAlertWidget(const QString& message, QWidget* parent = nullptr);
    static QCoro::Task<void> show(const QWidget* context, const QString& message);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvan
