// What a failure shows in the running application: the text of the language the user chose,
// picked by the kind of failure, never the English diagnostic written to the log.
#include "database/db/app_database.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "shell/catalogue_setup.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/house_dialogs.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::awaitTask;

class ErrorTexts : public ::testing::Test {
  protected:
    // A German user: the language chosen on an earlier run, then the sign-in.
    void SetUp() override
    {
        app.registerAccount();
        {
            db::AppDatabase database(app.databasePath());
            database.appSettings()
                .save(QStringLiteral("app_language"), QStringLiteral("de"))
                .waitForFinished();
            database.close().waitForFinished();
        }
        app.boot();
        ASSERT_NO_FATAL_FAILURE(app.logIn());
        ASSERT_TRUE(
            app.waitUntil([] { return AppLocalizations::current().localeName() == QLatin1String("de"); }));
    }
    // The reminder that no recovery kit is set up waits for an answer, and other notices queue
    // behind it: the user puts it away.
    void dismissReminder() { app.click(app.waitForButton(de.text(k::dismiss), 30000)); }
    void TearDown() override { useCatalogue(QStringLiteral("en")); }

    // The text of the notice on screen once one shows, else empty.
    QString notice() const
    {
        QString shown;
        app.waitUntil(
            [&] {
                const QWidget* bar = app.find(QStringLiteral("snackBar"));
                const auto* message = bar ? app.find<QLabel>(QStringLiteral("snackMessage"), bar) : nullptr;
                shown = message ? message->text() : QString();
                return !shown.isEmpty();
            },
            30000);
        return shown;
    }

    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    test::AppFixture app;
};

TEST_F(ErrorTexts, AnEmptyCsvFilePickedForImportSaysSoInTheUsersLanguage)
{
    const QString path = test::freshDir(QStringLiteral("csv")) + QStringLiteral("/passwords.csv");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(" \n\n");
    file.close();
    dismissReminder();
    app.dialogs().toOpen = {path};
    app.chooseMenuEntry(de.text(k::csvImport));
    EXPECT_EQ(notice(), de.text(k::importFailed) + QStringLiteral(": ") + de.text(k::csvFileEmpty));
}

TEST_F(ErrorTexts, ATaskTypedBeforeThereIsAListAsksForAListInTheUsersLanguage)
{
    app.chooseMenuEntry(de.text(k::tasks));
    ASSERT_TRUE(app.waitFor(QStringLiteral("tasksScreen")));
    // A phone-sized window has no list pane to make a list in first.
    app.resize(400, 800);
    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    auto* title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral("Briefmarken kaufen"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    auto* failure = app.waitFor<QLabel>(QStringLiteral("taskEditorFailure"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), de.format(k::failedToAddTask, de.text(k::noTaskListToAddTo)));
}

TEST_F(ErrorTexts, ARestoreOfAFileThatIsNoBackupFailsInTheUsersLanguage)
{
    const QString path = test::freshDir(QStringLiteral("restore")) + QStringLiteral("/vault.quorvan.zip");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a backup archive");
    file.close();
    dismissReminder();
    app.chooseMenuEntry(de.text(k::backups));
    auto* screen = app.waitFor<BackupsScreen>(QStringLiteral("backupsScreen"));
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(app.waitUntil([&] { return screen->viewModel().isLoaded(); }));
    app.dialogs().toOpen = {path};
    auto* menu = app.waitFor<QToolButton>(QStringLiteral("restoreMenuButton"))->menu();
    menu->findChild<QAction*>(QStringLiteral("restoreFromFileAction"))->trigger();
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(app.waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (auto* dialog : top->findChildren<HeaderDialog*>(QStringLiteral("restoreConfirmDialog"))) {
                if (dialog->isVisible()) {
                    confirm = dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"));
                }
            }
        }
        return confirm != nullptr;
    }));
    app.click(confirm);
    // A file that is no archive at all: the restore failed, in German, without the reader's words.
    EXPECT_EQ(notice(), de.format(k::backupRestoreFailed, de.text(k::apiErrorDefault)));
    screen->window()->close();
}

} // namespace
} // namespace quorvan
