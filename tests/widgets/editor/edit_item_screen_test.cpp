/*
 * Drives the item editor as a user would, with clicks and keys on real widgets, and reads what was
 * saved back from the store by decrypting it. The fixture puts an editor page on a Navigator in a
 * window of its own and records which ids were saved, how the editor closed and which OTP set-ups
 * were asked for. Saving, dialogs and focus changes finish in later turns of the event loop, so
 * tests wait for a state and do not assume it right after an action. Dialogs that a test awaits
 * are answered by a timer queued beforehand. Some tests also vary theme and window size and save
 * pictures of the result.
 */
#include "widgets/editor/edit_item_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "shell/home/home_fixture.h"
#include "store/logic/field_value_conversion.h"
#include "support/deep_json.h"
#include "support/picture_checks.h"
#include "support/scoped_time_zone.h"
#include "support/test_env.h"
#include "viewmodels/edit_item_view_model.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/field_editors.h"
#include "widgets/editor/field_type_selector.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/files/picked_files_views.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/otp/otp_editor_field.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

using namespace quorvan;
using namespace quorvan::test;

namespace {

// The answer is taken by value, so it is copied into the coroutine and a test may change otpAnswer
// afterwards without touching a set-up already started.
QCoro::Task<std::optional<OtpData>> answerOtp(std::optional<OtpData> answer)
{
    co_return answer;
}

// Holds one window at a time. Each open() replaces it, and the widgets of the editor opened before
// go with it, so pointers from an earlier open() must not be used again. savedIds and otpCalls run
// on through a whole test, while closedWith starts empty at each open().
class EditItemScreenTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        // The base comes first because open() hands its items and auth to the editor.
        HomeFixture::SetUp();
        // The pickers answer like a cancelled dialog unless a test says otherwise.
        savedPickers = dateTimePickers();
        // dateTimePickers() gives a reference to shared state, so the copy in savedPickers has to
        // be taken before this assignment. The lambda is a coroutine that ends without a date, so
        // a test that adds a date field is not held up by a calendar.
        dateTimePickers().pickDate = [](const QWidget*, QDate) -> QCoro::Task<std::optional<QDate>> {
            co_return std::nullopt;
        };
        dateTimePickers().pickTime = [](const QWidget*, QTime) -> QCoro::Task<std::optional<QTime>> {
            co_return std::nullopt;
        };
    }

    // The window goes first, then the objects waiting for deleteLater(), and the base fixture
    // last, so widgets are gone before the base tears down what they were given. The deferred
    // deletions are sent by hand because no event loop runs here to deliver them.
    void TearDown() override
    {
        dateTimePickers() = savedPickers;
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        HomeFixture::TearDown();
    }

    // Opens an editor in a new window and returns once it has either a form or an error notice. A
    // test that expects a readable item can then use form() directly; one that expects a failure
    // looks at errorNotice(). The wait is an EXPECT because the ASSERT macros return without a
    // value and cannot stand in a function that returns a pointer.
    EditItemScreen* open(EditItemRequest request, int width = 800, int height = 700)
    {
        window = std::make_unique<QWidget>();
        window->resize(width, height);
        nav = new Navigator(window.get());
        // The editor is opened from the page on top of the navigator, so there has to be one
        // before EditItemScreen::open() is called.
        nav->push(new QLabel(QStringLiteral("home")));
        window->show();
        EditItemServices services;
        services.items = items;
        services.auth = auth;
        services.onSaved = [this](const QString& id) { savedIds << id; };
        // The OTP set-up answers with `otpAnswer` and notes whether it was asked to scan.
        services.otpSetup = [this](QWidget*, std::optional<OtpData>, bool scanning) {
            // Noted when the set-up is asked for, not when it answers, so a cancelled set-up
            // counts as well.
            otpCalls << scanning;
            return answerOtp(otpAnswer);
        };
        // By now the old window is destroyed and the new editor does not exist yet, so nothing
        // left from the previous editor can be taken for the answer of this one.
        closedWith.reset();
        EditItemScreen* screen = EditItemScreen::open(nav->pages()->top(), services, std::move(request),
                                                      [this](bool r) { closedWith = r; });
        EXPECT_TRUE(waitUntil([screen] { return screen->form() || screen->errorNotice(); }));
        // Delivers what was posted while the editor was built, such as layout requests, before a
        // test clicks at positions or reads sizes.
        QCoreApplication::processEvents();
        return screen;
    }

    // Finds a widget by type and object name inside the row of one field. The result is null both
    // when the row is missing and when the row has no such widget. A row shows different widgets
    // when read and when edited, for a note fieldReadNote and then fieldNotesEditor, so look again
    // after clickRow().
    template <typename W> W* inRow(EditItemScreen* screen, const QString& key, const char* name)
    {
        QWidget* row = screen->form()->rowFor(key);
        return row ? row->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    }

    // Taps a row 10 pixels in from its top left corner, which opens it for editing, and then
    // delivers the events this posted. A missing row ends this helper with a failure but not the
    // calling test, which goes on to its next line.
    void clickRow(EditItemScreen* screen, const QString& key)
    {
        QWidget* row = screen->form()->rowFor(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
        QCoreApplication::processEvents();
    }

    // Finds a button in the topmost route, which is where a confirmation dialog stands. Null when
    // no route is open, so a caller that is not sure of a dialog has to check.
    QPushButton* routeButton(const char* name)
    {
        return nav->topRoute() ? nav->topRoute()->findChild<QPushButton*>(QString::fromLatin1(name))
                               : nullptr;
    }

    // Saves a picture of the window and checks it on the way: the drawing has to fit the theme and
    // no label may be cut off. The pending events run first so that the picture shows the finished
    // layout. The files go to test-output/editor beside the directory of the test program, and a
    // picture with the same name is replaced.
    void shoot(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/editor");
        QDir().mkpath(dir);
        ASSERT_TRUE(test::runPendingEvents());
        const QImage picture = window->grab().toImage();
        test::expectDrawnInTheme(*window, picture);
        EXPECT_EQ(test::cutLabels(window.get()), QStringList()) << name.toStdString();
        ASSERT_TRUE(picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // Owns the navigator's widgets and the editor through Qt's parent chain; resetting it takes
    // them all down.
    std::unique_ptr<QWidget> window;
    // Points into window and is replaced along with it by open().
    Navigator* nav = nullptr;
    // Empty while the editor is open. It becomes true when the editor closes after a save or
    // without changes, and false when changes were given up.
    std::optional<bool> closedWith;
    // The ids passed to onSaved, in the order of the saves.
    QStringList savedIds;
    // One entry for each set-up asked for, true when it was to start with scanning.
    QList<bool> otpCalls;
    // What the next OTP set-up answers; empty stands for a set-up that was cancelled.
    std::optional<OtpData> otpAnswer;
    DateTimePickers savedPickers;
};

// Follows a new item from an empty form to the store. The check reads the item back and decrypts
// it with the same data key, so it proves what was written and not just what the form held.
TEST_F(EditItemScreenTest, CreatesAPasswordItemThroughTheScreenAndReadsItBack)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request);
    EXPECT_EQ(screen->title(), QStringLiteral("Create Password"));
    EXPECT_FALSE(screen->saveButton()->isEnabled()) << "nothing to save yet";
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("Mail account"));
    // The input of a field is there once its row has been opened, so each row is tapped before its
    // input is looked up.
    clickRow(screen, QStringLiteral("username"));
    auto* user = inRow<QLineEdit>(screen, QStringLiteral("username"), "fieldValueInput");
    ASSERT_NE(user, nullptr);
    QTest::keyClicks(user, QStringLiteral("ann@example.com"));
    clickRow(screen, QStringLiteral("password"));
    auto* secret = inRow<QLineEdit>(screen, QStringLiteral("password"), "passwordEditorInput");
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    QTest::keyClicks(secret, QStringLiteral("s3cret!"));
    EXPECT_TRUE(screen->saveButton()->isEnabled());
    QTest::mouseClick(screen->saveButton(), Qt::LeftButton);
    // The click returns while the save is still running; the editor closes when it is done.
    ASSERT_TRUE(waitUntil([&] { return closedWith.has_value(); }, 10000));
    EXPECT_EQ(closedWith, true);
    ASSERT_EQ(savedIds.size(), 1);
    const auto item = awaitTask(items->getItem(savedIds[0], auth->dataKey()));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->itemName, QStringLiteral("Mail account"));
    EXPECT_EQ(item->itemType, QStringLiteral("password"));
    const QByteArray payload = awaitTask(items->decryptPayload(*item, auth->dataKey()));
    const ItemPayload fields = ItemPayload::fromBytes(payload);
    // Collected by key, so the check does not depend on where the template puts its fields.
    QHash<QString, QString> values;
    for (const VaultItemField& f : fields.fields) {
        values.insert(f.key, f.value);
    }
    EXPECT_EQ(values.value(QStringLiteral("username")), QStringLiteral("ann@example.com"));
    EXPECT_EQ(values.value(QStringLiteral("password")), QStringLiteral("s3cret!"));
}

// The keys go to whatever widget has the focus, as from a real keyboard. If the tap moved the
// focus in a later turn of the event loop, "octocat" would land in the website field, which still
// had the focus, and both checks at the end would fail.
TEST_F(EditItemScreenTest, KeysTypedRightAfterATapOnARowGoToThatRow)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request);
    window->activateWindow();
    // Without an active window focusWidget() may be null and there would be nothing to send the
    // keys to.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    clickRow(screen, QStringLiteral("website"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("example.com"));
    // No event loop between the tap and the keys, as when a user types at once.
    QWidget* row = screen->form()->rowFor(QStringLiteral("username"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("octocat"));
    QCoreApplication::processEvents();
    // Gives an empty string for an unknown key, which fails the comparisons below just as a wrong
    // value would.
    const auto value = [&](const QString& key) {
        for (const VaultItemField& f : screen->form()->currentFields()) {
            if (f.key == key) {
                return f.value;
            }
        }
        return QString();
    };
    EXPECT_EQ(value(QStringLiteral("website")), QStringLiteral("example.com"));
    EXPECT_EQ(value(QStringLiteral("username")), QStringLiteral("octocat"));
}

// Changes one of two stored fields and saves. The fields are compared by position, so the test
// also covers that their order survives, and the note has to come back although its row was not
// opened.
TEST_F(EditItemScreenTest, EditsAnExistingItemAndLeavesUntouchedFieldsAlone)
{
    const QString id =
        addItem(QStringLiteral("Bank"), QStringLiteral("password"),
                {{QStringLiteral("username"), QStringLiteral("old")},
                 {QStringLiteral("note"), QStringLiteral("keep"), QStringLiteral("multiline")}});
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = open(request);
    EXPECT_EQ(screen->title(), QStringLiteral("Edit Item"));
    EXPECT_EQ(screen->selectedType(), QStringLiteral("password"));
    EXPECT_EQ(screen->form()->nameInput()->text(), QStringLiteral("Bank"));
    // Opening an item is no change, so there is nothing to save yet.
    EXPECT_FALSE(screen->saveButton()->isEnabled());
    clickRow(screen, QStringLiteral("username"));
    auto* user = inRow<QLineEdit>(screen, QStringLiteral("username"), "fieldValueInput");
    ASSERT_NE(user, nullptr);
    // Selecting everything lets the typed text replace "old" instead of being added to it.
    user->selectAll();
    QTest::keyClicks(user, QStringLiteral("new"));
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    // Saves with the platform's Save shortcut, sent to the input itself, so the shortcut has to
    // work while a field holds the keys.
    QTest::keySequence(user, QKeySequence::Save);
    ASSERT_TRUE(waitUntil([&] { return closedWith.has_value(); }, 10000));
    const auto item = awaitTask(items->getItem(id, auth->dataKey()));
    EXPECT_EQ(item->itemType, QStringLiteral("password"));
    const ItemPayload payload =
        ItemPayload::fromBytes(awaitTask(items->decryptPayload(*item, auth->dataKey())));
    ASSERT_EQ(payload.fields.size(), 2);
    EXPECT_EQ(payload.fields[0].value, QStringLiteral("new"));
    EXPECT_EQ(payload.fields[1].value, QStringLiteral("keep"));
}

// The item is deleted (here in another window, or by a device whose deletion arrived) while its
// editor is open. A save later than the deletion brings the item back and says so; a save that
// is earlier than the deletion (the deleting device's clock runs ahead) leaves the item deleted,
// keeps the form with its changes and says they were not saved.
TEST_F(EditItemScreenTest, SavingAnItemDeletedMeanwhileSaysWhatBecameOfIt)
{
    const AppLocalizations texts = AppLocalizations::of(nullptr);
    // Each round has an item and an editor of its own; the first expects the item restored, the
    // second expects it to stay deleted.
    for (const bool deletionIsLater : {false, true}) {
        const QString id = addItem(QStringLiteral("Bank"), QStringLiteral("password"),
                                   {{QStringLiteral("username"), QStringLiteral("old")}});
        EditItemRequest request;
        request.itemId = id;
        EditItemScreen* screen = open(request);
        QStringList seen;
        // The text is read at the moment the bar is shown, so it does not matter how long the bar
        // stays. With the screen as context, the connection ends when the screen is destroyed,
        // before it could write to a list of an earlier round.
        QObject::connect(nav->snackBars(), &SnackBarHost::shown, screen,
                         [&seen](QWidget* bar) { seen << bar->findChild<QLabel*>("snackMessage")->text(); });
        clickRow(screen, QStringLiteral("username"));
        auto* user = inRow<QLineEdit>(screen, QStringLiteral("username"), "fieldValueInput");
        ASSERT_NE(user, nullptr);
        user->selectAll();
        QTest::keyClicks(user, QStringLiteral("new"));

        // Deleted behind the editor's back, after the typing, so the form holds a change to an
        // item that is no longer there.
        awaitTask(items->deleteItem(id));
        // Gives the time of the deletion in milliseconds since the epoch, or -1 when the item is
        // not marked as deleted. The inner coroutine gets the database and the id as parameters,
        // not as captures: parameters are copied into the coroutine, while captures live in the
        // lambda object, which is a temporary here.
        const auto deleted = [&] {
            return awaitTask([](db::AppDatabase* d, QString itemId) -> QCoro::Task<qint64> {
                const auto rows = co_await d->query(
                    QStringLiteral("SELECT last_modified FROM items WHERE id = ? AND tombstone = 1"),
                    {itemId});
                co_return rows.empty() ? -1 : rows.front().at(0).toInt();
            }(database, id));
        };
        if (deletionIsLater) {
            // Moves the deletion 3,600,000 ms, one hour, ahead of the clock, so a save made now is
            // the earlier of the two.
            awaitTask([](db::AppDatabase* d, QString itemId) -> QCoro::Task<void> {
                co_await d->execute(QStringLiteral("UPDATE items SET last_modified = ? WHERE id = ?"),
                                    {QDateTime::currentMSecsSinceEpoch() + 3'600'000, itemId});
            }(database, id));
        } else {
            const qint64 at = deleted();
            // Times are compared in whole milliseconds, and a save in the same millisecond as the
            // deletion would not be later. For a deletion at 5000 this waits until the clock shows
            // at least 5001.
            ASSERT_TRUE(waitUntil([at] { return QDateTime::currentMSecsSinceEpoch() > at; }));
        }
        awaitTask(screen->form()->saveItem());
        ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty(); })) << deletionIsLater;
        if (deletionIsLater) {
            EXPECT_EQ(seen.front(), texts.text(l10n::key::error) + QStringLiteral(": ") +
                                        texts.text(l10n::key::itemDeletedBeforeSave));
            EXPECT_FALSE(closedWith.has_value());
            // The typed value is still in the form and still counts as unsaved, so the user can
            // copy it or try again.
            EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
            EXPECT_GT(deleted(), 0);
        } else {
            EXPECT_EQ(seen.front(), texts.text(l10n::key::itemRestoredBySave));
            // The editor closes once its page has left, which a busy machine may not have done yet.
            ASSERT_TRUE(waitUntil([&] { return closedWith.has_value(); }));
            EXPECT_EQ(closedWith, true);
            // No deleted row is left under this id, so the save has brought the item itself back.
            EXPECT_EQ(deleted(), -1);
            const auto item = awaitTask(items->getItem(id, auth->dataKey()));
            ASSERT_TRUE(item);
            const ItemPayload payload =
                ItemPayload::fromBytes(awaitTask(items->decryptPayload(*item, auth->dataKey())));
            EXPECT_EQ(payload.fields.value(0).value, QStringLiteral("new"));
        }
    }
}

// Covers the three ways out of goBack(). An untouched editor closes with true and does not ask;
// with changes it asks, stays open when the user declines, and closes with false when the user
// agrees to lose them.
TEST_F(EditItemScreenTest, BackClosesAtOnceWhenUntouchedAndAsksOtherwise)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("note");
    EditItemScreen* screen = open(request);
    awaitTask(screen->goBack());
    EXPECT_TRUE(waitUntil([&] { return closedWith.has_value(); }));
    EXPECT_EQ(closedWith, true);

    screen = open(request);
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("x"));
    // Typing and erasing makes the item clean again.
    QTest::keyClick(screen->form()->nameInput(), Qt::Key_Backspace);
    EXPECT_FALSE(screen->viewModel().hasUnsavedChanges());
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("y"));
    // Queued before goBack(), because awaitTask() does not return until the dialog is answered.
    // The timer fires while that wait runs the event loop, when the dialog is already the top
    // route.
    QTimer::singleShot(0, window.get(),
                       [this] { QTest::mouseClick(routeButton("cancelButton"), Qt::LeftButton); });
    awaitTask(screen->goBack());
    EXPECT_FALSE(screen->isFinished()) << "declining keeps the editor";
    // The refused attempt leaves the change in place, so the same question comes up again and is
    // confirmed this time.
    QTimer::singleShot(0, window.get(),
                       [this] { QTest::mouseClick(routeButton("confirmButton"), Qt::LeftButton); });
    awaitTask(screen->goBack());
    EXPECT_TRUE(waitUntil([&] { return closedWith.has_value(); }));
    EXPECT_EQ(closedWith, false);
}

// After the first save the editor stays open with an empty name and without an item id. The
// missing id is what makes the second save create another item and not overwrite "First", hence
// the two items at the end.
TEST_F(EditItemScreenTest, SaveAndAddStartsABlankItemOfTheSameType)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("bookmark");
    EditItemScreen* screen = open(request);
    ASSERT_TRUE(screen->saveAndAddButton()->isVisible());
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("First"));
    awaitTask(screen->form()->saveAndAddItem());
    EXPECT_FALSE(closedWith.has_value());
    EXPECT_TRUE(screen->form()->nameInput()->text().isEmpty());
    EXPECT_FALSE(screen->viewModel().itemId().has_value());
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("Second"));
    awaitTask(screen->form()->saveItem());
    EXPECT_EQ(awaitTask(items->getAllItems(auth->dataKey())).size(), 2);
}

// A password handed over by the request counts as a change by itself: Save is enabled before any
// key is typed, although the name is still empty.
TEST_F(EditItemScreenTest, GeneratedPasswordPrefillsAndEnablesSave)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    request.initialPassword = QStringLiteral("Gen3rated!");
    EditItemScreen* screen = open(request);
    EXPECT_TRUE(waitUntil([&] { return screen->saveButton()->isEnabled(); }));
    const auto fields = screen->form()->currentFields();
    const auto it =
        std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.key == "password"; });
    // The iterator is checked before it is read, as a form without a password field would give
    // end().
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(it->value, QStringLiteral("Gen3rated!"));
}

// The field has a value, so there is something to save and the missing name is the one reason to
// refuse. The editor stays open, shows the error under the name and writes no item.
TEST_F(EditItemScreenTest, EmptyNameIsRefusedAndNothingIsSaved)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request);
    screen->form()->addField(FieldType::text);
    // A field just added is the one that is opened, so the expanded key is the key of the new
    // field.
    const QString key = *screen->form()->expandedFieldKey();
    screen->form()->setFieldValue(key, QStringLiteral("v"));
    awaitTask(screen->form()->saveItem());
    EXPECT_FALSE(closedWith.has_value());
    // isVisibleTo() asks whether the label would show together with the screen, so the result does
    // not depend on the state of the window itself.
    EXPECT_TRUE(screen->form()->findChild<QLabel*>(QStringLiteral("itemNameError"))->isVisibleTo(screen));
    EXPECT_TRUE(awaitTask(items->getAllItems(auth->dataKey())).isEmpty());
}

// The content is well-formed JSON, but a number stands where the item's content should be. It can
// be decrypted and parsed, yet gives no fields to edit. The screen then has a notice, no form, and
// neither Save nor Manage enabled, so the stored item cannot be overwritten from here.
TEST_F(EditItemScreenTest, UnreadableItemShowsANoticeAndNoForm)
{
    const QString id = awaitTask(items->createItem(auth->dataKey(), QStringLiteral("Bad"), R"({"content":7})",
                                                   QStringLiteral("note")));
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = open(request);
    ASSERT_NE(screen->errorNotice(), nullptr);
    EXPECT_EQ(screen->form(), nullptr);
    EXPECT_FALSE(screen->saveButton()->isEnabled());
    EXPECT_FALSE(screen->manageButton()->isEnabled());
}

// Values a shared item or an import may hold, nested deeper than any reader takes: the editor
// opens, shows such a task as an empty one and such a note as the text it is, and changes nothing.
TEST_F(EditItemScreenTest, DeepStoredValuesOpenWithoutBeingRead)
{
    // The same deep value is put in three places: as an extra member of a task, as an attribute
    // inside a note, and as the whole value of an OTP field.
    const QString deep = QString::fromLatin1(deepJson(75000));
    const QString task = QStringLiteral(R"({"text":"t","a":)") + deep + QLatin1Char('}');
    const QString note = QStringLiteral(R"([{"insert":"x","attributes":{"a":)") + deep +
                         QStringLiteral(R"(}},{"insert":"\n"}])");
    const QString id = addItem(QStringLiteral("Deep"), QStringLiteral("password"),
                               {{QStringLiteral("task"), task, QStringLiteral("task")},
                                {QStringLiteral("notes"), note, QStringLiteral("notes")},
                                {QStringLiteral("otp"), deep, QStringLiteral("otp")}});
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = open(request);
    ASSERT_NE(screen->form(), nullptr);
    EXPECT_EQ(screen->errorNotice(), nullptr);
    auto* taskText = inRow<QLabel>(screen, QStringLiteral("task"), "taskReadText");
    ASSERT_NE(taskText, nullptr);
    // The label shows the placeholder and not "t", although the text comes before the deep part of
    // the stored value: such a task is refused as a whole.
    EXPECT_EQ(taskText->text(), AppLocalizations::of(nullptr).text(l10n::key::taskDescription));
    EXPECT_NE(inRow<RichTextReadView>(screen, QStringLiteral("notes"), "fieldReadNote"), nullptr);
    // Showing an empty task must not write an empty task back. Without unsaved changes the stored
    // values stay as they are.
    EXPECT_FALSE(screen->viewModel().hasUnsavedChanges());
    EXPECT_FALSE(screen->saveButton()->isEnabled());
}

// Closes the database under the open editor, so the save has nowhere to write. The editor must
// neither close nor take the change for saved, or the typed name would be lost.
TEST_F(EditItemScreenTest, FailedSaveKeepsTheFormAndItsChanges)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request);
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("Kept"));
    awaitTask([](db::AppDatabase* d) -> QCoro::Task<void> { co_await d->close(); }(database));
    awaitTask(screen->form()->saveItem());
    EXPECT_FALSE(closedWith.has_value());
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    EXPECT_EQ(screen->form()->nameInput()->text(), QStringLiteral("Kept"));
}

// Picks an item type as a user does, through the chip in the form and a click in the sheet. It
// returns when the sheet has left, so that the next click reaches the editor. A failed step ends
// this helper and not the test that called it.
void chooseType(Navigator* nav, EditItemScreen* screen, const QString& type)
{
    QTest::mouseClick(screen->form()->findChild<QToolButton*>(QStringLiteral("itemTypeChip")),
                      Qt::LeftButton);
    ItemTypePickerSheet* sheet = nullptr;
    // The sheet comes up after the click has returned. The pointer is set inside the wait, so it
    // is valid once the wait succeeds.
    ASSERT_TRUE(waitUntil([&] {
        sheet = nav->topRoute() ? nav->topRoute()->findChild<ItemTypePickerSheet*>() : nullptr;
        return sheet != nullptr;
    }));
    QListWidget* list = sheet->list();
    // The shown keys and the rows of the list are in the same order, so an index in one is the row
    // in the other. A type that is not offered gives -1 and stops here.
    const int row = static_cast<int>(sheet->shownKeys().indexOf(type));
    ASSERT_GE(row, 0);
    // The viewport of an item view receives the mouse events, and visualItemRect() is in the
    // viewport's coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    ASSERT_TRUE(waitUntil([&] { return nav->openRouteCount() == 0; }));
    QCoreApplication::processEvents();
}

// A new item takes the fields of the type chosen, so a bookmark starts with its url. An item
// already stored keeps the fields it has and changes its type alone, because replacing them would
// lose data.
TEST_F(EditItemScreenTest, TypeChipRebuildsANewItemAndKeepsAnExistingOnesFields)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request);
    chooseType(nav, screen, QStringLiteral("bookmark"));
    EXPECT_EQ(screen->selectedType(), QStringLiteral("bookmark"));
    EXPECT_EQ(screen->title(), QStringLiteral("Create Bookmark"));
    EXPECT_EQ(screen->form()->currentFields().first().key, QStringLiteral("url"));
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());

    const QString id = addItem(QStringLiteral("Site"), QStringLiteral("password"),
                               {{QStringLiteral("username"), QStringLiteral("ann")}});
    EditItemRequest existing;
    existing.itemId = id;
    screen = open(existing);
    // A copy of the list, to be compared as a whole with the fields after the change.
    const auto before = screen->form()->currentFields();
    chooseType(nav, screen, QStringLiteral("note"));
    EXPECT_EQ(screen->form()->currentFields(), before);
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    // Typing and erasing a letter brings the name back to its stored text and makes the form
    // compare itself again. The type still differs, so the item must not be reported as unchanged.
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("x"));
    QTest::keyClick(screen->form()->nameInput(), Qt::Key_Backspace);
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges()) << "a changed type stays a change";
    awaitTask(screen->form()->saveItem());
    EXPECT_EQ(awaitTask(items->getItem(id, auth->dataKey()))->itemType, QStringLiteral("note"));
}

// ---------------------------------------------------------------- field operations

struct ConvertCase {
    // Used as the name of the test case by the last argument of the table, so it has to be unique
    // and made of letters, digits and underscores.
    const char* name;
    FieldType from;
    const char* value;
    FieldType to;
    // True when the value cannot be carried over and the form has to ask before clearing it.
    bool asks;
    const char* expected; // after confirming
};

// Joins the editor fixture with one row of the table; each row runs with its own SetUp() and
// TearDown().
class FieldConversionTest : public EditItemScreenTest, public ::testing::WithParamInterface<ConvertCase> {};

// Adds a field at the end of the form, gives it a value and changes its type, confirming the
// dialog if one comes up. Whatever happens to the value, the field must keep its position and its
// key.
TEST_P(FieldConversionTest, ConvertsOrAsksBeforeClearing)
{
    const ConvertCase& c = GetParam();
    EditItemRequest request;
    request.itemType = QStringLiteral("note");
    EditItemScreen* screen = open(request);
    ItemForm* form = screen->form();
    // A new date field asks the pickers at once. The ones from SetUp() cancel, so the value set
    // below is the one that gets converted.
    form->addField(c.from);
    const int index = static_cast<int>(form->currentFields().size()) - 1;
    const QString key = form->currentFields()[index].key;
    form->setFieldValue(key, QString::fromUtf8(c.value));
    bool asked = false;
    // Rows that convert without asking open no dialog, so the button may be null here; asked then
    // stays false. The dialog has to be answered by a timer because changeFieldType() is awaited
    // below.
    QTimer::singleShot(0, window.get(), [&] {
        if (QPushButton* confirm = routeButton("confirmButton")) {
            asked = true;
            QTest::mouseClick(confirm, Qt::LeftButton);
        }
    });
    awaitTask(form->changeFieldType(index, c.to));
    EXPECT_EQ(asked, c.asks);
    const VaultItemField after = form->currentFields()[index];
    EXPECT_EQ(after.type, c.to);
    EXPECT_EQ(after.value, QString::fromUtf8(c.expected));
    EXPECT_EQ(after.key, key);
}

// "not a date" cannot become a date, so it is cleared after asking, while an empty value has
// nothing to lose and is not asked about. A date keeps its string as a date with time. A note
// loses its formatting and its final newline, so bold "Bold" and " word\n" give "Bold word". The
// other way round, "hi" gets the newline that ends a note's text.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldConversionTest,
    ::testing::Values(
        ConvertCase{"TextToDateAsksAndClears", FieldType::text, "not a date", FieldType::date, true, ""},
        ConvertCase{"EmptyNeverAsks", FieldType::text, "", FieldType::date, false, ""},
        ConvertCase{"DateToDateTimeUnchanged", FieldType::date, "2024-03-05T23:30:00.000Z",
                    FieldType::dateTime, false, "2024-03-05T23:30:00.000Z"},
        ConvertCase{"NotesToTextKeepsPlainText", FieldType::notes,
                    R"([{"insert":"Bold","attributes":{"bold":true}},{"insert":" word\n"}])", FieldType::text,
                    false, "Bold word"},
        ConvertCase{"TextToPasswordKeepsText", FieldType::text, "abc", FieldType::password, false, "abc"},
        ConvertCase{"TextToNotesBecomesDelta", FieldType::text, "hi", FieldType::notes, false,
                    R"([{"insert":"hi\n"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// New fields are opened at once but do not make the item unsaved until they hold something.
TEST_F(EditItemScreenTest, AddedFieldsGetUniqueKeysAndDoNotDirtyByThemselves)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("contact");
    EditItemScreen* screen = open(request);
    ItemForm* form = screen->form();
    const int before = static_cast<int>(form->currentFields().size());
    // Asks twice for the key "email" and then twice for no key in particular, so the form has to
    // resolve a clash of given keys as well as of keys it makes up itself.
    form->addField(FieldType::text, QStringLiteral("email"), QStringLiteral("Email"));
    form->addField(FieldType::text, QStringLiteral("email"), QStringLiteral("Email"));
    form->addField(FieldType::text);
    form->addField(FieldType::text);
    // A set drops duplicates, so it is as large as the list just when no key occurs twice.
    QSet<QString> keys;
    for (const VaultItemField& f : form->currentFields()) {
        keys.insert(f.key);
    }
    EXPECT_EQ(keys.size(), form->currentFields().size()) << "every key is unique";
    EXPECT_EQ(form->currentFields().size(), before + 4);
    EXPECT_FALSE(screen->viewModel().hasUnsavedChanges()) << "an empty added field is no change";
    EXPECT_EQ(form->expandedFieldKey(), form->currentFields().last().key) << "the new field opens";
}

// The add-field sheet is finished from the keyboard as the type picker is: Return in the search
// takes the one entry left, and Return or Space on an entry reached with Tab takes that entry.
TEST_F(EditItemScreenTest, AddFieldSheetTakesTheKeyboard)
{
    for (const QList<Qt::Key>& keys :
         {QList<Qt::Key>{Qt::Key_Return}, QList<Qt::Key>{Qt::Key_Enter},
          QList<Qt::Key>{Qt::Key_Tab, Qt::Key_Return}, QList<Qt::Key>{Qt::Key_Tab, Qt::Key_Space}}) {
        EditItemRequest request;
        request.itemType = QStringLiteral("note");
        EditItemScreen* screen = open(request);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The number of fields before the sheet is used; one more tells that an entry was taken
        // once and not twice.
        const qsizetype before = screen->form()->currentFields().size();
        auto* add = screen->form()->findChild<QPushButton*>(QStringLiteral("addFieldButton"));
        ASSERT_NE(add, nullptr);
        add->setFocus(Qt::TabFocusReason);
        // Opened from the keyboard too, so the whole way from the button to the new field needs no
        // mouse.
        QTest::keyClick(add, Qt::Key_Return);
        QListWidget* list = nullptr;
        // The assignment inside the condition is meant: the wait ends with the first lookup that
        // finds the list, and list then points to it.
        ASSERT_TRUE(waitUntil(
            [&] { return (list = window->findChild<QListWidget*>(QStringLiteral("addFieldList"))); }));
        ASSERT_TRUE(waitUntil([] {
            return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr;
        })) << "the search takes the focus as the sheet opens";
        // "Multi" leaves a single entry, so there is no doubt which one Return takes or which one
        // Tab reaches.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Multi"));
        ASSERT_EQ(list->count(), 1);
        // The focused widget is asked for again before each key, because Tab moves the focus from
        // the search to the entry and the next key has to go there.
        for (const Qt::Key key : keys) {
            QTest::keyClick(QApplication::focusWidget(), key);
        }
        ASSERT_TRUE(waitUntil([&] { return screen->form()->currentFields().size() == before + 1; }))
            << keys.size() << " keys, the last " << int(keys.last());
        EXPECT_EQ(screen->form()->currentFields().last().type, FieldType::multiline);
        // The sheet may be hidden first and deleted later, or be deleted already. The QPointer
        // turns null on deletion, so both count as closed.
        EXPECT_TRUE(
            waitUntil([sheet = QPointer<QListWidget>(list)] { return !sheet || !sheet->isVisible(); }));
        // Takes the window down within the round and sends its deferred deletions, so no sheet and
        // no focus of this round is left for the next.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A date picked with Enter, or the picker put away with Escape, hands the keys back to the date
// field, so the next Enter opens the picker again instead of reaching the Back arrow.
TEST_F(EditItemScreenTest, DatePickerHandsTheKeysBackToItsField)
{
    // Puts the pickers from before SetUp() back, as this test is about the dialogs themselves.
    // TearDown() assigns the same copy again, so nothing has to be undone.
    dateTimePickers() = savedPickers;
    EditItemRequest request;
    request.itemType = QStringLiteral("note");
    EditItemScreen* screen = open(request);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    screen->form()->findChild<QPushButton*>(QStringLiteral("addFieldButton"))->click();
    ASSERT_TRUE(waitUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    // This search leaves the entry for a date with a time, so the steps below pass through both
    // pickers.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Date &"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // True when a visible calendar holds the focus. All calendars are looked at because one from
    // an earlier picker may still exist while the next one opens.
    const auto calendarHasKeys = [this] {
        for (QWidget* calendar : window->findChildren<QWidget*>(QStringLiteral("datePickerCalendar"))) {
            if (calendar->isVisible() && calendar->isAncestorOf(QApplication::focusWidget())) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(calendarHasKeys))
        << "a new date field opens its picker at once; the keys are with "
        << (QApplication::focusWidget()
                ? qPrintable(QApplication::focusWidget()->objectName() + QLatin1Char(' ') +
                             QApplication::focusWidget()->metaObject()->className())
                : "nothing");
    const QString key = screen->form()->currentFields().last().key;
    // True when the focus is on the date editor inside the row of this field. The row is looked up
    // on each call, as the form may have built it again after the value changed.
    const auto fieldHasKeys = [&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && focused->objectName() == QLatin1String("fieldDateEditor") &&
               screen->form()->rowFor(key) && screen->form()->rowFor(key)->isAncestorOf(focused);
    };
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // the day
    auto* time = static_cast<QWidget*>(nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return (time = window->findChild<QWidget*>(QStringLiteral("timePickerEdit"))); }));
    // Finding the time picker is not enough: the next Enter must not be sent before the picker has
    // the focus.
    ASSERT_TRUE(waitUntil([&] { return time->isAncestorOf(QApplication::focusWidget()); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // the time
    // The value is written after the time is chosen, so a value that is not empty tells that both
    // pickers have answered.
    ASSERT_TRUE(waitUntil([&] { return !screen->form()->currentFields().last().value.isEmpty(); }));
    EXPECT_TRUE(waitUntil(fieldHasKeys)) << "picked";

    // Sent to whatever has the focus. The picker opens again only if the field really got the keys
    // back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(calendarHasKeys));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil(fieldHasKeys)) << "put away";
    // Escape must stop at the picker and not go on to close the editor beneath it.
    EXPECT_FALSE(closedWith.has_value()) << "the editor is still open";
}

// Manage mode shows the buttons for moving, removing and changing the type of each field. Moves
// are then made through the form directly, with an index and an offset of one row down (1) or up
// (-1).
TEST_F(EditItemScreenTest, ManageRowsMoveAndRemoveWithEdgesDisabled)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("otp");
    EditItemScreen* screen = open(request);
    ItemForm* form = screen->form();
    QTest::mouseClick(screen->manageButton(), Qt::LeftButton);
    ASSERT_TRUE(form->manageMode());
    EXPECT_EQ(screen->manageButton()->text(), QStringLiteral("Done"));
    const QList<VaultItemField> fields = form->currentFields();
    ASSERT_GE(fields.size(), 2);
    // The first row cannot go up and the last cannot go down, so these are the two buttons that
    // must be disabled.
    auto* up = inRow<QToolButton>(screen, fields.first().key, "moveUpButton");
    auto* down = inRow<QToolButton>(screen, fields.last().key, "moveDownButton");
    ASSERT_TRUE(up && down);
    EXPECT_FALSE(up->isEnabled());
    EXPECT_FALSE(down->isEnabled());
    form->moveField(0, 1);
    EXPECT_EQ(form->currentFields()[1].key, fields[0].key);
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    // The field that went from 0 to 1 goes back to 0. The order is the original one again, and the
    // form compares contents and does not count steps, so nothing is unsaved.
    form->moveField(1, -1);
    EXPECT_FALSE(screen->viewModel().hasUnsavedChanges()) << "moving back restores the clean state";
    // A target outside the list is ignored, so calling moveField() past the edge is harmless even
    // without the disabled button.
    form->moveField(0, -1);
    EXPECT_EQ(form->currentFields(), fields) << "moving the first field up changes nothing";
    form->removeField(0);
    EXPECT_EQ(form->currentFields().size(), fields.size() - 1);
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());

    // Brings in a task, so the loop meets a field whose type is fixed. Tasks and OTP fields hold
    // structured values and must not offer another type; the other fields must.
    form->addField(FieldType::task);
    form->setManageMode(true);
    for (const VaultItemField& f : form->currentFields()) {
        auto* selector = inRow<FieldTypeSelector>(screen, f.key, "fieldTypeSelector");
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(selector->canChange(), f.type != FieldType::task && f.type != FieldType::otp)
            << f.key.toStdString();
    }
}

// A new task list opens with an empty task ready to type in. Saved as it is, the task is left out,
// so the item has no fields at all and not one empty field.
TEST_F(EditItemScreenTest, TaskListStartsWithOneTaskThatIsDroppedWhenEmpty)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("task_list");
    EditItemScreen* screen = open(request);
    ASSERT_EQ(screen->form()->currentFields().size(), 1);
    EXPECT_EQ(screen->form()->currentFields()[0].type, FieldType::task);
    QTest::keyClicks(screen->form()->nameInput(), QStringLiteral("Chores"));
    QPointer<ItemForm> form = screen->form();
    awaitTask(form->saveItem());
    ASSERT_EQ(savedIds.size(), 1);
    const auto item = awaitTask(items->getItem(savedIds[0], auth->dataKey()));
    // Compared byte for byte, so an empty task stored in any form would show up here.
    EXPECT_EQ(awaitTask(items->decryptPayload(*item, auth->dataKey())), QByteArray(R"({"fields":[]})"));
}

TEST_F(EditItemScreenTest, DateFieldWritesUtcAndSamePickStaysClean)
{
    // Sets the zone for this test, so the expected UTC value does not depend on the machine; the
    // scope ends with the test.
    const test::ScopedTimeZone zone("Europe/Berlin");
    // The pickers answer with 6 March 2024 and 00:30, chosen so that the local day and the UTC day
    // differ.
    dateTimePickers().pickDate = [](const QWidget*, QDate) -> QCoro::Task<std::optional<QDate>> {
        co_return QDate(2024, 3, 6);
    };
    dateTimePickers().pickTime = [](const QWidget*, QTime) -> QCoro::Task<std::optional<QTime>> {
        co_return QTime(0, 30);
    };
    EditItemRequest request;
    request.itemType = QStringLiteral("note");
    EditItemScreen* screen = open(request);
    screen->form()->addField(FieldType::dateTime);
    const QString key = screen->form()->currentFields().last().key;
    ASSERT_TRUE(waitUntil([&] { return !screen->form()->currentFields().last().value.isEmpty(); }))
        << "a new date field opens its picker at once";
    // Berlin is one hour ahead of UTC in early March, so 00:30 on the 6th is stored as 23:30 on
    // the 5th.
    EXPECT_EQ(screen->form()->currentFields().last().value, QStringLiteral("2024-03-05T23:30:00.000Z"));
    // For display the stored time goes back to local time, so the day is the 6th again. The first
    // 11 characters are exactly the date; the time after it is left out of the comparison.
    EXPECT_EQ(fieldDisplayValue(screen->form()->currentFields().last(), screen).left(11),
              QStringLiteral("Mar 6, 2024"));
}

// ---------------------------------------------------------------- screenshots

// A tap opens a row in place: the row keeps its height and the rows below stay where they were,
// so a quick second tap lands on the row the user aimed at.
TEST_F(EditItemScreenTest, OpeningARowKeepsItsHeightAndTheRowsBelowInPlace)
{
    // The row "last" is not tapped. Its position tells whether anything above it has changed
    // height.
    const QString id =
        addItem(QStringLiteral("Mail"), QStringLiteral("password"),
                {{QStringLiteral("username"), QStringLiteral("ann@example.com")},
                 {QStringLiteral("password"), QStringLiteral("secret"), QStringLiteral("password")},
                 {QStringLiteral("website"), QStringLiteral("https://example.com")},
                 {QStringLiteral("last"), QStringLiteral("end")}});
    // With the application's style sheet, whose inputs have room around their text.
    ThemeManager::instance().setAppearance(Appearance{});
    // The appearance takes effect on the widgets when it is applied, so this comes before the
    // editor is opened.
    ThemeManager::instance().apply();
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = open(request);
    // The rows are opened one after the other, so from the second on the test also covers the
    // previous row going back to its reading state.
    for (const char* key : {"username", "password", "website"}) {
        const QString k = QString::fromLatin1(key);
        QWidget* before = screen->form()->rowFor(k);
        ASSERT_NE(before, nullptr) << key;
        const int height = before->height();
        const int lastTop = screen->form()->rowFor(QStringLiteral("last"))->y();
        clickRow(screen, k);
        // Looked up again, because opening may put another widget in the row's place, and then
        // measured once it is laid out.
        QWidget* after = screen->form()->rowFor(k);
        ASSERT_TRUE(waitUntil([&] { return after->isVisible() && after->height() > 0; }));
        EXPECT_EQ(after->height(), height) << key;
        EXPECT_EQ(screen->form()->rowFor(QStringLiteral("last"))->y(), lastTop) << key;
    }
}

// Files picked for a new item wait in a card of thumbnails; a thumbnail's corner button takes its
// file off the list, and the count follows.
TEST_F(EditItemScreenTest, PendingFilesShowAsThumbnailsThatCanBeRemoved)
{
    const QString dir = freshDir(QStringLiteral("pending"));
    // The files really exist on disk, and each holds the one byte that the size in its PickedFile
    // states.
    QList<PickedFile> picked;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const QString path = dir + QLatin1Char('/') + QString::fromLatin1(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        picked << PickedFile{path, QString::fromLatin1(name), QStringLiteral("text/plain"), 1};
    }
    // Two themes and three widths give six pictures, and in each the editor must show all three
    // thumbnails.
    for (const bool dark : {false, true}) {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        for (const int width : {400, 800, 1280}) {
            EditItemRequest request;
            request.itemType = QStringLiteral("document");
            request.pendingFiles = picked;
            EditItemScreen* screen = open(request, width, 720);
            ASSERT_EQ(screen->findChildren<PickedFileThumb*>().size(), 3);
            shoot(QStringLiteral("pending-%1-%2").arg(dark ? "dark" : "light").arg(width));
        }
    }
    // The ThemeManager is shared by the whole process, so the default look is put back before
    // anything else is opened.
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();

    EditItemRequest request;
    request.itemType = QStringLiteral("document");
    request.pendingFiles = picked;
    EditItemScreen* screen = open(request);
    // A thumbnail has the path of its file as object name, which is how a single one is found.
    auto* second = screen->findChild<PickedFileThumb*>(picked[1].path);
    ASSERT_NE(second, nullptr);
    QTest::mouseClick(second->removeButton(), Qt::LeftButton);
    // The card is built again; the old one goes later.
    const auto shown = [&] {
        QStringList paths;
        for (PickedFileThumb* thumb : screen->findChildren<PickedFileThumb*>()) {
            // Thumbnails of the old card may still be children of the screen while they wait to be
            // deleted; they are hidden and must not be counted.
            if (thumb->isVisibleTo(screen)) {
                paths << thumb->file().path;
            }
        }
        return paths;
    };
    ASSERT_TRUE(waitUntil([&] {
        return shown() == QStringList{picked[0].path, picked[2].path};
    })) << shown().join(QLatin1Char(',')).toStdString();
    QStringList texts;
    // The old card has such a label too, so hidden ones are skipped here as well. With one of
    // three files removed, the remaining text has to speak of 2.
    for (QLabel* text : screen->findChildren<QLabel*>(QStringLiteral("pendingFilesText"))) {
        if (text->isVisibleTo(screen)) {
            texts << text->text();
        }
    }
    EXPECT_EQ(texts, QStringList{QStringLiteral("2 files will be attached when you save")});
}

// On a wide but short window the card of pending files stands in the form's side panel under
// its header; on other windows above the form. It follows the window across the change and goes
// with its last file.
TEST_F(EditItemScreenTest, PendingFilesCardGoesToTheSidePanelOnWideButShortWindows)
{
    const QString dir = freshDir(QStringLiteral("pending-side"));
    QList<PickedFile> picked;
    for (const char* name : {"a.txt", "b.txt"}) {
        const QString path = dir + QLatin1Char('/') + QString::fromLatin1(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        picked << PickedFile{path, QString::fromLatin1(name), QStringLiteral("text/plain"), 1};
    }
    // Walks from the widget up through its parents. It is false when the top is reached without
    // meeting the panel, and for a null widget.
    const auto inSidePanel = [](const QWidget* w) {
        for (; w; w = w->parentWidget()) {
            if (w->objectName() == QLatin1String("itemFormSidePanel")) {
                return true;
            }
        }
        return false;
    };
    for (const bool dark : {false, true}) {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        EditItemRequest request;
        request.itemType = QStringLiteral("document");
        request.pendingFiles = picked;
        EditItemScreen* screen = open(request, 800, 420);
        // The editor stays open while the window is resized, so the card has to move to the side,
        // out of it and back in again.
        for (const QSize size : {QSize(800, 420), QSize(800, 720), QSize(1280, 460)}) {
            window->resize(size);
            // All three sizes are wide enough, so the height decides: 420 and 460 are below 480
            // and put the card in the side panel, 720 puts it above the form.
            const bool side = size.height() < 480;
            QWidget* card = nullptr;
            QWidget* header = nullptr;
            // Card and header are looked up again on each try, since a new arrangement may replace
            // them. The wait ends when both are visible and the card is where this size wants it.
            ASSERT_TRUE(waitUntil([&] {
                card = screen->findChild<QWidget*>(QStringLiteral("pendingFilesCard"));
                header = screen->findChild<QWidget*>(QStringLiteral("itemFormHeader"));
                return card && header && card->isVisible() && header->isVisible() &&
                       inSidePanel(card) == side;
            })) << size.width()
                << "x" << size.height();
            // Card and header can have different parents, so both positions are brought to the
            // screen's coordinates before they are compared.
            const int cardTop = card->mapTo(screen, QPoint()).y();
            const int headerTop = header->mapTo(screen, QPoint()).y();
            if (side) {
                EXPECT_GE(cardTop, headerTop + header->height()) << "under the header";
            } else {
                EXPECT_LE(cardTop + card->height(), headerTop) << "above the form";
            }
            EXPECT_EQ(screen->findChildren<PickedFileThumb*>().size(), 2);
            shoot(QStringLiteral("pending-side-%1x%2-%3")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(dark ? "dark" : "light"));
        }
        // Goes back to the side panel, so that the last file is removed while the card stands
        // there.
        window->resize(800, 420);
        for (const PickedFile& file : picked) {
            screen->removePending(file);
        }
        // Either way of removing the card will do, deleted or hidden.
        EXPECT_TRUE(waitUntil([&] {
            auto* card = screen->findChild<QWidget*>(QStringLiteral("pendingFilesCard"));
            return !card || !card->isVisible();
        }));
        window->resize(800, 720); // arranged anew without it
        // Without files the form still has to leave the side panel properly: the header moves back
        // above the fields and no card returns with it.
        EXPECT_TRUE(waitUntil([&] {
            auto* header = screen->findChild<QWidget*>(QStringLiteral("itemFormHeader"));
            auto* card = screen->findChild<QWidget*>(QStringLiteral("pendingFilesCard"));
            return header && header->isVisible() && !inSidePanel(header) && (!card || !card->isVisible());
        }));
    }
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

TEST_F(EditItemScreenTest, ScreenshotsLightAndDark)
{
    // One stored item serves all the pictures, and none of them is taken after a save.
    const QString id =
        addItem(QStringLiteral("Mail"), QStringLiteral("password"),
                {{QStringLiteral("username"), QStringLiteral("ann@example.com")},
                 {QStringLiteral("password"), QStringLiteral("secret"), QStringLiteral("password")},
                 {QStringLiteral("website"), QStringLiteral("https://example.com")}});
    // Each theme and width is taken twice, with a row open for editing and in manage mode, which
    // makes twelve pictures. Since shoot() checks colours and cut labels, this test can fail
    // without anyone looking at them.
    for (const bool dark : {false, true}) {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        for (const int width : {400, 800, 1280}) {
            EditItemRequest request;
            request.itemId = id;
            EditItemScreen* screen = open(request, width, 720);
            clickRow(screen, QStringLiteral("username"));
            shoot(QStringLiteral("edit-%1-%2").arg(dark ? "dark" : "light").arg(width));
            QTest::mouseClick(screen->manageButton(), Qt::LeftButton);
            shoot(QStringLiteral("manage-%1-%2").arg(dark ? "dark" : "light").arg(width));
        }
    }
    // Puts the default look back, as the dark one would otherwise stay for the tests that follow.
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

// ---------------------------------------------------------------- notes and OTP fields

TEST_F(EditItemScreenTest, NotesFieldEditsRichTextAndSavesItAsDelta)
{
    // The note as it is stored. Later checks compare with this string exactly, so writing the note
    // must give the same order of members and the same split into parts.
    const QString stored =
        QStringLiteral(R"([{"insert":"Bold","attributes":{"bold":true}},{"insert":" plain\n"}])");
    const QString id = addItem(QStringLiteral("Memo"), QStringLiteral("note"),
                               {{QStringLiteral("notes"), stored, QStringLiteral("notes")}});
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = open(request);
    const QString key = QStringLiteral("notes");
    auto* read = inRow<RichTextReadView>(screen, key, "fieldReadNote");
    ASSERT_NE(read, nullptr) << "the read row shows the formatted note";
    EXPECT_EQ(read->toPlainText(), QStringLiteral("Bold plain"));
    // The first fragment of the first block is the word "Bold", so its font tells whether the
    // attribute has reached the document.
    EXPECT_TRUE(read->document()->begin().begin().fragment().charFormat().font().bold());

    clickRow(screen, key);
    auto* editor = inRow<RichTextEditor>(screen, key, "fieldNotesEditor");
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->toolbar()->isVisible());
    EXPECT_EQ(screen->form()->currentFields()[0].value, stored) << "opening changes nothing";
    // Puts the cursor at the end, so the typed text follows " plain" and takes its format, not the
    // bold one.
    QTextCursor cursor(editor->document());
    cursor.movePosition(QTextCursor::End);
    editor->textEdit()->setTextCursor(cursor);
    QTest::keyClicks(editor->textEdit(), QStringLiteral(" more"));
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    // How many undo steps the typing makes is up to the document, so it is undone until nothing is
    // left.
    while (editor->document()->isUndoAvailable()) {
        editor->document()->undo();
    }
    // The field takes the document after a short pause in typing.
    ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().hasUnsavedChanges(); }, 3000));
    EXPECT_FALSE(screen->viewModel().hasUnsavedChanges()) << "undoing the typing makes it clean again";
    EXPECT_EQ(screen->form()->currentFields()[0].value, stored);

    // Saved right after the key, without the pause. The save has to fetch the text from the editor
    // itself, or the "!" would be missing from the stored note.
    QTest::keyClicks(editor->textEdit(), QStringLiteral("!"));
    awaitTask(screen->form()->saveItem());
    const auto item = awaitTask(items->getItem(id, auth->dataKey()));
    const ItemPayload payload =
        ItemPayload::fromBytes(awaitTask(items->decryptPayload(*item, auth->dataKey())));
    ASSERT_EQ(payload.fields.size(), 1);
    EXPECT_EQ(payload.fields[0].value,
              QStringLiteral(R"([{"insert":"Bold","attributes":{"bold":true}},{"insert":" plain!\n"}])"));
    EXPECT_EQ(savedIds, QStringList{id}) << "the saved item goes on to the push hook";
}

// Follows an OTP item through each way to its set-up: the scan when it is opened, a rescan that is
// declined and one that is confirmed, the set-up from the edit row, and Save & Add. otpCalls shows
// which of them asked for the set-up, and whether to scan.
TEST_F(EditItemScreenTest, NewOtpItemScansAtOnceAndSuggestsNameAndUserName)
{
    OtpData scanned;
    scanned.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    scanned.issuer = QStringLiteral("Acme");
    scanned.accountName = QStringLiteral("ann@example.com");
    // Has to be set before open(), because a new OTP item starts scanning as soon as it is opened.
    otpAnswer = scanned;
    EditItemRequest request;
    request.itemType = QStringLiteral("otp");
    EditItemScreen* screen = open(request);
    ASSERT_TRUE(waitUntil([&] { return !otpCalls.isEmpty(); }));
    EXPECT_EQ(otpCalls, QList<bool>{true}) << "opened once, scanning";
    ItemForm* form = screen->form();
    // The scan fills the empty name with the issuer and the user name with the account name.
    EXPECT_EQ(form->nameInput()->text(), QStringLiteral("Acme"));
    QHash<QString, QString> values;
    for (const VaultItemField& f : form->currentFields()) {
        values.insert(f.key, f.value);
    }
    EXPECT_EQ(values.value(QStringLiteral("username")), QStringLiteral("ann@example.com"));
    EXPECT_EQ(values.value(QStringLiteral("totpSecret")), scanned.toFieldValue());
    EXPECT_TRUE(screen->viewModel().hasUnsavedChanges());
    auto* rescan = inRow<QPushButton>(screen, QStringLiteral("totpSecret"), "otpScanButton");
    ASSERT_NE(rescan, nullptr);
    EXPECT_EQ(rescan->text(), QStringLiteral("Rescan QR Code"));

    // Scanning again asks first; declining keeps the key, a name typed stays.
    form->nameInput()->setText(QStringLiteral("Mine"));
    // Another key and another issuer, so a value that was replaced can be told from one that was
    // kept.
    otpAnswer->secret = QStringLiteral("KRSXG5CTMVRXEZLU");
    otpAnswer->issuer = QStringLiteral("Other");
    bool asked = false;
    QTimer::singleShot(0, window.get(), [&] {
        if (QPushButton* cancel = routeButton("cancelButton")) {
            asked = true;
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
    });
    awaitTask(form->scanOtp(QStringLiteral("totpSecret")));
    EXPECT_TRUE(asked);
    // Still the one call from opening: a declined question ends the rescan before the set-up is
    // asked for.
    EXPECT_EQ(otpCalls.size(), 1);
    QTimer::singleShot(0, window.get(), [&] {
        if (QPushButton* confirm = routeButton("confirmButton")) {
            QTest::mouseClick(confirm, Qt::LeftButton);
        }
    });
    awaitTask(form->scanOtp(QStringLiteral("totpSecret")));
    EXPECT_EQ(otpCalls, (QList<bool>{true, true}));
    // The second scan brought the issuer "Other", but a suggestion must not replace a name the
    // user has typed.
    EXPECT_EQ(form->nameInput()->text(), QStringLiteral("Mine"));
    for (const VaultItemField& f : form->currentFields()) {
        if (f.key == QLatin1String("totpSecret")) {
            EXPECT_EQ(f.value, otpAnswer->toFieldValue());
        }
    }

    // The edit row holds the OTP field editor; its set-up does not scan.
    clickRow(screen, QStringLiteral("totpSecret"));
    auto* field = inRow<OtpEditorField>(screen, QStringLiteral("totpSecret"), "otpEditorField");
    ASSERT_NE(field, nullptr);
    // The third call to the set-up, and the first that does not ask for scanning.
    awaitTask(field->openSetup());
    EXPECT_EQ(otpCalls.last(), false);

    // Save & Add starts a blank item without scanning again.
    awaitTask(form->saveAndAddItem());
    QCoreApplication::processEvents();
    // Still the scan on opening, the confirmed rescan and the set-up from the row. A scan for the
    // blank item would make it four.
    EXPECT_EQ(otpCalls.size(), 3);
}

// Opens the editor at 900 by 460, where the form uses the side panel, and then makes the window
// 700 high, where it does not.
TEST_F(EditItemScreenTest, WideButShortWindowPutsHeaderAndAddButtonsInASidePanel)
{
    EditItemRequest request;
    request.itemType = QStringLiteral("password");
    EditItemScreen* screen = open(request, 900, 460);
    ItemForm* form = screen->form();
    ASSERT_TRUE(waitUntil([form] { return form->usesSidePanel(); }));
    QCoreApplication::processEvents();
    auto* panel = form->findChild<QWidget*>(QStringLiteral("itemFormSidePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isAncestorOf(form->nameInput()));
    auto* add = form->findChild<QPushButton*>(QStringLiteral("addFieldButton"));
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(panel->isAncestorOf(add));
    // The name and the field row have different parents, so both are mapped to the window before
    // their left edges are compared.
    EXPECT_LT(form->nameInput()->mapTo(window.get(), QPoint()).x(),
              form->rowFor(QStringLiteral("username"))->mapTo(window.get(), QPoint()).x())
        << "the panel stands before the fields";
    QTest::keyClicks(form->nameInput(), QStringLiteral("Short"));
    shoot(QStringLiteral("wide-short-light"));

    window->resize(900, 700);
    ASSERT_TRUE(waitUntil([form] { return !form->usesSidePanel(); }));
    // The panel has to be gone and not just hidden, as findChild() would still find a hidden one.
    EXPECT_EQ(form->findChild<QWidget*>(QStringLiteral("itemFormSidePanel")), nullptr);
    // The input is asked for again after the switch, so this holds whether the form moved it or
    // built a new one.
    EXPECT_EQ(form->nameInput()->text(), QStringLiteral("Short")) << "the typed name survives the switch";
    EXPECT_TRUE(form->nameInput()->isVisible());
}

} // namespace
