#pragma once

#include "foundation/runtime/task_scope.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace quorvan {

class ColumnMappingRow;
class CsvMappingViewModel;
class RowNavigator;

// The full-window screen on which the user decides how a CSV file becomes items: how the file
// is read, which columns name and type the items, and for every column whether, under which
// label, as which field type and in which order it is imported. Every decision is a call on
// the view model; the screen follows its notifications. Narrow: one column with details folded
// under each CSV column; wide (600 and more): a five-column table.
class CsvMappingScreen : public QWidget {
    Q_OBJECT
  public:
    // Continues to the preview; answers whether the import completed.
    using OnPreview = std::function<QCoro::Task<bool>(CsvMappingScreen*, CsvMappingViewModel*)>;

    CsvMappingScreen(CsvMappingViewModel* model, OnPreview onPreview, QWidget* parent = nullptr);

    // Completes with true when the screen closed after a completed import.
    static QCoro::Task<bool> open(const QWidget* context, CsvMappingViewModel* model, OnPreview onPreview);

    // Whether a column title looks like a secret, which locks its field type.
    static bool isForcedPassword(const QString& title);
    QString columnTitle(int column) const;
    QStringList labelSuggestions() const;
    std::optional<QString> convertedSample(int column) const;

    bool settingsExpanded() const { return m_settingsExpanded; }
    void setSettingsExpanded(bool expanded);
    void toggleColumnExpanded(int column);
    ColumnMappingRow* rowFor(int column) const { return m_rows.value(column); }
    bool isWide() const { return m_wide; }
    // "Import Preview": continues when the mapping is usable.
    void requestPreview();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void onModelChanged();
    void rebuild();
    void rebuildTop();
    void refreshRows();
    QWidget* buildSummary();
    QWidget* buildSettings();
    QWidget* buildMappingHeader();
    QWidget* pair(QWidget* first, QWidget* second) const;
    QString signature() const;
    // What the part above the columns shows; rebuilt only when that changes.
    QString topSignature() const;

    CsvMappingViewModel* m_model;
    OnPreview m_onPreview;
    bool m_settingsExpanded = true;
    QSet<int> m_expandedColumns;
    bool m_wide = false;
    QString m_signature;
    QString m_topSignature;
    bool m_previewing = false;

    QVBoxLayout* m_outer;
    QVBoxLayout* m_body;
    QPointer<QScrollArea> m_scroll;
    QPointer<QVBoxLayout> m_topColumn;
    QPointer<QVBoxLayout> m_rowsColumn;
    QPointer<class ThemedLabel> m_title;
    QHash<int, ColumnMappingRow*> m_rows;
    TaskScope m_tasks{QStringLiteral("CsvMappingScreen")};
};

} // namespace quorvan
