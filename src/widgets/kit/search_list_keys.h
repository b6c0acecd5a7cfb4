#pragma once

#include <QObject>

#include <functional>

class QListWidget;
class QListWidgetItem;
class QLineEdit;

namespace quorvan {

// Lets a search field and the list it filters be worked from the keyboard alone: the arrow keys
// move the highlight without leaving the field, Return takes the highlighted row (the first one
// when none is), and Return or Space on a focused row takes that row, as a click does. Rows that
// cannot be chosen (no Qt::ItemIsEnabled) are passed over. Lives as long as the list.
class SearchListKeys : public QObject {
    Q_OBJECT
  public:
    using Choose = std::function<void(QListWidgetItem*)>;

    static void install(QLineEdit* search, QListWidget* list, Choose choose);

    // The row Return in the field takes: the highlighted one, else the first enabled one.
    static QListWidgetItem* target(const QListWidget* list);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    SearchListKeys(QLineEdit* search, QListWidget* list, Choose choose);

    void take(QListWidgetItem* item);

    QLineEdit* m_search;
    QListWidget* m_list;
    Choose m_choose;
};

} // namespace quorvan
