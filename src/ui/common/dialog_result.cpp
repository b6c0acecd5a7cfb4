/*
 * Turns a dialog's two possible endings, finished or destroyed, into one signal that a coroutine
 * can await.
 */
#include "ui/common/dialog_result.h"

#include <QCoroSignal>

#include <memory>

namespace quorvan {

DialogResultRelay::DialogResultRelay(QDialog* dialog)
{
    auto settle = [this](int result) {
        // A dialog that finishes and is then deleted triggers both connections; the flag lets only
        // the first result through.
        if (!m_settled) {
            m_settled = true;
            Q_EMIT settled(result);
        }
    };
    connect(dialog, &QDialog::finished, this, settle);
    connect(dialog, &QObject::destroyed, this, [settle] { settle(QDialog::Rejected); });
}

QCoro::Task<int> dialogResult(QDialog* dialog)
{
    if (!dialog) {
        co_return QDialog::Rejected;
    }
    const auto relay = std::make_unique<DialogResultRelay>(dialog);
    co_return co_await qCoro(relay.get(), &DialogResultRelay::settled);
}

} // namespace quorvan
