#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QTimer;
class QToolButton;

namespace quorvan {

// The strip at the foot of the tablet and desktop layouts: commands, the item count, and the
// appearance and lock controls. Sync and backup segments join once those subsystems exist.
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

} // namespace quorvan
