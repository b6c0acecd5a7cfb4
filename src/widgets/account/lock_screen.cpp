/*
 * Builds the page shown while the vault is locked and runs the unlock by biometrics or master
 * password. The constructor queues start(), which reads the e-mail and the remaining back-off,
 * then tries biometrics if it can and falls back to the password form. Both ways end in
 * unlockWithPassword(), which sets m_busy, m_error and m_backoffEnd. refresh() turns these fields
 * and m_stage into widgets, so a change to them must be followed by refresh(). Coroutines take a
 * guard from m_tasks before they wait and test it before they touch members again.
 */
#include "widgets/account/lock_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/session_manager.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/sign_in_view_models.h"
#include "viewmodels/unlock_state.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace quorvan {

Q_LOGGING_CATEGORY(lcLockScreen, "quorvan.lockscreen")

LockScreen::LockScreen(SignInServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_stage(initialUnlockStage(m_services.biometrics))
{
    setObjectName(QStringLiteral("lockScreen"));
    setAutoFillBackground(true);
    const AppLocalizations l = AppLocalizations::of(this);

    m_header = new QWidget;
    auto* headerColumn = new QVBoxLayout(m_header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    auto* title = new ThemedLabel(l.text(l10n::key::vaultLocked), TextRole::titleLarge, {}, 600);
    title->setObjectName(QStringLiteral("lockTitle"));
    title->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(title);
    m_chipSlot = new QWidget;
    auto* chipRow = new QHBoxLayout(m_chipSlot);
    chipRow->setContentsMargins(0, 10, 0, 0);
    headerColumn->addWidget(m_chipSlot);
    m_chipSlot->hide();

    // The pages must be added in the order of the UnlockStage values, because refresh() uses
    // int(m_stage) as the page index: the blank page first, then the biometric slot, then the
    // form.
    m_stages = new QStackedWidget;
    m_stages->addWidget(new QWidget); // checking
    m_biometricSlot = new QWidget;
    new QVBoxLayout(m_biometricSlot);
    m_stages->addWidget(m_biometricSlot);

    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_password = makeAuthField(QStringLiteral("lockPassword"), l.text(l10n::key::masterPassword),
                               QStringLiteral("lock_outline"), true);
    column->addWidget(m_password);
    m_notice = new SignInNotice;
    column->addWidget(new NoticeRoom(m_notice));
    m_unlock = new PrimaryButton(l.text(l10n::key::unlock), {}, QStringLiteral("lock_open"));
    m_unlock->setObjectName(QStringLiteral("unlockButton"));
    column->addWidget(m_unlock);
    // m_retry stays null when biometrics are not usable at this moment; refresh() tests for that.
    if (biometricsUsable(m_services.biometrics)) {
        m_retry = new BiometricRetryButton(m_services.biometrics->kind(), {});
        column->addWidget(m_retry);
    }
    m_stages->addWidget(form);

    // Enter gets here even while the button has no handler, so the busy and back-off checks have
    // to sit in unlockWithPassword() itself.
    connect(m_password, &QLineEdit::returnPressed, this,
            [this] { m_tasks.start(unlockWithPassword(m_password->text()), "unlocking"); });

    m_page = new AuthPageLayout({m_header, m_stages, nullptr, 0.45, std::nullopt});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_page);

    if (m_services.biometrics) {
        connect(m_services.biometrics, &BiometricService::changed, this, &LockScreen::refresh);
    }
    m_password->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            reattachKeyboard();
        }
    });
    refresh();
    // Runs from the event loop once the constructor has returned, so the creator can connect to
    // stateChanged() first. With this screen as context, the timer does nothing if the screen is
    // destroyed before then.
    QTimer::singleShot(0, this, [this] { m_tasks.start(start(), "opening the lock screen"); });
}

bool LockScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_password) {
        // Qt hands a clicked widget the focus before the press reaches it: a focus-in for a click
        // right before the press means the field had no focus when the press began.
        if (event->type() == QEvent::FocusIn) {
            m_focusFromPress = static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason;
        } else if (event->type() == QEvent::MouseButtonPress) {
            // First tap on an unfocused field: the focus-in sets m_focusFromPress, so this gives
            // false and the release does nothing. Second tap: no focus-in comes, this gives true
            // and the release calls reattachKeyboard().
            m_hadFocusAtPointerDown = m_password->hasFocus() && !m_focusFromPress;
            m_focusFromPress = false;
        } else if (event->type() == QEvent::MouseButtonRelease &&
                   static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && m_hadFocusAtPointerDown) {
            // A tap on the field that already has the keys: the user looks for the keyboard the
            // input method hid.
            reattachKeyboard();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LockScreen::reattachKeyboard()
{
    if (!isVisible() || !m_password->hasFocus()) {
        return;
    }
    // Focus out and in again, so that the input method attaches to the field anew.
    m_password->clearFocus();
    // The second half runs one event loop turn later. By then the screen may be hidden or in
    // another stage, so both are tested again before the field takes the focus.
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && m_stage == UnlockStage::password) {
            m_password->setFocus(Qt::OtherFocusReason);
            QGuiApplication::inputMethod()->show();
        }
    });
}

LockScreen::~LockScreen()
{
    // Must happen here, while the field still exists: the child widgets are deleted afterwards, in
    // the base class destructor.
    m_password->clear();
}

QCoro::Task<> LockScreen::start()
{
    const auto alive = m_tasks.guard();
    // Runs as a task of its own, so a slow or failing e-mail read does not hold up the unlock. The
    // lambda takes its values as parameters because those are copied into the coroutine frame,
    // while captures would go with the temporary lambda at the first wait.
    m_tasks.start(
        [](LockScreen* screen, TaskGuard alive, AuthService* auth) -> QCoro::Task<> {
            try {
                const auto email = co_await auth->getUserEmail();
                if (alive && email && !email->isEmpty()) {
                    screen->m_email = email;
                    screen->refresh();
                }
            } catch (const std::exception&) {
            }
        }(this, alive, m_services.auth),
        "reading the account e-mail");
    try {
        const auto left = co_await m_services.auth->unlockRetryAfter();
        if (alive && left > std::chrono::microseconds(0)) {
            // The cast cuts off part milliseconds, so one is added to keep the countdown from
            // ending too early: 1500 microseconds become 1 ms, then 2 ms.
            m_backoffEnd =
                uiNow().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
            refresh();
        }
    } catch (const std::exception& error) {
        // A failed read is only logged; the unlock goes on without a countdown.
        qCWarning(lcLockScreen).noquote()
            << "LockScreen: could not read the unlock throttle: " + QString::fromUtf8(error.what());
    }
    if (alive) {
        co_await unlockWithBiometricFirst();
    }
}

QCoro::Task<> LockScreen::unlockWithBiometricFirst()
{
    const auto alive = m_tasks.guard();
    // The signal is awaited only if the service is not ready yet; waiting for one that was already
    // sent would hang here.
    if (m_services.biometrics && !m_services.biometrics->isReady()) {
        co_await qCoro(m_services.biometrics, &BiometricService::ready);
    }
    if (!alive) {
        co_return;
    }
    // During a back-off the form comes up at once, since unlockWithPassword() would refuse even
    // the password that biometrics released.
    if (biometricsUsable(m_services.biometrics) && !m_backoffEnd) {
        setStage(UnlockStage::biometric);
        co_await waitUntilReadyToPrompt();
        if (alive) {
            co_await biometricFromPrompt();
        }
    } else {
        showPasswordForm();
    }
}

QCoro::Task<> LockScreen::biometricFromPrompt()
{
    const auto alive = m_tasks.guard();
    // Used for the first try and for the retry button. After a success the stage stays as it is
    // until the screen is removed; any other outcome leads to the form.
    const bool unlocked = co_await tryBiometricUnlock();
    if (alive && !unlocked) {
        showPasswordForm();
    }
}

QCoro::Task<bool> LockScreen::tryBiometricUnlock()
{
    if (!biometricsUsable(m_services.biometrics)) {
        co_return false;
    }
    const auto alive = m_tasks.guard();
    const auto password = co_await m_services.biometrics->getStoredPassword(
        AppLocalizations::of(this).text(l10n::key::biometricReasonRetrieve));
    if (!password || !alive) {
        co_return false;
    }
    // Set before the unlock, so that refresh() rebuilds the prompt in its unlocking state. It is
    // taken back only on failure; after a success the prompt keeps that state while the screen is
    // still up.
    m_biometricUnlocking = true;
    refresh();
    const bool unlocked = co_await unlockWithPassword(*password);
    if (!unlocked && alive) {
        m_biometricUnlocking = false;
        refresh();
    }
    co_return unlocked;
}

void LockScreen::showPasswordForm()
{
    setStage(UnlockStage::password);
    QTimer::singleShot(0, this, [this] {
        if (m_stage == UnlockStage::password && DeviceUtils::isDesktopSized(this)) {
            m_password->setFocus();
        }
    });
}

void LockScreen::setStage(UnlockStage stage)
{
    m_stage = stage;
    refresh();
}

QCoro::Task<bool> LockScreen::unlockWithPassword(QString password)
{
    // A set m_backoffEnd blocks whatever the time is; it is the notice's callback in refresh()
    // that clears it. With Enter pressed twice, the first call sets m_busy and the second returns
    // false here.
    if (m_backoffEnd || m_busy) {
        co_return false;
    }
    const auto alive = m_tasks.guard();
    // The screen goes as soon as the vault opens: keep what is needed after the wait.
    SessionManager* session = m_services.session;
    m_busy = true;
    m_error.reset();
    m_backoffEnd.reset();
    refresh();
    try {
        const bool unlocked = co_await m_services.auth->unlockWithPassword(password);
        if (unlocked) {
            // The guard is not tested here because only the local pointer and the coroutine's own
            // password are used. m_busy stays set, so no second try can start before the screen
            // goes.
            if (session) {
                session->startFollowUp(session->resumeAfterUnlock(password), "session resume after unlock");
            }
            co_return true;
        }
        if (alive) {
            m_error = wrongPasswordMessage(AppLocalizations::of(this));
            m_busy = false;
            refresh();
            offerRetyping(m_password, this);
        }
    } catch (const std::exception& error) {
        if (alive) {
            // A throttled try yields an end time and is shown as a countdown; only when there is
            // none does the exception become an error text.
            m_backoffEnd = unlockThrottleRetryAt(std::current_exception());
            if (!m_backoffEnd) {
                m_error = AppLocalizations::of(this).format(l10n::key::unlockFailed,
                                                            userMessage(error, AppLocalizations::of(this)));
            }
            m_busy = false;
            refresh();
            offerRetyping(m_password, this);
        }
    }
    co_return false;
}

void LockScreen::refresh()
{
    // isHidden() tells whether the chip was added yet, so it is added once. Unlike isVisible(), it
    // does not depend on the parents being shown.
    if (m_email && m_chipSlot->isHidden()) {
        m_chipSlot->layout()->addWidget(new AuthAccountChip(*m_email));
        m_chipSlot->show();
    }
    m_stages->setCurrentIndex(int(m_stage));
    if (m_stage == UnlockStage::biometric && m_services.biometrics) {
        auto* slot = m_biometricSlot->layout();
        // takeAt() hands over the layout item, and deleting an item does not delete its widget, so
        // both are deleted before the new prompt goes in.
        while (auto* item = slot->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        slot->addWidget(new BiometricUnlockPrompt(m_services.biometrics->kind(), m_biometricUnlocking));
    }
    m_notice->show(m_backoffEnd, std::nullopt, m_error,
                   [this] {
                       m_backoffEnd.reset();
                       refresh();
                       // The form moves up as the notice goes; the next try is typed at once.
                       const QWidget* focused = QApplication::focusWidget();
                       // The field takes the keys only if nobody has them or a widget of this
                       // screen does, so a focus elsewhere, such as in a dialog, is left alone.
                       if (m_stage == UnlockStage::password && (!focused || isAncestorOf(focused))) {
                           m_password->setFocus();
                       }
                   },
                   {});
    m_unlock->setLoading(m_busy);
    // An empty function means that a press does nothing. While m_busy is set the handler stays,
    // and unlockWithPassword() turns the extra call away.
    m_unlock->setOnPressed(m_backoffEnd ? std::function<void()>() : [this] {
        m_tasks.start(unlockWithPassword(m_password->text()), "unlocking");
    });
    if (m_retry) {
        m_retry->setOnPressed(m_busy || m_backoffEnd ? std::function<void()>() : [this] {
            setStage(UnlockStage::biometric);
            m_tasks.start(biometricFromPrompt(), "the biometric unlock");
        });
    }
    Q_EMIT stateChanged();
}

} // namespace quorvan
