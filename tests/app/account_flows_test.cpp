// The account and security actions of the settings page, through the application as main()
// builds it, against the local account service: reachable, unreachable, wrong passwords.
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/secure_store.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/host_lookup.h"
#include "services/app/session_keep_alive.h"
#include "services/app/session_manager.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/focus_ring.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// A machine whose resolver knows no public names (a closed network, no internet DNS).
class NoPublicNames : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString) override
    {
        throw HostLookupError(QStringLiteral("Host not found"), true);
        co_return {};
    }
};

// A visible label, in any window, reading exactly `wanted`.
QLabel* shownLabel(const QString& wanted)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) {
            continue;
        }
        for (QLabel* label : top->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == wanted) {
                return label;
            }
        }
    }
    return nullptr;
}

// The keys that Enter reaches are the ones the user sees: a line typed, then Enter, and the
// dialog's action runs as a click runs it.
void pressEnter(QWidget* field)
{
    QTest::keyClick(field, Qt::Key_Return);
}

class AccountFlows : public ::testing::Test {
  protected:
    // Signed in at the main interface, the settings page open from the rail.
    void openSettings(bool publicNamesResolve = true)
    {
        if (!publicNamesResolve) {
            app.setHostLookup(std::make_shared<NoPublicNames>());
        }
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        // The key-derivation upgrade that follows a sign-in holds the account client's one
        // password exchange until it is done.
        ASSERT_TRUE(app.waitUntil([&] { return app.registry().sessionManager().kdfVersion() == 2; }, 20000));
        // Ctrl+, as the Go menu shows it.
        QTest::keyClick(app.home(), Qt::Key_Comma, Qt::ControlModifier);
        QWidget* settings = app.waitFor(QStringLiteral("settingsScreen"));
        ASSERT_TRUE(settings);
        // The reminder that no recovery kit is set up waits for an answer, and other notices
        // queue behind it: the user puts it away.
        app.click(app.waitForButton(text(k::dismiss)));
        app.accounts().clearRequests();
    }

    // Whether the notice `key` shows within the time (notices show one after another).
    bool told(std::string_view key, int timeoutMs = 30000)
    {
        const QString wanted = text(key);
        return app.waitUntil(
            [&] {
                const QWidget* bar = app.find(QStringLiteral("snackBar"));
                auto* message = bar ? app.find<QLabel>(QStringLiteral("snackMessage"), bar) : nullptr;
                return message && message->text() == wanted;
            },
            timeoutMs);
    }

    // In the recovery key dialog on screen: the key copied, its keeping confirmed, then saved.
    void saveShownRecoveryKey()
    {
        QWidget* dialog = app.waitFor(QStringLiteral("recoveryKeyDialog"));
        ASSERT_TRUE(dialog);
        app.click(app.waitFor(QStringLiteral("copyRecoveryKey"), dialog));
        app.click(app.waitFor(QStringLiteral("savedRecoveryKeyTick"), dialog));
        QWidget* save = app.waitFor(QStringLiteral("saveRecoveryKey"), dialog);
        ASSERT_TRUE(save);
        ASSERT_TRUE(app.waitUntil([&] { return save->isEnabled(); }));
        app.click(save);
    }

    QWidget* tile(const QString& name) { return app.waitFor(QStringLiteral("settingsTile_") + name); }

    void tap(const QString& name) { app.click(tile(name)); }

    QString subtitle(const QString& name)
    {
        QWidget* t = app.find(QStringLiteral("settingsTile_") + name);
        auto* label = t ? app.find<QLabel>(QStringLiteral("settingsTileSubtitle"), t) : nullptr;
        return label ? label->text() : QString();
    }

    int asked(const QString& pathSuffix) const
    {
        int count = 0;
        for (const auto& request : app.accounts().requests()) {
            count += request.path.endsWith(pathSuffix) ? 1 : 0;
        }
        return count;
    }

    // Types `password` into the step-up dialog (and the current code of `totp` when given) and
    // confirms.
    void stepUp(const QString& password, const QByteArray& totp = {})
    {
        QWidget* dialog = app.waitFor(QStringLiteral("stepUpDialog"));
        ASSERT_TRUE(dialog);
        if (auto* field = app.find<QLineEdit>(QStringLiteral("stepUpPassword"), dialog)) {
            field->clear();
            app.type(field, password);
        }
        if (!totp.isEmpty()) {
            auto* code = app.waitFor<QLineEdit>(QStringLiteral("stepUpCode"), dialog);
            ASSERT_TRUE(code);
            app.type(code, currentCode(totp));
        }
        app.click(app.waitFor(QStringLiteral("stepUpConfirm"), dialog));
    }

    static QString currentCode(const QByteArray& secret)
    {
        return LocalAccountService::totpCode(secret, QDateTime::currentSecsSinceEpoch());
    }

    AppFixture app;
};

// Without public name resolution the account service still answers, so the action goes on: one
// look at the service, no offline notice, and a wrong password is told in the step-up itself.
TEST_F(AccountFlows, TwoFactorGoesOnWhileOnlyTheAccountServiceAnswers)
{
    ASSERT_NO_FATAL_FAILURE(openSettings(false));
    EXPECT_EQ(subtitle(QStringLiteral("twoFactorAuth")), text(k::twoFactorNotConfigured));
    tap(QStringLiteral("twoFactorAuth"));
    QWidget* dialog = app.waitFor(QStringLiteral("stepUpDialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(shownLabel(text(k::appOfflineAlert)), nullptr);
    EXPECT_EQ(shownLabel(text(k::apiUnreachableAlert)), nullptr);
    EXPECT_EQ(asked(QStringLiteral("/auth/kdf-policy")), 1);

    ASSERT_NO_FATAL_FAILURE(stepUp(QStringLiteral("not the password")));
    EXPECT_TRUE(app.waitUntil([&] { return shownLabel(text(k::apiErrorStepUpFailed)) != nullptr; }));
    app.click(app.waitFor(QStringLiteral("stepUpCancel"), dialog));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("stepUpDialog")) == nullptr; }));
    EXPECT_FALSE(app.registry().sessionManager().twoFaEnabled());
}

// The second factor from the tile: set up with the step-up and the code, the tile reads Enabled;
// turned off again with the step-up (password and code), it reads Not configured.
TEST_F(AccountFlows, TwoFactorTileTurnsTheFactorOnAndOff)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    tap(QStringLiteral("twoFactorAuth"));
    ASSERT_NO_FATAL_FAILURE(stepUp(app.password()));
    QWidget* setup = app.waitFor(QStringLiteral("twoFaSetupDialog"), nullptr, 20000);
    ASSERT_TRUE(setup);
    app.click(app.waitFor(QStringLiteral("twoFaSetupContinue"), setup, 20000));
    const auto secret = app.accounts().totpSecret(app.email());
    ASSERT_TRUE(secret);
    app.type(app.waitFor(QStringLiteral("twoFaSetupCode"), setup), currentCode(*secret));
    app.click(app.waitFor(QStringLiteral("twoFaSetupVerify"), setup));
    ASSERT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("twoFactorAuth")) == text(k::twoFactorEnabled); }, 20000));
    EXPECT_TRUE(app.registry().sessionManager().twoFaEnabled());

    tap(QStringLiteral("twoFactorAuth"));
    ASSERT_NO_FATAL_FAILURE(stepUp(app.password(), *secret));
    EXPECT_TRUE(told(k::twoFaDisabledSuccess));
    EXPECT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("twoFactorAuth")) == text(k::twoFactorNotConfigured); }));
    EXPECT_FALSE(app.registry().sessionManager().twoFaEnabled());
}

// The set-up walked by keyboard: the keys start on Continue with the ring around it (not on the
// header's close button), Enter goes on, and Enter in the code field turns the factor on. Opened a
// second time, the secret still shows whole.
TEST_F(AccountFlows, TwoFactorSetUpIsFinishedFromTheKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    const auto secretShownWhole = [this](QWidget* setup) {
        auto* secret = app.find<QPlainTextEdit>(QStringLiteral("totpSecret"), setup);
        return secret && !secret->toPlainText().isEmpty() &&
               secret->document()->size().height() <= secret->viewport()->height() &&
               secret->viewport()->height() >= QFontMetrics(secret->font()).lineSpacing();
    };
    for (const bool finish : {false, true}) {
        tap(QStringLiteral("twoFactorAuth"));
        ASSERT_NO_FATAL_FAILURE(stepUp(app.password()));
        QWidget* setup = app.waitFor(QStringLiteral("twoFaSetupDialog"), nullptr, 20000);
        ASSERT_TRUE(setup);
        QWidget* next = app.waitFor(QStringLiteral("twoFaSetupContinue"), setup, 20000);
        ASSERT_TRUE(next);
        ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == next; })) << finish;
        FocusRing* ring = FocusRing::of(next->window());
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->target(), next);
        ASSERT_TRUE(app.waitUntil([&] { return secretShownWhole(setup); })) << "opened again: " << finish;
        pressEnter(QApplication::focusWidget());
        auto* code = app.waitFor<QLineEdit>(QStringLiteral("twoFaSetupCode"), setup);
        ASSERT_TRUE(code);
        ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code; }));
        if (!finish) {
            app.click(app.waitFor(QStringLiteral("accountDialogClose"), setup));
            ASSERT_TRUE(
                app.waitUntil([&] { return app.find(QStringLiteral("twoFaSetupDialog")) == nullptr; }));
            continue;
        }
        const auto secret = app.accounts().totpSecret(app.email());
        ASSERT_TRUE(secret);
        QTest::keyClicks(code, currentCode(*secret));
        pressEnter(code);
    }
    EXPECT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("twoFactorAuth")) == text(k::twoFactorEnabled); }, 20000));
    EXPECT_TRUE(app.registry().sessionManager().twoFaEnabled());
}

// A master password changed on another device ends this device's session at the service. The
// periodic session check notices it without the user doing anything, and Settings > Refresh as
// well; either way one message asks for the new password: no error notice that the session ended
// beside it.
TEST_F(AccountFlows, PasswordChangedElsewhereIsToldOnceByTheDialog)
{
    for (const bool byRefresh : {false, true}) {
        SCOPED_TRACE(byRefresh ? "Settings > Refresh" : "the periodic check");
        if (!byRefresh) {
            ASSERT_NO_FATAL_FAILURE(openSettings());
        }
        QStringList told;
        for (SnackBarHost* host : app.window().findChildren<SnackBarHost*>()) {
            host->setTimeScale(0.02);
            QObject::connect(host, &SnackBarHost::shown, host, [&told](QWidget* bar) {
                if (auto* message = bar->findChild<QLabel*>(QStringLiteral("snackMessage"))) {
                    told << message->text();
                }
            });
        }
        app.accounts().endSessions(app.email(), QStringLiteral("PASSWORD_CHANGED"));
        if (byRefresh) {
            app.click(app.waitFor(QStringLiteral("settingsRefresh")));
        } else {
            awaitTask(app.registry().sessionKeepAlive().check());
        }
        QWidget* dialog = app.waitFor(QStringLiteral("remotePasswordChangeDialog"), nullptr, 20000);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(app.waitUntil([&] {
            for (const SnackBarHost* host : app.window().findChildren<SnackBarHost*>()) {
                if (host->pendingCount() > 0 || host->current()) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_FALSE(told.contains(text(k::apiErrorSessionRevoked))) << told.join(u'|').toStdString();
        if (!byRefresh) {
            // The new password is the old one here: the service took the session back.
            app.type(app.waitFor<QLineEdit>(QStringLiteral("remoteNewPassword"), dialog), app.password());
            app.click(app.waitFor(QStringLiteral("remotePasswordConfirm"), dialog));
            ASSERT_TRUE(app.waitUntil(
                [&] { return app.find(QStringLiteral("remotePasswordChangeDialog")) == nullptr; }, 20000));
            ASSERT_TRUE(app.waitUntil([&] { return app.registry().sessionManager().hasRemoteSession(); }));
        }
    }
}

// The recovery key from its tile: made when there is none, a new one generated over it (the
// service asks for the password first), then the copy on this device removed.
TEST_F(AccountFlows, RecoveryKeyIsMadeRegeneratedThenRemovedFromThisDevice)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    EXPECT_EQ(subtitle(QStringLiteral("recoveryKey")), text(k::notConfigured));
    tap(QStringLiteral("recoveryKey"));
    ASSERT_NO_FATAL_FAILURE(saveShownRecoveryKey());
    ASSERT_TRUE(
        app.waitUntil([&] { return app.find(QStringLiteral("recoveryKeyDialog")) == nullptr; }, 20000));
    EXPECT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("recoveryKey")).startsWith(text(k::configured)); }));
    EXPECT_EQ(asked(QStringLiteral("/auth/kdf-policy")), 0) << "names resolve: the service is not asked";
    const auto first = app.accounts().requests().size();

    tap(QStringLiteral("recoveryKey"));
    app.click(app.waitFor(QStringLiteral("recoveryKeyRegenerate")));
    ASSERT_NO_FATAL_FAILURE(saveShownRecoveryKey());
    ASSERT_NO_FATAL_FAILURE(stepUp(app.password()));
    ASSERT_TRUE(
        app.waitUntil([&] { return app.find(QStringLiteral("recoveryKeyDialog")) == nullptr; }, 20000));
    EXPECT_GT(app.accounts().requests().size(), first);

    tap(QStringLiteral("recoveryKey"));
    app.click(app.waitFor(QStringLiteral("recoveryKeyRemove")));
    ASSERT_TRUE(app.waitUntil([&] { return shownLabel(text(k::removeRecoveryKeyConfirmation)) != nullptr; }));
    app.click(app.waitFor(QStringLiteral("confirmButton")));
    EXPECT_TRUE(told(k::recoveryKeyRemoved));
    EXPECT_TRUE(
        app.waitUntil([&] { return subtitle(QStringLiteral("recoveryKey")) == text(k::notConfigured); }));
    EXPECT_FALSE(awaitTask(app.registry().authService().hasSavedRecoveryKit()));
}

// A vault whose remote session has ended: the account tile offers to connect it; a wrong
// password is refused, the right one connects. Refresh then tells the account was refreshed.
TEST_F(AccountFlows, LocalVaultConnectsWithItsPasswordThenRefreshes)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    awaitTask(app.registry().sessionManager().logoutRemote());
    ASSERT_TRUE(
        app.waitUntil([&] { return subtitle(QStringLiteral("account")) == text(k::accountLocalOnly); }));
    EXPECT_EQ(subtitle(QStringLiteral("twoFactorAuth")), text(k::twoFactorRequiresRemote));

    for (const QString& password : {QStringLiteral("not the password"), app.password()}) {
        tap(QStringLiteral("account"));
        auto* field = app.waitFor<QLineEdit>(QStringLiteral("settingsPasswordField"));
        ASSERT_TRUE(field);
        app.type(field, password);
        // The wrong one by Enter, the right one by a click on Verify.
        if (password != app.password()) {
            pressEnter(field);
        } else {
            app.click(app.waitFor(QStringLiteral("settingsPasswordVerify")));
        }
        if (password != app.password()) {
            EXPECT_TRUE(told(k::incorrectPassword));
            EXPECT_FALSE(app.registry().sessionManager().hasRemoteSession());
        }
    }
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().sessionManager().hasRemoteSession(); }, 20000));
    EXPECT_TRUE(told(k::accountConnectedToast));
    EXPECT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("account")).startsWith(text(k::accountConnected)); }));

    app.click(app.waitFor(QStringLiteral("settingsRefresh")));
    EXPECT_TRUE(told(k::accountRefreshed));
}

// Logout from the account tile: asked first, then the session and the vault are closed and the
// sign-in screen is all there is.
TEST_F(AccountFlows, LogoutAsksThenReturnsToTheSignIn)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    app.click(app.waitFor(QStringLiteral("settingsLogout")));
    ASSERT_TRUE(app.waitUntil([&] { return shownLabel(text(k::confirmLogoutMessage)) != nullptr; }));
    app.click(app.waitFor(QStringLiteral("confirmButton")));
    EXPECT_TRUE(app.waitFor(QStringLiteral("loginPassword"), nullptr, 20000));
    EXPECT_FALSE(app.registry().sessionManager().hasRemoteSession());
    EXPECT_FALSE(app.registry().authService().isAuthenticated());
    EXPECT_EQ(app.home(), nullptr);
}

// The account tile shows the account's details, with the time the stored session is valid until.
TEST_F(AccountFlows, AccountDetailsShowHowLongTheSessionIsValid)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    const auto expiry = awaitTask(app.registry().tokenStorage().getTokenExpiry());
    ASSERT_TRUE(expiry) << "the signed-in session has no expiry stored";
    tap(QStringLiteral("account"));
    auto* validUntil = app.waitFor<QLabel>(QStringLiteral("accountDetailsExpiry"));
    ASSERT_TRUE(validUntil);
    EXPECT_TRUE(app.waitUntil([&] {
        return validUntil->text() != text(k::loading) && validUntil->text() != text(k::unknown) &&
               validUntil->text().contains(QString::number(expiry->toLocalTime().date().year()));
    })) << validUntil->text().toStdString();
}

// Change Password opens with the keys in its first field, so the current password is typed at once.
TEST_F(AccountFlows, ChangePasswordOpensWithTheKeysInTheCurrentPassword)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    tap(QStringLiteral("changePassword"));
    auto* current = app.waitFor<QLineEdit>(QStringLiteral("currentPassword"));
    ASSERT_TRUE(current);
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == current; }))
        << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
    EXPECT_EQ(current->text(), QStringLiteral("typed"));
}

// The second factor set up by keyboard: a wrong code by Enter is told in place, the dialog keeps
// its size and the code field its place and the keys; the right code by Enter turns the factor on,
// with the confirmation and the tile's new state.
TEST_F(AccountFlows, TwoFactorSetUpByEnterConfirmsAndTheTileFollows)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    tap(QStringLiteral("twoFactorAuth"));
    QWidget* stepUpDialog = app.waitFor(QStringLiteral("stepUpDialog"));
    ASSERT_TRUE(stepUpDialog);
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("stepUpPassword"), stepUpDialog);
    ASSERT_TRUE(password);
    app.type(password, app.password());
    pressEnter(password);
    QWidget* setup = app.waitFor(QStringLiteral("twoFaSetupDialog"), nullptr, 20000);
    ASSERT_TRUE(setup);
    app.click(app.waitFor(QStringLiteral("twoFaSetupContinue"), setup, 20000));
    auto* code = app.waitFor<QLineEdit>(QStringLiteral("twoFaSetupCode"), setup);
    ASSERT_TRUE(code);
    const auto secret = app.accounts().totpSecret(app.email());
    ASSERT_TRUE(secret);
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code; }));

    const QRect frame = setup->geometry();
    const QPoint fieldAt = code->mapToGlobal(QPoint(0, 0));
    const QString right = currentCode(*secret);
    const QString wrong =
        right == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    app.type(code, wrong);
    pressEnter(code);
    ASSERT_TRUE(
        app.waitUntil([&] { return shownLabel(text(k::verificationCodeInvalid)) != nullptr; }, 20000));
    EXPECT_EQ(app.find(QStringLiteral("twoFaSetupDialog")), setup);
    EXPECT_EQ(setup->geometry(), frame) << "the dialog changed size after a wrong code";
    EXPECT_EQ(code->mapToGlobal(QPoint(0, 0)), fieldAt) << "the code field moved";
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code && code->isEnabled(); }));
    EXPECT_FALSE(app.registry().sessionManager().twoFaEnabled());

    // Typing over the selected wrong code.
    QTest::keyClicks(QApplication::focusWidget(), currentCode(*secret));
    EXPECT_EQ(code->text(), currentCode(*secret));
    const int detailsBefore = asked(QStringLiteral("/auth/user/details"));
    pressEnter(code);
    EXPECT_TRUE(told(k::twoFaEnabledSuccess));
    EXPECT_TRUE(app.waitUntil(
        [&] { return subtitle(QStringLiteral("twoFactorAuth")) == text(k::twoFactorEnabled); }, 20000));
    EXPECT_TRUE(app.registry().sessionManager().twoFaEnabled());
    EXPECT_EQ(app.find(QStringLiteral("twoFaSetupDialog")), nullptr);
    // The dialog's own look at the account, then the tile's after it closed: both answered before
    // the window goes.
    EXPECT_TRUE(
        app.waitUntil([&] { return asked(QStringLiteral("/auth/user/details")) >= detailsBefore + 2; }));
    awaitTask(app.registry().sessionManager().refreshAccountDetails());
}

// Change Password by keyboard alone, the account's second factor on: Enter in the last field runs
// the change with its step-up (its code also confirmed by Enter) to the success notice; the old
// password then no longer opens the vault, the new one does. A mistyped confirmation by Enter is
// told and the dialog stays.
TEST_F(AccountFlows, ChangePasswordByEnterChangesItToTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    SessionManager& session = app.registry().sessionManager();
    const auto token = awaitTask(session.stepUp(QStringLiteral("two_fa_setup"), app.password()));
    awaitTask(session.setupTwoFa(token));
    const auto secret = app.accounts().totpSecret(app.email());
    ASSERT_TRUE(secret);
    ASSERT_TRUE(awaitTask(session.confirmTwoFaSetup(currentCode(*secret))).isOk());
    awaitTask(session.refreshAccountDetails());
    ASSERT_TRUE(session.twoFaEnabled());
    app.accounts().clearRequests();
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    const auto changedBefore = session.passwordChangedAt();

    tap(QStringLiteral("changePassword"));
    QWidget* dialog = app.waitFor(QStringLiteral("changePasswordDialog"));
    ASSERT_TRUE(dialog);
    auto* current = app.waitFor<QLineEdit>(QStringLiteral("currentPassword"), dialog);
    auto* fresh = app.waitFor<QLineEdit>(QStringLiteral("newPassword"), dialog);
    auto* confirm = app.waitFor<QLineEdit>(QStringLiteral("confirmNewPassword"), dialog);
    ASSERT_TRUE(current && fresh && confirm);
    const QString newPassword = QStringLiteral("a long second password");
    app.type(current, app.password());
    app.type(fresh, newPassword);
    app.type(confirm, QStringLiteral("a long other password"));
    pressEnter(confirm);
    EXPECT_TRUE(app.waitUntil([&] { return shownLabel(text(k::passwordsDoNotMatch)) != nullptr; }));
    EXPECT_EQ(app.find(QStringLiteral("changePasswordDialog")), dialog);
    EXPECT_EQ(QApplication::focusWidget(), confirm);

    confirm->clear();
    app.type(confirm, newPassword);
    pressEnter(confirm);
    QWidget* stepUpDialog = app.waitFor(QStringLiteral("stepUpDialog"), nullptr, 20000);
    ASSERT_TRUE(stepUpDialog);
    EXPECT_EQ(app.find(QStringLiteral("changePasswordDialog")), dialog) << "closed under its own flow";
    auto* code = app.waitFor<QLineEdit>(QStringLiteral("stepUpCode"), stepUpDialog);
    ASSERT_TRUE(code);
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code; }));
    QTest::keyClicks(code, currentCode(*secret));
    pressEnter(code);
    EXPECT_TRUE(told(k::passwordChangedSuccess));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("changePasswordDialog")) == nullptr; }));
    EXPECT_GE(asked(QStringLiteral("/auth/step-up/verify")), 1);
    EXPECT_EQ(asked(QStringLiteral("/auth/change-password")), 1);
    // "Last changed" reads the minute, the same as the registration's here: the time it shows.
    EXPECT_TRUE(app.waitUntil([&] { return session.passwordChangedAt() != changedBefore; }));

    app.registry().authService().lock();
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"), nullptr, 20000);
    ASSERT_TRUE(password);
    app.type(password, app.password());
    pressEnter(password);
    EXPECT_TRUE(app.waitUntil([&] { return shownLabel(text(k::incorrectPassword)) != nullptr; }, 20000));
    EXPECT_TRUE(app.registry().authService().isLocked());
    ASSERT_TRUE(app.waitUntil([&] { return password->isEnabled(); }));
    password->clear();
    app.type(password, newPassword);
    pressEnter(password);
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }, 20000));
    EXPECT_FALSE(app.registry().authService().isLocked());
}

// Check Recovery Key by keyboard: the key typed and Enter runs the check to its answer.
TEST_F(AccountFlows, CheckRecoveryKeyByEnterTellsTheKeyIsRight)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    tap(QStringLiteral("recoveryKey"));
    auto* shownKey = app.waitFor<QLabel>(QStringLiteral("recoveryKeyText"));
    ASSERT_TRUE(shownKey);
    const QString key = shownKey->text();
    ASSERT_NO_FATAL_FAILURE(saveShownRecoveryKey());
    ASSERT_TRUE(
        app.waitUntil([&] { return app.find(QStringLiteral("recoveryKeyDialog")) == nullptr; }, 20000));
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));

    app.chooseMenuEntry(text(k::checkRecoveryKey));
    QWidget* dialog = app.waitFor(QStringLiteral("checkRecoveryKeyDialog"));
    ASSERT_TRUE(dialog);
    auto* field = app.waitFor<QLineEdit>(QStringLiteral("checkRecoveryKeyField"), dialog);
    ASSERT_TRUE(field);
    app.type(field, key);
    pressEnter(field);
    EXPECT_TRUE(app.waitUntil(
        [&] {
            auto* result = app.find<QLabel>(QStringLiteral("recoveryCheckResult"));
            return result && result->text() == text(k::recoveryKeyCheckCorrect);
        },
        20000));
    EXPECT_EQ(app.find(QStringLiteral("checkRecoveryKeyDialog")), dialog);
}

// Delete Account by keyboard: the step-up's password and the mailed code each confirmed by Enter;
// the account is gone at the service and the device wiped, with the closing notice.
TEST_F(AccountFlows, DeleteAccountByEnterDeletesItToTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(openSettings());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    tap(QStringLiteral("deleteAccount"));
    QWidget* dialog = app.waitFor(QStringLiteral("deleteAccountDialog"));
    ASSERT_TRUE(dialog);
    app.click(app.waitFor(QStringLiteral("deleteAccountPrimary"), dialog));
    QWidget* stepUpDialog = app.waitFor(QStringLiteral("stepUpDialog"), nullptr, 20000);
    ASSERT_TRUE(stepUpDialog);
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("stepUpPassword"), stepUpDialog);
    ASSERT_TRUE(password);
    app.type(password, app.password());
    pressEnter(password);
    auto* code = app.waitFor<QLineEdit>(QStringLiteral("deleteAccountCode"), dialog, 20000);
    ASSERT_TRUE(code);
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code; }));
    const auto mailed = app.accounts().lastMailCode(app.email(), QStringLiteral("delete-account"));
    ASSERT_TRUE(mailed);
    QTest::keyClicks(code, *mailed);
    pressEnter(code);
    EXPECT_TRUE(app.waitUntil([&] { return !app.accounts().hasAccount(app.email()); }, 20000));
    // The local wipe has ended once the closing notice shows.
    EXPECT_TRUE(app.waitFor(QStringLiteral("closeAppButton"), nullptr, 30000));
    EXPECT_EQ(app.find(QStringLiteral("deleteAccountDialog")), nullptr);
    EXPECT_FALSE(app.registry().authService().isAuthenticated());
}

// The master password changed on the user's other computer: here the dialog that asks for the new
// one takes it and keeps the vault open, with the service's wrapped key stored.
class AccountFlowsRemoteChange : public AccountFlows, public ::testing::WithParamInterface<bool> {};

// By a click on Confirm, and by Enter in the field.
TEST_P(AccountFlowsRemoteChange, PasswordChangedRemotelyTakesTheNewPassword)
{
    const bool byEnter = GetParam();
    ASSERT_NO_FATAL_FAILURE(openSettings());
    const QString newPassword = QStringLiteral("a long second password");
    AuthService& auth = app.registry().authService();
    const auto rewrapped = awaitTask(auth.rewrapForNewPassword(app.password(), newPassword, true));
    ASSERT_TRUE(rewrapped);
    {
        // The other computer, signed in to the same account, changes the password there.
        RegistryEnvironment elsewhere = app.environment();
        elsewhere.secureStore = std::make_shared<InMemorySecureStore>();
        db::AppDatabase database(test::freshDir(QStringLiteral("other-computer")) +
                                 QStringLiteral("/db.sqlite"));
        {
            ServiceRegistry other(database, elsewhere);
            SessionManager& session = other.sessionManager();
            awaitTask(session.loginRemote(app.email(), app.password()));
            const auto token = awaitTask(session.stepUp(QStringLiteral("change_password"), app.password()));
            awaitTask(session.changePasswordRemote(app.email(), *rewrapped, newPassword, token));
        }
        database.close().waitForFinished();
    }
    // This computer hears of it with its next request to the service.
    try {
        awaitTask(app.registry().sessionManager().refreshAccountDetails());
    } catch (const std::exception&) {
    }
    QWidget* dialog = app.waitFor(QStringLiteral("remotePasswordChangeDialog"), nullptr, 20000);
    ASSERT_TRUE(dialog);
    auto* field = app.waitFor<QLineEdit>(QStringLiteral("remoteNewPassword"), dialog);
    ASSERT_TRUE(field);
    app.type(field, newPassword);
    if (byEnter) {
        pressEnter(field);
    } else {
        app.click(app.waitFor(QStringLiteral("remotePasswordConfirm"), dialog));
    }
    EXPECT_TRUE(app.waitUntil(
        [&] { return app.find(QStringLiteral("remotePasswordChangeDialog")) == nullptr; }, 30000))
        << "refused: "
        << qPrintable(app.find<QLabel>(QStringLiteral("remotePasswordChangeError"))
                          ? app.find<QLabel>(QStringLiteral("remotePasswordChangeError"))->text()
                          : QString());
    EXPECT_TRUE(auth.isAuthenticated());
    EXPECT_EQ(awaitTask(auth.getEncryptedDataKeyBase64()), app.accounts().encryptedDataKey(app.email()));
    EXPECT_TRUE(app.registry().sessionManager().hasRemoteSession());
    EXPECT_FALSE(app.registry().sessionManager().passwordUpdateNeeded());
}

INSTANTIATE_TEST_SUITE_P(ClickOrEnter, AccountFlowsRemoteChange, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ByEnter" : "ByClick"); });

class AccountFlowsUnreachable : public AccountFlows, public ::testing::WithParamInterface<const char*> {};

// With the service gone, each account action shows the Connection Error alert and starts nothing.
TEST_P(AccountFlowsUnreachable, ShowsTheConnectionAlertAndStartsNothing)
{
    ASSERT_NO_FATAL_FAILURE(openSettings(false));
    app.stopAccountService();
    tap(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(app.waitUntil([&] { return shownLabel(text(k::apiUnreachableAlert)) != nullptr; }, 20000));
    EXPECT_NE(shownLabel(text(k::connectionError)), nullptr);
    EXPECT_EQ(shownLabel(text(k::appOfflineAlert)), nullptr);
    app.click(app.waitForButton(text(k::ok)));
    EXPECT_TRUE(app.waitUntil([&] { return shownLabel(text(k::apiUnreachableAlert)) == nullptr; }));
    for (const char* dialog :
         {"stepUpDialog", "recoveryKeyDialog", "deleteAccountDialog", "changePasswordDialog"}) {
        EXPECT_EQ(app.find(QString::fromLatin1(dialog)), nullptr) << dialog;
    }
}

INSTANTIATE_TEST_SUITE_P(AccountTiles, AccountFlowsUnreachable,
                         ::testing::Values("changePassword", "recoveryKey", "twoFactorAuth", "deleteAccount"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace quorvan
