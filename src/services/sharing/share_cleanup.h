#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"

#include <QObject>

namespace quorvan {
class SettingsStore;
}

namespace quorvan::sharing {

class SharingReach;

// Repairs that keep the share and contact stores in step with the device's situation. Each
// logs its own failure and gives up without disturbing what runs after it.
class ShareCleanup : public QObject {
    Q_OBJECT
  public:
    ShareCleanup(SharingContext context, SharingReach& reach, SettingsStore* settings,
                 QObject* parent = nullptr);

    // A received share still pointing at an owner device that is no longer the gateway goes to
    // the owner's current gateway.
    QCoro::Task<void> healStrandedReceivedShares();
    // Rows that present one of the user's own items as received from someone go.
    QCoro::Task<void> purgeSelfOwnedReceivedShares();
    // Without any paired own device, the people known only through own devices go, with what
    // they shared.
    QCoro::Task<void> dropMeshOnlySharingIfAlone();

  private:
    SharingContext m_ctx;
    SharingReach& m_reach;
    SettingsStore* m_settings;
    TaskScope m_tasks{QStringLiteral("ShareCleanup")};
};

} // namespace quorvan::sharing
