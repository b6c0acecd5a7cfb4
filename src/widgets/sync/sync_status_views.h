#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/sync/pairing_dialogs.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QToolButton;

namespace quorvan {

class AppDialog;

// How syncing goes, in one dialog: a failure card for the last failure, the paired devices and
// the people shared with, each with its state.
class SyncStatusDialog : public QWidget {
    Q_OBJECT
  public:
    explicit SyncStatusDialog(SyncScreenServices services, QWidget* parent = nullptr);
    static QCoro::Task<void> show(const QWidget* context, SyncScreenServices services);

    QString titleText() const { return m_title; }

  private:
    void rebuild();
    QWidget* failureCard(const syncui::SyncFailure& failure);
    QCoro::Task<void> retry(syncui::SyncFailure failure);
    QCoro::Task<void> rePair();

    SyncScreenServices m_s;
    QString m_title;
    QPointer<AppDialog> m_dialog;
    TaskScope m_tasks{QStringLiteral("SyncStatusDialog")};
};

// A small turning sync icon shown while any sync runs; fades in and out over 200 ms.
class SyncActivityIndicator : public QWidget {
    Q_OBJECT
  public:
    explicit SyncActivityIndicator(LocalSyncViewModel* sync, int iconSize = 18, QWidget* parent = nullptr);
    bool isShowingActivity() const { return m_syncing; }
    bool isTurning() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void setSyncing(bool syncing);

    QPointer<LocalSyncViewModel> m_sync;
    int m_iconSize;
    bool m_syncing = false;
    double m_angle = 0;
    QVariantAnimation m_rotation;
    QGraphicsOpacityEffect* m_opacity;
    QPropertyAnimation* m_fade;
};

} // namespace quorvan
