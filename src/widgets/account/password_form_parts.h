#pragma once

#include <QDateTime>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace quorvan {

// A line edit for a label and icon; for passwords an eye button toggles hiding.
QLineEdit* makeAuthField(const QString& objectName, const QString& label, const QString& icon, bool password);

// After a try the field did not open: its text stays but is selected, so the next try typed
// replaces it instead of being added to it; the field takes the keys back when they are on
// `screen` or nowhere (the busy form gave them away).
void offerRetyping(QLineEdit* field, const QWidget* screen);

// The "Recover your Account" text button of the sign-in forms: pushes the page `makePage`
// builds (the recovery entry) on `owner`'s navigator.
QPushButton* makeRecoverAccountButton(QWidget* owner, std::function<QWidget*()> makePage);

// The slot under a password field: the back-off countdown, the rate-limit countdown or the
// error banner, whichever applies (in that order); empty otherwise.
class SignInNotice : public QWidget {
    Q_OBJECT
  public:
    explicit SignInNotice(QWidget* parent = nullptr);
    // `onBackoffExpired` and `onRateLimitExpired` run when those waits end.
    void show(const std::optional<QDateTime>& backoffEnd, const std::optional<QDateTime>& rateLimitEnd,
              const std::optional<QString>& error, std::function<void()> onBackoffExpired,
              std::function<void()> onRateLimitExpired);
    // The text shown now (empty when nothing is shown).
    QString text() const;

  private:
    QVBoxLayout* m_column;
    QWidget* m_current = nullptr;
    std::optional<QDateTime> m_shownBackoff, m_shownRateLimit;
    std::optional<QString> m_shownError;
};

// An inline field error under a form field.
class FieldError : public QWidget {
    Q_OBJECT
  public:
    explicit FieldError(QWidget* parent = nullptr);
    void setError(const std::optional<QString>& message);
    QString text() const;

  private:
    class ThemedLabel* m_label;
};

} // namespace quorvan
