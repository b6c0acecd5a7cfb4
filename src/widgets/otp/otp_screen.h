#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/otp_view_model.h"
#include "widgets/items/item_list_model.h"

#include <QWidget>

#include <functional>

class QStackedWidget;
class QToolButton;

namespace quorvan {

class ClipboardGuard;
class OtpEntriesView;
class OtpEntryView;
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
    OtpEntriesView* entriesView() const { return m_entriesView; }

  private:
    void rebuild();
    OtpEntryView* entryView(const OtpEntry& entry, bool card);
    QCoro::Task<void> openItem(QString itemId);
    QCoro::Task<void> createOtp();

    OtpScreenServices m_s;
    bool m_embedded;
    SearchField* m_search = nullptr;
    QWidget* m_sortHost = nullptr;
    SortButton* m_sort = nullptr;
    QToolButton* m_layoutToggle = nullptr;
    QStackedWidget* m_stack = nullptr;
    OtpEntriesView* m_entriesView = nullptr;
    int m_shown = 0;
    TaskScope m_tasks{QStringLiteral("OtpScreen")};

  protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace quorvan
