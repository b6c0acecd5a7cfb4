#pragma once

#include <QDateTime>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

class UnlockThrottleCountdown;

// The retry instant for a refusal of the account service for too many attempts: now plus its
// "retry-after", or plus 60 seconds without one; none for any other failure.
std::optional<QDateTime> rateLimitRetryAt(const std::exception_ptr& error);

// The wait of one form that the account service refused for too many attempts. Nothing is
// kept beyond the form: closing it forgets the wait.
class RateLimitWait {
  public:
    // `changed` runs whenever the wait starts or ends (the form redraws its buttons).
    explicit RateLimitWait(std::function<void()> changed) : m_changed(std::move(changed)) {}

    bool isWaiting() const { return m_retryAt.has_value(); }
    const std::optional<QDateTime>& retryAt() const { return m_retryAt; }
    // Starts a wait for a rate-limit refusal; false (and nothing changes) for anything else.
    bool start(const std::exception_ptr& error);
    // The counting message for the stored instant; its end clears the wait. Only while waiting.
    UnlockThrottleCountdown* makeCountdown(QWidget* parent = nullptr);

  private:
    std::optional<QDateTime> m_retryAt;
    std::function<void()> m_changed;
};

// A short notice counting down a wait, for places that have no form to block.
void showRateLimitedSnackBar(const QWidget* context, std::chrono::seconds wait);

} // namespace quorvan
