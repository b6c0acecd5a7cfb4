/*
 * Drives the item detail page, the link picker, the duplication dialog, the updated box and the
 * one-time password widgets against a test vault. The fixture puts a screen into a navigator
 * window and hands it services whose URL opener only records what it gets, and whose clipboard
 * guard runs on a shortened second. Loading, copying and dialogs finish through the event loop, so
 * tests poll with waitUntil before they read widgets. A flow that opens a dialog is started first,
 * the dialog is then worked or dismissed, and the flow's task is awaited last. Several tests also
 * save pictures in both themes.
 */
#include "foundation/l10n/app_localizations.h"
#include "services/app/clipboard_guard.h"
#include "services/app/device_info_service.h"
#include "services/app/device_label_resolver.h"
#include "services/app/device_labels.h"
#include "services/app/device_privacy_platform.h"
#include "services/app/session_state_service.h"
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_reader.h"
#include "shell/home/home_fixture.h"
#include "viewmodels/otp_view_model.h"
#include "widgets/item_detail/duplication_confirmation_dialog.h"
#include "widgets/item_detail/generic_item_detail.h"
#include "widgets/item_detail/item_detail_screen.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/items/item_collection_view.h"
#include "widgets/items/link_selection_screen.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/otp/otp_display_widget.h"
#include "widgets/otp/otp_editor_field.h"
#include "widgets/otp/otp_screen.h"
#include "widgets/otp/otp_setup_dialog.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/theme_manager.h"

#include "qr_sample.h"
#include "support/device_label_doubles.h"
#include "support/picture_checks.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan::test {
namespace {

// Eight digits rather than the six a new set-up starts with, so a widget that ignored the stored
// settings and fell back to its defaults would give a code of the wrong length.
const QString kOtpValue = QStringLiteral(
    R"({"secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","digits":8,"period":30,"algorithm":"SHA1"})");

// Shared ground for the tests that need a vault. Items are added through the base fixture,
// services() wires them to a screen, and show() or showDetail() makes the one window a test works
// on. Screens receive raw pointers to the guard and the view model, so these members must outlive
// the window.
class ItemScreensTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        // The base comes first: the guard below is built on the settingsStore it sets up.
        HomeFixture::SetUp();
        guard = std::make_unique<ClipboardGuard>(
            *settingsStore, privacy, ClipboardGuard::AuthProbe{[] { return false; }, [] { return true; }});
        // One second of the guard lasts 20 ms, so a clearing delay of 30 seconds would pass in 600
        // ms and a test can wait for it.
        guard->setMillisecondsPerSecond(20);
        // The clipboard belongs to the whole process. Text left by an earlier test could end a
        // wait for copied text before this test has copied anything.
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        // The window goes first because its screens hold raw pointers to the view model and the
        // guard. The guard follows, and the base, which owns the settings store the guard was
        // built on, is torn down last.
        window.reset();
        otp.reset();
        guard.reset();
        HomeFixture::TearDown();
    }

    // Builds a fresh set of services for each screen. The guard and the device labels are passed
    // as plain pointers and the opener captures the fixture, so a screen made from this must be
    // gone before TearDown resets the guard.
    ItemDetailScreenServices services()
    {
        ItemDetailScreenServices s;
        s.data = ItemDetailServices{items, links, auth, nullptr, nullptr};
        s.picker.data = LinkSelectionServices{items, search, settingsStore, auth};
        s.clipboard = guard.get();
        s.deviceLabels = &vault->registry().deviceLabels();
        // Reports success without launching a browser. Tests read the opened list to see which
        // links got through, and an address that was refused leaves no entry.
        s.openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        return s;
    }

    // A window with a navigator, the screen as its page.
    template <typename Screen> Screen* show(Screen* screen, int width = 1000, int height = 760)
    {
        // Replacing the window deletes the earlier one together with its screens, so pointers
        // found before a second call to show() or showDetail() must not be used after it.
        window = std::make_unique<QWidget>();
        auto* nav = new Navigator(window.get());
        // The page is in place before the window is sized and shown, so its first shown layout
        // already has the asked width. That matters to the tests of narrow and wide forms.
        nav->push(screen);
        window->resize(width, height);
        window->show();
        QCoreApplication::processEvents();
        return screen;
    }

    // Opens an existing item and returns once its view model holds it. An id that is not in the
    // vault would fail the wait, which is why the missing item test opens its page in another way.
    ItemDetailScreen* showDetail(const QString& id, int width = 1000)
    {
        auto* screen = show(new ItemDetailScreen(services(), id, true, false, [] {}), width);
        // Both conditions are needed: the item alone could be there while a load still runs.
        // EXPECT is used since ASSERT cannot return from a function with a result.
        EXPECT_TRUE(
            waitUntil([screen] { return screen->viewModel().item() && !screen->viewModel().isLoading(); }));
        // Lets the widgets that follow from the loaded item be built and laid out before the
        // caller searches for them.
        QCoreApplication::processEvents();
        return screen;
    }

    // Saves the current window once in the light and once in the dark theme, and checks each
    // picture against the theme. The name "read_view" gives read_view_light.png and
    // read_view_dark.png. A window must be set.
    void shoot(const QString& name)
    {
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            appearance.borderStyle = QStringLiteral("rounded");
            ThemeManager::instance().setAppearance(appearance);
            // The new appearance has to reach the widgets before the grab, or the picture would
            // still show the previous theme.
            ASSERT_TRUE(test::runPendingEvents());
            // The folder is found from the test program's own place, so the pictures land there
            // whatever directory the run was started from.
            const QString dir =
                QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/items");
            QDir().mkpath(dir);
            const QString file = dir + QLatin1Char('/') + name +
                                 (dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png"));
            const QImage picture = window->grab().toImage();
            test::expectDrawnInTheme(*window, picture);
            EXPECT_TRUE(picture.save(file)) << file.toStdString();
        }
        // The theme manager is shared by the whole process. Without this the dark theme with
        // rounded borders would carry over into whatever is drawn next.
        ThemeManager::instance().setAppearance(Appearance{});
    }

    // Searches the whole window, so the first match wins when two widgets share a name, and gives
    // null when there is none. A window must be set.
    template <typename T> T* find(const QString& name) const { return window->findChild<T*>(name); }

    // The link picker once it shows its first result.
    LinkSelectionScreen* loadedPicker()
    {
        // The search is repeated in each poll because the flow that opens the picker may not have
        // created it yet.
        LinkSelectionScreen* picker = nullptr;
        waitUntil([&] {
            picker = window->findChild<LinkSelectionScreen*>();
            return picker && picker->viewModel().hasLoaded() && !picker->viewModel().isLoading();
        });
        // The result of the wait is not looked at, so the state is checked again here. A picker
        // that never finished loading comes back as null, and callers assert on it.
        return picker && picker->viewModel().hasLoaded() ? picker : nullptr;
    }

    // Adds one item with a field for each kind of row the read view builds: three plain rows
    // (website, user name, password), a live code and a task. The task's due date lies in 2020, so
    // it is overdue on any present clock.
    QString addLogin()
    {
        QList<TestField> fields{
            {QStringLiteral("website"), QStringLiteral("github.com")},
            {QStringLiteral("username"), QStringLiteral("ana.silva")},
            {QStringLiteral("password"), QStringLiteral("hunter2"), QStringLiteral("password")},
            {QStringLiteral("totp"), kOtpValue, QStringLiteral("otp")},
            {QStringLiteral("due"),
             QStringLiteral(R"({"text":"Rotate keys","done":false,"dueDate":"2020-01-02T10:00:00.000Z"})"),
             QStringLiteral("task")}};
        return addItem(QStringLiteral("GitHub"), QStringLiteral("password"), fields);
    }

    // Declared before the guard that is built with it, so it is also destroyed after it.
    DevicePrivacyPlatform privacy;
    std::unique_ptr<ClipboardGuard> guard;
    // The view model below is constructed on this session and must go first. TearDown resets the
    // view model, and the order of declaration gives the same result.
    std::unique_ptr<SessionStateService> session;
    std::unique_ptr<OtpViewModel> otp;
    std::unique_ptr<QWidget> window;
    // Addresses the screens asked to open, in the order of the requests.
    QList<QUrl> opened;
};

// Checks the three kinds of rows in turn, and follows one copied password from the row through the
// guard to the cleared clipboard.
TEST_F(ItemScreensTest, ReadViewShowsRowsAndCopiesThroughTheGuard)
{
    const QString id = addLogin();
    ItemDetailScreen* screen = showDetail(id);
    ASSERT_TRUE(screen->fields());
    // Five rows but only three of them DetailRow below: the code and the task have widget classes
    // of their own.
    EXPECT_EQ(screen->fields()->rowCount(), 5);
    // Rows are taken by position here: website, user name, password, the order in which addLogin
    // lists them.
    QList<DetailRow*> rows = window->findChildren<DetailRow*>();
    ASSERT_EQ(rows.size(), 3);
    DetailRow* password = rows[2];
    // Eight bullets for "hunter2", which has seven letters, so the mask does not give away the
    // length.
    EXPECT_EQ(password->shownValue(), QStringLiteral("••••••••"));
    EXPECT_FALSE(password->hasOpenButton());
    EXPECT_TRUE(rows[0]->hasOpenButton());
    EXPECT_FALSE(rows[1]->hasOpenButton()) << "the user name ana.silva reads like a domain but is none";
    rows[0]->openValue();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://github.com")));

    password->copyValue();
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("hunter2"); }));
    // The pending clear shows that the copy went through the guard and not straight to the
    // clipboard. The clipboard must then become empty with no further action.
    EXPECT_TRUE(guard->hasPendingClear());
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text().isEmpty(); }, 10000));

    auto* task = window->findChild<TaskDetailRow*>();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->title(), QStringLiteral("Rotate keys"));
    ASSERT_TRUE(task->due()); // ISO text written by the editor
    EXPECT_TRUE(task->isOverdue());

    auto* code = window->findChild<OtpDisplayWidget*>();
    ASSERT_TRUE(code);
    // Six bullets although this code has eight digits: the hidden form does not follow the stored
    // digit count.
    EXPECT_EQ(code->shownCode(), QStringLiteral("••• •••"));
    code->setVisibleCode(true);
    QCoreApplication::processEvents();
    shoot(QStringLiteral("read_view"));
}

// A name of ten thousand letters: the heading takes one line of the bar, cut with an ellipsis
// as the card is, at every width, and leaves the bar's buttons in place.
TEST_F(ItemScreensTest, AVeryLongNameIsCutToOneLineInTheHeading)
{
    // cut from a longer text: growing a string leaves its new characters unset, any code points
    QString name = QStringLiteral("Longname ").repeated(1112);
    // Nine characters repeated 1112 times make 10,008, so this drops eight. With 1111 repeats the
    // text would have 9,999 characters, one too few.
    name.truncate(10'000);
    ASSERT_EQ(name.size(), 10'000);
    const QString id = addItem(name, QStringLiteral("password"),
                               {{QStringLiteral("username"), QStringLiteral("ana.silva")}});
    for (const int width : {480, 800, 1400}) {
        SCOPED_TRACE(width);
        // Each round makes a new window, so the title and the bar have to be looked up again
        // inside the loop.
        showDetail(id, width);
        auto* title = find<QLabel>(QStringLiteral("detailTitle"));
        auto* bar = find<QWidget>(QStringLiteral("detailTitleBar"));
        ASSERT_TRUE(title && bar);
        // The label still holds the full name, so the shortening belongs to the drawing and not to
        // the text.
        EXPECT_EQ(title->text(), name);
        // Less than two line spacings means one line, while leaving room for the label's margins.
        EXPECT_LT(title->height(), 2 * title->fontMetrics().lineSpacing());
        // The title's rectangle is moved into the bar's coordinates first; its own rectangle
        // starts at zero and would say nothing about its place in the bar.
        EXPECT_TRUE(bar->rect().contains(QRect(title->mapTo(bar, QPoint(0, 0)), title->size())));
        EXPECT_FALSE(title->wordWrap());
        shoot(QStringLiteral("long_name_%1").arg(width));
    }
}

TEST_F(ItemScreensTest, RichTextNotesReadFormattedOpenLinksAndCopyAsPlainText)
{
    // One piece of each sort: plain words, a bold word, a web link and a link to a local file. The
    // last two look alike to the reader, but only the first of them may open.
    const QString note =
        QStringLiteral(R"([{"insert":"Call "},{"insert":"now","attributes":{"bold":true}},{"insert":" "},)"
                       R"({"insert":"site","attributes":{"link":"https://example.com"}},{"insert":" "},)"
                       R"({"insert":"bad","attributes":{"link":"file:///etc/passwd"}},{"insert":"\n"}])");
    const QString id =
        addItem(QStringLiteral("Memo"), QStringLiteral("note"),
                {{QStringLiteral("notes"), note, QStringLiteral("notes")},
                 {QStringLiteral("plain"), QStringLiteral("[not json]"), QStringLiteral("notes")}});
    showDetail(id);
    QList<DetailRow*> rows = window->findChildren<DetailRow*>();
    ASSERT_EQ(rows.size(), 2);
    auto* rich = qobject_cast<RichTextReadView*>(rows[0]->richView());
    ASSERT_TRUE(rich);
    // The note ends in a line break that is missing from this text. The copy checked further down
    // does keep it.
    EXPECT_EQ(rich->toPlainText(), QStringLiteral("Call now site bad"));
    // One pixel is allowed for the rounding of the document's fractional height.
    EXPECT_GE(rich->viewport()->height() + 1, qRound(rich->document()->size().height()))
        << "the whole text shows, with no inner space of an input";
    auto* odd = qobject_cast<RichTextReadView*>(rows[1]->richView());
    ASSERT_TRUE(odd) << "bracketed text goes through the rich view";
    // Text that starts with a bracket but does not parse is shown exactly as it was stored.
    EXPECT_EQ(odd->toPlainText(), QStringLiteral("[not json]"));

    const auto clickOn = [&](const QString& word) {
        // The position after the word's first letter lies inside the word. "site" starts at 9 in
        // "Call now site bad", so the cursor goes to 10, clear of the space before it.
        const int at = static_cast<int>(rich->toPlainText().indexOf(word)) + 1;
        QTextCursor c(rich->document());
        c.setPosition(at);
        const QPoint p = rich->cursorRect(c).center();
        // The cursor rectangle is given in the viewport's coordinates, so the click goes to the
        // viewport and not to the view around it.
        QTest::mouseClick(rich->viewport(), Qt::LeftButton, {}, p);
        QCoreApplication::processEvents();
    };
    clickOn(QStringLiteral("site"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://example.com")));
    clickOn(QStringLiteral("bad"));
    // The count staying at 1 is the check: the click on the file link added nothing to the list.
    EXPECT_EQ(opened.size(), 1) << "only http, https and mailto links open";
    clickOn(QStringLiteral("Call"));
    // A click on plain words copies the whole note, not the word under the pointer, and the bold
    // and the links are dropped.
    ASSERT_TRUE(waitUntil(
        [] { return QGuiApplication::clipboard()->text() == QStringLiteral("Call now site bad\n"); }));
    shoot(QStringLiteral("read_view_rich_notes"));
}

// An item opened on a page of its own (a narrow window, the codes screen) covers everything else,
// so it keeps its way back whatever it shows: while its item loads, and when the item is not
// there, Back closes the page.
TEST_F(ItemScreensTest, AnItemPageKeepsItsWayBackWhileItLoadsAndWhenItsItemIsMissing)
{
    QWidget* host = show(new QWidget, 480, 800);
    Navigator* nav = Navigator::of(host);
    ASSERT_TRUE(nav);
    // The task stays open as long as the page does, so it is kept here and awaited only after Back
    // has closed the page.
    auto opening = ItemDetailScreen::open(host, services(), QStringLiteral("no-such-item"));
    auto* screen = find<ItemDetailScreen>(QStringLiteral("itemDetailScreen"));
    ASSERT_TRUE(screen);
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("backButton")))
        << "loading " << screen->viewModel().isLoading();
    ASSERT_TRUE(waitUntil([this] { return find<QWidget>(QStringLiteral("itemNotFound")) != nullptr; }));
    // Widgets handed to deleteLater can still be found by name until their deletion is delivered.
    // Flushing it makes sure the button found next belongs to the page now shown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* back = find<QToolButton>(QStringLiteral("backButton"));
    ASSERT_TRUE(back);
    // Until the layout has given the button a size, the centre of its rectangle is no point a
    // click could hit.
    ASSERT_TRUE(waitUntil([back] { return back->isVisible() && !back->rect().isEmpty(); }));
    QTest::mouseClick(back, Qt::LeftButton, {}, back->rect().center());
    // The count falls to zero although show() pushed the host page, so that base page is not part
    // of it.
    EXPECT_TRUE(waitUntil([nav] { return nav->openRouteCount() == 0; }));
    test::awaitTask(std::move(opening));
}

// Goes from a short window to a tall one and back, to see which form the actions take and what the
// panel remembers in between.
TEST_F(ItemScreensTest, WideButShortWindowShowsActionsInACollapsibleSidePanel)
{
    const QString id = addLogin();
    // Uses show() directly, since showDetail() takes a width but no height and this form depends
    // on the window being only 470 high.
    auto* screen = show(new ItemDetailScreen(services(), id, false, false, {}), 700, 470);
    ASSERT_TRUE(
        waitUntil([screen] { return screen->viewModel().item() && !screen->viewModel().isLoading(); }));
    QCoreApplication::processEvents();
    // Clears away widgets replaced during loading, so the check for a missing bottom bar does not
    // find one that is merely waiting to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* panel = find<SidePanelLayout>(QStringLiteral("detailSidePanel"));
    ASSERT_TRUE(panel);
    EXPECT_EQ(find<QWidget>(QStringLiteral("detailActions")), nullptr) << "no bottom bar beside the panel";
    EXPECT_TRUE(panel->isCollapsed()) << "panels start closed";
    panel->setOpen(true);
    QCoreApplication::processEvents();
    shoot(QStringLiteral("detail_side_panel"));

    // The open state lasts for the run, for every item detail.
    window->resize(1000, 760);
    ASSERT_TRUE(waitUntil([this] { return find<QWidget>(QStringLiteral("detailActions")) != nullptr; }));
    // The old panel may still be waiting for its deletion after the bottom bar has appeared;
    // without the flush the next check could find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(find<QWidget>(QStringLiteral("detailSidePanel")), nullptr);
    window->resize(700, 470);
    ASSERT_TRUE(
        waitUntil([this] { return find<SidePanelLayout>(QStringLiteral("detailSidePanel")) != nullptr; }));
    // The panel was built anew after the resize, so being open cannot come from the old widget. It
    // comes from the state kept under the panel's key.
    EXPECT_FALSE(find<SidePanelLayout>(QStringLiteral("detailSidePanel"))->isCollapsed());
    // That state is static and would outlast this test. Removing the key lets the next panel start
    // closed again, as the check near the start of this test expects.
    SidePanelLayout::openByKey().remove(QStringLiteral("item_detail"));
}

// Runs the widget without a window and on a clock the test holds, so the digits and the remaining
// seconds are exact.
TEST_F(ItemScreensTest, LiveCodeCountsDownOnAFakeClockAndCopiesDigits)
{
    qint64 now = 1'111'111'135'000; // 25 s into a period
    OtpDisplayWidget code(kOtpValue, std::nullopt, QStringLiteral("TOTP"), false, false, guard.get());
    // The clock is captured by reference, so changing the variable moves the time for this widget
    // and for the second one below.
    code.setTotpService(TotpService([&now] { return now; }));
    code.setVisibleCode(true);
    // 25 seconds into a period of 30 leaves 5, and that already counts as urgent. The later check
    // at 6 seconds does not, which pins the border between the two.
    EXPECT_EQ(code.remainingSeconds(), 5);
    EXPECT_TRUE(code.ring()->isUrgent());
    // Eight digits are shown as four and four. The gap is for reading only: the copy further down
    // has none.
    EXPECT_EQ(code.shownCode(), QStringLiteral("1405 0471"));
    // One second back is 24 seconds into the same period, so 6 seconds remain and the code stays
    // the same.
    now -= 1000;
    code.setVisibleCode(false);
    EXPECT_EQ(code.shownCode(), QStringLiteral("••• •••"));
    code.setVisibleCode(true);
    EXPECT_EQ(code.remainingSeconds(), 6);
    EXPECT_FALSE(code.ring()->isUrgent());
    code.copyCode();
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("14050471"); }));

    // Out-of-range stored values compute with 6 digits every 30 s instead of failing.
    OtpDisplayWidget odd(QStringLiteral(R"({"secret":"GEZDGNBVGY3TQOJQ","digits":0,"period":0})"),
                         std::nullopt, QString(), true, true, nullptr);
    odd.setTotpService(TotpService([&now] { return now; }));
    odd.setVisibleCode(true);
    EXPECT_EQ(odd.code().size(), 6);
    // Six seconds left at 24 seconds into the period confirms the 30 second period that replaced
    // the stored zero.
    EXPECT_EQ(odd.remainingSeconds(), 6);

    OtpDisplayWidget broken(QStringLiteral("{not json"), std::nullopt, QString(), false, false, nullptr);
    // A value that cannot be read leaves the widget hidden instead of showing an error or an empty
    // code.
    EXPECT_FALSE(broken.hasData());
    EXPECT_TRUE(broken.isHidden());
}

// The otp field of an entry a KeePass file kept as a short seed, as the import writes it.
QString kdbxSeedValue()
{
    // The smallest document the parser needs here: one entry with a title and a seed in lower case
    // with a space. Running it through the real parser keeps the case tied to what an import
    // stores.
    const QByteArray xml =
        "<KeePassFile><Meta/><Root><Group><Entry><String><Key>Title</Key><Value>Old</Value>"
        "</String><String><Key>TOTP Seed</Key><Value>jbsw y3dp</Value></String>"
        "</Entry></Group></Root></KeePassFile>";
    // The stream is there because the payload needs one; the XML above marks no value as
    // protected.
    KdbxPayload payload{xml, KdbxProtectedStream::create(0, {})};
    const QList<ParsedItem> items = KdbxEntryParser().parse(payload, QStringLiteral("Untitled")).toItems();
    // An empty result means that nothing was parsed. The test that uses it asserts that the value
    // is not empty, so a failed import cannot pass as a field without a code.
    return items.isEmpty() ? QString()
                           : QString::fromStdString(items[0].fields[0]["value"].get<std::string>());
}

// The item page shows a live code for every form a one-time password reaches the vault in: its
// settings, an otpauth address, or a bare secret an import or an older version left as it was.
TEST_F(ItemScreensTest, ReadViewShowsTheCodeOfEveryStoredOtpForm)
{
    // A stored value with the secret and digit count that should be read from it. The secret is in
    // the normal form, upper case without spaces. Where it is empty the digits are not used.
    struct Case {
        const char* name;
        QString value;
        QString secret; // empty: the field shows nothing
        int digits;
    };
    // The address asks for 8 digits and gets them, while the bare secrets fall back to 6. The last
    // three show nothing: a counter-based address, a text with 1, 8 and 9, which Base32 does not
    // have, and JSON that stops in the middle.
    const QList<Case> cases{
        {"settings", kOtpValue, QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), 8},
        {"uri", QStringLiteral("otpauth://totp/Work:ann?secret=jbakq3syrdoz7pza&digits=8"),
         QStringLiteral("JBFHX9CSUMMI2IFV"), 8},
        {"bareSecret", QStringLiteral("  jbsw y3dp ehpk 3pxp "), QStringLiteral("JBFHX9CSUMMI2IFV"), 6},
        {"kdbxSeed", kdbxSeedValue(), QStringLiteral("JBSWY3DP"), 6},
        {"hotpUri", QStringLiteral("otpauth://hotp/x?secret=JBSWY3DP&counter=1"), QString(), 0},
        {"notBase32", QStringLiteral("secret 1189"), QString(), 0},
        {"brokenJson", QStringLiteral(R"({"secret":)"), QString(), 0},
    };
    constexpr qint64 kNow = 1'111'111'135'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.value.isEmpty());
        const QString id = addItem(QString::fromLatin1(c.name), QStringLiteral("password"),
                                   {{QStringLiteral("totp"), c.value, QStringLiteral("otp")}});
        showDetail(id);
        auto* code = window->findChild<OtpDisplayWidget*>();
        ASSERT_TRUE(code);
        if (c.secret.isEmpty()) {
            // The widget exists for an unreadable value too; it is hidden, not left out.
            EXPECT_FALSE(code->hasData());
            EXPECT_TRUE(code->isHidden());
            continue;
        }
        EXPECT_TRUE(code->isVisibleTo(window.get()));
        code->setTotpService(TotpService([] { return kNow; }));
        code->setVisibleCode(true);
        // The expected code is worked out from the normalised secret, so this checks how each form
        // is read. The arithmetic itself is checked against fixed digits in the live code test.
        EXPECT_EQ(code->code(), TotpService::codeAt(c.secret, c.digits, 30, QStringLiteral("SHA1"), kNow));
        EXPECT_EQ(code->code().size(), c.digits);
    }
}

// Editing such a field starts from the secret it holds, and a set-up rewrites it as settings.
TEST_F(ItemScreensTest, OtpEditorReadsABareSecretAndSavesItAsSettings)
{
    // Receives what the field hands to the set-up. The opener below returns the same data at once,
    // like a user who saves without changing anything.
    std::optional<OtpData> offered;
    QString changed;
    OtpEditorField field(
        QStringLiteral("jbsw y3dp"), QStringLiteral("TOTP"),
        OtpEditorField::Callbacks{[&changed](const QString& value) { changed = value; }, {}, {}},
        [&offered](QWidget*, std::optional<OtpData> initial) -> QCoro::Task<std::optional<OtpData>> {
            offered = initial;
            co_return initial;
        });
    ASSERT_TRUE(field.data());
    field.setObscured(false);
    // The field shows the secret in upper case and without the space before any set-up has run, so
    // the clean-up happens on reading.
    EXPECT_EQ(field.shownText(), QStringLiteral("JBSWY3DP"));
    awaitTask(field.openSetup());
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->secret, QStringLiteral("JBSWY3DP"));
    // The saved value is the settings form of the same secret, although the field started from a
    // bare one.
    EXPECT_EQ(changed, offered->toFieldValue());
}

// Follows a link from the picker to the stored record and the page, then tries to add it a second
// time.
TEST_F(ItemScreensTest, LinkTwoItemsThroughThePickerAndUnlink)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"),
                              {{QStringLiteral("content"), QStringLiteral("a")}});
    const QString b = addItem(QStringLiteral("Bravo"), QStringLiteral("note"),
                              {{QStringLiteral("content"), QStringLiteral("b")}});
    ItemDetailScreen* screen = showDetail(a);
    // The flow is started but not awaited: it ends when the picker does, so the picker has to be
    // worked first.
    auto flow = screen->addRelatedFlow();
    LinkSelectionScreen* picker = loadedPicker();
    ASSERT_TRUE(picker);
    ASSERT_EQ(picker->viewModel().filteredItems().size(), 1); // Alpha itself is not offered
    QCoreApplication::processEvents();
    QListView* view = picker->collection()->view();
    // Two items exist and the open one is left out, so the first row must be Bravo. One click both
    // chooses it and ends the picker.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->model()->index(0, 0)).center());
    awaitTask(std::move(flow));
    // The flow can end before the page has read the link back, so both the model and its view are
    // waited for.
    ASSERT_TRUE(
        waitUntil([&] { return screen->viewModel().linkedItems().size() == 1 && screen->linkedView(); }));
    EXPECT_EQ(awaitTask(links->getForwardLinks(a)).at(0).toId, b);
    shoot(QStringLiteral("linked"));

    // Linking the same item again is refused.
    EXPECT_FALSE(awaitTask(screen->viewModel().addLink(b)));
}

// Uses enough items for the list to scroll, then changes the order to force a reload while it
// stands away from the top.
TEST_F(ItemScreensTest, PickerKeepsItsScrollPositionThroughReloads)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"));
    for (int i = 0; i < 60; ++i) {
        // Padding to two digits, as in "Item 07", makes the order by name the same as the order by
        // number.
        addItem(QStringLiteral("Item %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("note"));
    }
    ItemDetailScreen* screen = showDetail(a);
    auto flow = screen->addRelatedFlow();
    LinkSelectionScreen* picker = loadedPicker();
    ASSERT_TRUE(picker);
    QListView* view = picker->collection()->view();
    // The scroll range appears only after the rows are laid out. Scrolling before that would leave
    // the position at zero and prove nothing.
    ASSERT_TRUE(waitUntil([&] { return view->verticalScrollBar()->maximum() > 200; }));
    EXPECT_EQ(picker->scrollKey(), QStringLiteral("link_selection_list"));
    // A triggered action reports itself as a user's scrolling does; setting the value directly
    // would not send that signal.
    view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    ASSERT_TRUE(waitUntil([&] { return view->verticalScrollBar()->value() > 0; }));
    const int place = view->verticalScrollBar()->value();
    // Reversing the order keeps the number of rows, so the old position is still a valid one after
    // the reload.
    awaitTask(picker->viewModel().setSortOption(SortOption::nameDesc));
    ASSERT_TRUE(runPendingEvents()); // the list rebuilt from the reload
    EXPECT_EQ(view->verticalScrollBar()->value(), place) << "a reload keeps the place";
    // The flow waits for the picker. Closing it without a choice is what lets the await on the
    // next line finish.
    closeRoute(picker);
    awaitTask(std::move(flow));
}

// Covers the way with the box ticked: the copy must bring the source's link with it.
TEST_F(ItemScreensTest, DuplicateWithLinksFromTheDialog)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"),
                              {{QStringLiteral("content"), QStringLiteral("a")}});
    const QString b = addItem(QStringLiteral("Bravo"), QStringLiteral("note"));
    awaitTask(links->addLink(a, QStringLiteral("related_to"), b));
    ItemDetailScreen* screen = showDetail(a);
    ASSERT_TRUE(screen->action(QStringLiteral("duplicateButton")));
    auto flow = screen->duplicateFlow();
    DuplicationConfirmationDialog* dialog = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = window->findChild<DuplicationConfirmationDialog*>()) != nullptr; }));
    shoot(QStringLiteral("duplicate_dialog"));
    dialog->includeBox()->setChecked(true);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    awaitTask(std::move(flow));
    const QList<VaultItem> all = awaitTask(items->getAllItems(auth->dataKey()));
    // The two items that were added and the copy: duplicating leaves the source in place.
    ASSERT_EQ(all.size(), 3);
    // The copy's id is not known beforehand, so it is found by its name, the source's name with
    // "Copy" added.
    QString copyId;
    for (const VaultItem& item : all) {
        if (item.itemName == QStringLiteral("Alpha Copy")) {
            copyId = item.id;
        }
    }
    ASSERT_FALSE(copyId.isEmpty());
    EXPECT_EQ(awaitTask(links->getForwardLinks(copyId)).size(), 1);
    EXPECT_EQ(screen->viewModel().itemId(), a); // the page stays on the source
}

// The duplication dialog from the keyboard: it opens on Duplicate, Tab reaches the check box,
// Space ticks it and Enter there duplicates as the button does.
TEST_F(ItemScreensTest, DuplicateDialogIsFinishedFromTheKeyboard)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"));
    const QString b = addItem(QStringLiteral("Bravo"), QStringLiteral("note"));
    awaitTask(links->addLink(a, QStringLiteral("related_to"), b));
    ItemDetailScreen* screen = showDetail(a);
    window->activateWindow();
    // The application has no focus widget while none of its windows is active, so the focus checks
    // below need this first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto flow = screen->duplicateFlow();
    DuplicationConfirmationDialog* dialog = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = window->findChild<DuplicationConfirmationDialog*>()) != nullptr; }));
    // The dialog gets its focus after it has been created, so finding it is not enough: a Tab sent
    // too early would start from another widget.
    ASSERT_TRUE(waitUntil([&] {
        return QApplication::focusWidget() ==
               dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"));
    }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), dialog->includeBox());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(dialog->includeBox()->isChecked());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    awaitTask(std::move(flow));
    const QList<VaultItem> all = awaitTask(items->getAllItems(auth->dataKey()));
    // A third item shows that Enter on the check box confirmed the dialog and did not just toggle
    // the box again.
    ASSERT_EQ(all.size(), 3);
    for (const VaultItem& item : all) {
        if (item.itemName == QStringLiteral("Alpha Copy")) {
            EXPECT_EQ(awaitTask(links->getForwardLinks(item.id)).size(), 1);
        }
    }
}

// Who changed an item last, as the updated box names them.
TEST(ItemUpdatedBoxText, NamesTheLabelTheContactOrTheDevice)
{
    // Stands in for the app's lists: this device, one paired laptop and one contact. The sources
    // are filled in completely before the resolver is made from them.
    DeviceLabelSources sources;
    sources.thisDeviceName = QStringLiteral("Desk");
    sources.thisDeviceId = QStringLiteral("this-device");
    sources.pairedDevices = [] {
        return QList<DeviceLabelSources::PairedDevice>{{QStringLiteral("laptop"), QStringLiteral("Laptop")}};
    };
    sources.contactById = [](const QString& id) -> std::optional<DeviceLabelSources::Contact> {
        if (id == QLatin1String("ann-phone")) {
            // The contact has both a name and an address, so the expected text can show that the
            // address is the one used.
            return DeviceLabelSources::Contact{QStringLiteral("Ann"), QStringLiteral("ann@example.org")};
        }
        return std::nullopt;
    };
    const DeviceLabelResolver devices(sources);
    const AppLocalizations l10n = AppLocalizations::english();
    const QString format = QStringLiteral("dd/MM/yyyy HH:mm");
    // Made in local time, as the text is, so the expected 14:30 holds in whatever time zone the
    // test runs.
    const qint64 at = QDateTime(QDate(2025, 1, 5), QTime(14, 30)).toMSecsSinceEpoch();
    const QString when = QStringLiteral("05/01/2025 at 14:30");
    struct Case {
        const char* name;
        std::optional<QString> deviceId;
        std::optional<QString> label;
        std::optional<qint64> lastModified;
        QString expected;
    };
    const QString dot = QStringLiteral(" \u00B7 ");
    // Each case differs in where the name comes from. The user's own devices get a short code
    // after the name, contacts and stored labels do not. An empty label counts as none, as
    // ThisDevice shows, and without a time nothing else is named, even if the device is known.
    for (const Case& c : {
             Case{"NoTime", QStringLiteral("laptop"), std::nullopt, std::nullopt,
                  QStringLiteral("Update details unavailable")},
             Case{"NoDevice", std::nullopt, std::nullopt, at, QStringLiteral("Updated ") + when},
             Case{"ContactsEmail", QStringLiteral("ann-phone"), std::nullopt, at,
                  QStringLiteral("Updated by ann@example.org") + dot + when},
             Case{"OwnDevice", QStringLiteral("laptop"), std::nullopt, at,
                  QStringLiteral("Updated by Laptop") + dot + deviceShortCode(QStringLiteral("laptop")) +
                      dot + when},
             Case{"ThisDevice", QStringLiteral("this-device"), QString(), at,
                  QStringLiteral("Updated by Desk") + dot + deviceShortCode(QStringLiteral("this-device")) +
                      dot + when},
             Case{"LabelWins", QStringLiteral("ann-phone"), QStringLiteral("Pat"), at,
                  QStringLiteral("Updated by Pat") + dot + when},
         }) {
        EXPECT_EQ(ItemUpdatedBox::describe(c.deviceId, c.label, c.lastModified, format, l10n,
                                           QStringLiteral("en"), devices),
                  c.expected)
            << c.name;
    }
}

// A box made before this device's identity answered names this device once it does, and so does
// the collapsed side panel's line for it.
TEST(ItemUpdatedBoxText, NamesThisDeviceOnceItsIdentityAnswers)
{
    // Holds back its answers until release() is called, which gives the test a stretch in which
    // the device id is not yet known. It is declared first because the services below are built on
    // it and must be destroyed before it.
    HeldSecureStore store;
    store.preset(QString::fromLatin1(DeviceInfoService::kDeviceIdKey), QStringLiteral("this-device"));
    DeviceInfoService device(store);
    DeviceLabels labels(device, std::make_unique<ListedDevices>());
    const qint64 at = QDateTime(QDate(2025, 1, 5), QTime(14, 30)).toMSecsSinceEpoch();
    auto* box = new ItemUpdatedBox(labels, QStringLiteral("this-device"), at, std::nullopt,
                                   QStringLiteral("dd/MM/yyyy HH:mm"));
    SidePanelLayout::Options options;
    options.collapsible = true;
    options.indicators << updatedIndicator(*box);
    SidePanelLayout panel(new QWidget, box, options);
    auto* indicator = panel.strip()->findChild<QToolButton*>();
    ASSERT_TRUE(indicator);
    // The tool tip is written as HTML, so it is turned into plain text before it is compared with
    // the box.
    const auto tip = [indicator] {
        return QTextDocumentFragment::fromHtml(indicator->toolTip()).toPlainText();
    };
    const QString code = deviceShortCode(QStringLiteral("this-device"));
    const QString named =
        QString::fromLatin1(DeviceInfoService::kDefaultDeviceName) + QStringLiteral(" \u00B7 ") + code;
    // Before the answer the box can already show the short code, which needs only the id, but not
    // yet the device's name.
    EXPECT_TRUE(box->text().contains(code)) << box->text().toStdString();
    EXPECT_FALSE(box->text().contains(named)) << box->text().toStdString();
    EXPECT_EQ(tip(), box->text());

    store.release();
    EXPECT_TRUE(waitUntil([&] { return box->text().contains(named); })) << box->text().toStdString();
    // The visible label and the panel's tool tip are compared as well, since either could keep the
    // old text while the box's own text moved on.
    EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("updatedText"))->text(), box->text());
    EXPECT_EQ(tip(), box->text());
}

// The time after "at" is 12-hour where the date format says "h:mm a", 24-hour where it says HH:mm.
TEST(ItemUpdatedBoxText, TheTimeFollowsTheDateFormatsClock)
{
    const AppLocalizations l10n = AppLocalizations::english();
    const qint64 at = QDateTime(QDate(2025, 1, 5), QTime(14, 30)).toMSecsSinceEpoch();
    // An empty expected text means that only the clock is checked for that format, not the whole
    // wording.
    for (const auto& [format, expected] :
         {std::pair{"MM/dd/yyyy h:mm a", "01/05/2025 at 2:30\u202fPM"}, std::pair{"MMM d, yyyy h:mm a", ""},
          std::pair{"dd/MM/yyyy HH:mm", "05/01/2025 at 14:30"},
          std::pair{"yyyy-MM-dd HH:mm", "2025-01-05 at 14:30"}}) {
        QString text = formatUpdatedAt(at, QString::fromLatin1(format), l10n, QStringLiteral("en"));
        const bool twelve = QString::fromLatin1(format).contains(QLatin1String("h:mm a"));
        EXPECT_EQ(text.endsWith(QLatin1String("PM")), twelve) << format << ": " << text.toStdString();
        EXPECT_EQ(text.contains(QLatin1String("14:30")), !twelve) << format << ": " << text.toStdString();
        if (*expected) {
            // The space before PM may be a narrow no-break one or a plain one, depending on the
            // locale data, so both sides are brought to the plain form. This changes the text in
            // place and therefore comes after the other checks.
            EXPECT_EQ(text.replace(QChar(0x202F), QLatin1Char(' ')),
                      QString::fromUtf8(expected).replace(QChar(0x202F), QLatin1Char(' ')))
                << format;
        }
    }
}

// Begins at 599 wide with the menu button and widens the same window, so the actions have to be
// rebuilt without opening the item again.
TEST_F(ItemScreensTest, NarrowWindowMovesActionsIntoTheMenu)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"));
    ItemDetailScreen* screen = showDetail(a, 599);
    EXPECT_TRUE(screen->action(QStringLiteral("menuButton")));
    EXPECT_FALSE(screen->action(QStringLiteral("copyAllButton")));
    window->resize(700, 760);
    QCoreApplication::processEvents();
    EXPECT_TRUE(waitUntil([&] { return screen->action(QStringLiteral("copyAllButton")) != nullptr; }));
}

// The menu of the button at the window's end opens inside the window, not hanging over its edge.
TEST_F(ItemScreensTest, TheMenuOfANarrowWindowOpensInsideIt)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"));
    showDetail(a, 480);
    QToolButton* button = window->findChild<QToolButton*>(QStringLiteral("menuButton"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QMenu* menu = nullptr;
    // An open menu is a window of its own, so it is taken from the application as the active
    // popup.
    ASSERT_TRUE(waitUntil([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }));
    // The menu's geometry is in screen coordinates, so the window's rectangle is brought there too
    // before the two are compared.
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    EXPECT_TRUE(inside.contains(menu->geometry()))
        << "menu at " << menu->geometry().x() << "," << menu->geometry().y() << " " << menu->width() << "x"
        << menu->height() << " in a window of " << inside.width();
    // Still below the button it belongs to.
    EXPECT_GE(menu->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y());
    // An open popup belongs to the application, so it is closed here and not left for the next
    // test to find.
    menu->close();
}

// The screen may go while its menu is open (the item deleted by a sync, the window closed): the
// menu goes with it, and nothing of the menu runs on the screen afterwards.
TEST_F(ItemScreensTest, ScreenThatGoesWhileItsMenuIsOpenTakesTheMenuAlong)
{
    const QString a = addItem(QStringLiteral("Alpha"), QStringLiteral("note"));
    showDetail(a, 599);
    QToolButton* button = window->findChild<QToolButton*>(QStringLiteral("menuButton"));
    ASSERT_TRUE(button);
    // Turns null by itself when the menu is deleted, which is how the test notices that without
    // touching a dead object.
    QPointer<QMenu> menu;
    QTimer watch;
    watch.setInterval(5);
    // Runs from whatever event loop turns while the menu is open.
    QObject::connect(&watch, &QTimer::timeout, [this, &menu, &watch] {
        if (auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            // Stopped before the window goes, so that a loop turning during the deletion cannot
            // bring the timer in here a second time.
            watch.stop();
            menu = open;
            EXPECT_EQ(menu->objectName(), QStringLiteral("itemDetailMenuPopup"));
            window.reset();
        }
    });
    // Has to run before the click, because the click may not return while the menu is open.
    watch.start();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !window; }));
    ASSERT_TRUE(waitUntil([&] { return menu.isNull(); }));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// Takes the view model through order, search, session and cache, and then puts the screen on top
// of it.
TEST_F(ItemScreensTest, OtpSectionListsCodesAndSearchesLabels)
{
    addLogin();
    addItem(QStringLiteral("Bank"), QStringLiteral("otp"),
            {{QStringLiteral("code"), kOtpValue, QStringLiteral("otp")},
             {QStringLiteral("empty"), QString(), QStringLiteral("otp")}});
    addItem(QStringLiteral("Plain"), QStringLiteral("note"),
            {{QStringLiteral("content"), QStringLiteral("x")}});
    session = std::make_unique<SessionStateService>(settingsStore);
    otp = std::make_unique<OtpViewModel>(*items, *auth, *settingsStore, *session);
    ASSERT_TRUE(waitUntil([&] { return otp->hasLoaded() && !otp->isLoading(); }));
    // Three items and three otp fields give two entries: the empty field of Bank is left out and
    // Plain has none.
    ASSERT_EQ(otp->entries().size(), 2);
    EXPECT_EQ(otp->entries()[0].item.displayName(), QStringLiteral("Bank"));
    otp->setSortOption(SortOption::nameDesc);
    EXPECT_EQ(otp->entries()[0].item.displayName(), QStringLiteral("GitHub"));
    EXPECT_EQ(setting(QStringLiteral("otp_sort_option")), QStringLiteral("nameDesc"));
    // Upper case finds the key "code" of Bank, so the search ignores case. GitHub's field is
    // called "totp" and drops out.
    otp->search(QStringLiteral("COD")); // the field key shows as the label
    ASSERT_EQ(otp->entries().size(), 1);
    EXPECT_EQ(otp->entries()[0].item.displayName(), QStringLiteral("Bank"));
    // The search and the order are the session's: a view model made later in it starts with them.
    EXPECT_EQ(session->otpSearchQuery(), QStringLiteral("COD"));
    EXPECT_EQ(session->otpSortOption(), SortOption::nameDesc);
    {
        // The inner block ends this second view model before the first one is used again.
        OtpViewModel later(*items, *auth, *settingsStore, *session);
        ASSERT_TRUE(waitUntil([&] { return later.hasLoaded() && !later.isLoading(); }));
        EXPECT_EQ(later.searchQuery(), QStringLiteral("COD"));
        EXPECT_EQ(later.sortOption(), SortOption::nameDesc);
        EXPECT_EQ(later.entries().size(), 1);
    }
    // An empty query brings both entries back, so the reload below covers the two of them.
    otp->search(QString());
    // Counts opened payloads; inside this test the name hides the fixture's list of opened
    // addresses.
    const int opened = otp->payloadsOpened();
    awaitTask(otp->loadOtpEntries());
    EXPECT_EQ(otp->payloadsOpened(), opened); // unchanged items come from the cache

    OtpScreenServices s;
    s.viewModel = otp.get();
    s.clipboard = guard.get();
    bool grid = true;
    s.viewSettings = [&grid] {
        ItemViewSettings v;
        v.gridView = grid;
        return v;
    };
    OtpScreen* screen = show(new OtpScreen(s, true), 1000);
    EXPECT_EQ(screen->shownEntries(), 2);
    EXPECT_EQ(OtpScreen::gridColumns(1000, true), 3);
    EXPECT_EQ(OtpScreen::gridColumns(1000, false), 4);
    EXPECT_EQ(OtpScreen::gridColumns(600, false), 2);
    shoot(QStringLiteral("otp_section"));
}

// Takes three dialogs through editing, adding by hand and adding from a picture. All of them add
// to one list, so its size also shows when a failed attempt has returned nothing.
TEST_F(ItemScreensTest, OtpSetupDialogValidatesAndReturnsData)
{
    window = std::make_unique<QWidget>();
    // Digits, period and algorithm all differ from what a new dialog starts with (6, 30, SHA1), so
    // saving without a change proves that each of them was carried through.
    const OtpData stored{QStringLiteral("JBFHX9CSUMMI2IFV"),
                         QStringLiteral("ACME"),
                         QStringLiteral("ana"),
                         8,
                         60,
                         QStringLiteral("SHA256")};
    auto* dialog = new OtpSetupDialog(stored, {}, window.get());
    QList<OtpData> results;
    QObject::connect(dialog, &OtpSetupDialog::finishedWith, window.get(),
                     [&results](const OtpData& d) { results << d; });
    EXPECT_EQ(dialog->selectedTab(), OtpSetupDialog::kImageTab);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("otpSetupTitle"))->text(), QStringLiteral("Edit"));
    dialog->selectTab(OtpSetupDialog::kManualTab);
    EXPECT_EQ(dialog->secretField()->text(), stored.secret);
    dialog->saveManual();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], stored);

    auto* fresh = new OtpSetupDialog(std::nullopt, {}, window.get());
    QObject::connect(fresh, &OtpSetupDialog::finishedWith, window.get(),
                     [&results](const OtpData& d) { results << d; });
    EXPECT_EQ(fresh->findChild<QLabel*>(QStringLiteral("otpSetupTitle"))->text(), QStringLiteral("Add"));
    fresh->selectTab(OtpSetupDialog::kManualTab);
    EXPECT_EQ(fresh->digits(), 6);
    EXPECT_EQ(fresh->period(), 30);
    EXPECT_EQ(fresh->algorithm(), QStringLiteral("SHA1"));
    // Blanks count as no key at all and give the "required" message. The next try, "abc1", has
    // content but a digit that Base32 lacks, and gets the other one.
    fresh->secretField()->setText(QStringLiteral("   "));
    fresh->saveManual();
    EXPECT_EQ(fresh->errorMessage(), QStringLiteral("Secret key is required."));
    fresh->secretField()->setText(QStringLiteral("abc1"));
    fresh->saveManual();
    EXPECT_EQ(fresh->errorMessage(), QStringLiteral("Invalid secret key. Please enter a valid Base32 key."));
    fresh->selectTab(OtpSetupDialog::kImageTab);
    EXPECT_FALSE(fresh->errorMessage()); // switching tabs clears it
    // Two different failures: here the picture holds a readable code that is not an
    // authenticator's, while the bytes after it hold no picture at all.
    fresh->useImageBytes(qrPng(QStringLiteral("https://example.com")));
    EXPECT_EQ(fresh->errorMessage(),
              QStringLiteral("Invalid QR code. Please scan a valid authenticator QR code."));
    fresh->useImageBytes(QByteArray("not an image"));
    EXPECT_EQ(fresh->errorMessage(), QStringLiteral("No QR code found in the selected image."));
    fresh->selectTab(OtpSetupDialog::kManualTab);
    fresh->secretField()->setText(QStringLiteral("jbsw y3dp ehpk 3pxp"));
    fresh->saveManual();
    // Two results after four failed tries: a refused key or picture sends nothing.
    ASSERT_EQ(results.size(), 2);
    // The key comes out in upper case without spaces, and the fields left blank are absent rather
    // than empty strings.
    EXPECT_EQ(results[1], (OtpData{QStringLiteral("JBFHX9CSUMMI2IFV"), std::nullopt, std::nullopt, 6, 30,
                                   QStringLiteral("SHA1")}));

    auto* scan = new OtpSetupDialog(std::nullopt, {}, window.get());
    QObject::connect(scan, &OtpSetupDialog::finishedWith, window.get(),
                     [&results](const OtpData& d) { results << d; });
    // A picture with a valid code finishes the dialog by itself; no Save follows before the result
    // is checked.
    scan->useImageBytes(
        qrPng(QStringLiteral("otpauth://totp/X:y?secret=JBSWY3DP&algorithm=SHA512&digits=8&period=60")));
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[2].algorithm, QStringLiteral("SHA512"));
    EXPECT_EQ(results[2].digits, 8);
    EXPECT_EQ(results[2].period, 60);
}

// A shown window of a desktop's size with a navigator and one page, for the dialogs to open over.
std::pair<Navigator*, QWidget*> showNavigatorWindow(std::unique_ptr<QWidget>& window)
{
    // The window is stored through the caller's pointer, so the fixture deletes it, and the
    // returned navigator and page with it. It is shown but not yet known to be active; a test of
    // focus must wait for that itself.
    window = std::make_unique<QWidget>();
    window->resize(1280, 860);
    auto* nav = new Navigator(window.get());
    auto* page = new QWidget;
    nav->push(page);
    window->show();
    return {nav, page};
}

// The set-up dialog opened over a shown and active navigator window; the task ends with it.
QCoro::Task<std::optional<OtpData>> openOtpSetup(std::unique_ptr<QWidget>& window, OtpSetupDialog*& dialog)
{
    auto [nav, page] = showNavigatorWindow(window);
    // The focus and key checks of the callers need an active window.
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto shown = OtpSetupDialog::show(page);
    // The dialog is handed back through the reference. A failed wait leaves it null, so callers
    // assert on it before use, and they must finish and await the returned task.
    EXPECT_TRUE(waitUntil([&] { return (dialog = window->findChild<OtpSetupDialog*>()); }));
    return shown;
}

// Choosing "Manual" puts the keys in the secret key's field: what the user types next is the key.
TEST_F(ItemScreensTest, OtpSetupDialogManualTakesTheKeysInTheSecretField)
{
    OtpSetupDialog* dialog = nullptr;
    auto shown = openOtpSetup(window, dialog);
    ASSERT_NE(dialog, nullptr);
    auto* manual = dialog->findChild<QPushButton*>(QStringLiteral("manualTab"));
    ASSERT_NE(manual, nullptr);
    QTest::mouseClick(manual, Qt::LeftButton);
    ASSERT_EQ(dialog->selectedTab(), OtpSetupDialog::kManualTab);
    EXPECT_EQ(QApplication::focusWidget(), dialog->secretField());
    // Keys go to whichever widget has the focus, not to the secret field by name, so the text
    // arrives there only if the tab moved the focus.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("JBFHX9CSUMMI2IFV"));
    EXPECT_EQ(dialog->secretField()->text(), QStringLiteral("JBFHX9CSUMMI2IFV"));
    // Nothing was saved, so the dialog would stay open and the await below would not end;
    // dismissing it ends the task.
    window->findChild<Navigator*>()->topRoute()->dismiss();
    awaitTask(std::move(shown));
}

// Enter in any field of the manual step saves the key and closes the dialog, as Save does; a key
// that is not one shows the error and keeps the dialog open.
TEST_F(ItemScreensTest, OtpSetupDialogEnterInAnyFieldSaves)
{
    // Each round starts with a fresh window and dialog and presses Enter in another field, first
    // with a bad key and then with a good one.
    for (const char* fieldName : {"secretField", "issuerField", "accountField"}) {
        SCOPED_TRACE(fieldName);
        OtpSetupDialog* dialog = nullptr;
        auto shown = openOtpSetup(window, dialog);
        ASSERT_NE(dialog, nullptr);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("manualTab")), Qt::LeftButton);
        QTest::keyClicks(dialog->secretField(), QStringLiteral("abc1"));
        QTest::keyClicks(dialog->issuerField(), QStringLiteral("Forge"));
        auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(fieldName));
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(dialog->errorMessage(),
                  QStringLiteral("Invalid secret key. Please enter a valid Base32 key."));
        // The same dialog must still be there: the error neither closed it nor opened another.
        ASSERT_EQ(window->findChild<OtpSetupDialog*>(), dialog);
        dialog->secretField()->setText(QStringLiteral("JBFHX9CSUMMI2IFV"));
        QTest::keyClick(field, Qt::Key_Return);
        // Nothing dismisses the dialog here, so the task can end only because Enter saved.
        const std::optional<OtpData> saved = awaitTask(std::move(shown));
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->secret, QStringLiteral("JBFHX9CSUMMI2IFV"));
        EXPECT_EQ(saved->issuer, QStringLiteral("Forge"));
        window.reset();
    }
}

// The set-up dialog grows as its error banner shows and its advanced options open: no input,
// button or drop-down of it is squashed below the height it needs.
TEST_F(ItemScreensTest, OtpSetupDialogGrowsWithItsBannerAndOptions)
{
    // Sizes depend on the style, so the default appearance is applied first whatever an earlier
    // test has set.
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
    auto [nav, page] = showNavigatorWindow(window);
    auto shown = OtpSetupDialog::show(page);
    OtpSetupDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<OtpSetupDialog*>()); }));
    // Names the visible inputs, buttons and drop-downs that are lower than their minimum size
    // hint. Those of the other tab are hidden and skipped. The names go into the failure message,
    // so an empty list means that nothing is squashed.
    const auto squashed = [&] {
        QStringList out;
        for (QWidget* w : dialog->findChildren<QWidget*>()) {
            const bool input = qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractButton*>(w) ||
                               qobject_cast<QComboBox*>(w);
            if (input && w->isVisible() && w->height() < w->minimumSizeHint().height()) {
                out << w->metaObject()->className() + QStringLiteral(" ") + w->objectName();
            }
        }
        return out;
    };
    QTest::mouseClick(find<QPushButton>(QStringLiteral("manualTab")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return squashed().isEmpty(); })) << squashed().join(", ").toStdString();
    // Taken only after the layout has settled. It is the mark for the first growth, and the height
    // with the options open is the mark for the second.
    const int closed = dialog->height();
    // In a wide window the dialog keeps the width for the segments' labels on either tab.
    EXPECT_GE(dialog->width(), 400);
    EXPECT_EQ(find<QPushButton>(QStringLiteral("manualTab"))->text(), QStringLiteral("Manual"));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("imageTab"))->text(), QStringLiteral("Upload Image"));

    QTest::mouseClick(find<QToolButton>(QStringLiteral("advancedOptionsToggle")), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return dialog->height() > closed && squashed().isEmpty(); }))
        << squashed().join(", ").toStdString();
    const int opened = dialog->height();
    // The chosen digits and period are drawn apart from the other choice of their row.
    const auto fill = [](QPushButton* b) { return b->grab().toImage().pixelColor(6, b->height() / 2); };
    // The first of each pair is the choice of a new dialog, so 6 and 30s must be checked without a
    // click.
    for (const QString& row : {QStringLiteral("6|8"), QStringLiteral("30s|60s")}) {
        QPushButton* chosen = nullptr;
        QPushButton* other = nullptr;
        for (auto* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() == row.section(QLatin1Char('|'), 0, 0)) {
                chosen = b;
            } else if (b->text() == row.section(QLatin1Char('|'), 1, 1)) {
                other = b;
            }
        }
        ASSERT_TRUE(chosen && other) << row.toStdString();
        EXPECT_TRUE(chosen->isChecked());
        EXPECT_NE(fill(chosen), fill(other)) << row.toStdString();
    }
    shoot(QStringLiteral("otp_setup_advanced"));

    // The secret was left blank, so saving fails and brings up the banner whose room is measured
    // next.
    QTest::mouseClick(find<QPushButton>(QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(dialog->errorMessage());
    EXPECT_TRUE(waitUntil([&] { return dialog->height() > opened && squashed().isEmpty(); }))
        << squashed().join(", ").toStdString();
    shoot(QStringLiteral("otp_setup_error"));
    nav->topRoute()->dismiss();
    awaitTask(std::move(shown));
}

// Puts an empty and a filled field side by side with the same callbacks, so a single counter shows
// which of them opens by itself.
TEST_F(ItemScreensTest, OtpEditorFieldOpensSetupOnceWhenEmpty)
{
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    int opens = 0;
    std::optional<OtpData> answer;
    // Counts the openings and returns whatever the answer holds at that time. It is empty at
    // first, which stands for a dialog closed without saving.
    auto opener = [&](QWidget*, std::optional<OtpData>) -> QCoro::Task<std::optional<OtpData>> {
        ++opens;
        const std::optional<OtpData> copy = answer;
        co_return copy;
    };
    QStringList changes, issuers, accounts;
    OtpEditorField::Callbacks callbacks{[&](const QString& v) { changes << v; },
                                        [&](const QString& v) { issuers << v; },
                                        [&](const QString& v) { accounts << v; }};
    auto* empty = new OtpEditorField(QString(), QStringLiteral("TOTP"), callbacks, opener);
    layout->addWidget(empty);
    auto* filled = new OtpEditorField(kOtpValue, QStringLiteral("TOTP"), callbacks, opener);
    layout->addWidget(filled);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return opens == 1; }));
    // Gives a second, unwanted opening the chance to happen before the count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(opens, 1); // only the empty one, only once
    EXPECT_TRUE(empty->shownText().isEmpty());
    EXPECT_EQ(empty->lineEdit()->placeholderText(), QStringLiteral("Click to add TOTP"));
    // Twelve bullets for a secret of 32 characters, so the mask does not show its length.
    EXPECT_EQ(filled->shownText(), QString(12, QChar(0x2022)));
    filled->setObscured(false);
    EXPECT_EQ(filled->shownText(), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));

    answer = OtpData{QStringLiteral("JBSWY3DP"), QStringLiteral("ACME"), QStringLiteral("ana"), 6, 30,
                     QStringLiteral("SHA1")};
    awaitTask(empty->openSetup());
    // Exactly one change: the first opening came back without data and reported nothing.
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0], answer->toFieldValue());
    EXPECT_EQ(issuers, QStringList{"ACME"});
    EXPECT_EQ(accounts, QStringList{"ana"});
}

// A value of one long word (a key, a revealed password, an address) breaks inside its row: the
// rows keep the pane's width, cut nothing at its edge, and keep their labels above the values in a
// narrow pane; the copy is the value itself.
TEST_F(ItemScreensTest, ALongUnbrokenValueBreaksInsideItsRow)
{
    // Ten characters times twelve give 120 without a space, so ordinary word wrapping finds no
    // place to break.
    const QString token = QString(QStringLiteral("a1b2c3d4e5")).repeated(12);
    const QString address =
        QStringLiteral("https://accounts.example.org/") + QString(QLatin1Char('x')).repeated(90);
    // The payload is turned back into an array so that one more field can be added with a label of
    // its own, apart from its key.
    QJsonArray fields =
        QJsonDocument::fromJson(
            fieldsPayload({{QStringLiteral("username"), QStringLiteral("ana")},
                           {QStringLiteral("password"), token, QStringLiteral("password")},
                           {QStringLiteral("website"), address},
                           {QStringLiteral("notes"), token},
                           {QStringLiteral("call"),
                            QStringLiteral(R"({"text":"Call the bank about the June statement and the )"
                                           R"(card that never came, then write it all down","done":false})"),
                            QStringLiteral("task")}}))
            .array();
    // and a label the user wrote as a sentence
    fields.append(
        QJsonObject{{QStringLiteral("key"), QStringLiteral("question")},
                    {QStringLiteral("label"),
                     QStringLiteral("What was the name of the street you lived on when you were eight years "
                                    "old, before the family moved to the city by the sea")},
                    {QStringLiteral("value"), QStringLiteral("Elm")},
                    {QStringLiteral("type"), QStringLiteral("text")}});
    const QString id = awaitTask(items->createItem(auth->dataKey(), QStringLiteral("Key"),
                                                   QJsonDocument(fields).toJson(QJsonDocument::Compact),
                                                   QStringLiteral("password")));
    ItemDetailScreen* screen = showDetail(id, 560);
    // A masked value is a short run of bullets. Only the revealed text puts the row's width to the
    // test.
    for (DetailRow* row : screen->findChildren<DetailRow*>()) {
        row->setMasked(false);
    }
    ASSERT_TRUE(test::runPendingEvents());
    auto* body = find<QScrollArea>(QStringLiteral("detailBody"));
    ASSERT_TRUE(body);
    const QList<DetailRow*> rows = screen->findChildren<DetailRow*>();
    // Four of the six fields above become plain rows and the question makes the fifth; the task
    // has its own widget and is checked at the end.
    ASSERT_EQ(rows.size(), 5);
    for (DetailRow* row : rows) {
        SCOPED_TRACE(row->field().key.toStdString());
        // The row's right edge is mapped into the scroll area's viewport; beyond the viewport's
        // width it would be cut off.
        EXPECT_LE(row->mapTo(body->viewport(), QPoint(row->width(), 0)).x(), body->viewport()->width());
        EXPECT_LT(row->width(), 600) << "a wide row puts its label beside the value";
        if (auto* label = row->findChild<QWidget*>(QStringLiteral("rowLabel"))) {
            auto* value = row->findChild<QWidget*>(QStringLiteral("rowValueBox"));
            EXPECT_LT(label->geometry().bottom(), value->geometry().top()) << "the label stands above";
        }
        // The copy must equal the stored value, without the break marks that the shown label may
        // contain.
        EXPECT_EQ(row->copyText(), row->field().value);
        auto* shown = row->findChild<QLabel*>(QStringLiteral("rowValue"));
        ASSERT_TRUE(shown);
        // The label carries zero-width spaces as places to break. They are taken out before
        // comparing, since they are not part of the value.
        EXPECT_EQ(shown->text().remove(QChar(0x200B)), row->shownValue());
    }
    auto* task = screen->findChild<QWidget*>(QStringLiteral("taskRow"));
    ASSERT_TRUE(task);
    EXPECT_LE(task->mapTo(body->viewport(), QPoint(task->width(), 0)).x(), body->viewport()->width());
    shoot(QStringLiteral("long_unbroken_values"));
}

} // namespace
} // namespace quorvan::test
