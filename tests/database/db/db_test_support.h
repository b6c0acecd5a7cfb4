#pragma once

#include "database/db/app_database.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace quorvan::db::test {

template <class T> struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

// The installed QCoro's waitFor never returns when the awaited task throws, so the failure is
// caught inside the coroutine and rethrown outside.
template <class T> QCoro::Task<Outcome<T>> awaited(QFuture<T> future)
{
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await future;
        } else {
            out.value.emplace(co_await future);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// Drives a database future to its end on the test's event loop; rethrows its failure.
template <class T> T await(QFuture<T> future)
{
    Outcome<T> out = quorvan::test::awaitTask(awaited(std::move(future)));
    if (out.error) {
        std::rethrow_exception(out.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out.value);
    }
}

// A fresh path "<dir>/db.sqlite" in its own folder.
QString freshDbPath(const QString& name = QStringLiteral("db"));

// Writes a file with the schema that version `version` of the application had (hand-written
// history, independent of the production declarations) and that user_version.
void buildOldSchema(const QString& path, int version);

// Every table's columns (name, type, not null, default, key position) and every index's text,
// sorted by name: equal for files that are equal in schema whatever their column order.
QString describeSchema(const QString& path);

// type|name|sql of every schema entity but SQLite's own, in creation order.
QStringList masterEntries(const QString& path);

// Runs a statement directly on the file (outside any AppDatabase).
void rawExec(const QString& path, const QString& sql, const SqlArgs& args = {});
ResultSet rawQuery(const QString& path, const QString& sql, const SqlArgs& args = {});
qint64 rawInt(const QString& path, const QString& sql, const SqlArgs& args = {});

} // namespace quorvan::db::test
