#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/app/database_analytics_service.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QVBoxLayout;

namespace quorvan {

class AuthService;
class AppLocalizations;

// "1.5 KB": below 1024 whole bytes, else KB, MB or GB with exactly one decimal, in the
// interface's digits.
QString formatAnalyticsBytes(qint64 bytes);

// Counts re-keyed by display name, in order; names shared by several keys add up.
OrderedCounts localizeItemTypeCounts(const OrderedCounts& counts, const AppLocalizations& l);
OrderedCounts localizeFieldTypeCounts(const OrderedCounts& counts, const AppLocalizations& l);

// What the vault holds: five summary cards, item and field types as pie charts and the changes
// of the last 30 days as a bar chart. Reads once when shown and again on refresh.
class DatabaseAnalyticsScreen : public QWidget {
    Q_OBJECT
  public:
    DatabaseAnalyticsScreen(DatabaseAnalyticsService* service, AuthService* auth, bool withBackButton,
                            QWidget* parent = nullptr);

    bool isLoading() const { return m_loading; }
    QCoro::Task<void> load();
    // The value shown on a summary card ("activeItems", "deletedItems", "relations",
    // "activeStorage", "deletedStorage").
    QString cardValue(const QString& name) const;
    QStringList sectionTitles() const;

  private:
    void rebuild();

    struct Figures {
        int items = 0;
        int deleted = 0;
        int relations = 0;
        StorageSizes storage;
        OrderedCounts itemTypes;
        OrderedCounts fieldTypes;
        QMap<QDate, int> activity;
    };

    DatabaseAnalyticsService* m_service;
    AuthService* m_auth;
    Figures m_figures;
    bool m_loading = true;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column = nullptr;
    TaskScope m_tasks{QStringLiteral("DatabaseAnalyticsScreen")};
};

} // namespace quorvan
