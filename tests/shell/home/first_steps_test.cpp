// A new user's first steps in the application as main() builds it: the empty vault's import,
// the first item typed in with the keyboard, and where backups go.
#include "foundation/l10n/l10n_keys.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/kit/navigation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

namespace k = l10n::key;

QString csvToImport()
{
    const QString path = freshDir(QStringLiteral("pick")) + QStringLiteral("/logins.csv");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Title;Address;Secret Word\nMail;https://mail.example;pw1\n");
    return path;
}

// The empty vault's Import button goes on, with the picked file, to the screen that reads it.
TEST(FirstSteps, EmptyVaultImportOpensThePickedFile)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.dialogs().toOpen = {csvToImport()};
    QAbstractButton* import = app.waitForButton(text(k::csvImport));
    ASSERT_NE(import, nullptr);
    app.click(import);
    EXPECT_TRUE(app.waitFor(QStringLiteral("csvMappingScreen")) != nullptr);
    EXPECT_EQ(app.dialogs().opens, 1);
}

// In the item editor every Tab goes to the next field the user sees, so what is typed after the
// name lands in the website, the user name and the password in turn.
TEST(FirstSteps, EditorTabGoesFromFieldToFieldInScreenOrder)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.click(app.waitFor(QStringLiteral("empty-vault-add-first-item")));
    ASSERT_NO_FATAL_FAILURE(app.chooseItemType(QStringLiteral("password")));
    auto* name = app.waitFor<QLineEdit>(QStringLiteral("edit-item-name"));
    ASSERT_NE(name, nullptr);
    name->window()->activateWindow();
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::activeWindow() == name->window(); }));
    app.type(name, QStringLiteral("Bank"));
    for (const QString& value :
         {QStringLiteral("https://bank.example"), QStringLiteral("me"), QStringLiteral("pw-1")}) {
        QWidget* before = QApplication::focusWidget();
        ASSERT_NE(before, nullptr);
        QTest::keyClick(before, Qt::Key_Tab);
        // The row the Tab reaches opens its editor before the next key is read.
        ASSERT_TRUE(runPendingEvents());
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        auto* field = qobject_cast<QLineEdit*>(now);
        ASSERT_TRUE(field != nullptr && field != before && !now->visibleRegion().isEmpty())
            << "Tab after " << before->objectName().toStdString() << " reached "
            << now->metaObject()->className() << " " << now->objectName().toStdString();
        QTest::keyClicks(field, value);
    }
    app.click(app.waitFor(QStringLiteral("editItemSave")));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("editItemScreen")) == nullptr; }));
    const auto item = app.storedItem(QStringLiteral("Bank"));
    ASSERT_TRUE(item);
    const auto payload = nlohmann::ordered_json::parse(app.payloadOf(*item).toStdString());
    std::map<std::string, std::string> values;
    for (const auto& field : payload.is_array() ? payload : payload["fields"]) {
        values[field.value("key", "")] = field.value("value", "");
    }
    EXPECT_EQ(values["url"] + values["website"], "https://bank.example") << payload.dump();
    EXPECT_EQ(values["username"], "me") << payload.dump();
    EXPECT_EQ(values["password"], "pw-1") << payload.dump();
}

// Signing in for the first time makes no backups folder in the documents folder: it comes with
// the first backup written there, so a user who picks another folder finds none left behind.
TEST(FirstSteps, FirstSignInLeavesNoEmptyBackupsFolder)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                           QStringLiteral("/Quorvan/backups");
    QDir(folder).removeRecursively();
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
    ASSERT_TRUE(runPendingEvents());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// A dialog over the main interface takes its keys until it has gone: the settings shortcut
// pressed while one is closing reaches the main interface once it has closed, not before.
TEST(FirstSteps, TheSettingsShortcutWaitsForTheClosingDialogOverTheMainInterface)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
    auto* content = new QLabel(QStringLiteral("closing"));
    QCoro::Task<RouteResult> shown = showDialog(app.home(), content, false);
    // It closes on the next turn of the event loop, as a dialog whose flow ended elsewhere does.
    QTimer::singleShot(0, content, [content] { closeRoute(content); });
    ASSERT_FALSE(Navigator::of(app.home())->isTopmost(app.home()));
    app.pressShortcut(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
    EXPECT_TRUE(shown.isReady());
}

} // namespace
} // namespace quorvan::test
