#pragma once

#include "widgets/kit/action_bottom_bar.h"

#include "foundation/runtime/task_scope.h"
#include "viewmodels/item_detail_view_model.h"
#include "widgets/files/file_view_services.h"
#include "widgets/item_detail/generic_item_detail.h"
#include "widgets/items/item_list_model.h"
#include "widgets/items/link_selection_screen.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class ClipboardGuard;
class DeviceLabels;
class HomeViewModel;
class ItemCollectionView;

// What the read view uses; optional entries hide what needs them.
struct ItemDetailScreenServices {
    ItemDetailServices data;
    LinkSelectionScreenServices picker;
    ClipboardGuard* clipboard = nullptr;
    HomeViewModel* home = nullptr;
    DeviceLabels* deviceLabels = nullptr; // required: names the device in "Updated by"
    std::function<ItemViewSettings()> viewSettings;
    std::function<QString()> dateFormat;
    std::function<bool(const QUrl&)> openUrl;
    // Opens the item editor on top of `context`; completes when it closed (true: saved).
    std::function<QCoro::Task<bool>(const QWidget* context, QString itemId)> editItem;
    std::function<void(const QStringList& ids)> shareItems;
    // The item's shares section; none: the item shows no shares.
    std::function<QWidget*(const QString& itemId)> sharingPanel;
    // The attachment views; without them the item shows no files section.
    std::optional<FileViewServices> fileViews;
};

// The read view of one item: fields, linked items and every action on the item. Embedded in
// the main interface's detail pane or opened as a page of its own.
class ItemDetailScreen : public QWidget {
    Q_OBJECT
  public:
    ItemDetailScreen(ItemDetailScreenServices services, QString itemId, bool isEmbedded, bool isExpanded,
                     std::function<void()> onExpandToggle, QWidget* parent = nullptr);

    // Opens the read view of `itemId` on top of `context`'s window; completes when it closes.
    static QCoro::Task<void> open(const QWidget* context, ItemDetailScreenServices services, QString itemId);

    ItemDetailViewModel& viewModel() { return *m_vm; }
    // Title-bar controls by object name, for tests.
    QToolButton* action(const QString& name) const;
    ItemCollectionView* linkedView() const { return m_linked; }
    GenericItemDetail* fields() const { return m_fields; }

    QCoro::Task<void> copyAllFields();
    QCoro::Task<void> sendItem();
    QCoro::Task<void> editFlow();
    QCoro::Task<void> duplicateFlow();
    QCoro::Task<void> deleteFlow();
    QCoro::Task<void> addRelatedFlow();
    QCoro::Task<void> unlinkFlow(QString linkedItemId);
    QCoro::Task<void> openLinkedFlow(QString linkedItemId);
    QCoro::Task<void> openFileFlow(VaultFile file);
    QCoro::Task<void> addFilesFlow(FileSource source);
    QCoro::Task<void> allFilesFlow();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    QWidget* buildTitleBar(bool narrow);
    // A page of its own (not beside the list) keeps its way back while its item loads or when
    // it is not found: over a narrow window it covers everything else.
    QWidget* withBackBar(QWidget* content);
    QToolButton* backButton();
    QWidget* buildBody();
    QWidget* buildBottomBar(bool narrow);
    QWidget* updatedBox() const;
    // A window too short for the footer's two lines over the fields: who changed the item last
    // goes to the end of the fields, and the footer keeps only the buttons.
    bool updatedInBody() const;
    QWidget* buildSidePanel(QWidget* body);
    QList<ActionBarButton> actionButtons();
    void showMenu(QToolButton* anchor);
    void closeSelf();
    bool narrow() const;
    // A screen of its own in a wide but short window: actions beside the body, not below it.
    bool sidePanelMode() const;

    ItemDetailScreenServices m_s;
    bool m_isEmbedded;
    bool m_isExpanded;
    std::function<void()> m_onExpandToggle;
    ItemDetailViewModel* m_vm;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_page = nullptr;
    GenericItemDetail* m_fields = nullptr;
    ItemCollectionView* m_linked = nullptr;
    bool m_lastNarrow = false;
    bool m_lastSidePanel = false;
    bool m_lastUpdatedInBody = false;
    bool m_closing = false;
    TaskScope m_tasks{QStringLiteral("ItemDetailScreen")};
};

} // namespace quorvan
