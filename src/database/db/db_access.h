#pragma once

#include "database/db/app_database.h"
#include "database/db/sqlite_connection.h"

#include <QCoro/QCoroFuture>

#include <utility>

namespace quorvan {

// The item store's two ways onto the database worker: one job, or one job in a transaction
// that rolls back as a whole when the job throws. Plain functions returning the future.
template <class F> auto onDb(db::AppDatabase& database, F job)
{
    return database.run(std::move(job));
}

template <class F> auto inTransaction(db::AppDatabase& database, F job)
{
    return database.transaction(std::move(job));
}

} // namespace quorvan
