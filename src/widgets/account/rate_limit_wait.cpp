/*
 * Turns a rate-limit refusal into a retry instant and counts down to it. A form passes its failure
 * to RateLimitWait::start(), which stores the instant and calls the change callback; the countdown
 * from makeCountdown() later clears it and calls back again. The snack bar counts down without
 * such state.
 */
#include "widgets/account/rate_limit_wait.h"

#include "account_api/services/api_exception.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/snack_bar.h"

namespace quorvan {

std::optional<QDateTime> rateLimitRetryAt(const std::exception_ptr& error)
{
    if (!error) {
        return std::nullopt;
    }
    // Rethrowing is the only way to learn the type inside an exception_ptr.
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& api) {
        if (!api.isRateLimited()) {
            return std::nullopt;
        }
        const std::chrono::seconds wait = api.retryAfter().value_or(std::chrono::seconds(60));
        return uiNow().addSecs(wait.count());
    } catch (...) {
        return std::nullopt;
    }
}

bool RateLimitWait::start(const std::exception_ptr& error)
{
    const auto at = rateLimitRetryAt(error);
    if (!at) {
        return false;
    }
    m_retryAt = at;
    if (m_changed) {
        m_changed();
    }
    return true;
}

UnlockThrottleCountdown* RateLimitWait::makeCountdown(QWidget* parent)
{
    // The expiry callback captures this object, so it must outlive the countdown. The instant is
    // cleared first, so isWaiting() is already false when m_changed runs.
    auto* countdown = new UnlockThrottleCountdown(
        m_retryAt.value_or(uiNow()), rateLimitWaitMessage,
        [this] {
            m_retryAt.reset();
            if (m_changed) {
                m_changed();
            }
        },
        parent);
    countdown->setObjectName(QStringLiteral("rateLimitCountdown"));
    return countdown;
}

void showRateLimitedSnackBar(const QWidget* context, std::chrono::seconds wait)
{
    if (!context) {
        return;
    }
    auto* countdown = new UnlockThrottleCountdown(uiNow().addSecs(wait.count()), rateLimitWaitMessage, {});
    countdown->setObjectName(QStringLiteral("rateLimitSnackCountdown"));
    AppSnackBar::showCustom(countdown, context, std::nullopt, 6000);
}

} // namespace quorvan
