#include "services/app/async_join.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <memory>

namespace quorvan {

namespace {

struct JoinState {
    int pending = 0;
    std::optional<QString> error;
    QPointer<detail::JoinSignal> signal;
};

QCoro::Task<void> watch(QCoro::Task<void> task, std::shared_ptr<JoinState> state)
{
    try {
        co_await task;
    } catch (const std::exception& e) {
        if (!state->error) {
            state->error = QString::fromUtf8(e.what());
        }
    }
    --state->pending;
    if ((state->pending == 0 || state->error) && state->signal) {
        Q_EMIT state->signal->finished();
    }
}

} // namespace

QCoro::Task<std::optional<QString>> joinWithin(std::vector<QCoro::Task<void>> tasks, int limitMs)
{
    auto signal = std::make_unique<detail::JoinSignal>();
    auto state = std::make_shared<JoinState>();
    state->pending = static_cast<int>(tasks.size());
    state->signal = signal.get();
    // The watchers end on their own once their task does; when the wait below gives up first,
    // they go on without this join and report into the state nobody reads any more.
    std::vector<QCoro::Task<>> watchers;
    watchers.reserve(tasks.size());
    for (auto& task : tasks) {
        watchers.push_back(watch(std::move(task), state));
    }
    if (state->pending > 0 && !state->error) {
        QTimer::singleShot(limitMs, signal.get(), [s = signal.get()] { Q_EMIT s->finished(); });
        co_await qCoro(signal.get(), &detail::JoinSignal::finished);
    }
    if (state->error) {
        co_return state->error;
    }
    if (state->pending > 0) {
        co_return QStringLiteral("timed out");
    }
    co_return std::nullopt;
}

} // namespace quorvan
