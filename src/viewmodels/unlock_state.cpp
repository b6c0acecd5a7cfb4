/*
 * Picks the form an unlock screen starts with and turns a throttling back-off into a retry time or
 * a wait message. Retry times are built on uiNow(), so whoever works out the remaining time has to
 * read the same clock. Both wait messages share one formatter and differ in their text keys.
 */
#include "viewmodels/unlock_state.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/l10n/native_digits.h"
#include "foundation/runtime/attempt.h"
#include "services/app/biometric_service.h"
#include "services/app/unlock_throttle.h"

#include <algorithm>

namespace quorvan {

namespace {

std::function<QDateTime()>& clockSlot()
{
    static std::function<QDateTime()> clock;
    return clock;
}

QString waitMessage(std::chrono::milliseconds remaining, const AppLocalizations& l,
                    std::string_view secondsKey, std::string_view timeKey)
{
    qint64 ms = std::max<qint64>(0, remaining.count());
    // Rounds up so that the countdown does not end early: 1500 ms gives 2. Zero or negative input
    // still reads 1, and 59001 ms becomes 60 and so takes the minutes form.
    qint64 seconds = std::clamp<qint64>((ms + 999) / 1000, 1, 2147483648LL);
    // Written in the language's digits, as its dates are, a "1" of the message's own text too.
    if (seconds < 60) {
        return nativeDigits(l.format(secondsKey, seconds), l.localeName());
    }
    // Minutes are not split into hours: 125 seconds give 2:05 and 3725 give 62:05.
    const QString text = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return nativeDigits(l.format(timeKey, text), l.localeName());
}

} // namespace

QDateTime uiNow()
{
    return clockSlot() ? clockSlot()() : QDateTime::currentDateTime();
}
void setUiClockForTesting(std::function<QDateTime()> clock)
{
    clockSlot() = std::move(clock);
}

bool biometricsUsable(const BiometricService* biometrics)
{
    return biometrics && biometrics->isEnabled() && biometrics->isAvailable();
}

UnlockStage initialUnlockStage(const BiometricService* biometrics)
{
    // Tested first: a service that is not ready yields checking whatever its other answers, while
    // no service at all yields password.
    if (biometrics && !biometrics->isReady()) {
        return UnlockStage::checking;
    }
    return biometricsUsable(biometrics) ? UnlockStage::biometric : UnlockStage::password;
}

QString unlockThrottleWaitMessage(std::chrono::milliseconds remaining, const AppLocalizations& l)
{
    return waitMessage(remaining, l, l10n::key::unlockThrottledSeconds, l10n::key::unlockThrottledTime);
}

QString rateLimitWaitMessage(std::chrono::milliseconds remaining, const AppLocalizations& l)
{
    return waitMessage(remaining, l, l10n::key::rateLimitedSeconds, l10n::key::rateLimitedTime);
}

std::optional<QDateTime> unlockThrottleRetryAt(std::exception_ptr error)
{
    const auto throttled = failureAs<UnlockThrottledException>(error);
    if (!throttled) {
        return std::nullopt;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(throttled->retryAfter());
    return uiNow().addMSecs(ms.count());
}

} // namespace quorvan
