/*
 * Collects the entries that fall due between today and a chosen number of days ahead, from two
 * sources read one after the other. Due tasks come from the database index, and each row is then
 * completed with names and statuses out of the decrypted item it belongs to. Date fields come from
 * decrypting the payloads of the remaining items and scanning them on worker threads. Both passes
 * get the same window of local calendar days and put each due date at local midnight, so the
 * merged list sorts by day. An unreadable field is logged and skipped.
 */
#include "services/app/reminders_service.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "database/db/sqlite_connection.h"
#include "database/models/item_payload.h"
#include "database/models/task_status.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/off_thread.h"
#include "store/repositories/items_repository.h"

#include <QLoggingCategory>

#include <algorithm>
#include <numeric>
#include <vector>

namespace quorvan {

Q_LOGGING_CATEGORY(lcReminders, "quorvan.reminders")

namespace {

constexpr const char* kDueDateLabel = "Due Date";

using TaskRow = db::DueTask;

// Runs inside the onDb callback of taskReminders. Clearing empty field keys here lets the caller
// treat a set key as proof that the task sits inside a field of another item.
QList<TaskRow> selectDueTasks(const db::AppDatabase& database, db::Connection& c, qint64 from, qint64 below)
{
    QList<TaskRow> rows = database.taskIndices().dueBetween(c, from, below);
    for (TaskRow& row : rows) {
        // An empty field key stands for none.
        if (row.fieldKey && row.fieldKey->isEmpty()) {
            row.fieldKey.reset();
        }
    }
    return rows;
}

QDateTime localMidnight(const QDate& day)
{
    // startOfDay copes with zones whose clocks skip midnight.
    return day.startOfDay();
}

// Accepts ASCII digits with an optional leading minus. "-86400000" passes, while "2024-05-01"
// fails at its first hyphen and so goes to the ISO parser. A lone "-" is refused because no digit
// follows it.
bool isWholeNumber(const QString& text)
{
    if (text.isEmpty()) {
        return false;
    }
    const int from = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (from == text.size()) {
        return false;
    }
    for (int i = from; i < text.size(); ++i) {
        // isDigit also accepts the digits of other scripts, hence the second test.
        if (!text[i].isDigit() || text[i].unicode() > 127) {
            return false;
        }
    }
    return true;
}

} // namespace

// A member left unset tells taskReminders to keep the value it already has for that part.
struct RemindersService::EmbeddedTaskInfo {
    std::optional<QString> parentListName;
    std::optional<QString> statusId;
    std::optional<QList<TaskStatus>> statuses;
    std::optional<QString> taskName;
};

RemindersService::RemindersService(db::AppDatabase& database, ItemsRepository& items, QObject* parent)
    : QObject(parent), m_database(database), m_items(items)
{
}

VaultChangeNotifier& RemindersService::changes() const
{
    return m_database.changes();
}

// Unknown or empty values give 0, a reminder on the day itself. A month is a fixed 30 days,
// whatever the calendar says.
int RemindersService::reminderLeadDays(const QString& value)
{
    // Built once and only read afterwards, which matters because dateFieldEntries calls this from
    // several worker threads.
    static const QHash<QString, int> days{{QStringLiteral("on_the_day"), 0}, {QStringLiteral("1_day"), 1},
                                          {QStringLiteral("3_days"), 3},     {QStringLiteral("1_week"), 7},
                                          {QStringLiteral("2_weeks"), 14},   {QStringLiteral("1_month"), 30}};
    return days.value(value, 0);
}

QDate RemindersService::nextAnniversary(const QDate& date, const QDate& today)
{
    const auto inYear = [&](int year) {
        // A day the year lacks (29 February) rolls into the following month.
        const QDate first(year, date.month(), 1);
        // For 29 February and 2023 this is 1 February plus 28 days, which gives 1 March; for 2024
        // it gives 29 February.
        return first.addDays(date.day() - 1);
    };
    const QDate thisYear = inYear(today.year());
    // The comparison is strict, so an anniversary that falls today is returned and not pushed to
    // next year.
    return thisYear < today ? inYear(today.year() + 1) : thisYear;
}

std::optional<QDate> RemindersService::localDateOfValue(const QString& value)
{
    const QString text = value.trimmed();
    if (isWholeNumber(text)) {
        bool ok = false;
        const qint64 ms = text.toLongLong(&ok);
        // Digits that overflow 64 bits end here as no date; they are not tried as ISO text.
        if (!ok) {
            return std::nullopt;
        }
        return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
    }
    const std::optional<QDateTime> parsed = parseIso8601(text);
    if (!parsed || !parsed->isValid()) {
        return std::nullopt;
    }
    // The date is taken after conversion to local time, so a moment late in the evening in UTC can
    // belong to the next day for the user.
    return parsed->toLocalTime().date();
}

QCoro::Task<QList<ReminderEntry>> RemindersService::getUpcomingReminders(int daysAhead, SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    // The window is fixed once for both passes, so they agree even if midnight passes while the
    // first one is running. A negative daysAhead counts as 0 and covers today alone.
    const QDate start = now().toLocalTime().date();
    const QDate end = start.addDays(std::max(0, daysAhead));
    QList<ReminderEntry> all = co_await taskReminders(key, start, end);
    alive.check();
    all += co_await dateFieldReminders(key, start, end);
    alive.check();
    // Due dates are local midnights, so entries of one day compare equal, and the stable sort then
    // keeps tasks ahead of date fields.
    std::stable_sort(all.begin(), all.end(),
                     [](const ReminderEntry& a, const ReminderEntry& b) { return a.dueDate < b.dueDate; });
    co_return all;
}

QCoro::Task<QList<ReminderEntry>> RemindersService::taskReminders(SecretKeyPtr key, QDate start, QDate end)
{
    const auto alive = m_tasks.guard();
    QList<ReminderEntry> out;
    try {
        const qint64 from = localMidnight(start).toMSecsSinceEpoch();
        // The upper bound is the midnight after the last day, so the whole of that day is covered.
        // Going through the calendar keeps this right when a day lasts 23 or 25 hours.
        const qint64 below = localMidnight(end.addDays(1)).toMSecsSinceEpoch();
        const db::AppDatabase* database = &m_database;
        auto pending = onDb(m_database, [database, from, below](db::Connection& c) {
            return selectDueTasks(*database, c, from, below);
        });
        const QList<TaskRow> rows = co_await pending;
        alive.check();
        for (const TaskRow& row : rows) {
            ReminderEntry e;
            e.itemId = row.itemId;
            e.itemType = row.itemType;
            e.isTask = true;
            e.fieldKey = row.fieldKey;
            e.fieldLabel = QString::fromLatin1(kDueDateLabel);
            const std::optional<VaultItem> item = co_await m_items.getItem(row.itemId, key);
            alive.check();
            e.itemName =
                item && item->itemName && !item->itemName->isEmpty() ? *item->itemName : row.itemType;
            std::optional<QString> statusId = row.status;
            QList<TaskStatus> statuses = defaultTaskStatuses();
            if (row.fieldKey) {
                // A failure in here costs only the extra details. The entry is still listed, with
                // the default statuses and without a task name.
                try {
                    const EmbeddedTaskInfo info = co_await extractTaskName(row.itemId, *row.fieldKey, key);
                    alive.check();
                    e.taskName = info.taskName;
                    e.parentListName = info.parentListName;
                    if (!statusId) {
                        statusId = info.statusId;
                    }
                    if (info.statuses && !info.statuses->isEmpty()) {
                        statuses = *info.statuses;
                    }
                } catch (const std::exception& error) {
                    qCWarning(lcReminders)
                        << "RemindersService: error extracting task name: " << error.what();
                }
            }
            if (!statusId) {
                statusId = QString::fromLatin1(row.isCompleted ? kStatusDone : kStatusTodo);
            }
            e.status = TaskStatus::findById(statuses, *statusId);
            e.statuses = statuses;
            // The time of day is dropped so that tasks and date fields of the same day sort as
            // equals.
            e.dueDate = localMidnight(QDateTime::fromMSecsSinceEpoch(row.dueDate).toLocalTime().date());
            out.append(e);
        }
    } catch (const std::exception& error) {
        // Entries gathered before the failure are still returned, because the list lives outside
        // the try block.
        qCWarning(lcReminders) << "RemindersService: error querying task reminders: " << error.what();
    }
    co_return out;
}

// Opens the item and looks for the field with the given key whose value is a task object. When the
// item, its field list or a fitting field is missing, the result has no member set and the caller
// keeps its defaults.
QCoro::Task<RemindersService::EmbeddedTaskInfo>
RemindersService::extractTaskName(QString itemId, QString fieldKey, SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    EmbeddedTaskInfo info;
    const std::optional<VaultItem> item = co_await m_items.getItem(itemId, key);
    alive.check();
    if (!item) {
        co_return info;
    }
    const QByteArray bytes = co_await m_items.decryptPayload(*item, key);
    alive.check();
    const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
    const OrderedJson* fields = payload ? payloadFieldList(*payload) : nullptr;
    if (!fields) {
        co_return info;
    }
    std::optional<QList<TaskStatus>> statuses;
    if (payload->is_object() && payload->contains("statuses") && (*payload)["statuses"].is_array()) {
        try {
            QList<TaskStatus> read;
            for (const OrderedJson& s : (*payload)["statuses"]) {
                read.append(TaskStatus::fromJson(s));
            }
            // Assigned only after the whole list was read, so one bad entry discards them all and
            // the caller falls back to the default statuses.
            statuses = read;
        } catch (const std::exception& error) {
            qCWarning(lcReminders) << "RemindersService: error parsing task statuses: " << error.what();
        }
    }
    for (const OrderedJson& field : *fields) {
        if (!field.is_object() || !field.contains("key") || !field["key"].is_string() ||
            fromStd(field["key"].get<std::string>()) != fieldKey) {
            continue;
        }
        OrderedJson value = field.contains("value") ? field["value"] : OrderedJson();
        if (value.is_string()) {
            // The task may be stored as an object or as text holding JSON. Text that does not
            // parse stays a string and is passed over by the object test below.
            OrderedJson decoded = parseJsonInput<OrderedJson>(value.get_ref<const std::string&>());
            if (!decoded.is_discarded()) {
                value = std::move(decoded);
            }
        }
        if (!value.is_object()) {
            continue;
        }
        info.parentListName = item->itemName;
        if (value.contains("status") && !value["status"].is_null()) {
            if (!value["status"].is_string()) {
                // Caught in taskReminders, which then lists the task without its embedded details.
                throw std::runtime_error("The task's status is not text");
            }
            info.statusId = fromStd(value["status"].get<std::string>());
        }
        info.statuses = statuses;
        if (value.contains("text") && value["text"].is_string()) {
            info.taskName = fromStd(value["text"].get<std::string>());
        }
        co_return info;
    }
    co_return EmbeddedTaskInfo{};
}

QList<ReminderEntry> RemindersService::dateFieldEntries(const VaultItem& item, const QByteArray& bytes,
                                                        const QDate& start, const QDate& end)
{
    QList<ReminderEntry> out;
    const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
    const OrderedJson* fields = payload ? payloadFieldList(*payload) : nullptr;
    if (!fields) {
        return out;
    }
    const bool isBirthday = canonicalItemType(item.itemType) == QLatin1String("birthday");
    int leadDays = 0;
    // The lead time sits in a separate field of the same item, so it must be known before the date
    // fields are visited. The first setting with a non-empty value wins.
    if (isBirthday) {
        for (const OrderedJson& f : *fields) {
            if (f.is_object() && f.value("key", OrderedJson()) == "reminderSettings") {
                const QString value = jsonAsText(f.contains("value") ? &f["value"] : nullptr);
                if (!value.isEmpty()) {
                    leadDays = reminderLeadDays(value);
                    break;
                }
            }
        }
    }
    for (const OrderedJson& f : *fields) {
        if (!f.is_object()) {
            continue;
        }
        // Each field has its own try block, so a malformed one does not hide the others of the
        // item.
        try {
            const VaultItemField field = VaultItemField::fromJson(f);
            if ((field.type != FieldType::date && field.type != FieldType::dateTime) ||
                field.value.isEmpty()) {
                continue;
            }
            const std::optional<QDate> day = localDateOfValue(field.value);
            if (!day) {
                continue;
            }
            QDate anniversary = *day;
            QDate reminderDate = *day;
            if (isBirthday && field.key == QLatin1String("dateOfBirth")) {
                anniversary = nextAnniversary(*day, start);
                reminderDate = anniversary.addDays(-leadDays);
            }
            // Ordinary fields have both dates equal, which makes this a plain range test. For a
            // birthday on 20 May with 7 days' lead, the reminder date is 13 May: a window of 10 to
            // 12 May skips it, and one of 10 to 15 May takes it.
            if (reminderDate > end || anniversary < start) {
                continue;
            }
            ReminderEntry e;
            e.itemId = item.id;
            e.itemName = item.itemName && !item.itemName->isEmpty() ? *item.itemName : item.itemType;
            e.itemType = item.itemType;
            e.fieldKey = field.key;
            e.fieldLabel = field.label;
            // Once the reminder date has passed, the birthday itself is shown. With the window 15
            // to 16 May and a reminder date of 13 May, the entry is due on 20 May, which lies
            // after the end.
            e.dueDate = localMidnight(reminderDate >= start ? reminderDate : anniversary);
            out.append(e);
        } catch (const std::exception& error) {
            qCWarning(lcReminders) << "RemindersService: error parsing date field: " << error.what();
        }
    }
    return out;
}

QCoro::Task<QList<ReminderEntry>> RemindersService::dateFieldReminders(SecretKeyPtr key, QDate start,
                                                                       QDate end)
{
    const auto alive = m_tasks.guard();
    QList<ReminderEntry> out;
    try {
        QList<VaultItem> items = co_await m_items.getAllItems(key);
        alive.check();
        // Tasks are reported from the index by taskReminders. Removing them before the decryption
        // saves opening their payloads and keeps items and payloads aligned by index.
        items.removeIf([](const VaultItem& item) {
            return item.itemType == QLatin1String(kTaskType) || item.itemType == QLatin1String(kTaskListType);
        });
        const QList<std::optional<QByteArray>> payloads = co_await m_items.decryptPayloads(items, key);
        alive.check();
        // Reading ten thousand payloads is work for the workers, not the window.
        QList<int> indices(items.size());
        std::iota(indices.begin(), indices.end(), 0);
        // The job holds its own copies of the lists and calls a static method, so the workers
        // touch no member of the service.
        auto pending = offThread([items, payloads, indices, start, end]() {
            return mappedInParallel<QList<QList<ReminderEntry>>>(indices, [&](int i) {
                if (!payloads[i]) {
                    qCWarning(lcReminders) << "RemindersService: error processing item " << items[i].id
                                           << ": the payload does not open";
                    return QList<ReminderEntry>();
                }
                return dateFieldEntries(items[i], *payloads[i], start, end);
            });
        });
        const QList<QList<ReminderEntry>> perItem = co_await pending;
        alive.check();
        for (const QList<ReminderEntry>& entries : perItem) {
            out += entries;
        }
    } catch (const std::exception& error) {
        qCWarning(lcReminders) << "RemindersService: error querying date field reminders: " << error.what();
    }
    co_return out;
}

} // namespace quorvan
