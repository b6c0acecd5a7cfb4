#pragma once

#include <QDateTime>
#include <QHash>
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

// Holds the notice under a password field and keeps room for the longest one from the start:
// the form stands centred, so a notice that comes, grows, changes its lines while it counts down
// or goes when the wait ends would move the field and the button under the user's hands. It
// places the notice itself: a layout of its own would be asked for its height in its place, and
// the room it keeps would not count.
class NoticeRoom : public QWidget {
  public:
    explicit NoticeRoom(QWidget* notice, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void noticeChanged();
    void place();
    // The height of the back-off notice at its longest wording at this width: a wait in seconds,
    // counted to the last one, and one in minutes; an error of one line takes no more.
    int longestBackoff(int width) const;

    QWidget* m_notice;
    class AuthErrorBanner* m_probe;
    // Layouts ask at several widths while they settle: each keeps its own most.
    mutable QHash<int, int> m_most;
};

// An inline field error under a form field.
class FieldError : public QWidget {
    Q_OBJECT
  public:
    // Whether the error's line stays taken while there is no error (a short form that stands
    // centred, where an error that came would move the fields under the user's hands), or is
    // taken only by an error (a long form, where an empty line under each field would push the
    // rest apart).
    enum class Room { keptFree, onlyForAnError };
    explicit FieldError(Room room = Room::onlyForAnError, QWidget* parent = nullptr);
    void setError(const std::optional<QString>& message);
    QString text() const;

  private:
    class ThemedLabel* m_label;
};

} // namespace quorvan
