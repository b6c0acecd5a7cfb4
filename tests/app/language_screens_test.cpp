/*
 * Starts the real bootstrap and main window over a temporary vault, then reads the visible widget
 * texts to find any that are not in the language in force. One parameterised test runs for each
 * bundled catalogue and checks the sign-in, home and locked states; another switches languages
 * inside a running window. Both go through bootIn(), which stores the language before the window
 * exists, and then compare shownTexts() with a set of forbidden texts computed from the
 * catalogues. The fixture owns the window, and its teardown puts the process-wide catalogue back
 * to English. Each checked state is also saved as a picture.
 */
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/auth_service.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "vault_on_device.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

// The supported locales whose catalogue is among the resources built into the binary. A locale
// without a file gets no test at all, rather than a failing one.
std::vector<std::string> languagesWithFiles()
{
    std::vector<std::string> codes;
    for (const QString& code : AppLocalizations::supportedLocales()) {
        if (QFile::exists(QStringLiteral(":/l10n/%1.json").arg(code))) {
            codes.push_back(code.toStdString());
        }
    }
    return codes;
}

// English texts of the keys the language has translated differently: seeing one on screen means a
// screen did not take its text from the catalogue of the language in force.
QSet<QString> englishOnlyTexts(const AppLocalizations& language)
{
    const AppLocalizations english = AppLocalizations::english();
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    const auto own = l10n::LanguageTexts::load(language.localeName());
    QSet<QString> texts;
    for (int i = 0; i < table.size(); ++i) {
        const l10n::KeySpec& spec = table.at(i);
        // Three kinds of key are left out: a text with parameters is shown with its values filled
        // in, so its pattern would never match; a key with `sameAs` set is not judged by itself;
        // and a key without a message of the language's own has no translation that could replace
        // the English.
        if (!spec.params.empty() || spec.sameAs >= 0 || own->message(i) == nullptr) {
            continue;
        }
        const QString en = english.text(spec.name);
        // Texts of one or two characters, such as "OK", are too short to prove which language they
        // came from. A text the language writes just as English does is no sign of a missed
        // translation either.
        if (en.size() > 2 && language.text(spec.name) != en) {
            texts.insert(en);
        }
    }
    return texts;
}

// What can be read on screen from labels, buttons and line edits, hidden widgets left out. A line
// edit gives its placeholder and not its content, since what was typed into it belongs to no
// catalogue. The root widget itself is not looked at, only its descendants.
QStringList shownTexts(const QWidget* root)
{
    QStringList texts;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible()) {
            continue;
        }
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            texts << label->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            texts << button->text();
        } else if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
            texts << edit->placeholderText();
        }
    }
    return texts;
}

// The parameter is a language code. The key derivation costs are set for the whole suite, so a
// vault is made and later opened under the same costs within a test.
class LanguageScreensTest : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() { setKdfCostsForTesting({1000, 64, 1}); }
    static void TearDownTestSuite() { setKdfCostsForTesting({}); }

    void TearDown() override
    {
        // The order matters: work still running may use the window's objects, so it is waited for
        // before they are deleted. A test that failed before bootIn() made a window passes null
        // here, and deleting the null pointer does nothing.
        test::waitForOutstandingWork(window ? qobject_cast<AppBootstrap*>(window->centralWidget()) : nullptr);
        delete window;
        // Objects released with deleteLater() would otherwise wait for an event loop and outlive
        // this test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        useCatalogue(QStringLiteral("en"));
    }

    // Starts in `code` over a vault made earlier on this device, signed in with "pw-1".
    RootViewStack* bootIn(const QString& code)
    {
        const QString path = test::freshDir(QStringLiteral("lang-") + code) + QStringLiteral("/db.sqlite");
        RegistryEnvironment environment;
        environment.secureStore = std::make_shared<InMemorySecureStore>();
        // Nothing listens there: account requests fail at once.
        environment.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        environment.updateFeedUrl = QUrl(QStringLiteral("http://127.0.0.1:9/updater/config-prod.json"));
        environment.authEntryDelayMs = 0;
        test::createVaultAt(path, environment, QStringLiteral("pw-1"));
        {
            // The language is written through a connection of its own, closed before the bootstrap
            // opens the same file, so the app finds it as a setting saved by an earlier run. The
            // waits make sure the write is finished by then.
            db::AppDatabase database(path);
            database.appSettings().save(QStringLiteral("app_language"), code).waitForFinished();
            database.close().waitForFinished();
        }
        registerBundledFonts();
        window = new QMainWindow;
        window->resize(1200, 800);
        AppBootstrap::Options options;
        options.environment = environment;
        auto* bootstrap = new AppBootstrap(window, std::make_unique<db::AppDatabase>(path), options);
        window->setCentralWidget(bootstrap);
        window->show();
        awaitTask(bootstrap->finished());
        // EXPECT and not ASSERT, since googletest's ASSERT macros return without a value and this
        // method has one to return. Callers must therefore check for null.
        EXPECT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }));
        return bootstrap->root() ? bootstrap->root()->rootStack() : nullptr;
    }

    // Saves the window to build/test-output and fails on a picture not drawn in the theme and on
    // any English text a translated key would replace.
    void expectShownInLanguage(const QString& code, const QString& shotName)
    {
        ASSERT_TRUE(test::runPendingEvents());
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
        QDir().mkpath(dir);
        const QImage picture = window->grab().toImage();
        test::expectDrawnInTheme(*window, picture);
        EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + shotName + QStringLiteral(".png")));
        // English has no foreign text to look for, so for it only the picture is checked.
        if (code == QLatin1String("en")) {
            return;
        }
        const QSet<QString> english = englishOnlyTexts(AppLocalizations::forLanguage(code));
        for (const QString& text : shownTexts(window)) {
            EXPECT_FALSE(english.contains(text))
                << shotName.toStdString() << " shows English: " << text.toStdString();
        }
    }

    // Clears itself when the window is destroyed, so teardown cannot delete it twice.
    QPointer<QMainWindow> window;
};

} // namespace

TEST_P(LanguageScreensTest, MainWindowSpeaksTheLanguage)
{
    const QString code = QString::fromStdString(GetParam());
    RootViewStack* stack = bootIn(code);
    ASSERT_NE(stack, nullptr);
    // The stored language must have been applied during the start; otherwise the checks below
    // would compare the window with the wrong catalogue.
    ASSERT_EQ(uiLanguage(), code);
    ASSERT_TRUE(waitUntil(
        [&] { return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("loginScreen")) != nullptr; }));
    expectShownInLanguage(code, QStringLiteral("sign_in_") + code);
    AuthService& auth = ServiceRegistry::of(stack)->authService();
    ASSERT_TRUE(awaitTask(auth.login(QStringLiteral("pw-1"))));
    ASSERT_TRUE(waitUntil(
        [&] { return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("homeScreen")) != nullptr; }));
    const HomeViewModel& home = ServiceRegistry::of(stack)->homeViewModel();
    // The home screen exists before its data is there, so the picture waits until both flags have
    // settled.
    ASSERT_TRUE(waitUntil([&] { return !home.isInitializing() && !home.isLoading(); }));
    expectShownInLanguage(code, QStringLiteral("main_window_") + code);
    auth.lock();
    ASSERT_TRUE(waitUntil([&] { return stack->lockCover() != nullptr; }));
    expectShownInLanguage(code, QStringLiteral("main_window_locked_") + code);
}

// The texts of `from` that `to` writes differently and uses for no key of its own: seeing one
// after a switch to `to` means a part of the window kept the old language.
QSet<QString> textsLeftBehind(const QString& from, const QString& to)
{
    const AppLocalizations before = AppLocalizations::forLanguage(from);
    const AppLocalizations after = AppLocalizations::forLanguage(to);
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    // Collected first over all keys, because a text may move from one key to another. If `from`
    // writes "Name" for one key and `to` writes "Name" for a different one, seeing "Name" after
    // the switch proves nothing, so it is not reported.
    QSet<QString> afterTexts;
    for (int i = 0; i < table.size(); ++i) {
        if (table.at(i).params.empty()) {
            afterTexts.insert(after.text(table.at(i).name));
        }
    }
    QSet<QString> texts;
    for (int i = 0; i < table.size(); ++i) {
        const l10n::KeySpec& spec = table.at(i);
        if (!spec.params.empty()) {
            continue;
        }
        const QString old = before.text(spec.name);
        if (old.size() > 2 && !afterTexts.contains(old)) {
            texts.insert(old);
        }
    }
    return texts;
}

using LanguageSwitchTest = LanguageScreensTest;

// A switch made in the running window reaches every part of it: the rail, the list and its
// tiles, the status bar and the menus, with nothing of the language before left standing.
TEST_F(LanguageSwitchTest, EveryPartOfTheWindowTakesTheNewLanguage)
{
    // The languages are fixed here: a TEST_F on this fixture has no parameter, so GetParam() must
    // not be called.
    RootViewStack* stack = bootIn(QStringLiteral("de"));
    ASSERT_NE(stack, nullptr);
    ServiceRegistry* registry = ServiceRegistry::of(stack);
    AuthService& auth = registry->authService();
    ASSERT_TRUE(waitUntil(
        [&] { return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("loginScreen")) != nullptr; }));
    ASSERT_TRUE(awaitTask(auth.login(QStringLiteral("pw-1"))));
    // The title "Forum" is user data that no switch translates, so its presence in the window
    // later tells that the list has been drawn.
    awaitTask(registry->itemsRepository().createItem(
        auth.dataKey(), QStringLiteral("Forum"),
        QByteArrayLiteral(R"([{"key":"username","label":"","value":"ann","type":"text"},)"
                          R"({"key":"url","label":"","value":"forum.example","type":"text"}])"),
        QStringLiteral("password")));
    ASSERT_TRUE(waitUntil(
        [&] { return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("homeScreen")) != nullptr; }));
    awaitTask(registry->homeViewModel().refresh());
    // What the first start asks and reminds of is answered before the switch, as the settings
    // page (where the language is chosen) sits behind the backup question.
    QAbstractButton* skip = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        skip = window->findChild<QAbstractButton*>(QStringLiteral("backupLocationSkip"));
        return skip && skip->isVisible();
    }));
    skip->click();
    SnackBarHost* snacks = stack->navigator()->snackBars();
    ASSERT_TRUE(waitUntil([&] { return snacks->current() != nullptr; }));
    snacks->closeCurrent();
    ASSERT_TRUE(waitUntil([&] { return shownTexts(window).contains(QStringLiteral("Forum")); }));

    // Goes from "de" to "ur" and then from "ur" to "en". `from` moves along at the end of each
    // round, so the second round looks for Urdu left behind, not German.
    QString from = QStringLiteral("de");
    for (const QString& to : {QStringLiteral("ur"), QStringLiteral("en")}) {
        awaitTask(registry->settingsViewModel().setAppLanguage(to));
        ASSERT_TRUE(waitUntil([&] { return uiLanguage() == to; }));
        // The home screen is looked up again on each try, so the check does not rely on a widget
        // from before the switch.
        ASSERT_TRUE(waitUntil([&] {
            return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("homeScreen")) != nullptr &&
                   shownTexts(window).contains(QStringLiteral("Forum"));
        }));
        QCoreApplication::processEvents();
        const QSet<QString> old = textsLeftBehind(from, to);
        QStringList shown = shownTexts(window);
        // The menu bar's titles are actions, which shownTexts() does not see. The mnemonic mark is
        // removed because "&Datei" would never equal a catalogue text "Datei".
        for (QAction* menu : window->menuBar()->actions()) {
            shown << menu->text().remove(QLatin1Char('&'));
        }
        for (const QString& text : std::as_const(shown)) {
            // Composed texts ("Commands  Ctrl+K") are looked at part by part.
            for (const QString& part : text.split(QStringLiteral("  "), Qt::SkipEmptyParts)) {
                // Trimmed because an odd number of spaces leaves one over: three spaces between
                // two words split into the first word and the second with a leading space.
                EXPECT_FALSE(old.contains(part.trimmed()))
                    << "after " << from.toStdString() << " -> " << to.toStdString()
                    << " still shows: " << part.toStdString();
            }
        }
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
        QDir().mkpath(dir);
        const QImage picture = window->grab().toImage();
        test::expectDrawnInTheme(*window, picture);
        EXPECT_TRUE(picture.save(dir + QStringLiteral("/language_switch_") + from + QStringLiteral("_") + to +
                                 QStringLiteral(".png")));
        from = to;
    }
}

// The list is worked out when googletest registers the tests, before any fixture exists, so it may
// not depend on the suite's set-up. The code becomes the test's name suffix, where googletest
// takes only letters, digits and underscores: "pt_BR" would do, "pt-BR" would not.
INSTANTIATE_TEST_SUITE_P(LanguageFiles, LanguageScreensTest, ::testing::ValuesIn(languagesWithFiles()),
                         [](const auto& info) { return info.param; });

} // namespace quorvan
