#include "widgets/kit/dialog_result.h"

#include "foundation/runtime/signal_wait.h"

#include <QPointer>

namespace quorvan {

QCoro::Task<int> dialogResult(QDialog* dialog)
{
    const QPointer<QDialog> open(dialog);
    if (!co_await signalOrDestroyed(dialog, &QDialog::finished) || !open) {
        co_return QDialog::Rejected;
    }
    // done() sets the result before it announces the end.
    co_return open->result();
}

} // namespace quorvan
