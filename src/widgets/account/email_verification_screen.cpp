/*
 * Builds the page on which a user confirms an e-mail address, and runs its three flows: the check
 * on demand, the resend, and what follows once the deadline has passed. The address, the busy
 * flags and the end of a rate limit are members; refresh() turns them and the session's deadline
 * into what the widgets show, so it has to run after a change for that to be seen. A one-second
 * timer drives onDeadlineTick(), which repaints the countdowns until the deadline is over. The
 * coroutines take a guard from m_tasks before they wait and test it before touching the widgets
 * again, since the screen may be gone by then.
 */
#include "widgets/account/email_verification_screen.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/auth_service.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/account_deleted_dialog.h"
#include "widgets/account/support_screen.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcVerification, "quorvan.verification")

namespace {

// Gives the error's text in the user's language. The lookup answers a key that the catalogue lacks
// with an empty string, so text() is asked only for keys that exist.
QString localizedApiError(const ApiException& error, const AppLocalizations& l)
{
    return ApiExceptionLocalization::getLocalizedMessage(error, [l](const QString& key) {
        const QByteArray k = key.toUtf8();
        const std::string_view v(k.constData(), size_t(k.size()));
        return l.hasKey(v) ? l.text(v) : QString();
    });
}

// Waits for the task at most `limit`: true when it ended in time (its failure comes out), false
// when the limit passed first. The task itself runs on to its end.
template <typename T> QCoro::Task<bool> finishesWithin(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    // Shared by the wait and the watcher. It is held through shared_ptr because the watcher may
    // finish long after this function has returned, and must still have somewhere to write its
    // result.
    struct State {
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    auto wake = std::make_shared<QTimer>();
    wake->setSingleShot(true);
    // Kept only while this wait lasts; when the limit passes first the watcher runs on alone.
    QCoro::Task<> watcher = [](QCoro::Task<T> t, std::shared_ptr<State> s,
                               std::weak_ptr<QTimer> w) -> QCoro::Task<> {
        // The lambda captures nothing: its parameters live in the coroutine's own frame, while
        // captures would die with the lambda object at the end of the statement. The timer comes
        // in as a weak_ptr, so a watcher that ends after the limit finds none to wake. Otherwise
        // start(0) replaces the running limit and ends the wait on the next pass of the event
        // loop.
        s->error = (co_await attempt(std::move(t))).failure;
        s->done = true;
        if (const auto timer = w.lock()) {
            timer->start(0);
        }
    }(std::move(task), state, wake);
    // A task that ended without suspending has already set done, so there is nothing to wait for.
    // With a limit of 10 s, a task that takes 3 s wakes the timer early and gives true; one that
    // takes 12 s gives false at 10 s.
    if (!state->done) {
        wake->start(limit);
        co_await *wake;
    }
    // An error is present only when the task ended in time; a failure after the limit lands in a
    // state that nobody reads any more.
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    co_return state->done;
}

} // namespace

EmailVerificationScreen::EmailVerificationScreen(SignInServices services,
                                                 RegistrationOrchestrator* orchestrator,
                                                 std::function<QCoro::Task<>()> onVerified, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_orchestrator(orchestrator),
      m_onVerified(std::move(onVerified))
{
    setObjectName(QStringLiteral("emailVerificationScreen"));
    const AppLocalizations l = AppLocalizations::of(this);
    const auto& scheme = currentTheme().scheme;

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    auto* icon = new IconLabel(QStringLiteral("mark_email_read"), 48);
    icon->setColor(scheme.primary);
    headerColumn->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(l.text(l10n::key::checkYourEmail), TextRole::headlineSmall, {}, 700);
    title->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(title);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(16);
    m_link = new ThemedLabel(QString(), TextRole::bodyLarge);
    m_link->setObjectName(QStringLiteral("verificationLinkMessage"));
    m_link->setWordWrap(true);
    column->addWidget(m_link);

    m_deadlineCard = new QFrame;
    m_deadlineCard->setObjectName(QStringLiteral("deadlineCard"));
    m_deadlineCard->setStyleSheet(QStringLiteral("#deadlineCard { background: %1; border-radius: %2px; }")
                                      .arg(scheme.errorContainer.name())
                                      .arg(currentAppearance().cornerRadius()));
    auto* cardRow = new QHBoxLayout(m_deadlineCard);
    cardRow->setContentsMargins(16, 16, 16, 16);
    auto* timer = new IconLabel(QStringLiteral("timer"), 24);
    timer->setColor(scheme.error);
    cardRow->addWidget(timer, 0, Qt::AlignTop);
    auto* cardColumn = new QVBoxLayout;
    // The two labels on the card ignore the theme passed to them and return this copy. The card's
    // style sheet also holds a colour taken now, so text and background stay a matching pair.
    const QColor onCard = scheme.onErrorContainer;
    m_remaining = new ThemedLabel(
        QString(), TextRole::titleMedium, [onCard](const AppTheme&) { return onCard; }, 700);
    m_remaining->setObjectName(QStringLiteral("verificationTimeLeft"));
    cardColumn->addWidget(m_remaining);
    auto* warning = new ThemedLabel(l.text(l10n::key::verificationDeadlineWarning), TextRole::bodySmall,
                                    [onCard](const AppTheme&) { return onCard; });
    warning->setWordWrap(true);
    cardColumn->addWidget(warning);
    cardRow->addLayout(cardColumn, 1);
    column->addWidget(m_deadlineCard);

    auto* help = new ThemedLabel(l.text(l10n::key::verifyEmailRequiredHelp), TextRole::bodyMedium,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    help->setWordWrap(true);
    column->addWidget(help);

    m_check = new PrimaryButton(l.text(l10n::key::verifiedEmailAction), {});
    m_check->setObjectName(QStringLiteral("verifiedEmailButton"));
    column->addWidget(m_check);
    auto* actions = new QHBoxLayout;
    m_resend = new QPushButton(
        materialIcon(QStringLiteral("forward_to_inbox"), [](const AppTheme& t) { return t.scheme.primary; }),
        l.text(l10n::key::resendVerificationEmail));
    m_resend->setObjectName(QStringLiteral("resendVerificationButton"));
    m_resend->setProperty("variant", QStringLiteral("text"));
    connect(m_resend, &QPushButton::clicked, this,
            [this] { m_tasks.start(resendVerificationEmail(), "resending the verification e-mail"); });
    auto* support = new QPushButton(
        materialIcon(QStringLiteral("support_agent"), [](const AppTheme& t) { return t.scheme.primary; }),
        l.text(l10n::key::contactSupport));
    support->setProperty("variant", QStringLiteral("text"));
    connect(support, &QPushButton::clicked, this, [this] {
        // A callback supplied with the services takes precedence over the built-in support e-mail.
        if (m_services.openSupportEmail) {
            m_services.openSupportEmail();
        } else {
            m_tasks.start(SupportEmail::open(this), "opening the support e-mail");
        }
    });
    actions->addWidget(m_resend);
    actions->addStretch();
    actions->addWidget(support);
    column->addLayout(actions);
    m_rateLimit =
        new ThemedLabel(QString(), TextRole::bodySmall, [](const AppTheme& t) { return t.scheme.error; });
    m_rateLimit->setObjectName(QStringLiteral("verificationRateLimit"));
    column->addWidget(m_rateLimit);

    auto* page = new AuthPageLayout({header, body, nullptr, std::nullopt, 720});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    outer->addWidget(new EnvironmentInfoWidget);

    if (m_services.session) {
        connect(m_services.session, &SessionManager::changed, this, &EmailVerificationScreen::refresh);
    }
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &EmailVerificationScreen::onDeadlineTick);
    m_timer.start();
    refresh();
    // The filled button is what the screen is for: it holds the keys from the start, so Enter
    // checks the verification and Tab walks on to the text buttons after it.
    setFocusProxy(m_check);
    // Put off to the event loop, because takeKeys() does nothing while the screen is not visible,
    // as during construction. With this as the context object, the call is dropped if the screen
    // is destroyed first.
    QTimer::singleShot(0, this, [this] {
        m_tasks.start(loadEmail(), "reading the account e-mail");
        onDeadlineTick();
        takeKeys();
    });
}

void EmailVerificationScreen::takeKeys()
{
    // Focus is taken only when the window has none or when it is on this screen, so a widget
    // elsewhere in the window keeps the keys. A disabled button is passed over, which is why
    // checkVerification() calls refresh() before this.
    QWidget* focused = window()->focusWidget();
    if (isVisible() && m_check->isEnabled() && (!focused || focused == this || isAncestorOf(focused))) {
        FocusRing::focusFromKeyboard(m_check);
    }
}

QString EmailVerificationScreen::formatRemaining(std::chrono::milliseconds remaining)
{
    // Negative time counts as zero, so an expired deadline reads 0:00, and fractions of a second
    // are cut off. 3,725,000 ms gives 3725 s, shown as 1:02:05; 65,900 ms gives 65 s, shown as
    // 1:05 without an hour part.
    const qint64 total = std::max<qint64>(0, remaining.count()) / 1000;
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

// Fills m_email. Until that has happened, checkVerification() and resendVerificationEmail() return
// at once, even though their buttons are already on the page.
QCoro::Task<> EmailVerificationScreen::loadEmail()
{
    const auto alive = m_tasks.guard();
    const auto email = co_await m_services.auth->getUserEmail();
    if (alive) {
        m_email = email.value_or(AppLocalizations::of(this).text(l10n::key::yourEmail));
        refresh();
    }
}

void EmailVerificationScreen::onDeadlineTick()
{
    // Comes before the early returns below, so that the rate-limit countdown moves on even when
    // there is no session or no deadline.
    if (m_rateLimitEnd) {
        refresh();
    }
    if (m_deadlineHandled || !m_services.session) {
        return;
    }
    const auto deadline = m_services.session->verificationDeadline();
    if (!deadline) {
        return;
    }
    // The deadline gets 5 seconds of grace. For a deadline of 12:00:00, a tick at exactly 12:00:05
    // still only repaints, and the next one goes on. The flag is set before the task starts, so
    // another call of this method cannot start it a second time.
    if (uiNow() > deadline->addSecs(5)) {
        m_deadlineHandled = true;
        m_timer.stop();
        m_tasks.start(onDeadlinePassed(), "the verification deadline");
        return;
    }
    refresh();
}

QCoro::Task<> EmailVerificationScreen::onDeadlinePassed()
{
    const auto alive = m_tasks.guard();
    SessionManager* session = m_services.session;
    // Asks the service once more, since the address may have been confirmed elsewhere in the
    // meantime. Running past 10 seconds is turned into an exception, so it takes the same path as
    // a failed request: it is logged and the method goes on.
    if (session->hasRemoteSession()) {
        try {
            if (!co_await finishesWithin(session->refreshAccountDetails(), std::chrono::seconds(10))) {
                throw std::runtime_error("no answer within 10 seconds");
            }
        } catch (const std::exception& error) {
            qCWarning(lcVerification).noquote()
                << "EmailVerificationScreen: verification deadline: account check failed: " +
                       QString::fromUtf8(error.what());
        }
    }
    if (!alive) {
        co_return;
    }
    // The session's own state decides here, whether the request above succeeded, failed or was not
    // made at all.
    if (session->emailVerified()) {
        if (m_onVerified) {
            co_await m_onVerified();
        }
        co_return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    co_await showAccountDeletedAndRestart(this, m_services, l.text(l10n::key::verificationExpiredTitle),
                                          l.text(l10n::key::verificationExpiredMessage));
}

QCoro::Task<> EmailVerificationScreen::checkVerification()
{
    if (!m_email || m_checking) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    SessionManager* session = m_services.session;
    m_checking = true;
    refresh();
    try {
        std::optional<QString> email, password;
        // m_orchestrator is a QPointer and reads as null once the object is destroyed. Both values
        // then stay empty, and the remote login further down, which needs the two of them, is
        // skipped.
        if (m_orchestrator) {
            email = m_orchestrator->email();
            password = m_orchestrator->password();
        }
        const bool verified = co_await session->checkEmailVerificationStatus(email, password);
        if (alive) {
            if (verified) {
                AppSnackBar::showSuccess(this, l.text(l10n::key::emailVerifiedSigningIn));
                if (!session->hasRemoteSession() && email && password) {
                    try {
                        co_await session->loginRemote(*email, *password);
                        qCInfo(lcVerification).noquote()
                            << QStringLiteral("EmailVerificationScreen: remote login after email "
                                              "verification successful, hasRemoteSession=%1")
                                   .arg(session->hasRemoteSession());
                        // The session takes over this refresh and it is not awaited here, so the
                        // user does not wait for it.
                        session->startFollowUp(session->refreshAccountDetails(), "initial account refresh");
                    } catch (const std::exception& error) {
                        qCWarning(lcVerification).noquote()
                            << "EmailVerificationScreen: remote login after verification failed: " +
                                   QString::fromUtf8(error.what());
                    }
                }
                // The guard is tested again because the screen may have gone during loginRemote().
                // A failed remote login has only been logged, so the verified user still moves on.
                if (alive && m_onVerified) {
                    m_checking = false;
                    co_await m_onVerified();
                }
            } else {
                AppSnackBar::showError(this, l.text(l10n::key::emailNotVerified));
            }
        }
    } catch (const ApiException& error) {
        if (alive) {
            if (error.isRateLimited()) {
                const auto wait = error.retryAfter().value_or(std::chrono::seconds(60));
                AppSnackBar::showError(this, rateLimitWaitMessage(std::chrono::seconds(wait), l));
            } else {
                AppSnackBar::showError(this, localizedApiError(error, l));
            }
        }
    } catch (const std::exception& error) {
        if (alive) {
            AppSnackBar::showError(this, l.format(l10n::key::checkStatusFailed, userMessage(error, l)));
        }
    }
    if (alive) {
        m_checking = false;
        refresh();
        // The busy button gave the keys away to the next one; they come back with it.
        takeKeys();
    }
}

QCoro::Task<> EmailVerificationScreen::resendVerificationEmail()
{
    if (!m_email || m_resending || m_rateLimitEnd) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    m_resending = true;
    refresh();
    try {
        co_await m_services.session->resendVerificationEmail(*m_email);
        if (alive) {
            AppSnackBar::showSuccess(this, l.text(l10n::key::verificationEmailSent));
        }
    } catch (const ApiException& error) {
        if (alive) {
            if (error.isRateLimited()) {
                // Unlike the check, which only shows a message, a limited resend is remembered:
                // refresh() shows the time left and keeps the button disabled. With no wait given
                // by the service, a refusal at 10:00:00 blocks until 10:01:00.
                m_rateLimitEnd =
                    uiNow().addSecs(error.retryAfter().value_or(std::chrono::seconds(60)).count());
            } else {
                AppSnackBar::showError(this, localizedApiError(error, l));
            }
        }
    } catch (const std::exception& error) {
        if (alive) {
            AppSnackBar::showError(this, l.format(l10n::key::sendEmailFailed, userMessage(error, l)));
        }
    }
    if (alive) {
        m_resending = false;
        refresh();
    }
}

QString EmailVerificationScreen::linkMessage() const
{
    // The label holds rich text; passing it through a document drops the tags and turns escaped
    // characters back.
    QTextDocument document;
    document.setHtml(m_link->text());
    return document.toPlainText();
}
QString EmailVerificationScreen::remainingText() const
{
    // isHidden() reflects what refresh() set on the card itself. isVisible() would also be false
    // while the window around it is not shown.
    return m_deadlineCard->isHidden() ? QString() : m_remaining->text();
}

void EmailVerificationScreen::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    // The address, in bold, goes where the language puts it; every piece is escaped, so nothing of
    // the address or the catalogue is read as markup.
    QStringList pieces;
    // A null character stands in for the address while the sentence is formatted, and the text is
    // then cut there. Joining puts the bold address between neighbouring pieces: two pieces give
    // one address, at the start or end of the sentence too if a piece is empty.
    for (const QString& piece : splitAtMarker(l.format(l10n::key::verificationLinkSent, QChar(u'\0')))) {
        pieces << piece.toHtmlEscaped();
    }
    m_link->setTextFormat(Qt::RichText);
    m_link->setText(pieces.join(QStringLiteral("<b>") + m_email.value_or(QString()).toHtmlEscaped() +
                                QStringLiteral("</b>")));
    const auto deadline = m_services.session ? m_services.session->verificationDeadline() : std::nullopt;
    m_deadlineCard->setVisible(deadline.has_value());
    if (deadline) {
        m_remaining->setText(
            l.format(l10n::key::verificationTimeLeft,
                     formatRemaining(std::chrono::milliseconds(uiNow().msecsTo(*deadline)))));
    }
    // An expired limit is cleared before anything reads it, so the same pass hides the message and
    // enables the resend button again.
    if (m_rateLimitEnd && uiNow() >= *m_rateLimitEnd) {
        m_rateLimitEnd.reset();
    }
    m_rateLimit->setVisible(m_rateLimitEnd.has_value());
    if (m_rateLimitEnd) {
        m_rateLimit->setText(
            rateLimitWaitMessage(std::chrono::milliseconds(uiNow().msecsTo(*m_rateLimitEnd)), l));
    }
    m_check->setLoading(m_checking);
    // While a check runs the button has no action, so a further press starts nothing; the next
    // refresh() after the check puts the action back.
    m_check->setOnPressed(m_checking ? std::function<void()>() : [this] {
        m_tasks.start(checkVerification(), "the verification check");
    });
    m_resend->setEnabled(!m_resending && !m_rateLimitEnd);
}

} // namespace quorvan
