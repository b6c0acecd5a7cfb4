#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_records.h"

#include <QList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class AppLocalizations;
class ShareDirectionIndicator;
class SharingViewModel;

// The rows of an item's shares as the info section lists them: received ones (not expired),
// then the user's own, one row per counterpart (the newest), in the order first met.
struct SharingInfoLists {
    QList<sharing::SharedItem> incoming;
    QList<sharing::SharedItem> outgoing;
};
SharingInfoLists sharingInfoLists(const QList<sharing::SharedItem>& shares, qint64 nowMs);

// People with live own shares of the item, by the access of the newest share to each.
struct SharingAccessCounts {
    int edit = 0;
    int view = 0;
};
SharingAccessCounts sharingAccessCounts(const QList<sharing::SharedItem>& shares, qint64 nowMs);

// The message a push outcome shows and whether it is good news.
struct SharingNotice {
    QString text;
    bool success = false;
};
SharingNotice pushOutcomeNotice(sharing::ShareSendOutcome outcome, const AppLocalizations& l10n);

// What the sharing section works with besides the view model: the host's reload of its rows
// and the items list's reload after a change.
struct SharingSectionHooks {
    std::function<QCoro::Task<void>()> onChanged;
    std::function<QCoro::Task<void>()> refreshItems;
};

// The list of one item's shares: for each, its access, expiry and the device that holds the
// connection, with buttons to change the access, send the latest version, stop a share, or
// stop all of the user's own shares.
class SharingInfoSection : public QWidget {
    Q_OBJECT
  public:
    SharingInfoSection(SharingViewModel& viewModel, QList<sharing::SharedItem> shares,
                       SharingSectionHooks hooks, QWidget* parent = nullptr);

    void setShares(QList<sharing::SharedItem> shares);
    QString labelForContact(const std::optional<QString>& contactId,
                            const std::optional<QString>& email) const;
    // Tests: tiles by object name "shareTile:<shareId>".
    QWidget* tileFor(const QString& shareId) const;

    QCoro::Task<void> changeAccessLevel(sharing::SharedItem row, QString level);
    QCoro::Task<void> removeShareFlow(sharing::SharedItem row, QString label);
    QCoro::Task<void> removeAllSharesFlow(QList<sharing::SharedItem> rows);
    QCoro::Task<void> pushUpdateFlow(sharing::SharedItem row, bool outgoing);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    QWidget* buildTile(const sharing::SharedItem& row, bool outgoing, bool narrow);
    QString expiryLabel(const sharing::SharedItem& row, bool& expired) const;
    QCoro::Task<void> afterRemoval(bool told);
    bool isNarrow() const;

    SharingViewModel& m_vm;
    QList<sharing::SharedItem> m_shares;
    SharingSectionHooks m_hooks;
    QVBoxLayout* m_layout;
    bool m_builtNarrow = false;
    bool m_askedForContacts = false;
    TaskScope m_tasks{QStringLiteral("SharingInfoSection")};
};

// The collapsible block beside an item: direction badge, "Sharing" and the counts of people
// who can edit and who can only view; expanded, the item's sharing info section.
class SharingPanel : public QWidget {
    Q_OBJECT
  public:
    SharingPanel(SharingViewModel& viewModel, QList<sharing::SharedItem> shares, SharingSectionHooks hooks,
                 int horizontalPadding = 8, bool initiallyExpanded = false, QWidget* parent = nullptr);

    void setShares(QList<sharing::SharedItem> shares);
    bool isExpanded() const;
    void setExpanded(bool expanded);
    SharingInfoSection* section() const { return m_section; }
    ShareDirectionIndicator* indicator() const { return m_indicator; }
    QToolButton* header() const { return m_header; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refreshHeader();
    void limitBodyHeight();

    QList<sharing::SharedItem> m_shares;
    QToolButton* m_header;
    ShareDirectionIndicator* m_indicator;
    QWidget* m_counts;
    QScrollArea* m_body;
    SharingInfoSection* m_section;
};

} // namespace quorvan
