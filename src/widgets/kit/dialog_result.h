#pragma once

#include <QDialog>

#include <QCoro/QCoroTask>

namespace quorvan {

// Awaits an open dialog's result, or QDialog::Rejected when the dialog is destroyed first (a
// dialog dies with its window when the window closes under it). QCoro's own signal awaiter never
// resumes when the sender is destroyed, which would leave the caller suspended for good.
QCoro::Task<int> dialogResult(QDialog* dialog);

} // namespace quorvan
