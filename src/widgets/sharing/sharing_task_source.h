#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/tasks_view_model.h"

namespace quorvan::sharing {
class SharingRepository;
}

namespace quorvan {

class SharingViewModel;

// Sharing as the task screens see it: which lists are shared and which came read-only from
// someone, and the push of a changed list to the people it is shared with.
class SharingTaskSource : public TaskSharingSource {
  public:
    SharingTaskSource(sharing::SharingRepository& shares, SharingViewModel& sharing);

    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override;
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override;
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString itemId) override;
    // Failures reach the task view model, which leaves the recipients to the next sync.
    QCoro::Task<void> pushUpdate(QString itemId) override;

  private:
    sharing::SharingRepository& m_shares;
    SharingViewModel& m_sharing;
};

} // namespace quorvan
