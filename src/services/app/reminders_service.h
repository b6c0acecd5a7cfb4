#pragma once

#include "database/models/reminder_entry.h"
#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {

class ItemsRepository;
class VaultChangeNotifier;
namespace db {
class AppDatabase;
}

// Computes what falls due in the coming days: tasks with a due date, dated fields of other
// items, and birthdays every year, announced their chosen number of days ahead. Holds no
// state; every call reads the vault afresh. Days are local calendar days, so a window never
// loses or gains a day across a clock change.
class RemindersService : public QObject {
    Q_OBJECT
  public:
    using Clock = std::function<QDateTime()>;

    RemindersService(db::AppDatabase& database, ItemsRepository& items, QObject* parent = nullptr);

    // Test seam: "now" for the window; the application uses the system clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    // The feed of the vault the reminders are read from.
    VaultChangeNotifier& changes() const;

    // From today to `daysAhead` days ahead (both included), earliest first. Never fails:
    // what cannot be read is logged and left out.
    QCoro::Task<QList<ReminderEntry>> getUpcomingReminders(int daysAhead, SecretKeyPtr key);

    static int reminderLeadDays(const QString& value);
    // The next anniversary of `date` on or after `today`; 29 February becomes 1 March in
    // other years.
    static QDate nextAnniversary(const QDate& date, const QDate& today);
    // A date field's value as a local calendar date: whole-number text is milliseconds since
    // the epoch, anything else ISO-8601. None when it does not parse.
    static std::optional<QDate> localDateOfValue(const QString& value);

    // The reminders of one item's date fields within [start, end]; safe on any thread.
    static QList<ReminderEntry> dateFieldEntries(const VaultItem& item, const QByteArray& payload,
                                                 const QDate& start, const QDate& end);

  private:
    struct EmbeddedTaskInfo;

    QCoro::Task<QList<ReminderEntry>> taskReminders(SecretKeyPtr key, QDate start, QDate end);
    QCoro::Task<QList<ReminderEntry>> dateFieldReminders(SecretKeyPtr key, QDate start, QDate end);
    QCoro::Task<EmbeddedTaskInfo> extractTaskName(QString itemId, QString fieldKey, SecretKeyPtr key);

    db::AppDatabase& m_database;
    ItemsRepository& m_items;
    Clock m_clock;
    TaskScope m_tasks{QStringLiteral("RemindersService")};
};

} // namespace quorvan
