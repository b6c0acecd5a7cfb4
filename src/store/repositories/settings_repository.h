#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

namespace db {
class AppDatabase;
}

// The one access path to app_settings. Holds no cache, so instances over one database agree.
class SettingsRepository : public QObject {
    Q_OBJECT
  public:
    explicit SettingsRepository(db::AppDatabase& database, QObject* parent = nullptr);

    QCoro::Task<std::optional<QString>> getSetting(QString key);
    QCoro::Task<void> saveSetting(QString key, QString value);
    QCoro::Task<void> deleteSetting(QString key);

  private:
    db::AppDatabase& m_database;
};

} // namespace quorvan
