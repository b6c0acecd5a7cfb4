#pragma once

#include "data/db/app_database.h"
#include "data/db/sqlite_connection.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <type_traits>
#include <utility>

namespace quorvan {

// The item store's two ways onto the database worker: one job, or one job in a transaction
// that rolls back as a whole when the job throws.
template <class F> auto onDb(db::AppDatabase& database, F job) -> QCoro::Task<std::invoke_result_t<F, db::Connection&>>
{
    co_return co_await database.run(std::move(job));
}

template <class F>
auto inTransaction(db::AppDatabase& database, F job) -> QCoro::Task<std::invoke_result_t<F, db::Connection&>>
{
    co_return co_await database.transaction(std::move(job));
}

} // namespace quorvan
