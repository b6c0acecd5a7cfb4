/*
 * Runs SessionStateService through one long sequence over the fixture's settings: defaults, load,
 * setters, clear and a second load. A single service object is used throughout, so each step
 * starts from what the previous one left in memory and in the settings, and the order of the
 * blocks matters.
 */
#include "custody_fixture.h"

#include "services/app/session_state_service.h"

using namespace quorvan;

namespace {

class SessionStateServiceTest : public test::CustodyFixture {};

TEST_F(SessionStateServiceTest, LoadClearAndReload)
{
    SessionStateService state(settings);
    EXPECT_EQ(state.tasksFilter(), TaskFilterState::today);

    setSetting(QStringLiteral("notes_sort_option"), QStringLiteral("modifiedDesc"));
    setSetting(QStringLiteral("otp_sort_option"), QStringLiteral("bogus"));
    setSetting(QStringLiteral("tasks_filter"), QStringLiteral("bogus"));
    setSetting(QStringLiteral("task_list_sort_ascending"), QStringLiteral("FALSE"));
    test::awaitTask(state.loadFromSettings());
    // The two bad names end differently from a good one: a stored sort name that is known is taken
    // over, while "bogus" leaves the OTP list on nameAsc.
    EXPECT_EQ(state.notesSortOption(), SortOption::modifiedDesc);
    EXPECT_EQ(state.otpSortOption(), SortOption::nameAsc);
    EXPECT_EQ(state.tasksFilter(), TaskFilterState::today) << "an unknown name keeps the current filter";
    EXPECT_TRUE(state.taskListSortAscending()) << "only the exact text false means descending";

    state.setNotesSearchQuery(QStringLiteral("bob"));
    state.setTaskViewMode(2);
    state.setTasksSelectedListId(QStringLiteral("list-1"));
    state.setTasksFilter(TaskFilterState::upcoming);
    EXPECT_TRUE(test::waitUntil(
        [&] { return setting(QStringLiteral("tasks_filter")) == QStringLiteral("upcoming"); }));
    state.setTasksSelectedListId(std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return !setting(QStringLiteral("tasks_selected_list_id")); }));

    test::awaitTask(state.clear());
    // After clear() the filter is `all`, not the `today` of a new service, and its stored value is
    // gone. The sort option stays stored, so the reload below finds modifiedDesc again.
    EXPECT_EQ(state.tasksFilter(), TaskFilterState::all);
    EXPECT_FALSE(setting(QStringLiteral("tasks_filter")));
    EXPECT_EQ(setting(QStringLiteral("notes_sort_option")), QStringLiteral("modifiedDesc"));

    test::awaitTask(state.loadFromSettings());
    EXPECT_EQ(state.notesSortOption(), SortOption::modifiedDesc);
    EXPECT_TRUE(state.notesSearchQuery().isEmpty());
    EXPECT_EQ(state.taskViewMode(), 0);
    EXPECT_FALSE(state.tasksSelectedListId());
}

} // namespace
