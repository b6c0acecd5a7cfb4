#pragma once

#include "services/import_export/kdbx/kdbx_import_job.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace quorvan {

class ThemedLabel;

// The modal card shown while a database is opened on a worker thread: a spinner, the stage text,
// the share done so far and a button that stops the work. It runs the job itself and closes
// when the job has ended, so the flow reads the outcome after it closed.
class KdbxUnlockProgress : public QWidget {
    Q_OBJECT
  public:
    struct Outcome {
        std::optional<KdbxParseResult> result;
        std::exception_ptr error;
        bool cancelled = false;
    };

    // Opens the card, runs the job and completes with its outcome.
    static QCoro::Task<Outcome> run(const QWidget* context, KdbxParseRequest request);

    explicit KdbxUnlockProgress(QWidget* parent = nullptr);

  private:
    struct Shared {
        std::atomic<bool> cancelled{false};
        std::atomic<int> percent{0};
        Outcome outcome;
    };
    void start(KdbxParseRequest request);
    void refresh();

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    ThemedLabel* m_percent = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace quorvan
