#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QUrl>
#include <QWidget>

#include <functional>

class QGridLayout;

namespace quorvan {

// Opens the mail program addressed to support; shows the address to copy when it cannot.
class SupportEmail {
  public:
    // Opens an address in the system's handler; answers whether it did. Replaceable in tests.
    static std::function<bool(const QUrl&)>& launcher();

    static QCoro::Task<> open(QWidget* context);
    static QCoro::Task<> showAddress(QWidget* context);
};

// The support section: where help is (user guide, videos, e-mail, web site) and what to
// include in a request.
class SupportScreen : public QWidget {
    Q_OBJECT
  public:
    explicit SupportScreen(bool embedded, QWidget* parent = nullptr);

    // Columns of the contact grid for an available width (1 or 2, never more than tiles).
    static int gridColumns(int availableWidth, double textScale, int tileCount = 4);
    int columns() const { return m_columns; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void launch(const QUrl& url);
    void layoutGrid();

    QWidget* m_gridHost;
    QGridLayout* m_grid;
    QList<QWidget*> m_tiles;
    int m_columns = 0;
    TaskScope m_tasks{QStringLiteral("SupportScreen")};
};

} // namespace quorvan
