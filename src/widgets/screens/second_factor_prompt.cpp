/*
 * Runs the second-factor code dialog for a sign-in and passes on its answer; without a session
 * manager it returns false at once.
 */
#include "widgets/screens/second_factor_prompt.h"

#include "services/app/session_manager.h"
#include "widgets/common/two_fa_verify_dialog.h"

namespace quorvan {

QCoro::Task<bool> promptSecondFactor(QWidget* context, SessionManager* session, QString preAuthToken)
{
    if (!session) {
        co_return false;
    }
    co_return co_await TwoFaVerifyDialog::show(context, *session, std::move(preAuthToken));
}

} // namespace quorvan
