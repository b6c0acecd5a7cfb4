#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quorvan {

namespace detail {
class JoinSignal : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void finished();
};
} // namespace detail

// Runs the tasks at once and waits until all have finished, one has failed, or the limit has
// passed. Answers none on success, else the first failure's message or "timed out".
// Tasks still running at the limit are not cancelled.
QCoro::Task<std::optional<QString>> joinWithin(std::vector<QCoro::Task<void>> tasks, int limitMs);

} // namespace quorvan
