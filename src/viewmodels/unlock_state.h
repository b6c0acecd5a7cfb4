#pragma once

#include <QDateTime>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;
class BiometricService;

// Which form a password screen shows.
enum class UnlockStage { checking, biometric, password };
UnlockStage initialUnlockStage(const BiometricService* biometrics);
// Biometric unlock is switched on and the device offers it.
bool biometricsUsable(const BiometricService* biometrics);

// The local clock the countdowns read. Test seam: tests replace it; the application uses the system clock.
QDateTime uiNow();
void setUiClockForTesting(std::function<QDateTime()> clock);

QString unlockThrottleWaitMessage(std::chrono::milliseconds remaining, const AppLocalizations& l);
QString rateLimitWaitMessage(std::chrono::milliseconds remaining, const AppLocalizations& l);
// Now plus the remaining back-off for an UnlockThrottledException; none for anything else.
std::optional<QDateTime> unlockThrottleRetryAt(std::exception_ptr error);

} // namespace quorvan
