/*
 * Builds the shared parts of the password forms: styled line edits, the notice under a password
 * field, the room kept for that notice, and inline field errors. A form passes SignInNotice its
 * current wait instants and error; show() swaps in one countdown or banner, or hides the slot when
 * there is neither. NoticeRoom holds such a notice without a layout, watches its events and
 * reserves the greatest height needed so far at each width, so the form around it keeps still. The
 * functions that make a field or button return it without a parent, so the caller has to give it
 * one.
 */
#include "widgets/account/password_form_parts.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/unlock_state.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/retire_view.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace quorvan {

QLineEdit* makeAuthField(const QString& objectName, const QString& label, const QString& icon, bool password)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->setPlaceholderText(label);
    field->setAccessibleName(label);
    field->setMinimumHeight(44);
    field->addAction(materialIcon(icon, [](const AppTheme& t) { return t.iconColor; }),
                     QLineEdit::LeadingPosition);
    if (password) {
        field->setEchoMode(QLineEdit::Password);
        auto* eye = field->addAction(
            materialIcon(QStringLiteral("visibility"), [](const AppTheme& t) { return t.iconColor; }),
            QLineEdit::TrailingPosition);
        // Derived from the field's name so each eye can be found: "recoveryNewPassword" gives
        // "recoveryNewPasswordVisibility".
        eye->setObjectName(objectName + QStringLiteral("Visibility"));
        // The echo mode is the only state: a click on a hidden password sets Normal and the
        // crossed-out eye, the next click reverses both. With the field as context, the connection
        // ends with it.
        QObject::connect(eye, &QAction::triggered, field, [field, eye] {
            const bool hidden = field->echoMode() == QLineEdit::Password;
            field->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
            eye->setIcon(
                materialIcon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                             [](const AppTheme& t) { return t.iconColor; }));
        });
    }
    return field;
}

SignInNotice::SignInNotice(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("signInNotice"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    hide();
}

// May be called on every redraw. An unchanged notice is left running, and the callbacks passed
// with such a call are dropped in favour of those the countdown already has.
void SignInNotice::show(const std::optional<QDateTime>& backoffEnd,
                        const std::optional<QDateTime>& rateLimitEnd, const std::optional<QString>& error,
                        std::function<void()> onBackoffExpired, std::function<void()> onRateLimitExpired)
{
    std::optional<QString> shownError = (!backoffEnd && !rateLimitEnd) ? error : std::nullopt;
    // A rate limit hidden by a back-off counts as absent, so a change to it does not rebuild the
    // back-off countdown.
    std::optional<QDateTime> shownRateLimit = backoffEnd ? std::nullopt : rateLimitEnd;
    if (m_current && backoffEnd == m_shownBackoff && shownRateLimit == m_shownRateLimit &&
        shownError == m_shownError) {
        return;
    }
    m_shownBackoff = backoffEnd;
    m_shownRateLimit = shownRateLimit;
    m_shownError = shownError;
    // A countdown that runs out calls back here from its own timer.
    retireView(m_current);
    m_current = nullptr;
    if (backoffEnd) {
        m_current =
            new UnlockThrottleCountdown(*backoffEnd, unlockThrottleWaitMessage, std::move(onBackoffExpired));
    } else if (shownRateLimit) {
        m_current =
            new UnlockThrottleCountdown(*shownRateLimit, rateLimitWaitMessage, std::move(onRateLimitExpired));
    } else if (shownError) {
        m_current = new AuthErrorBanner(*shownError);
    }
    if (m_current) {
        m_column->addWidget(m_current);
    }
    setVisible(m_current != nullptr);
}

QString SignInNotice::text() const
{
    // qobject_cast gives null for a null m_current too, so an empty slot falls through to the
    // empty string.
    if (auto* countdown = qobject_cast<UnlockThrottleCountdown*>(m_current)) {
        return countdown->message();
    }
    if (auto* banner = qobject_cast<AuthErrorBanner*>(m_current)) {
        return banner->message();
    }
    return {};
}

NoticeRoom::NoticeRoom(QWidget* notice, QWidget* parent)
    : QWidget(parent), m_notice(notice), m_probe(new AuthErrorBanner(QString(), this))
{
    notice->setParent(this);
    notice->installEventFilter(this);
    m_probe->hide();
}

// The room never shrinks at a given width: if the back-off needs 40 and an error once needed 60,
// it stays 60 after the error goes. isHidden() rather than isVisible() lets a notice count before
// the window is on screen.
int NoticeRoom::heightForWidth(int width) const
{
    int needed = longestBackoff(width);
    if (!m_notice->isHidden()) {
        needed = std::max(needed, m_notice->hasHeightForWidth() ? m_notice->heightForWidth(width)
                                                                : m_notice->sizeHint().height());
    }
    int& most = m_most[width];
    most = std::max(most, needed);
    return most;
}

QSize NoticeRoom::minimumSizeHint() const
{
    // Width 0 keeps a long notice from forcing the form wider.
    return {0, heightForWidth(width())};
}

QSize NoticeRoom::sizeHint() const
{
    return {m_notice->isHidden() ? 0 : m_notice->sizeHint().width(), heightForWidth(width())};
}

bool NoticeRoom::event(QEvent* event)
{
    // Without a layout here, Qt posts the request of a child whose size hint changed to this
    // widget itself.
    if (event->type() == QEvent::LayoutRequest) {
        noticeChanged();
    }
    return QWidget::event(event);
}

bool NoticeRoom::eventFilter(QObject* watched, QEvent* event)
{
    // The ToParent events also come while the form is not on screen, so the room is right at its
    // first showing. The notice still gets each event.
    if (watched == m_notice &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent ||
         event->type() == QEvent::LayoutRequest)) {
        noticeChanged();
    }
    return QWidget::eventFilter(watched, event);
}

void NoticeRoom::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

// place() is called directly because a notice that fits the room already kept changes no size
// here, and so brings no resizeEvent().
void NoticeRoom::noticeChanged()
{
    updateGeometry();
    place();
}

void NoticeRoom::place()
{
    const int w = width();
    const int h = m_notice->hasHeightForWidth() ? m_notice->heightForWidth(w) : m_notice->sizeHint().height();
    m_notice->setGeometry(0, 0, w, std::min(h, height()));
}

// Measures waits of 1 s, 59 s and 59 min 59 s on the hidden probe and takes the tallest. The texts
// are fetched anew on each call, so they follow the current language.
int NoticeRoom::longestBackoff(int width) const
{
    const AppLocalizations l = AppLocalizations::of(this);
    m_probe->ensurePolished();
    // AuthErrorBanner must keep a QLabel of this object name, since its text is set directly.
    auto* text = m_probe->findChild<QLabel*>(QStringLiteral("authErrorText"));
    int longest = 0;
    for (const std::chrono::milliseconds wait :
         {std::chrono::milliseconds(1'000), std::chrono::milliseconds(59'000),
          std::chrono::milliseconds(3'599'000)}) {
        text->setText(unlockThrottleWaitMessage(wait, l));
        longest = std::max(longest, m_probe->heightForWidth(width));
    }
    return longest;
}

FieldError::FieldError(Room room, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 0, 12, 0);
    m_label = new ThemedLabel(QStringLiteral(" "), TextRole::bodySmall,
                              [](const AppTheme& t) { return t.scheme.error; });
    m_label->setWordWrap(true);
    column->addWidget(m_label);
    QSizePolicy policy = sizePolicy();
    // With keptFree the layout goes on reserving the line while the widget is hidden.
    policy.setRetainSizeWhenHidden(room == Room::keptFree);
    setSizePolicy(policy);
    hide();
}

void FieldError::setError(const std::optional<QString>& message)
{
    // With no error a space keeps the line as high as an error's line.
    m_label->setText(message.value_or(QStringLiteral(" ")));
    setVisible(message.has_value());
}

// While hidden the label holds only the placeholder space, which must not be reported as an error.
QString FieldError::text() const
{
    return isHidden() ? QString() : m_label->text();
}

QPushButton* makeRecoverAccountButton(QWidget* owner, std::function<QWidget*()> makePage)
{
    auto* recover = new QPushButton(
        materialIcon(QStringLiteral("vpn_key"), [](const AppTheme& t) { return t.scheme.primary; }),
        AppLocalizations::of(owner).text(l10n::key::useRecoveryKey));
    recover->setObjectName(QStringLiteral("recoverAccountButton"));
    recover->setProperty("variant", QStringLiteral("text"));
    // makePage runs on each click, so every visit gets a fresh page; without a navigator none is
    // built.
    QObject::connect(recover, &QPushButton::clicked, owner, [owner, makePage = std::move(makePage)] {
        if (auto* nav = Navigator::of(owner)) {
            nav->push(makePage());
        }
    });
    return recover;
}

void offerRetyping(QLineEdit* field, const QWidget* screen)
{
    const QWidget* focused = QApplication::focusWidget();
    // Focus in another part of the window is left alone. The screen is compared separately because
    // isAncestorOf() is false for the widget itself.
    if (field->isVisible() && field->isEnabled() &&
        (!focused || focused == screen || screen->isAncestorOf(focused))) {
        field->setFocus(Qt::OtherFocusReason);
    }
    field->selectAll();
}

} // namespace quorvan
