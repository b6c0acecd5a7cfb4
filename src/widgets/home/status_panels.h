#pragma once

#include "widgets/kit/app_status.h"
#include "widgets/sync/pairing_dialogs.h"

#include <QColor>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;

namespace quorvan {

class AutoBackupManager;
class LocalSyncViewModel;

// The common layout of the small panels that open from the status bar's segments: a heading
// with its icon, label/value rows, free body views and a wrapping row of buttons.
class StatusPanel : public QWidget {
    Q_OBJECT
  public:
    StatusPanel(const QString& icon, const QColor& color, const QString& title,
                const QList<QPair<QString, QString>>& rows, const QList<QWidget*>& body,
                const QList<QPushButton*>& actions, QWidget* parent = nullptr);
};

// A secondary text button of the panels, in the popup-menu label colour.
QPushButton* statusSecondaryButton(const QString& label);

// What the status bar's sync line reads of the local sync view model.
SyncStatusSource syncStatusSourceOf(const LocalSyncViewModel& sync);

// The user's paired devices and the people shared with, each with an online dot and a status
// line, and the sync, add-device and open-local-sync buttons. Follows the view models while open.
class SyncStatusPanel : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<void()> onSyncNow;
        std::function<void()> onOpenLocalSync;
        std::function<void()> onClose;
    };
    SyncStatusPanel(SyncScreenServices services, Actions actions, QWidget* parent = nullptr);

  private:
    void rebuild();
    QList<QWidget*> body() const;
    QList<QPushButton*> buttons();

    SyncScreenServices m_s;
    Actions m_actions;
    QPointer<QWidget> m_panel;
};

// When the last and next automatic backups happen and where they go, with back-up-now and the
// way to the backups screen. Follows the backup manager while open.
class BackupStatusPanel : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<void(QWidget* context)> openBackups;
        std::function<void()> onClose;
    };
    BackupStatusPanel(AutoBackupManager& manager, Actions actions, QWidget* parent = nullptr);

  private:
    void rebuild();

    QPointer<AutoBackupManager> m_manager;
    Actions m_actions;
    QPointer<QWidget> m_panel;
};

// The place of a sync-status button in the main interface's app bars; it shows nothing.
class StatusButton : public QWidget {
    Q_OBJECT
  public:
    explicit StatusButton(QWidget* parent = nullptr) : QWidget(parent)
    {
        setFixedSize(0, 0);
        hide();
    }
};

} // namespace quorvan
