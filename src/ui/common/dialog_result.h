#pragma once

#include <QDialog>
#include <QObject>

#include <QCoro/QCoroTask>

namespace quorvan {

// Tells the dialog's result once: when it finishes, or QDialog::Rejected when it is destroyed
// first (a dialog dies with its window when the window closes under it).
class DialogResultRelay : public QObject {
    Q_OBJECT
  public:
    explicit DialogResultRelay(QDialog* dialog);

  Q_SIGNALS:
    void settled(int result);

  private:
    bool m_settled = false;
};

// Awaits an open dialog's result. QCoro's own signal awaiter never resumes when the sender is
// destroyed, which would leave the caller suspended for good; this one always resumes.
QCoro::Task<int> dialogResult(QDialog* dialog);

} // namespace quorvan
