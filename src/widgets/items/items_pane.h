#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/items/item_list_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QListView;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class AuthService;
class HomeViewModel;
class ItemsRepository;
class SearchField;
class SettingsStore;

// The actions the items pane offers but other subsystems carry out. Missing ones are hidden.
struct ItemsPaneHooks {
    std::function<void()> addItem;
    std::function<void()> attachFiles;
    std::function<void()> importData;
    std::function<void()> setUpRecoveryKey;
    std::function<void()> pairDevices;
    std::function<void()> shareWithSomeone;
    // Opens an address in an outside application; false when nothing could open it.
    std::function<bool(const QUrl&)> openUrl;
    // Opens the item editor on top of `context` for an existing item, or for a new item of a
    // type; each completes when the editor closed (true: saved). Without them there is no Edit.
    std::function<QCoro::Task<bool>(const QWidget* context, QString itemId)> editItem;
    std::function<QCoro::Task<bool>(const QWidget* context, QString itemType)> createItemOfType;
};

// The first-use panel shown while the vault holds no item.
class EmptyVaultOnboarding : public QWidget {
    Q_OBJECT
  public:
    EmptyVaultOnboarding(AuthService* auth, const ItemsPaneHooks& hooks, QWidget* parent = nullptr);

  private:
    QCoro::Task<void> loadAnswers();
    void rebuild();

    QPointer<AuthService> m_auth;
    ItemsPaneHooks m_hooks;
    void launch(const QUrl& address);

    bool m_existingAccount = false;
    std::optional<bool> m_hasRecoveryKit;
    // The panel shows once both answers are in, so it is drawn in one form only.
    bool m_answered = false;
    TaskScope m_tasks{QStringLiteral("EmptyVaultOnboarding")};
};

// The items section's body: search row, count and filter chips, then the list or grid of the
// filtered items, or a placeholder (progress, onboarding, syncing, no match).
class ItemsPane : public QWidget {
    Q_OBJECT
  public:
    ItemsPane(HomeViewModel& viewModel, ItemsRepository& items, AuthService& auth, SettingsStore& settings,
              ItemsPaneHooks hooks, QWidget* parent = nullptr);

    void setViewSettings(const ItemViewSettings& settings);
    const ItemViewSettings& viewSettings() const { return m_model->settings(); }
    void setHideSelectionHighlight(bool hide);
    // Whether a tap opens the item as a page (narrow windows) instead of the detail pane.
    void setSinglePane(bool singlePane) { m_singlePane = singlePane; }

    void scrollToItem(const QString& itemId, int retryCount = 0);
    QCoro::Task<void> saveScrollPosition();
    QCoro::Task<void> restoreScrollPosition();
    // Grid columns for a pane of `width` at a text scale.
    static int gridColumns(double width, double textScale);

    // For tests and the benchmark.
    QListView* activeView() const;
    ItemListModel* model() const { return m_model; }
    QString countText() const;
    bool headerShown() const;
    enum class Body { loading, list, grid, onboarding, syncing, noMatch };
    Body body() const { return m_body; }
    SearchField* searchField() const { return m_search; }

  Q_SIGNALS:
    // A tap on an item on a narrow window: the host opens it as a page.
    void openItemRequested(const QString& itemId);

  public Q_SLOTS:
    void refresh();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QListView* makeView(bool grid);
    void onItemTap(const QString& itemId);
    void showViewOptions();
    QCoro::Task<void> openFilterSheet();
    void rebuildChips();
    void updateGridSize();
    void setBody(Body body);

    HomeViewModel& m_vm;
    AuthService& m_auth;
    SettingsStore& m_settings;
    ItemsPaneHooks m_hooks;
    ItemListModel* m_model;
    SearchField* m_search = nullptr;
    QToolButton* m_viewOptions = nullptr;
    QWidget* m_header = nullptr;
    QWidget* m_chips = nullptr;
    QLabel* m_count = nullptr;
    QStackedWidget* m_stack = nullptr;
    QListView* m_list = nullptr;
    QListView* m_grid = nullptr;
    QWidget* m_loading = nullptr;
    QWidget* m_emptyHost = nullptr;
    QWidget* m_emptyContent = nullptr;
    Body m_body = Body::loading;
    bool m_hideHighlight = false;
    bool m_singlePane = false;
    double m_lastListWidth = 0;
    QString m_chipsSignature;
    QPersistentModelIndex m_pressed;
    bool m_longPressFired = false;
    class QTimer* m_longPress = nullptr;
    QList<QString> m_lastRowIds;
    TaskScope m_tasks{QStringLiteral("ItemsPane")};
};

} // namespace quorvan
