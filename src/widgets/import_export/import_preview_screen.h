#pragma once

#include "database/models/sort_option.h"
#include "foundation/runtime/task_scope.h"
#include "services/import_export/import_records.h"

#include <QList>
#include <QListView>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QVBoxLayout;

namespace quorvan {

class AppCheckbox;
class AuthService;
class ImportService;
class ItemsRepository;
class ParsedItemListModel;
class PrimaryButton;
class ThemedLabel;

struct ImportPreviewServices {
    ImportService* importer = nullptr;
    AuthService* auth = nullptr;
    ItemsRepository* items = nullptr;
};

// The ids of the items chosen for an import; tells its listeners after every change.
class ItemSelectionService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    QSet<QString> selectedIds() const { return m_ids; }
    bool isSelected(const QString& id) const { return m_ids.contains(id); }
    void toggle(const QString& id);
    void selectAll(const QList<QString>& ids);
    // Answers whether the id was selected.
    bool deselect(const QString& id);
    int count() const { return int(m_ids.size()); }
    bool isEmpty() const { return m_ids.isEmpty(); }

  Q_SIGNALS:
    void changed();

  private:
    QSet<QString> m_ids;
};

// Shows the items a file yielded, marks each as new, present or a likely duplicate, lets the
// user search, sort and choose them and set the import options, then imports the chosen ones.
// Opened as a page that closes with true after an import without errors.
class ImportPreviewScreen : public QWidget {
    Q_OBJECT
  public:
    // `externalSource`: a CSV file or another program's database (ids are new, duplicates are
    // found by name and credentials); false for this application's own export.
    ImportPreviewScreen(VaultParseResult result, bool externalSource, ImportPreviewServices services,
                        QWidget* parent = nullptr);

    static QCoro::Task<bool> open(const QWidget* context, ImportPreviewServices services,
                                  VaultParseResult result, bool externalSource);

    ItemSelectionService& selection() { return m_selection; }
    bool isLoading() const { return m_loading; }
    bool isImporting() const { return m_importing; }
    const QSet<QString>& existingIds() const { return m_existingIds; }
    const QSet<QString>& duplicateIds() const { return m_duplicateIds; }
    bool isSelected(const QString& id) const;
    ParsedItemStatusKind statusOf(const ParsedItem& item) const;
    QList<int> filteredItems() const;
    const VaultParseResult& result() const { return m_result; }
    int selectedFileCount() const;
    const std::optional<ImportResult>& lastResult() const { return m_lastResult; }

    void setQuery(const QString& query);
    void setSortOption(SortOption option);
    // Test seam: opening one item's read-only page.
    std::function<void(const ParsedItem&)> openDetail;

    QCoro::Task<void> performImport();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QCoro::Task<void> loadExistingItems();
    void rebuild();
    QWidget* buildHeader();
    QWidget* buildUnresolvedTypesNotice();
    QWidget* buildFooter();
    QWidget* buildList();
    void refreshSelection();
    void refreshImportButton();
    void refreshList();
    void showDetails(const ImportResult& result, bool hadFiles);
    void setOption(bool& option, bool value);

    VaultParseResult m_result;
    bool m_external;
    ImportPreviewServices m_s;
    ItemSelectionService m_selection;
    QString m_query;
    QSet<QString> m_existingIds;
    QSet<QString> m_duplicateIds;
    bool m_loading = true;
    bool m_keysGiven = false;
    bool m_importing = false;
    bool m_replaceExisting = false;
    bool m_addAsNew = false;
    bool m_skipDuplicates = true;
    std::optional<QString> m_progressText;
    SortOption m_sort = SortOption::nameAsc;
    std::optional<ImportResult> m_lastResult;
    // The listed items (indexes into the result), kept from the last filtering.
    QList<int> m_shown;
    bool m_bulkSelection = false;

    QVBoxLayout* m_column;
    QPointer<ThemedLabel> m_filesNotice;
    QPointer<ThemedLabel> m_selectionTitle;
    QPointer<AppCheckbox> m_selectAll;
    QPointer<PrimaryButton> m_importButton;
    QPointer<QListView> m_list;
    ParsedItemListModel* m_model = nullptr;
    QPointer<QWidget> m_body;
    TaskScope m_tasks{QStringLiteral("ImportPreviewScreen")};
};

// One parsed item shown read-only: its type, time and every field, secrets included.
class ImportItemDetailScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ImportItemDetailScreen(const ParsedItem& item, QWidget* parent = nullptr);

    // The first text that is not blank once trimmed, as it was given.
    static std::optional<QString> firstNonEmpty(const QStringList& texts);
};

} // namespace quorvan
