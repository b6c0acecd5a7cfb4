/*
 * Drives the export and import flows through a real window, from file choice to the closing
 * notice. A test puts the file dialogs' answers into the fixture's dialogs object, starts a flow
 * and keeps the returned task, then clicks through the dialogs by object name. Awaiting the task
 * comes after the last click, because a flow waits for those answers before it can end. The
 * outcome is then read from the vault's item count and the snack bar. The key file test changes
 * the dialog answer while its flow is still running.
 */
#include "foundation/l10n/app_localizations.h"
#include "support/test_env.h"
#include "widgets/import_export/import_export_flows.h"
#include "widgets/import_export/import_flow_fixture.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

class ImportExportFlows : public test::ImportFlowFixture {
  protected:
    ImportExportFlows() : ImportFlowFixture(QSize(720, 640)) {}
    // Waits for a notice that isn't a progress one and returns the text of its labels, joined
    // without a separator. If none turns up in time the result is an empty string, so a missing
    // notice shows as a failed comparison in the caller.
    QString snackText()
    {
        QString text;
        waitUntil([&] {
            QWidget* current = nav->snackBars()->current();
            // A bar holding a progressNotice belongs to work still running; reading it would
            // return the interim text instead of the outcome.
            if (current == nullptr || current->findChild<QWidget*>(QStringLiteral("progressNotice"))) {
                return false;
            }
            for (QLabel* label : current->findChildren<QLabel*>()) {
                text += label->text();
            }
            // A bar whose labels are still blank counts as not ready. As text stays empty whenever
            // polling goes on, no fragment from an earlier round is carried into the next.
            return !text.isEmpty();
        });
        return text;
    }
};

TEST_F(ImportExportFlows, ExportWarnsAsksForTargetAndWrites)
{
    vault.addItem(QStringLiteral("Mail"), QStringLiteral("password"), nlohmann::ordered_json::array());
    // The answer the save dialog will give. The file doesn't exist yet, so finding it at the end
    // proves that the flow wrote it.
    dialogs.save = test::freshDir(QStringLiteral("target")) + QStringLiteral("/out.zip");

    // First run: the warning is declined. The flow has to end here without reaching the save
    // dialog, which would have recorded a suggested name.
    auto cancelled = ExportHelper::startExportFlow(nav->pages()->currentWidget(), services);
    ASSERT_NE(shown(QStringLiteral("exportWarningDialog")), nullptr);
    shoot(QStringLiteral("export-warning"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("cancelButton")), Qt::LeftButton);
    awaitTask(std::move(cancelled));
    EXPECT_TRUE(dialogs.suggested.isEmpty()) << "no save dialog after cancelling";

    auto exporting = ExportHelper::startExportFlow(nav->pages()->currentWidget(), services);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("exportButton")), Qt::LeftButton);
    awaitTask(std::move(exporting));
    // Just the start of the suggested name is compared; the remainder is left open.
    EXPECT_TRUE(dialogs.suggested.startsWith(QLatin1String("Quorvan_export_")));
    EXPECT_TRUE(QFileInfo::exists(*dialogs.save));
    EXPECT_EQ(snackText(), AppLocalizations::current().text(l10n::key::exportSavedSuccessfully));
}

TEST_F(ImportExportFlows, ExportCancelledAtSaveDialogShowsNothing)
{
    // An empty optional stands for a save dialog closed without choosing a target.
    dialogs.save = std::nullopt;
    auto flow = ExportHelper::startExportFlow(nav->pages()->currentWidget(), services);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("exportButton")), Qt::LeftButton);
    awaitTask(std::move(flow));
    // Read directly once the flow has ended. Going through snackText() would wait for a notice
    // that isn't expected.
    EXPECT_EQ(nav->snackBars()->current(), nullptr);
}

TEST_F(ImportExportFlows, CsvImportPreviewsThenImportsAndMarksDuplicates)
{
    // One login row and one card row under the same header, so the import has to handle two item
    // types and end with a count of 2.
    const QString path = writeFile(QStringLiteral("bitwarden.csv"),
                                   "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                                   "login_password,login_totp\n"
                                   ",,login,Mail,,,0,https://mail.example,me,pw,\n"
                                   ",,card,Visa,card notes,,0,,,,\n");
    dialogs.open = {{QUrl::fromLocalFile(path), QStringLiteral("bitwarden.csv")}};

    auto first = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    auto* body = shown<QLabel>(QStringLiteral("csvDetectedFormatBody"));
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->text().contains(QLatin1String("Bitwarden"))) << body->text().toStdString();
    shoot(QStringLiteral("known-layout-dialog"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("csvImportKnownButton")), Qt::LeftButton);
    ASSERT_NE(shown(QStringLiteral("importPreviewList")), nullptr);
    EXPECT_EQ(itemCount(), 0) << "nothing is written before the user confirms";
    shoot(QStringLiteral("import-preview"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(first));
    EXPECT_EQ(itemCount(), 2);
    EXPECT_EQ(snackText(), QStringLiteral("Imported 2 items"));

    // The same file again: both rows match the vault by name and are skipped.
    nav->snackBars()->closeCurrent();
    auto second = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("csvImportKnownButton")), Qt::LeftButton);
    // The box is left as the preview sets it. Confirming without touching it has to skip the
    // duplicates, so this also pins its default state.
    ASSERT_NE(shown(QStringLiteral("skipDuplicatesBox")), nullptr);
    shoot(QStringLiteral("import-preview-duplicates"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(second));
    EXPECT_EQ(itemCount(), 2);
    // The first run's bar was closed before this run began, otherwise its "Imported 2 items" could
    // be read here in place of the new text.
    EXPECT_EQ(snackText(), QStringLiteral("Imported 0 items (2 skipped as duplicates)"));
}

// A browser export whose file name tells no browser is named by the plain word, in lower case
// inside the sentence and with a capital only at the head of the title; a named browser keeps its name.
TEST_F(ImportExportFlows, ABrowserExportIsNamedAsTheSentenceAroundItWritesIt)
{
    // The file name is the varying input, as both cases share the same CSV content. The title must
    // match a label in full, the body just has to begin with the given sentence.
    struct Case {
        const char* file;
        QString title;
        QString body;
    };
    const QList<Case> cases{
        {"passwords.csv", QStringLiteral("Browser export detected"),
         QStringLiteral("This file looks like a browser export with 1 item.")},
        {"Chrome Passwords.csv", QStringLiteral("Chrome export detected"),
         QStringLiteral("This file looks like a Chrome export with 1 item.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString name = QString::fromUtf8(c.file);
        dialogs.open = {{QUrl::fromLocalFile(writeFile(name, "name,url,username,password\n"
                                                             "Mail,https://mail.example,me,pw\n")),
                         name}};
        auto flow = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
        auto* body = shown<QLabel>(QStringLiteral("csvDetectedFormatBody"));
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(body->text().startsWith(c.body)) << body->text().toStdString();
        QStringList titles;
        // The title is searched for among all labels of the dialog, and the joined list is printed
        // on failure to show what was there instead.
        for (QLabel* label : shown(QStringLiteral("appDialog"))->findChildren<QLabel*>()) {
            titles << label->text();
        }
        EXPECT_TRUE(titles.contains(c.title)) << titles.join(QLatin1Char('|')).toStdString();
        // Cancelling closes this case's dialog before the next one opens, and keeps the vault
        // empty for the count after the loop.
        QTest::mouseClick(shown<QPushButton>(QStringLiteral("cancelButton")), Qt::LeftButton);
        awaitTask(std::move(flow));
    }
    EXPECT_EQ(itemCount(), 0);
}

TEST_F(ImportExportFlows, BinaryFileIsRefusedWithItsReason)
{
    // The length is given because the data holds zero bytes: without it the array would end after
    // the first two bytes and the "abc" behind them would be lost.
    dialogs.open = {
        {QUrl::fromLocalFile(writeFile(QStringLiteral("x.csv"), QByteArray("\x01\x02\0\0abc", 7))),
         QStringLiteral("x.csv")}};
    // Awaited at once, since the refusal comes without a dialog to answer.
    awaitTask(ImportHelper::startImportFlow(nav->pages()->currentWidget(), services));
    EXPECT_TRUE(snackText().contains(QLatin1String("The selected file is not a text or CSV file.")));
    EXPECT_EQ(itemCount(), 0);
}

// The dialog asks for one file to import; one that cannot be read is named as such.
TEST_F(ImportExportFlows, ImportAsksForOneFileAndNamesAReadFailure)
{
    // The directory is created but the file never is, so the open dialog returns a path that can't
    // be read.
    dialogs.open = {
        {QUrl::fromLocalFile(test::freshDir(QStringLiteral("gone")) + QStringLiteral("/gone.csv")),
         QStringLiteral("gone.csv")}};
    awaitTask(ImportHelper::startImportFlow(nav->pages()->currentWidget(), services));
    EXPECT_EQ(dialogs.openTitle, QStringLiteral("Import"));
    EXPECT_EQ(dialogs.openExtensions, (QStringList{QStringLiteral("csv"), QStringLiteral("zip"),
                                                   QStringLiteral("txt"), QStringLiteral("kdbx")}));
    EXPECT_EQ(snackText(), QStringLiteral("Import failed: Exception: Failed to read file"));
}

// The exported item is still in the vault when its archive is imported. Ticking addAsNewBox makes
// the match a second item instead of a duplicate to skip, hence 1 + 1 = 2 at the end.
TEST_F(ImportExportFlows, OwnExportRoundTripsThroughTheWindow)
{
    vault.addItem(QStringLiteral("Mail"), QStringLiteral("password"),
                  nlohmann::ordered_json::parse(
                      R"([{"key":"username","label":"U","value":"me","type":"text","order":0}])"));
    dialogs.save = test::freshDir(QStringLiteral("target")) + QStringLiteral("/own.zip");
    auto exporting = ExportHelper::startExportFlow(nav->pages()->currentWidget(), services);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("exportButton")), Qt::LeftButton);
    awaitTask(std::move(exporting));

    dialogs.open = {{QUrl::fromLocalFile(*dialogs.save), QStringLiteral("own.zip")}};
    auto importing = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    ASSERT_NE(shown(QStringLiteral("addAsNewBox")), nullptr);
    QTest::mouseClick(shown<QAbstractButton>(QStringLiteral("addAsNewBox")), Qt::LeftButton);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(importing));
    EXPECT_EQ(itemCount(), 2);
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

// QUORVAN_TEST_DATA_DIR has to be a string literal, because it is joined to the "/kdbx/" part at
// compile time.
QString kdbxFixturePath(const char* name)
{
    return QStringLiteral(QUORVAN_TEST_DATA_DIR "/kdbx/") + QLatin1String(name);
}

TEST_F(ImportExportFlows, KdbxAsksAgainAfterAWrongPasswordThenPreviewsAndImports)
{
    // Named like a CSV file: the content decides the route.
    dialogs.open = {{QUrl::fromLocalFile(kdbxFixturePath("v4_argon2d_aes.kdbx")), QStringLiteral("db.csv")}};
    const AppLocalizations l = AppLocalizations::current();
    auto flow = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);

    auto* password = shown<QLineEdit>(QStringLiteral("kdbxPassword"));
    ASSERT_NE(password, nullptr);
    // Unlocking with neither a password nor a key file is answered in the dialog itself, which
    // stays open for the next attempt.
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("kdbxUnlockButton")), Qt::LeftButton);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("kdbxError"))->text(), l.text(l10n::key::kdbxNeedsCredentials));
    QTest::keyClicks(password, QStringLiteral("wrong"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("kdbxUnlockButton")), Qt::LeftButton);

    // The dialog comes back, empty, with the reason.
    waitUntil([&] {
        // The label already shows the message about missing credentials, so the wait is for its
        // text to change and not for the label to appear.
        auto* error = shown<QLabel>(QStringLiteral("kdbxError"));
        return error != nullptr && error->text() == l.text(l10n::key::kdbxWrongCredentials);
    });
    // Looked up again because the dialog has come back since; the earlier pointer may belong to a
    // field that is gone.
    password = shown<QLineEdit>(QStringLiteral("kdbxPassword"));
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->text().isEmpty());
    shoot(QStringLiteral("kdbx-unlock-wrong-password"));
    password->insert(QStringLiteral("Pässwörd 3")); // typed keys cover ASCII only
    QTest::keyClick(password, Qt::Key_Return);

    ASSERT_NE(shown(QStringLiteral("importPreviewList")), nullptr);
    EXPECT_EQ(itemCount(), 0) << "nothing is written before the user confirms";
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(flow));
    // Six is the number of items the fixture database yields, so it changes along with that file.
    EXPECT_EQ(itemCount(), 6);
}

// The known-layout question opens on its filled button, so Enter imports as the click does
// (Cancel, the first button, would drop the import).
TEST_F(ImportExportFlows, AKnownLayoutIsImportedWithEnter)
{
    // Qt reports no focus widget while the application has no active window, so the focus checks
    // below depend on this activation.
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    const QString name = QStringLiteral("passwords.csv");
    dialogs.open = {{QUrl::fromLocalFile(
                         writeFile(name, "name,url,username,password\nMail,https://mail.example,me,pw\n")),
                     name}};
    auto flow = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    auto* import = shown<QPushButton>(QStringLiteral("csvImportKnownButton"));
    ASSERT_NE(import, nullptr);
    // The key press goes to whatever holds the focus. Waiting for the import button first makes
    // sure that Enter tests the dialog's own choice and isn't sent too early.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == import; }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_NE(shown(QStringLiteral("importPreviewList")), nullptr);
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(flow));
    EXPECT_EQ(itemCount(), 1);
}

// Escape puts the unlock dialog away as Cancel does; a click beside it does not, so that a
// password typed there is not lost to a stray click.
TEST_F(ImportExportFlows, KdbxUnlockIsPutAwayWithEscape)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    dialogs.open = {{QUrl::fromLocalFile(kdbxFixturePath("v4_argon2d_aes.kdbx")), QStringLiteral("db.kdbx")}};
    auto flow = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    auto* password = shown<QLineEdit>(QStringLiteral("kdbxPassword"));
    ASSERT_NE(password, nullptr);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == password; }));
    // A point two pixels from the route's corner lies beside the dialog, on the barrier. Comparing
    // pointers afterwards shows that the same field survived, not a reopened copy.
    QTest::mouseClick(nav->topRoute(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(shown(QStringLiteral("kdbxPassword")), password) << "the barrier keeps the dialog";
    QTest::keyClicks(password, QStringLiteral("typed"));
    // Sent after some text was typed, so Escape has to close the dialog even when the field isn't
    // empty.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    awaitTask(std::move(flow));
    EXPECT_TRUE(allShown(QStringLiteral("kdbxPassword")).isEmpty());
    EXPECT_EQ(itemCount(), 0);
}

TEST_F(ImportExportFlows, KdbxKeyFileStaysChosenAndUnsupportedCipherIsNamed)
{
    // Builds the unsupported database from a readable one by swapping one 16-byte value for
    // another of the same length, which leaves the position of all other bytes unchanged. If the
    // fixture lacked the first value, nothing would be replaced and the wait for "Twofish" below
    // would run out.
    QByteArray twofish;
    {
        QFile file(kdbxFixturePath("v3_aes_kdf.kdbx"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        twofish = file.readAll();
        twofish.replace(QByteArray::fromHex("31C1F2E6BF714350BE5805216AFC5AFF"),
                        QByteArray::fromHex("AD68F29F576F4BB9A36AD47AF965346C"));
    }
    dialogs.open = {
        {QUrl::fromLocalFile(writeFile(QStringLiteral("old.kdbx"), twofish)), QStringLiteral("old.kdbx")}};
    auto flow = ImportHelper::startImportFlow(nav->pages()->currentWidget(), services);
    ASSERT_NE(shown(QStringLiteral("kdbxPassword")), nullptr);

    // The key file picker takes its answer from the same dialogs.open as the import did. It may be
    // changed only now, with the unlock dialog up, because by then the database file has been
    // picked.
    dialogs.open = {{QUrl::fromLocalFile(kdbxFixturePath("keyfile.keyx")), QStringLiteral("keyfile.keyx")}};
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("kdbxChooseKeyFile")), Qt::LeftButton);
    waitUntil([&] {
        auto* name = shown<QLabel>(QStringLiteral("kdbxKeyFileName"));
        return name != nullptr && name->text() == QLatin1String("keyfile.keyx");
    });
    shoot(QStringLiteral("kdbx-unlock-key-file"));
    // No password is typed: the chosen key file alone counts as credentials, so the attempt gets
    // as far as the cipher.
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("kdbxUnlockButton")), Qt::LeftButton);

    waitUntil([&] {
        auto* error = shown<QLabel>(QStringLiteral("kdbxError"));
        return error != nullptr && error->text().contains(QLatin1String("Twofish"));
    });
    EXPECT_EQ(shown<QLabel>(QStringLiteral("kdbxError"))->text(),
              QStringLiteral("This database uses a feature Quorvan cannot read yet: the cipher Twofish"));
    // The failed attempt must keep the chosen key file, unlike the password, which comes back
    // empty after a wrong one.
    EXPECT_EQ(shown<QLabel>(QStringLiteral("kdbxKeyFileName"))->text(), QStringLiteral("keyfile.keyx"));
    shoot(QStringLiteral("kdbx-unlock-unsupported"));
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("cancelButton")), Qt::LeftButton);
    awaitTask(std::move(flow));
    EXPECT_EQ(nav->snackBars()->current(), nullptr) << "cancelling ends the flow quietly";
    EXPECT_EQ(itemCount(), 0);
}

} // namespace
} // namespace quorvan
