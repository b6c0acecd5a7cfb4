#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/kit/app_status.h"
#include "widgets/kit/navigation.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QLabel;
class QTimer;

namespace quorvan {

class BusySpinner;

// The strip at the foot of the tablet and desktop layouts: commands, the item count, and the
// local sync and automatic backup segments the shell hands in, and the appearance and lock
// controls.
class DesktopStatusBar : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<void()> onOpenCommandPalette;
        std::function<void()> onSyncNow;
        std::function<void()> onOpenLocalSync;
        std::function<void(QWidget* anchor)> onAppearance; // optional
        std::function<void()> onLock;
        std::function<QWidget*()> backupSegment; // optional: the automatic backup state
        std::function<QWidget*()> syncSegment;   // optional: the local sync state
    };
    explicit DesktopStatusBar(Actions actions, QWidget* parent = nullptr);
    void setItemCount(int count);
    QString itemCountText() const;
    // The actions the main interface handed in, for the panels of the segments.
    const Actions& actions() const { return m_actions; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QToolButton* segment(const QString& icon, const QString& text, const QString& tooltip,
                         std::function<void()> onTap);

    Actions m_actions;
    QToolButton* m_count = nullptr;
    int m_itemCount = -1;
    QTimer* m_tick = nullptr;
};

// One clickable part of the status bar: an icon (a small spinner while busy) and a line of text in
// the colour of its tone. A click opens its panel anchored to it, and a second click closes it.
class StatusBarSegment : public QToolButton {
    Q_OBJECT
  public:
    // Builds the panel's content, given the action that closes it.
    using PanelBuilder = std::function<QWidget*(std::function<void()> close)>;

    explicit StatusBarSegment(PanelBuilder panelBuilder, QWidget* parent = nullptr);
    void setPanelBuilder(PanelBuilder panelBuilder) { m_builder = std::move(panelBuilder); }
    void setSummary(const StatusSummary& summary, const QString& tooltip);
    const StatusSummary& summary() const { return m_summary; }
    bool isBusy() const { return m_summary.busy; }
    // The open panel, if any.
    OverlayRoute* openPanel() const { return m_route; }
    // The action `member` of the status bar this segment sits in, for the segment's panel: the
    // panel may outlive the segment, and the action then does nothing.
    std::function<void()> barAction(std::function<void()> DesktopStatusBar::Actions::*member);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void toggle();
    void restyle();

    PanelBuilder m_builder;
    StatusSummary m_summary;
    BusySpinner* m_spinner;
    QPointer<OverlayRoute> m_route;
    TaskScope m_tasks{QStringLiteral("StatusBarSegment")};
};

} // namespace quorvan
