#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <functional>

class QVBoxLayout;
class QVariantAnimation;

class QHBoxLayout;
class QScrollArea;

namespace quorvan {

// "9999+" from 10000 on (rail and drawer lists), "99+" from 100 on (drawer icon buttons), in
// the digits of the interface language; empty for 0.
QString railBadgeText(int count);
QString iconBadgeText(int count);

struct AppTheme;

// The glyph and label colour of the selected rail entry (and the tools and support buttons when
// emphasised), drawn on the primary colour: black or white, whichever contrasts more.
QColor railSelectedForeground(const AppTheme& theme);
// The background of the rail's count badges, tinted with the primary colour.
QColor railBadgeBackground(const AppTheme& theme);

// One entry of the navigation rail: a glyph, a label (full form) and a count badge.
class NavRailItem : public QAbstractButton {
    Q_OBJECT
  public:
    NavRailItem(const QString& icon, const QString& label, QWidget* parent = nullptr);
    void setState(bool selected, bool compact, bool dimmed, int badge, double radius);
    void setSpinning(bool spinning);
    bool isSelectedEntry() const { return m_selected; }
    QString badgeText() const { return railBadgeText(m_badge); }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    // Compact and full sizes blend over 150 ms while the entry is on screen.
    void resizeTo(const QSize& size);

    QString m_icon;
    QString m_label;
    bool m_selected = false;
    bool m_compact = false;
    bool m_dimmed = false;
    bool m_hovered = false;
    int m_badge = 0;
    double m_radius = 8;
    double m_emphasis = -1; // tools button: 0..1; -1 for ordinary entries
    QVariantAnimation* m_spin = nullptr;
    QVariantAnimation* m_resize = nullptr;
    double m_angle = 0;
    friend class NavigationRail;
};

struct RailCounts {
    int items = 0;
    int notes = 0;
    int tasks = 0;
    int otpCodes = 0;
    int onlineDevices = 0;
    bool syncing = false;
};

// The desktop layout's navigation: home, notes, tasks, OTP codes, local sync, settings, the
// tools menu, then support and lock at the bottom. Compact under 720 px of height.
class NavigationRail : public QWidget {
    Q_OBJECT
  public:
    explicit NavigationRail(QWidget* parent = nullptr);
    void setState(int navigationIndex, const RailCounts& counts, double radius);
    bool isCompact() const { return m_compact; }
    NavRailItem* entry(int section) const;
    NavRailItem* toolsButton() const { return m_tools; }
    void setToolsActive(bool active);
    // The column that holds the entries: at least as high as the rail, higher (and scrolled)
    // when the entries need more room.
    QWidget* column() const { return m_column; }
    // The lock-and-sign-out control at the foot of the rail (the rail takes it over).
    void setLockButton(QWidget* button);
    QScrollArea* scrollArea() const { return m_scroll; }

  Q_SIGNALS:
    void navigate(int section);
    void toolsRequested(QWidget* anchor);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void relayout();

    QList<QPair<int, NavRailItem*>> m_entries;
    NavRailItem* m_tools = nullptr;
    QWidget* m_lock = nullptr;
    QWidget* m_logo = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_column = nullptr;
    int m_index = 0;
    RailCounts m_counts;
    double m_radius = 8;
    bool m_compact = false;
    bool m_toolsActive = false;
};

// The drawer of the mobile and tablet layouts.
class AppDrawer : public QWidget {
    Q_OBJECT
  public:
    AppDrawer(int navigationIndex, const RailCounts& counts, QWidget* parent = nullptr);
    // The lock-and-sign-out control, last in the bottom row.
    void setLockButton(QWidget* button);

  Q_SIGNALS:
    void navigate(int section);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QHBoxLayout* m_bottom = nullptr;
};

} // namespace quorvan
