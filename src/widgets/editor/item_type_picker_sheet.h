#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <optional>

class QListWidget;

namespace quorvan {

class AppLocalizations;
class SearchField;

// The sheet in which the user picks an item type; it closes with the type key.
class ItemTypePickerSheet : public QWidget {
    Q_OBJECT
  public:
    explicit ItemTypePickerSheet(QSet<QString> excluded = {}, QWidget* parent = nullptr);

    // Catalogue types less the excluded ones, matching the query, by lower-cased display name.
    static QStringList offeredTypes(const QSet<QString>& excluded, const QString& query,
                                    const AppLocalizations& l10n);
    // Shows the sheet over the window of `context`; none when it is closed without a choice.
    static QCoro::Task<std::optional<QString>> pick(const QWidget* context, QSet<QString> excluded = {});

    QListWidget* list() const { return m_list; }
    SearchField* searchField() const { return m_search; }
    QStringList shownKeys() const;

  private:
    void rebuild();

    QSet<QString> m_excluded;
    QString m_query;
    SearchField* m_search;
    QListWidget* m_list;
};

} // namespace quorvan
