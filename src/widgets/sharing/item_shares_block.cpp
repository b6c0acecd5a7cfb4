/*
 * Keeps a sharing panel in step with one item's share rows. The constructor and later change
 * signals start a reload, which fetches the rows, hands them to the panel and shows the block only
 * while there are rows.
 */
#include "widgets/sharing/item_shares_block.h"

#include "viewmodels/sharing_view_model.h"

#include <QVBoxLayout>

namespace quorvan {

ItemSharesBlock::ItemSharesBlock(SharingViewModel& viewModel, QString itemId,
                                 std::function<QCoro::Task<void>()> refreshItems, int horizontalPadding,
                                 QWidget* parent)
    : QWidget(parent), m_vm(viewModel), m_itemId(std::move(itemId)), m_refreshItems(std::move(refreshItems)),
      m_padding(horizontalPadding), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("itemSharesBlock"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    hide();
    connect(&m_vm, &SharingViewModel::changed, this,
            [this] { m_tasks.start(reload(), "reloading the item's shares"); });
    m_tasks.start(reload(), "loading the item's shares");
}

QCoro::Task<void> ItemSharesBlock::reload()
{
    const auto alive = m_tasks.renew("reload");
    auto shares = co_await m_vm.sharesForItem(m_itemId);
    alive.check();
    // The panel is made once, on the first finished load even if it brought no rows; later loads
    // just replace its rows. Until then panel() answers null.
    if (!m_panel) {
        SharingSectionHooks hooks;
        hooks.onChanged = [this, alive]() -> QCoro::Task<void> {
            if (alive) {
                co_await reload();
            }
        };
        hooks.refreshItems = m_refreshItems;
        m_panel = new SharingPanel(m_vm, shares, std::move(hooks), m_padding, false);
        m_layout->addWidget(m_panel);
    } else {
        m_panel->setShares(shares);
    }
    setVisible(!shares.isEmpty());
    Q_EMIT loaded();
}

} // namespace quorvan
