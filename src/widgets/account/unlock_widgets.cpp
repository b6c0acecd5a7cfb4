/*
 * Supplies the pieces of an unlock screen: a countdown for the back-off wait, also in a snack bar,
 * the biometric badge and retry button, and a wait for the foreground. The countdown reads the
 * clock afresh at each redraw, so late timers do not add up. refreshNow() draws and calls
 * schedule(), whose single-shot timer leads back to refreshNow() until the time is up and the
 * expiry action is posted. The biometric widgets share one choice of icon and one of label.
 */
#include "widgets/account/unlock_widgets.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/biometric_service.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// The two face kinds get the face glyph; any other kind falls through to the fingerprint.
QString biometricIcon(BiometricKind kind)
{
    return kind == BiometricKind::faceId || kind == BiometricKind::faceUnlock ? QStringLiteral("face")
                                                                              : QStringLiteral("fingerprint");
}

} // namespace

QString biometricLabel(BiometricKind kind, const AppLocalizations& l)
{
    // Kept in a named local because the string view below only points into these bytes.
    const QByteArray key = BiometricService::labelKey(kind).toUtf8();
    return l.text(std::string_view(key.constData(), key.size()));
}

QCoro::Task<> waitUntilReadyToPrompt()
{
    // A zero timer fires after the paint events already queued, that is after this frame.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        co_return;
    }
    // Decided once, before the loop: a wait that began hidden stays without a limit even if the
    // application passes through the inactive state on its way back. The -1 makes a deadline that
    // never expires.
    const bool onlyInactive = QGuiApplication::applicationState() == Qt::ApplicationInactive;
    const QDeadlineTimer limit(onlyInactive ? 1000 : -1);
    // The signal reports a change to any state, so the state is tested again after each wake-up.
    while (QGuiApplication::applicationState() != Qt::ApplicationActive) {
        if (limit.hasExpired()) {
            co_return;
        }
        if (onlyInactive) {
            // At least 1 ms, so that a remainder of 0 still gives a positive timeout; the deadline
            // test above then ends the wait.
            co_await qCoro(qGuiApp, &QGuiApplication::applicationStateChanged,
                           std::chrono::milliseconds(std::max<qint64>(limit.remainingTime(), 1)));
        } else {
            co_await qCoro(qGuiApp, &QGuiApplication::applicationStateChanged);
        }
    }
}

void showUnlockThrottledSnackBar(const QWidget* context, std::chrono::milliseconds remaining)
{
    // The duration becomes an end time here, so time spent before the bar appears counts as
    // waited. There is no expiry action: at zero the text simply stays.
    auto* countdown = new UnlockThrottleCountdown(uiNow().addMSecs(remaining.count()),
                                                  unlockThrottleWaitMessage, {}, nullptr, true);
    AppSnackBar::showErrorContent(countdown, context, 6000);
}

UnlockThrottleCountdown::UnlockThrottleCountdown(QDateTime end, MessageFn message,
                                                 std::function<void()> onExpired, QWidget* parent,
                                                 bool plainText)
    : QWidget(parent), m_end(std::move(end)), m_message(std::move(message)), m_onExpired(std::move(onExpired))
{
    setObjectName(QStringLiteral("throttleCountdown"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    if (plainText) {
        m_label = new QLabel;
        m_label->setObjectName(QStringLiteral("throttleCountdownText"));
        m_label->setTextFormat(Qt::PlainText);
        m_label->setWordWrap(true);
        m_label->setMinimumHeight(36);
        styleWithTheme(m_label, [](const AppTheme& t) {
            return QStringLiteral("color: %1; background: transparent;").arg(t.scheme.onError.name());
        });
        column->addWidget(m_label);
    } else {
        auto* banner = new AuthErrorBanner(QString());
        m_banner = banner;
        // Found by object name inside the banner, so the name must match the one the banner gives
        // its label; refreshNow() uses the pointer without a test.
        m_label = banner->findChild<QLabel*>(QStringLiteral("authErrorText"));
        column->addWidget(banner);
    }
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &UnlockThrottleCountdown::refreshNow);
    // Fills in the text and starts the first timer. With an end time already past, the expiry
    // action is still only posted, so it does not run inside the constructor.
    refreshNow();
}

QString UnlockThrottleCountdown::message() const
{
    // Negative once the end has passed; the message function is then given zero.
    const qint64 ms = uiNow().msecsTo(m_end);
    return m_message(std::chrono::milliseconds(std::max<qint64>(0, ms)), AppLocalizations::of(this));
}

void UnlockThrottleCountdown::refreshNow()
{
    m_label->setText(message());
    schedule();
}

void UnlockThrottleCountdown::schedule()
{
    m_timer.stop();
    const qint64 remaining = uiNow().msecsTo(m_end);
    if (remaining > 0) {
        // Aims at the next whole second of the remaining time: with 4300 ms left it waits 300,
        // then 1000 at a time. An exact 4000 has remainder 0 and waits 1000, as a zero delay would
        // redraw without a pause.
        const qint64 delay = remaining % 1000 == 0 ? 1000 : remaining % 1000;
        m_timer.start(int(delay));
        return;
    }
    if (!m_expiredCalled && m_onExpired) {
        // Set when the action is posted, not when it runs, so another refreshNow() in between
        // cannot post it twice.
        m_expiredCalled = true;
        // After the current event, so the expiry may delete this view.
        QTimer::singleShot(0, this, [this] {
            if (m_onExpired) {
                m_onExpired();
            }
        });
    }
}

// Neither argument is stored: the badge, spinner and text are settled here, and a change of state
// takes a new widget.
BiometricUnlockPrompt::BiometricUnlockPrompt(BiometricKind kind, bool unlocking, QWidget* parent)
    : QWidget(parent)
{
    const auto l = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    auto* badge = new IconLabel(biometricIcon(kind), 48);
    badge->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    column->addWidget(badge, 0, Qt::AlignHCenter);
    if (unlocking) {
        column->addWidget(new BusySpinner(28), 0, Qt::AlignHCenter);
    }
    const QString status = unlocking ? l.text(l10n::key::unlockingVault)
                                     : l.format(l10n::key::unlockingWith, biometricLabel(kind, l));
    auto* text = new ThemedLabel(status, TextRole::bodyLarge);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
}

BiometricRetryButton::BiometricRetryButton(BiometricKind kind, std::function<void()> onPressed,
                                           QWidget* parent)
    : QPushButton(parent)
{
    const auto l = AppLocalizations::of(this);
    setIcon(materialIcon(biometricIcon(kind), [](const AppTheme& t) { return t.scheme.primary; }));
    setText(l.format(l10n::key::unlockWith, biometricLabel(kind, l)));
    setProperty("variant", QStringLiteral("tonal"));
    // Reads the action at the time of the click, so setOnPressed() can replace it without
    // connecting again.
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_onPressed) {
            m_onPressed();
        }
    });
    setOnPressed(std::move(onPressed));
}

void BiometricRetryButton::setOnPressed(std::function<void()> onPressed)
{
    m_onPressed = std::move(onPressed);
    setEnabled(static_cast<bool>(m_onPressed));
}

} // namespace quorvan
