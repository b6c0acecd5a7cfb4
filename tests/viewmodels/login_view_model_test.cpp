/*
 * Tests biometric sign-in where its timing matters: the view model deleted while the keyring is
 * still being read, and the busy flag over a failed and then a successful attempt. A keyring that
 * can hold its reads and a prompt that agrees at once replace the platform's own. Each test builds
 * a BiometricService on these and puts it into the device's services before creating the model.
 */
#include "support/screens_fixture.h"

#include "viewmodels/sign_in_view_models.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

namespace quorvan::test {
namespace {

class ReadyPrompt : public BiometricPrompt {
  public:
    bool isAvailable() const override { return true; }
    std::vector<Kind> availableKinds() const override { return {Kind::fingerprint}; }
    // Agrees without suspending, so the prompt adds no pause of its own to a sign-in.
    QCoro::Task<bool> authenticate(QString) override { co_return true; }
};

// A keyring whose reads wait until the test lets them through.
class HeldStore : public SecureStore {
  public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The local copy shares ownership of the promise, which keeps it alive during the wait
        // even if the member is replaced.
        if (const auto hold = held) {
            co_await hold->future();
        }
        co_return co_await inner.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override { co_await inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { co_await inner.remove(key); }

    InMemorySecureStore inner;
    // Null lets reads straight through. Writes and removals are not held in either case.
    std::shared_ptr<QPromise<void>> held;
};

class LoginViewModelTest : public ScreensTest {};

TEST_F(LoginViewModelTest, BiometricSignInOfAViewModelDeletedDuringTheKeyringCheckStops)
{
    auto device = makeDevice(QStringLiteral("bio"));
    HeldStore store;
    BiometricService biometrics(device->settings, &store, std::make_unique<ReadyPrompt>());
    awaitTask(biometrics.initialize());
    ASSERT_TRUE(awaitTask(biometrics.enable(kPassword, QStringLiteral("enable"))));
    SignInServices services = device->services();
    services.biometrics = &biometrics;

    auto* model = new LoginViewModel(services, *device->orchestrator);
    // Set after enable() has finished, so the setup cannot get stuck on a held read.
    store.held = std::make_shared<QPromise<void>>();
    store.held->start();
    // QCoro starts a task at once, so the sign-in is already under way when the model is deleted
    // on the next line.
    QCoro::Task<bool> signIn = model->biometricLogin();
    delete model; // the login screen went while the keyring answered
    store.held->finish();
    EXPECT_FALSE(awaitTask(std::move(signIn)));
    EXPECT_FALSE(device->auth->isAuthenticated());
}

TEST_F(LoginViewModelTest, BiometricSignInShowsItselfBusyOnceThePasswordIsReleased)
{
    auto device = makeDevice(QStringLiteral("busy"));
    ASSERT_TRUE(awaitTask(device->auth->registerVault(kEmail, kPassword, false)));
    // The vault has to exist and be closed, or there would be nothing to sign in to.
    awaitTask(device->auth->logout());
    HeldStore store;
    BiometricService biometrics(device->settings, &store, std::make_unique<ReadyPrompt>());
    awaitTask(biometrics.initialize());
    SignInServices services = device->services();
    services.biometrics = &biometrics;
    LoginViewModel model(services, *device->orchestrator);
    QList<bool> busy;
    QObject::connect(&model, &SignInFormState::changed, [&] { busy.append(model.biometricBusy()); });

    // Puts a wrong password behind the prompt, so the biometric check passes and opening the vault
    // then fails.
    ASSERT_TRUE(awaitTask(biometrics.enable(QStringLiteral("not the password"), QStringLiteral("enable"))));
    EXPECT_FALSE(awaitTask(model.biometricLogin()));
    EXPECT_TRUE(busy.contains(true)) << "the vault was being opened";
    EXPECT_FALSE(model.biometricBusy()) << "a failed attempt goes back to the prompt";

    ASSERT_TRUE(awaitTask(biometrics.enable(kPassword, QStringLiteral("enable"))));
    EXPECT_TRUE(awaitTask(model.biometricLogin()));
    EXPECT_TRUE(model.biometricBusy()) << "stays busy until the screen goes";
}

} // namespace
} // namespace quorvan::test
