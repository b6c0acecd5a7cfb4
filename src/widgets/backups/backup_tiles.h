#pragma once

#include "services/backup/backup_format.h"
#include "viewmodels/backups_view_model.h"

#include <QFrame>
#include <QList>
#include <QPair>

#include <functional>
#include <optional>
#include <vector>

class QBoxLayout;
class QMenu;
class QPainter;
class QPushButton;
class QToolButton;

namespace quorvan {

class PanelButton;
struct AppTheme;

// What a tile can do with its backup; an empty restore or remove means it is not offered.
struct BackupTileActions {
    std::function<void()> restore;
    std::function<void()> download;
    std::function<void()> remove;
    std::function<void(bool keep)> pin;
};

// The facts about one backup, as the details panel and the tile's hover summary list them.
namespace backup_details {
QList<QPair<QString, QString>> rows(const backup::BackupInfo& info, const BackupDeviceLabel& label);
QString deviceLine(const BackupDeviceLabel& label);
// The rows as rich text: each label bold with ": ", the values escaped, one row a line.
QString summaryHtml(const backup::BackupInfo& info, const BackupDeviceLabel& label);
QWidget* panel(const backup::BackupInfo& info, const BackupDeviceLabel& label, bool needsNewerApp);
} // namespace backup_details

// A glyph in a colour of the theme in effect, following theme switches.
QWidget* themedGlyph(const QString& icon, int size, std::function<QColor(const AppTheme&)> color,
                     QWidget* parent = nullptr);

// Fills the widget's whole shape with the page's corner radius (none when the borders are flat).
void fillBackupShape(QPainter& painter, const QWidget* widget, const QColor& fill);

// A note line of the backups page: an 18 px icon and a small text, both muted.
QWidget* backupNoteLine(const QString& icon, const QString& text, QWidget* parent = nullptr);

// One backup in the list: when and where it was made and how big it is, whether it is pinned or
// needs a newer application, and its actions. Restore and download sit on the tile when the
// window is wide enough, else they lead its menu; the menu (button, right click, or the menu key)
// always holds Do Not Delete and Delete.
class BackupTile : public QFrame {
  public:
    BackupTile(backup::BackupInfo info, BackupDeviceLabel label, bool needsNewerApp, QString icon,
               BackupTileActions actions, QWidget* parent = nullptr);

    const backup::BackupInfo& info() const { return m_info; }
    void setWide(bool wide);
    bool isWide() const { return m_wide; }
    // The tile's menu in its current form; the caller owns it.
    QMenu* buildMenu();
    // Opens the menu under the menu button.
    void openMenu();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    backup::BackupInfo m_info;
    BackupDeviceLabel m_label;
    BackupTileActions m_actions;
    bool m_wide = true;
    bool m_hover = false;
    QPushButton* m_restore = nullptr;
    QPushButton* m_download = nullptr;
    PanelButton* m_details = nullptr;
    QToolButton* m_menuButton = nullptr;
    // The date line and the device line.
    std::vector<QBoxLayout*> m_lines;
    // The width of the restore and download buttons with their labels.
    int m_labelledButtons = 0;
};

} // namespace quorvan
