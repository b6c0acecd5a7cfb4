#pragma once

#include "database/models/sort_option.h"

#include <QMap>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <iterator>

#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;

// "Name (A-Z)", "Oldest First", ... in the interface language.
QString sortOptionLabel(SortOption option, const AppLocalizations& l10n);
inline constexpr SortOption kAllSortOptions[] = {SortOption::nameAsc,     SortOption::nameDesc,
                                                 SortOption::modifiedAsc, SortOption::modifiedDesc,
                                                 SortOption::contentAsc,  SortOption::contentDesc};

// A chip that shows an active filter; tapping it or its close mark clears the filter.
class ActiveFilterChip : public QPushButton {
    Q_OBJECT
  public:
    ActiveFilterChip(const QString& label, const QString& icon, std::function<void()> onClear, double radius,
                     QWidget* parent = nullptr);
};

// The shared-items and has-files chips: absent while their count is 0 and they are off.
class ToggleFilterChip : public QWidget {
    Q_OBJECT
  public:
    enum class Kind { shared, hasFiles };
    ToggleFilterChip(Kind kind, bool active, int count, std::function<void(bool)> onChanged, double radius,
                     QWidget* parent = nullptr);
    bool takesSpace() const { return m_active || m_count > 0; }

  private:
    bool m_active;
    int m_count;
};
using SharedFilterChip = ToggleFilterChip;
using HasFilesFilterChip = ToggleFilterChip;

// A menu button with the sort icon; lists the given orders (all six by default), the current
// one checked. It stores nothing.
class SortButton : public QToolButton {
    Q_OBJECT
  public:
    SortButton(SortOption selected, std::function<void(SortOption)> onSelected,
               QList<SortOption> options = QList<SortOption>(std::begin(kAllSortOptions),
                                                             std::end(kAllSortOptions)),
               QWidget* parent = nullptr);
    QStringList menuLabels() const;

  private:
    QList<SortOption> m_options;
};

// The content of the "copied" and "linked" snack bars: an optional bold message, an icon
// with a title, an optional subtitle and a one-line detail.
class ItemSnackbarContent : public QWidget {
    Q_OBJECT
  public:
    ItemSnackbarContent(std::optional<QString> message, const QString& icon, const QString& title,
                        std::optional<QString> subtitle, const QString& detail, QWidget* parent = nullptr);
};

enum class FilterSortOption { name, count };

// The ordering of the type list in the filter sheet: used types first, each group by name; or
// by count, largest first.
QStringList orderedFilterTypes(const QMap<QString, int>& typeCounts, FilterSortOption order,
                               const AppLocalizations& l10n);

// The type filter sheet's content: all items, shared items, and one row per type.
class ItemFilterDialog : public QWidget {
    Q_OBJECT
  public:
    ItemFilterDialog(QMap<QString, int> typeCounts, std::optional<QString> selectedType,
                     std::function<void(std::optional<QString>)> onTypeSelected, int sharedCount,
                     bool sharedOnly, std::function<void(bool)> onSharedChanged, QWidget* parent = nullptr);

  private:
    void rebuildTypes();

    QMap<QString, int> m_counts;
    std::optional<QString> m_selected;
    std::function<void(std::optional<QString>)> m_onTypeSelected;
    FilterSortOption m_order = FilterSortOption::name;
    QWidget* m_typeList = nullptr;
    QToolButton* m_orderButton = nullptr;
};

} // namespace quorvan
