#pragma once

#include "widgets/menus/app_actions.h"

#include <QWidget>

class QLineEdit;
class QListWidget;
class QLabel;

namespace quorvan {

// The actions whose label, group heading or keywords contain every word of the query
// (case-blind substrings), in table order.
std::vector<AppAction> matchActions(const std::vector<AppAction>& actions, const QString& query);

// A searchable dialog over the action table.
class CommandPalette : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 44;

    explicit CommandPalette(std::vector<AppAction> actions, QWidget* parent = nullptr);

    // Opens over the table (without itself and unavailable rows); runs the chosen action
    // and completes when that run ends, or when the palette closes without a choice.
    static QCoro::Task<void> show(QWidget* context, std::vector<AppAction> actions);

    int selectedIndex() const { return m_selected; }
    std::vector<AppAction> matches() const { return matchActions(m_actions, currentQuery()); }
    QLineEdit* searchField() const { return m_search; }
    QListWidget* list() const { return m_list; }
    void move(int delta);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QString currentQuery() const;
    void rebuild();
    void choose(int index);
    void scrollToSelected();

    std::vector<AppAction> m_actions;
    QLineEdit* m_search;
    QListWidget* m_list;
    QLabel* m_empty;
    int m_selected = 0;
};

} // namespace quorvan
