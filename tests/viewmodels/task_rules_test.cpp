/*
 * Checks the task rules as plain functions: small TaskEntry, payload and VaultItem values go in,
 * and ids, names or labels are compared. The cases follow a task from its stored form, through
 * completion and status, to sorted lists, kanban columns and timeline groups. Status and the
 * completed flag are separate fields that may disagree, and many checks settle which one counts.
 * The timeline tests also depend on the process time zone, which must be set before any local time
 * is computed.
 */
#include "database/models/item_store_error.h"
#include "support/case_name.h"
#include "support/deep_json.h"
#include "support/scoped_time_zone.h"
#include "viewmodels/task_rules.h"

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

// Builds an entry with only the parts a test cares about; passing {} leaves a part unset. Status
// and completed are set independently, so contradictory entries such as "in_progress" with
// completed true can be made on purpose. With no fieldKey set, the entry is a standalone task.
TaskEntry task(const QString& id, std::optional<QString> name = std::nullopt,
               std::optional<qint64> due = std::nullopt, std::optional<QString> status = std::nullopt,
               bool completed = false)
{
    TaskEntry t;
    t.id = id;
    t.name = name;
    t.dueDate = due;
    t.status = status;
    t.isCompleted = completed;
    t.type = QStringLiteral("task");
    return t;
}

// Reduces entries to their ids so that a failed order check prints something short and readable.
QStringList ids(const QList<TaskEntry>& tasks)
{
    QStringList out;
    for (const TaskEntry& t : tasks) {
        out << t.id;
    }
    return out;
}

struct SortCase {
    const char* name;
    TaskSortOption option;
    bool ascending;
    QStringList expected;
};

class TaskSortTest : public ::testing::TestWithParam<SortCase> {};

// Loaded order: undated first (query order), then by due date.
const QList<TaskEntry> kLoaded{task("u", QStringLiteral("beta")),
                               task("a", QStringLiteral("Zed"), 100, "done"),
                               task("b", QStringLiteral("alpha"), 200, "custom"),
                               task("c", QStringLiteral("Alpha"), 300, std::nullopt, true),
                               task("d", QStringLiteral("gamma"), 400, "in_progress")};

// The input is a const list shared by the cases, so the result has to be a new list and no case
// can disturb another.
TEST_P(TaskSortTest, OrdersASortedCopy)
{
    EXPECT_EQ(ids(sortTasks(kLoaded, GetParam().option, GetParam().ascending)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TaskSortTest,
    ::testing::Values(SortCase{"defaultAsc", TaskSortOption::defaultOrder, true, {"u", "a", "b", "c", "d"}},
                      SortCase{"defaultDesc", TaskSortOption::defaultOrder, false, {"d", "c", "b", "a", "u"}},
                      // Code-unit order: capitals first.
                      SortCase{"nameAsc", TaskSortOption::name, true, {"c", "a", "b", "u", "d"}},
                      SortCase{"dueAscUndatedLast", TaskSortOption::dueDate, true, {"a", "b", "c", "d", "u"}},
                      SortCase{
                          "dueDescUndatedFirst", TaskSortOption::dueDate, false, {"u", "d", "c", "b", "a"}},
                      // A custom status ranks with "todo"; no status and completed counts as "done".
                      SortCase{"statusAsc", TaskSortOption::status, true, {"u", "b", "d", "a", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tasks held in a list's fields follow the order of the payload, and standalone tasks come after
// them; descending order turns the whole result round, so the standalone task leads.
TEST(TaskRules, ListSortPutsStandaloneTasksAfterFields)
{
    // Both field tasks carry the list's id "l", so only fieldKey tells them apart; that is why the
    // check below compares fieldKey.
    TaskEntry f1 = task("l", QStringLiteral("one"));
    f1.fieldKey = QStringLiteral("k1");
    TaskEntry f2 = task("l", QStringLiteral("two"));
    f2.fieldKey = QStringLiteral("k2");
    const TaskEntry s = task("s", QStringLiteral("solo"));
    // The text field sits between the two tasks to show that positions count task fields only: k1
    // gets 1, not 2.
    const auto payload = nlohmann::ordered_json::parse(
        R"({"fields":[{"key":"k2","type":"task"},{"key":"n","type":"text"},{"key":"k1","type":"task"}]})");
    const auto order = payloadTaskFieldOrder(payload);
    EXPECT_EQ(order.value("k2"), 0);
    EXPECT_EQ(order.value("k1"), 1);
    const auto asc = sortListTasks({s, f1, f2}, TaskSortOption::defaultOrder, true, order);
    EXPECT_EQ(asc[0].fieldKey, QString("k2"));
    EXPECT_EQ(asc[2].id, "s");
    EXPECT_EQ(sortListTasks({s, f1, f2}, TaskSortOption::defaultOrder, false, order)[0].id, "s");
}

// The query may match in the middle of a word, as in "EMBREAD". The task without a name never
// matches a real query, but an empty query filters nothing and keeps it.
TEST(TaskRules, SearchIgnoresCaseInsideWords)
{
    const QList<TaskEntry> tasks{task("1", QStringLiteral("Buy bread")), task("2"),
                                 task("3", QStringLiteral("EMBREAD"))};
    EXPECT_EQ(ids(tasksMatching(tasks, QStringLiteral("BREAD"))), (QStringList{"1", "3"}));
    EXPECT_EQ(ids(tasksMatching(tasks, QString())).size(), 3);
}

// A status, where present, outweighs the completed flag, so "in_progress" with completed true is
// still open. The flag decides only when there is no status.
TEST(TaskRules, StatusDecidesCompletionAndShownStatus)
{
    EXPECT_FALSE(isTaskCompleted(task("1", {}, {}, "in_progress", true)));
    EXPECT_TRUE(isTaskCompleted(task("1", {}, {}, std::nullopt, true)));
    // A custom set with no "done" id. A completed task without a status is then shown with the
    // last entry, b, and an open one with the first, a; a stored status found in the set is used
    // as it is. An empty set falls back to the built-in statuses.
    const QList<TaskStatus> noDone{{"a", "A", 1}, {"b", "B", 2}};
    EXPECT_EQ(shownStatus({}, std::nullopt, true).id, "done");
    EXPECT_EQ(shownStatus(noDone, std::nullopt, true).id, "b");
    EXPECT_EQ(shownStatus(noDone, std::nullopt, false).id, "a");
    EXPECT_EQ(shownStatus(noDone, QStringLiteral("b"), false).id, "b");
}

TEST(TaskRules, CompletionChangesFollowTheStatus)
{
    TaskEntry t = task("1", {}, {}, "in_progress");
    applyCompletion(t, false, 5);
    EXPECT_EQ(t.status, QString("in_progress"));
    applyCompletion(t, true, 5);
    EXPECT_EQ(t.status, QString("done"));
    EXPECT_EQ(t.completedAt, 5);
    applyCompletion(t, false, 6);
    EXPECT_EQ(t.status, QString("todo"));
    EXPECT_FALSE(t.completedAt);
}

// A raw field value and the name, flag and status the entry must have after it is applied.
struct FieldCase {
    const char* name;
    const char* value;
    std::optional<QString> expectedName;
    bool completed;
    std::optional<QString> status;
};

class TaskFieldValueTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TaskFieldValueTest, ReadsTheFieldIntoTheEntry)
{
    // The starting name "index" shows whether a value was taken: it stays when the value is
    // unusable and is replaced when an object is read.
    TaskEntry e = task("x", QStringLiteral("index"), {}, std::nullopt, false);
    applyTaskFieldValue(e, QString::fromUtf8(GetParam().value), QStringLiteral("Untitled Task"));
    EXPECT_EQ(e.name, GetParam().expectedName);
    EXPECT_EQ(e.isCompleted, GetParam().completed);
    EXPECT_EQ(e.status, GetParam().status);
}

// An object with done true and no status gains the status "done". An object without text takes the
// fallback name, since it was read but had no name to give. Plain text and an array are not
// objects, so the entry keeps everything it had.
INSTANTIATE_TEST_SUITE_P(Values, TaskFieldValueTest,
                         ::testing::Values(FieldCase{"doneWithoutStatus", R"({"text":"t","done":true})", "t",
                                                     true, "done"},
                                           FieldCase{"plainText", "just text", "index", false, std::nullopt},
                                           FieldCase{"noText", R"({"status":"in_progress"})", "Untitled Task",
                                                     false, "in_progress"},
                                           FieldCase{"notAnObject", "[1,2]", "index", false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A task list or a task value nested deeper than any reader takes, as a shared item may hold it,
// is refused or left as it is, never walked.
TEST(TaskRules, DeepValuesAreNotRead)
{
    const QByteArray deep = test::deepJson(75000);
    TaskEntry e = task("x", QStringLiteral("index"), {}, std::nullopt, false);
    // A readable "text" stands next to the deep part on purpose: the name must stay "index", so
    // the value is refused as a whole and not read in part.
    applyTaskFieldValue(e, QString::fromLatin1("{\"text\":\"t\",\"a\":" + deep + "}"),
                        QStringLiteral("Untitled"));
    EXPECT_EQ(e.name, QStringLiteral("index"));
    EXPECT_FALSE(e.status);
    // Reading a field from a payload reports the refusal by exception, whether the payload itself
    // is too deep or only its "fields" value is; applying a value to an entry just leaves the
    // entry alone.
    EXPECT_THROW(taskFieldValue(deep, QStringLiteral("t")), ItemStoreError);
    EXPECT_THROW(taskFieldValue(R"({"fields":)" + deep + "}", QStringLiteral("t")), ItemStoreError);
}

TEST(TaskRules, KanbanColumns)
{
    const QList<TaskEntry> tasks{task("none"), task("doneNoStatus", {}, {}, std::nullopt, true),
                                 task("prog", {}, {}, "in_progress"), task("other", {}, {}, "custom")};
    EXPECT_EQ(ids(kanbanColumnTasks(tasks, "todo", {})), QStringList{"none"});
    EXPECT_EQ(ids(kanbanColumnTasks(tasks, "done", {})), QStringList{"doneNoStatus"});
    EXPECT_EQ(ids(kanbanColumnTasks(tasks, "in_progress", {})), QStringList{"prog"});
    const QList<TaskStatus> noDone{{"a", "A", 1}, {"b", "B", 2}};
    EXPECT_EQ(ids(kanbanColumnTasks(tasks, "a", noDone)), QStringList{"none"});
    EXPECT_TRUE(kanbanColumnTasks(tasks, "b", noDone).isEmpty());
}

// Three columns fit side by side from a width of 648 on, and 647 is already too narrow. Below
// that, the expected widths match 85 percent of the space with a cap of 300: 250 gives 212.5,
// while 390 would give 331.5 and is cut to 300.
TEST(TaskRules, KanbanLayoutWidths)
{
    EXPECT_TRUE(kanbanLayoutFor(648, 3, false).sideBySide);
    EXPECT_FALSE(kanbanLayoutFor(647, 3, false).sideBySide);
    EXPECT_DOUBLE_EQ(kanbanLayoutFor(390, 3, false).columnWidth, 300);
    EXPECT_DOUBLE_EQ(kanbanLayoutFor(250, 3, false).columnWidth, 212.5);
    EXPECT_EQ(kanbanLayoutFor(250, 3, true).spacing, 8);
}

// The answer does not simply grow with the width: labels show at 500, are gone at 620 and return
// at 660. With the second argument true they stay hidden even at 900.
TEST(TaskRules, ViewSelectorLabels)
{
    EXPECT_FALSE(viewSelectorShowsLabels(620, false));
    EXPECT_TRUE(viewSelectorShowsLabels(660, false));
    EXPECT_TRUE(viewSelectorShowsLabels(500, false));
    EXPECT_FALSE(viewSelectorShowsLabels(370, false));
    EXPECT_FALSE(viewSelectorShowsLabels(900, true));
}

// Reads the given clock time in the process's local zone, so it gives Berlin times only while a
// ScopedTimeZone for Berlin is alive. Calling it before that object exists would give different
// milliseconds on other machines.
qint64 berlin(int y, int m, int d, int h, int min)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime).toMSecsSinceEpoch();
}

TEST(TaskTimeline, GroupsByCalendarDaysInLocalTime)
{
    const ScopedTimeZone zone("Europe/Berlin");
    // The day the clocks go forward has 23 hours: midnight to midnight is not a whole 24 hours.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(berlin(2026, 3, 29, 10, 0));
    // Deliberately out of order, with one task per day, so the grouping has to sort the days
    // itself and put the undated task last.
    const QList<TaskEntry> tasks{
        task("undated"),
        task("tomorrow", {}, berlin(2026, 3, 30, 22, 0)),
        task("today", {}, berlin(2026, 3, 29, 8, 0)),
        task("yesterdayOpen", {}, berlin(2026, 3, 28, 23, 59)),
        task("threeAgo", {}, berlin(2026, 3, 26, 9, 0)),
        task("twoAgoDone", {}, berlin(2026, 3, 27, 9, 0), "done", true),
        task("sixDays", {}, berlin(2026, 4, 4, 0, 30)),
        task("sevenDays", {}, berlin(2026, 4, 5, 0, 0)),
    };
    const QList<TimelineGroup> groups = groupTasksByDate(tasks, now);
    QStringList order;
    for (const TimelineGroup& g : groups) {
        // Each group holds a single task here, so its first id identifies the group.
        order << g.tasks.first().id;
    }
    EXPECT_EQ(order, (QStringList{"threeAgo", "twoAgoDone", "yesterdayOpen", "today", "tomorrow", "sixDays",
                                  "sevenDays", "undated"}));
    // Listed in the order of the groups above. The task from two days ago is completed and so gets
    // a weekday instead of overdue. Six days ahead is still named by weekday; from seven days on
    // the date is shown.
    const std::vector<TimelineLabel> labels{
        TimelineLabel::overdue,  TimelineLabel::weekday, TimelineLabel::overdue, TimelineLabel::today,
        TimelineLabel::tomorrow, TimelineLabel::weekday, TimelineLabel::date,    TimelineLabel::noDueDate};
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(groups[static_cast<qsizetype>(i)].label, labels[i]) << i;
    }
    // Calendar days count, not elapsed hours: 00:01 the next day is only about 14 hours away yet
    // gives 1, and 23:59 the evening before is about 9 hours back yet gives -1.
    EXPECT_EQ(calendarDaysBetween(now, QDateTime::fromMSecsSinceEpoch(berlin(2026, 3, 30, 0, 1))), 1);
    EXPECT_EQ(calendarDaysBetween(now, QDateTime::fromMSecsSinceEpoch(berlin(2026, 3, 29, 23, 59))), 0);
    EXPECT_EQ(calendarDaysBetween(now, QDateTime::fromMSecsSinceEpoch(berlin(2026, 3, 28, 23, 59))), -1);
}

TEST(TaskTimeline, TasksInDueOrderFallOnTheirOwnDaysAcrossAClockChange)
{
    const ScopedTimeZone zone("Europe/Berlin");
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(berlin(2026, 3, 27, 10, 0));
    // In due order, as the views get them: neighbours on one day share a group; the 23-hour day
    // ends at its own midnight, not 24 hours after the one before.
    const QList<TaskEntry> tasks{
        task("a", {}, berlin(2026, 3, 28, 0, 0)),  task("b", {}, berlin(2026, 3, 28, 23, 59)),
        task("c", {}, berlin(2026, 3, 29, 0, 0)),  task("d", {}, berlin(2026, 3, 29, 23, 59)),
        task("e", {}, berlin(2026, 3, 30, 0, 30)), task("f", {}, berlin(2026, 3, 30, 1, 0)),
    };
    QStringList shown;
    for (const TimelineGroup& g : groupTasksByDate(tasks, now)) {
        QStringList ids;
        for (const TaskEntry& t : g.tasks) {
            ids << t.id;
        }
        // Puts the group's day and its ids into one string, so a task on the wrong day and a wrong
        // split both show up in the same comparison. With fixed 24-hour steps, e at 00:30 on the
        // 30th would still fall on the 29th.
        shown << g.day.toString(Qt::ISODate) + u'=' + ids.join(u',');
    }
    EXPECT_EQ(shown, (QStringList{"2026-03-28=a,b", "2026-03-29=c,d", "2026-03-30=e,f"}));
}

// Surrounding spaces in the title are ignored. The second argument counts only by its date, so
// 09:30 and 17:30 on one day are equal. The third counts to the minute: 09:30:10 plus 40 seconds
// stays in 09:30, while plus 60 reaches 09:31 and must differ.
TEST(TaskRules, EditorSignatureIgnoresSecondsAndTimeOfDay)
{
    const QDateTime a(QDate(2026, 5, 1), QTime(9, 30, 10));
    const QDateTime b(QDate(2026, 5, 1), QTime(17, 30, 59));
    EXPECT_EQ(taskEditorSignature(" t ", a, a, QStringLiteral("l"), "todo"),
              taskEditorSignature("t", b, a.addSecs(40), QStringLiteral("l"), "todo"));
    EXPECT_NE(taskEditorSignature("t", a, a, {}, "todo"),
              taskEditorSignature("t", a, a.addSecs(60), {}, "todo"));
    // Missing parts stay as empty slots between the bars, so a value cannot slide into the place
    // of its neighbour.
    EXPECT_EQ(taskEditorSignature("t", std::nullopt, std::nullopt, {}, "done"), "t||||done");
}

// Times may be stored as a number of milliseconds, as the same number in text or as ISO text.
// Anything else, including an invalid QVariant, gives no time instead of an epoch date.
TEST(TaskRules, ParsesStoredTimes)
{
    EXPECT_EQ(parseTaskTime(QVariant(qint64(1000)))->toMSecsSinceEpoch(), 1000);
    EXPECT_EQ(parseTaskTime(QVariant(QStringLiteral("2000")))->toMSecsSinceEpoch(), 2000);
    EXPECT_EQ(parseTaskTime(QVariant(QStringLiteral("1970-01-01T00:00:03.000Z")))->toMSecsSinceEpoch(), 3000);
    EXPECT_FALSE(parseTaskTime(QVariant(QStringLiteral("soon"))));
    EXPECT_FALSE(parseTaskTime(QVariant()));
}

// The two items are set up so that name and modification time disagree: Groceries comes first by
// name but was changed later, so sorting by time ascending puts work first. The query "ROC"
// matches inside Groceries whatever the case.
TEST(TaskRules, ListsFilterAndSort)
{
    VaultItem a{
        .id = "a", .itemType = "task_list", .itemName = QStringLiteral("Groceries"), .lastModified = 2};
    VaultItem b{.id = "b", .itemType = "task_list", .itemName = QStringLiteral("work"), .lastModified = 1};
    // Collects ids, not item names, in the order returned.
    auto names = [](const QList<VaultItem>& l) {
        QStringList out;
        for (const auto& i : l) {
            out << i.id;
        }
        return out;
    };
    EXPECT_EQ(names(filterAndSortLists({a, b}, "ROC", SortOption::nameAsc)), QStringList{"a"});
    EXPECT_EQ(names(filterAndSortLists({a, b}, {}, SortOption::nameDesc)), (QStringList{"b", "a"}));
    EXPECT_EQ(names(filterAndSortLists({a, b}, {}, SortOption::modifiedAsc)), (QStringList{"b", "a"}));
}

} // namespace
} // namespace quorvan::test
