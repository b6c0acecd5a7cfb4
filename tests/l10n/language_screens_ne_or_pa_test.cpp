/*
 * Starts the main window on a database that already holds an interface language, once for each of
 * three languages, and checks that the window's texts come from that language and not from
 * English. The setting is written through a first database object, which is closed before the
 * bootstrap opens the same path with its own. The catalogue in use is shared by the whole process,
 * so each test puts English back when it ends.
 */
#include <gtest/gtest.h>

#include "core/crypto/kdf.h"
#include "core/services/secure_store.h"
#include "data/db/app_database.h"
#include "data/repositories/settings_repository.h"
#include "l10n/app_localizations.h"
#include "l10n/qstring_printer.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "ui/app_fonts/app_fonts.h"
#include "ui/common/ui_text.h"
#include "ui/shell/app_bootstrap.h"
#include "ui/shell/catalogue_setup.h"
#include "ui/shell/quorvan_root.h"

#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

// The main window started with a stored interface language, for a look at each language.
class LanguageWindow : public testing::TestWithParam<const char*> {
  protected:
    // The costs are shared by the process rather than held by a test, so they are lowered once
    // before the first language and reset after the last.
    static void SetUpTestSuite() { setKdfCostsForTesting({1000, 64, 1}); }
    static void TearDownTestSuite() { setKdfCostsForTesting({}); }
    void TearDown() override
    {
        // The pointer is still null when a test stops before making its window, and deleting null
        // does nothing.
        delete window;
        // Runs the deletions queued with deleteLater now, so that no widget of this test is left
        // over when the catalogue changes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        useCatalogue(QStringLiteral("en"));
    }

    QPointer<QMainWindow> window;
};

TEST_P(LanguageWindow, OpensInTheStoredLanguage)
{
    const QString code = QString::fromLatin1(GetParam());
    registerBundledFonts();
    const QString path = test::freshDir(QStringLiteral("language-") + code) + QStringLiteral("/db.sqlite");
    {
        db::AppDatabase database(path);
        SettingsRepository settings(database);
        awaitTask(settings.saveSetting(QStringLiteral("app_language"), code));
        // Waits for the close to end, so that the bootstrap below doesn't open the file while this
        // object still uses it.
        database.close().waitForFinished();
    }
    window = new QMainWindow;
    window->resize(1280, 800);
    AppBootstrap::Options options;
    options.environment.secureStore = std::make_shared<InMemorySecureStore>();
    // Nothing listens there: account requests fail at once.
    options.environment.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.environment.authEntryDelayMs = 0;
    auto* bootstrap = new AppBootstrap(window, std::make_unique<db::AppDatabase>(path), options);
    // The window takes ownership of the bootstrap here, so deleting the window in TearDown deletes
    // both.
    window->setCentralWidget(bootstrap);
    awaitTask(bootstrap->finished());
    ASSERT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }));
    EXPECT_EQ(uiLanguage(), code);
    EXPECT_EQ(window->layoutDirection(), Qt::LeftToRight);
    const AppLocalizations l = AppLocalizations::forLanguage(code);
    EXPECT_EQ(uiText(QStringLiteral("cancel")), l.text(l10n::key::cancel));
    // Guards the check above: if the language fell back to English, both sides there would be the
    // same English text and it would still pass.
    EXPECT_NE(uiText(QStringLiteral("cancel")), AppLocalizations::english().text(l10n::key::cancel));

    // Every label shown speaks the language: none shows a whole English text.
    QCoreApplication::processEvents();
    const AppLocalizations en = AppLocalizations::english();
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        for (const std::string_view k :
             {l10n::key::cancel, l10n::key::createAccountAction, l10n::key::login}) {
            EXPECT_NE(label->text(), en.text(k)) << label->objectName().toStdString();
        }
    }

    // The three languages share this folder, which mkpath accepts when it already exists; the
    // language code in the file name keeps their pictures apart.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    const QImage shot = window->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/language-") + code + QStringLiteral(".png")));
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageWindow, testing::Values("ne", "or", "pa"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace quorvan
