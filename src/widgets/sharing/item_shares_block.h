#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/sharing/sharing_panel.h"

#include <QWidget>

class QVBoxLayout;

namespace quorvan {

class SharingViewModel;

// The shares section of an item's read view: loads the item's share rows, shows the sharing
// panel while there are any and reloads them whenever sharing changed.
class ItemSharesBlock : public QWidget {
    Q_OBJECT
  public:
    ItemSharesBlock(SharingViewModel& viewModel, QString itemId,
                    std::function<QCoro::Task<void>()> refreshItems, int horizontalPadding = 8,
                    QWidget* parent = nullptr);

    QCoro::Task<void> reload();
    SharingPanel* panel() const { return m_panel; }

  Q_SIGNALS:
    void loaded();

  private:
    SharingViewModel& m_vm;
    QString m_itemId;
    std::function<QCoro::Task<void>()> m_refreshItems;
    int m_padding;
    QVBoxLayout* m_layout;
    SharingPanel* m_panel = nullptr;
    TaskScope m_tasks{QStringLiteral("ItemSharesBlock")};
};

} // namespace quorvan
