#pragma once

#include <QList>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace quorvan {

// One screen action, shown in the bottom bar on narrow windows and as app-bar buttons on
// wide ones.
struct ActionBarButton {
    QString icon;
    QString label;
    std::function<void()> onPressed;
    std::optional<int> badgeCount;
    bool iconOnly = false;
};

// Empty for no count or 0; the number up to 99; "99+" from 100 on (digits of the
// interface language).
QString badgeText(std::optional<int> count);
// Paints a count badge at the top-right corner of `iconRect`.
void paintBadge(QPainter& painter, const QRect& iconRect, const QString& text);

// A button of the bar: tonal, the icon (with its badge) and the label, or the icon alone.
class ActionBarButtonView : public QPushButton {
    Q_OBJECT
  public:
    explicit ActionBarButtonView(const ActionBarButton& button, QWidget* parent = nullptr);
    QString badge() const { return m_badge; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_badge;
};

// The bar of action buttons at the foot of list and detail screens.
class ActionBottomBar : public QWidget {
    Q_OBJECT
  public:
    ActionBottomBar(const QList<ActionBarButton>& buttons, QWidget* header = nullptr,
                    bool showDivider = false, int bottomInset = 0, int horizontalPadding = 12,
                    int maxWidth = 480, QWidget* parent = nullptr);

    bool isNarrow() const;
    QList<ActionBarButtonView*> buttonViews() const { return m_views; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void relayout();

    QList<ActionBarButtonView*> m_views;
    QWidget* m_row;
    QWidget* m_divider = nullptr;
    int m_bottomInset;
    int m_maxWidth;
    int m_padding;
};

// An app-bar icon button for a bar action: plain when icon-only, tonal otherwise.
class AppBarActionButton : public QToolButton {
    Q_OBJECT
  public:
    explicit AppBarActionButton(const ActionBarButton& button, QWidget* parent = nullptr);
    QString badge() const { return m_badge; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_badge;
};

QList<QWidget*> actionBarButtonsAsAppBarActions(const QList<ActionBarButton>& buttons,
                                                QWidget* parent = nullptr);

} // namespace quorvan
