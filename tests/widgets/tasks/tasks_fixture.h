/*
 * Supplies the tasks tests with a flush timer they control, a sharing source answered from memory,
 * and a fixture that builds the tasks view model over the home fixture's item store and login. A
 * test first adds its lists and tasks, then calls makeTasks(), which swaps in the manual timer and
 * waits until the view model is idle. Stored results can then be read back past the view model,
 * from the item payload or the task index. The view model refers to the session and the sharing
 * source, so both must outlive it.
 */
#pragma once

#include "services/app/session_state_service.h"
#include "shell/home/home_fixture.h"
#include "viewmodels/tasks_view_model.h"

#include <QJsonObject>

#include <nlohmann/json.hpp>

namespace quorvan::test {

// Fires the batcher's write when the test says so.
class ManualScheduler : public FlushScheduler {
  public:
    // Keeps the callback without running it. A second start replaces the callback still waiting,
    // and the counter shows how often the batcher asked for a timer.
    void start(int ms, std::function<void()> fire) override
    {
        interval = ms;
        pending = std::move(fire);
        ++starts;
    }
    void stop() override { pending = nullptr; }
    bool isActive() const override { return static_cast<bool>(pending); }
    int intervalMs() const override { return interval; }
    // Empties the slot before calling, so a callback that starts the timer again keeps its new
    // entry. The explicit null is needed because a moved-from std::function may still hold
    // something.
    void fire()
    {
        auto f = std::move(pending);
        pending = nullptr;
        if (f) {
            f();
        }
    }
    std::function<void()> pending;
    int interval = 0;
    int starts = 0;
};

// Answers from the public members at the time of each call, so a test can change them between
// loads.
class FakeTaskSharing : public TaskSharingSource {
  public:
    // Copies: `co_return member;` would move the member out.
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override
    {
        co_return QHash<QString, ShareDirection>(directions);
    }
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override { co_return QSet<QString>(readOnly); }
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString id) override { co_return shares.value(id); }
    QCoro::Task<void> pushUpdate(QString id) override
    {
        pushed << id;
        co_return;
    }
    QHash<QString, ShareDirection> directions;
    QSet<QString> readOnly;
    QHash<QString, QList<TaskShareInfo>> shares;
    QStringList pushed;
};

// A real vault with the item store, the per-user state and the tasks view model.
class TasksFixture : public HomeFixture {
  protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        session = std::make_unique<SessionStateService>(settingsStore);
        auth->setSessionState(session.get());
    }
    // The view model holds a reference to the session, so it goes first. The login was given the
    // session's raw pointer, so the session goes after the base fixture is torn down.
    void TearDown() override
    {
        tasksVm.reset();
        HomeFixture::TearDown();
        session.reset();
    }

    // The JSON stored in a task field. Both completion flags follow the status, so they cannot
    // contradict it.
    static QString taskValue(const QString& text, const QString& status = QStringLiteral("todo"))
    {
        nlohmann::ordered_json v{{"text", text.toStdString()},
                                 {"status", status.toStdString()},
                                 {"done", status == "done"},
                                 {"isCompleted", status == "done"}};
        return QString::fromStdString(v.dump());
    }

    QString addList(const QString& name, const QList<TestField>& tasks = {})
    {
        return addItem(name, QStringLiteral("task_list"), tasks);
    }
    QString addTask(const QString& name, const QString& listId, std::optional<qint64> due = std::nullopt)
    {
        return awaitTask(items->createTask(auth->dataKey(), name, fieldsPayload({}), listId, due));
    }

    // A sharing source passed in is held by reference, so the test must destroy the view model
    // before it. The timer pointer is taken before ownership moves to the batcher and is of use
    // only while the batcher keeps that scheduler.
    TasksViewModel& makeTasks(TaskSharingSource* sharing = nullptr)
    {
        tasksVm =
            std::make_unique<TasksViewModel>(*items, *auth, *session, sharing ? *sharing : noTaskShares);
        auto scheduler = std::make_unique<ManualScheduler>();
        timer = scheduler.get();
        tasksVm->batcher().setScheduler(std::move(scheduler));
        awaitTask(tasksVm->idle());
        return *tasksVm;
    }

    // The stored value of a task field, decoded.
    nlohmann::ordered_json storedField(const QString& itemId, const QString& fieldKey)
    {
        const auto item = awaitTask(items->getItem(itemId, auth->dataKey()));
        const QByteArray payload = awaitTask(items->decryptPayload(*item, auth->dataKey()));
        // A missing field parses as JSON null instead of throwing on empty text. The item itself
        // must exist.
        return nlohmann::ordered_json::parse(
            taskFieldValue(payload, fieldKey).value_or("null").toStdString());
    }
    qint64 itemVersion(const QString& itemId)
    {
        return awaitTask(items->getItem(itemId, auth->dataKey()))->version;
    }
    // The row of a task field, or of the task item itself when no field key is given.
    std::optional<TaskIndexRow> indexRow(const QString& itemId,
                                         std::optional<QString> fieldKey = std::nullopt)
    {
        // Searches the whole index. Both parts must match, so an empty field key finds a
        // standalone task's own row and not the row of a field inside a list.
        for (const TaskIndexRow& r : awaitTask(items->getAllTaskIndices())) {
            if (r.itemId == itemId && r.fieldKey == fieldKey) {
                return r;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<SessionStateService> session;
    FakeTaskSharing noTaskShares; // nothing shared unless a test hands its own
    std::unique_ptr<TasksViewModel> tasksVm;
    // Not owned; null until makeTasks() has run.
    ManualScheduler* timer = nullptr;
};

} // namespace quorvan::test
