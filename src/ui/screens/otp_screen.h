#pragma once

#include "core/utils/task_scope.h"
#include "ui/common/item_list_model.h"
#include "ui/viewmodels/otp_view_model.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

class QGridLayout;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class ClipboardGuard;
class SearchField;
class SortButton;

struct OtpScreenServices {
    OtpViewModel* viewModel = nullptr;
    ClipboardGuard* clipboard = nullptr;
    std::function<ItemViewSettings()> viewSettings;
    std::function<void()> toggleViewMode;
    // Opens the read view of an item on top of `context`; completes when it closed.
    std::function<QCoro::Task<void>(const QWidget* context, QString itemId)> openItem;
    // Opens the editor for a new item of a type; completes with true when it was saved.
    std::function<QCoro::Task<bool>(const QWidget* context, QString itemType)> createItem;
    std::function<void()> refreshItems;
};

// The OTP section: every one-time code of the vault as cards or rows, with search and sort.
class OtpScreen : public QWidget {
    Q_OBJECT
  public:
    OtpScreen(OtpScreenServices services, bool embedded, QWidget* parent = nullptr);

    // Grid columns for a window width.
    static int gridColumns(int windowWidth, bool embedded);
    SearchField* searchField() const { return m_search; }
    int shownEntries() const { return m_shown; }

  private:
    void rebuild();
    QWidget* entryView(const OtpEntry& entry, int position, bool card);
    QCoro::Task<void> openItem(QString itemId);
    QCoro::Task<void> createOtp();
    void buildNextBatch(quint64 generation);
    static QString viewKey(const OtpEntry& entry, bool card);

    OtpScreenServices m_s;
    bool m_embedded;
    SearchField* m_search = nullptr;
    QWidget* m_sortHost = nullptr;
    SortButton* m_sort = nullptr;
    QToolButton* m_layoutToggle = nullptr;
    QStackedWidget* m_stack = nullptr;
    QScrollArea* m_scroll = nullptr;
    int m_shown = 0;
    int m_columns = 0;
    QString m_signature;
    quint64 m_buildGeneration = 0;
    QList<OtpEntry> m_pending;
    QHash<QString, QPointer<QWidget>> m_views;
    int m_pendingFrom = 0;
    QPointer<QGridLayout> m_pendingGrid;
    bool m_pendingCards = false;
    static constexpr int kFirstBatch = 60;
    static constexpr int kLaterBatch = 120;
    TaskScope m_tasks{QStringLiteral("OtpScreen")};

  protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace quorvan
