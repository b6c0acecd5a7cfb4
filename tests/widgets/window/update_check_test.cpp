/*
 * Runs update checks against a small HTTP server inside the test process, whose reply is whatever
 * the feed member holds. A test sets feed first, then starts a check or openUpdate(), and looks at
 * the dialog, the snack bar or the recorded addresses. The installed version is 1.0.0 with build
 * 5, so a feed with build 6 is an update and one with build 5 is not. Server and widgets share the
 * test's thread, so replies arrive while a task is being awaited.
 */
#include "services/app/app_update_service.h"
#include "shell/catalogue_setup.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/window/update_check.h"

#include <QHttpServer>
#include <QLabel>
#include <QPushButton>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;
using test::writeSetting;

// The update feed on a loopback port.
class UpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        useCatalogue(QStringLiteral("en"));
        // The handler reads feed at the time of the request, so a test can change the reply
        // between two checks without a new route.
        server.route(QStringLiteral("/updater/config-prod.json"),
                     [this] { return QHttpServerResponse(feed); });
        // Port 0 lets the system pick a free port, and a result of 0 means that listening failed.
        // The setting below needs the real port, so it is written after this.
        const quint16 port = server.listen(QHostAddress::LocalHost, 0);
        ASSERT_NE(port, 0);
        writeSetting(settings, QStringLiteral("update_feed_url"),
                     QStringLiteral("http://127.0.0.1:%1/updater/config-prod.json").arg(port));
        updates = &vault->registry().appUpdateService();
        updates->setInstalled(QStringLiteral("1.0.0"), 5);
        // Records the address in place of starting a browser, and reports success so that a false
        // from openUpdate() has another cause.
        updates->setUrlOpener([this](const QUrl& url) {
            opened << url;
            return true;
        });
        window.resize(800, 600);
        host = new QWidget(&window);
        host->resize(800, 600);
        navigator = std::make_unique<Navigator>(host);
        page = new QWidget;
        navigator->push(page);
        window.show();
    }

    // Needs an open route, so callers first wait until openRouteCount() is 1.
    QStringList buttonTexts() const
    {
        QStringList texts;
        for (auto* b : navigator->topRoute()->findChildren<QPushButton*>()) {
            texts << b->text();
        }
        return texts;
    }
    // Gives an empty string when no snack bar is up, which lets waitUntil() call it repeatedly
    // before one appears.
    QString snackText() const
    {
        QWidget* current = navigator->snackBars()->current();
        QStringList texts;
        if (current) {
            for (auto* label : current->findChildren<QLabel*>()) {
                texts << label->text();
            }
        }
        return texts.join(QLatin1Char(' '));
    }

    QHttpServer server;
    QByteArray feed;
    // Declared ahead of settings, which is bound to this vault's store during initialisation.
    std::unique_ptr<test::TestVault> vault =
        test::TestVault::build().named(QStringLiteral("update-check")).open();
    SettingsStore& settings = vault->settings();
    AppUpdateService* updates = nullptr;
    QList<QUrl> opened;
    QWidget window;
    QWidget* host = nullptr;
    // Declared after window and so destroyed before it, while the host widget it was given still
    // exists.
    std::unique_ptr<Navigator> navigator;
    QWidget* page = nullptr;
};

TEST_F(UpdateCheckTest, NewerBuildOpensTheDialogAndDownloadOpensTheAddress)
{
    feed =
        R"({"version":"1.1.0","build_number":6,"download_url":"https://example.org/q.deb","release_notes":"<b>x</b>"})";
    awaitTask(checkForUpdates(page, *updates));
    ASSERT_TRUE(waitUntil([&] { return navigator->openRouteCount() == 1; }));
    EXPECT_TRUE(buttonTexts().contains(QStringLiteral("Later")));
    auto* notes = navigator->topRoute()->findChild<QLabel*>(QStringLiteral("updateNotes"));
    ASSERT_NE(notes, nullptr);
    // The notes come from the feed, so their markup must appear as typed: "<b>x</b>" shows its
    // tags and no bold x.
    EXPECT_EQ(notes->textFormat(), Qt::PlainText);
    navigator->topRoute()->findChild<QPushButton*>(QStringLiteral("updateDownload"))->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/q.deb"))});
    // Opening the download leaves the dialog in place.
    EXPECT_EQ(navigator->openRouteCount(), 1);
}

TEST_F(UpdateCheckTest, ForcedUpdateHasNoLaterButtonAndForcedWithoutUpdateShowsNothing)
{
    feed = R"({"version":"1.1.0","build_number":6,"force_update":true})";
    awaitTask(checkForUpdates(page, *updates));
    ASSERT_TRUE(waitUntil([&] { return navigator->openRouteCount() == 1; }));
    EXPECT_FALSE(buttonTexts().contains(QStringLiteral("Later")));
    EXPECT_FALSE(navigator->topRoute()->barrierDismissible());
    // The user has no Later button and cannot dismiss by the barrier, but code can still close the
    // route. It must go before the second check, whose count of 0 would otherwise fail on this old
    // dialog.
    navigator->topRoute()->dismiss();
    // Build 5 is already installed, so the force flag alone must not bring up a dialog.
    feed = R"({"version":"1.0.0","build_number":5,"force_update":true})";
    awaitTask(checkForUpdates(page, *updates));
    EXPECT_EQ(navigator->openRouteCount(), 0);
}

TEST_F(UpdateCheckTest, ManualChecksReportUpToDateAndFailures)
{
    feed = R"({"version":"1.0.0","build_number":5})";
    // The third argument marks a check the user asked for, which reports its outcome even when
    // there is no update.
    awaitTask(checkForUpdates(page, *updates, true));
    EXPECT_TRUE(waitUntil([&] { return snackText().contains(QStringLiteral("up to date")); }));
    // Clears the first message, so that the null check below sees just what the quiet check did.
    navigator->snackBars()->closeCurrent();
    // A build number sent as text, with no version beside it, makes the check fail: the quiet
    // check stays silent and the manual one says so.
    feed = R"({"build_number":"6"})";
    awaitTask(checkForUpdates(page, *updates, false));
    EXPECT_EQ(navigator->snackBars()->current(), nullptr);
    awaitTask(checkForUpdates(page, *updates, true));
    EXPECT_TRUE(waitUntil([&] { return snackText().contains(QStringLiteral("Could not check")); }));
}

// A run's own feed (the command line's, a test's local one) is read instead of the setting's.
TEST_F(UpdateCheckTest, TheFeedOfTheRunComesBeforeTheSetting)
{
    // Differs from the stored address in host and path, so the result shows which source was used.
    const QUrl own(QStringLiteral("http://127.0.0.2:9/own-feed.json"));
    auto other = test::TestVault::build()
                     .named(QStringLiteral("update-feed-of-the-run"))
                     .environment([&](RegistryEnvironment& env) { env.updateFeedUrl = own; })
                     .open();
    writeSetting(other->settings(), QStringLiteral("update_feed_url"),
                 QStringLiteral("http://127.0.0.1:9/updater/config-prod.json"));
    EXPECT_EQ(awaitTask(other->registry().appUpdateService().feedUrl()), own);
    // The fixture's vault has no feed of its own run, so its stored loopback address is used.
    EXPECT_EQ(awaitTask(updates->feedUrl()).host(), QStringLiteral("127.0.0.1"));
}

TEST_F(UpdateCheckTest, OpenUpdateFailsWithoutDownloadAddress)
{
    // No check runs before openUpdate(), and a changed feed changes its answer, so it reads the
    // feed itself on each of these calls.
    feed = R"({"version":"1.1.0","build_number":6})";
    EXPECT_FALSE(awaitTask(updates->openUpdate()));
    feed = R"({"version":"1.1.0","build_number":6,"download_url":"https://example.org/q.deb"})";
    EXPECT_TRUE(awaitTask(updates->openUpdate()));
}

TEST_F(UpdateCheckTest, OnlyWebAddressesFromTheFeedAreOpened)
{
    for (const char* address :
         {"file:///tmp/installer.desktop", "ssh://example.org/q", "javascript:alert(1)"}) {
        // The raw string ends inside the opened download_url value; the address and the closing
        // quote and brace complete the JSON.
        feed = QByteArray(R"({"version":"1.1.0","build_number":6,"download_url":")") + address + "\"}";
        EXPECT_FALSE(awaitTask(updates->openUpdate())) << address;
    }
    // A false result could also follow a failed opening, so this confirms that the opener was not
    // called at all.
    EXPECT_TRUE(opened.isEmpty());
}

} // namespace
} // namespace quorvan
