// The tasks section on the real window, through the application as main() builds it.
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

class TaskFlows : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(app.signIn()); }

    // The rail's "Tasks" of a desktop-wide window, as the user opens the section.
    void openTasks()
    {
        app.resize(1100, 720);
        app.click(app.waitForButton(text(l10n::key::tasks)));
        ASSERT_TRUE(app.waitFor(QStringLiteral("tasksScreen")));
    }
    QList<TaskEntry> storedTasks() const
    {
        ServiceRegistry& r = app.registry();
        return test::awaitTask(r.itemsRepository().getTasks(r.authService().dataKey()));
    }

    // The label of `key` in the language shown.
    static QString text(std::string_view key) { return AppLocalizations::current().text(key); }

    test::AppFixture app;
};

// A phone-sized window has no list pane: its own "Task List" makes the first list, and a task
// typed before there was one keeps its title in the editor until it can be stored.
TEST_F(TaskFlows, NarrowWindowCreatesAListAndTheTaskWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.resize(400, 800);
    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    auto* title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral("Buy stamps"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    auto* failure = app.waitFor<QLabel>(QStringLiteral("taskEditorFailure"));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Failed to add task: ")));
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Buy stamps"));
    EXPECT_TRUE(storedTasks().isEmpty());
    title->clear(); // nothing left to lose: Escape closes without asking
    QTest::keyClick(title, Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskEditorDialog")) == nullptr; }));

    app.click(app.waitFor(QStringLiteral("newTaskListNarrowButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    std::optional<VaultItem> errands;
    ASSERT_TRUE(app.waitUntil([&] {
        errands = std::nullopt;
        for (const VaultItem& item : app.storedItems()) {
            if (item.displayName() == QStringLiteral("Errands")) {
                errands = item;
            }
        }
        return errands.has_value();
    }));
    EXPECT_EQ(errands->itemType, QStringLiteral("task_list"));

    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral("Buy stamps"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    ASSERT_TRUE(app.waitUntil([&] { return storedTasks().size() == 1; }));
    EXPECT_EQ(storedTasks().first().name, QStringLiteral("Buy stamps"));
    EXPECT_EQ(storedTasks().first().listId, errands->id);
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskEditorDialog")) == nullptr; }));
}

} // namespace
} // namespace quorvan
