/*
 * Drives the file widgets through a real vault and checks what they show: the files screen, the
 * files panel, the file count badges in item lists, and the review and preview of picked files.
 * Screen tests store files first, open the screen through openScreen(), then change the vault and
 * wait for the change notice to reach the screen. Reads, thumbnails and clean-up run
 * asynchronously, so those checks poll for a state instead of reading it at once. Several tests
 * also save pictures in both themes with shoot().
 */
#include "files_fixture.h"

#include "store/files/secure_file_storage.h"
#include "widgets/files/files_panel.h"
#include "widgets/files/files_screen.h"
#include "widgets/files/picked_files_views.h"
#include "widgets/items/item_list_model.h"
#include "widgets/items/item_tiles.h"
#include "widgets/kit/themed_label.h"

#include <QHelpEvent>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>

namespace quorvan::test {
namespace {

class FilesScreenTest : public FilesUiTest {
  protected:
    // Returns once the first list has been read, so callers can check files and rows straight
    // away. Thumbnails may still be loading then. A test that needs to act during that first read
    // has to build the screen itself.
    FilesScreen* openScreen(bool readOnly = false)
    {
        screen = new FilesScreen(services(), itemId, QStringLiteral("Passport"), readOnly);
        nav->push(screen);
        EXPECT_TRUE(waitUntil([this] { return !screen->isLoading(); }));
        return screen;
    }
    FilesScreen* screen = nullptr;
};

TEST_F(FilesScreenTest, SummaryRowsAndEmptyState)
{
    const VaultFile a =
        add(QStringLiteral("a.bin"), QByteArray(1000, 'a'), QStringLiteral("application/octet-stream"));
    VaultFile b = add(QStringLiteral("b.png"), pngBytes(300, 200), QStringLiteral("image/png"));
    openScreen();
    EXPECT_EQ(screen->files().size(), 2);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("summaryCountValue"))->text(), QStringLiteral("2"));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("summaryCountLabel"))->text(),
              QStringLiteral("Files"));
    EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("fileRow")).size(), 2);
    // Thumbnails arrive after the rows, and only b.png is a picture, so one tile with a thumbnail
    // is enough.
    ASSERT_TRUE(waitUntil([this] {
        for (FileThumbTile* t : window->findChildren<FileThumbTile*>()) {
            if (t->hasThumbnail()) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("filesBottomBar")), nullptr);
    shoot(screen, QStringLiteral("files-screen"));

    // A files notice about another item: no rebuild; a rename's notice: reload and changed.
    ASSERT_TRUE(waitUntil([this] { return !screen->hasRunningWork(); }));
    // The count is taken once running work has ended, so a late rebuild from opening the screen
    // can't be mistaken for one caused by the notice. The stored files are the same after it, so
    // neither the count nor changed() may move.
    const int builds = screen->rebuildCount();
    announceFilesChanged();
    ASSERT_TRUE(runPendingEvents()); // the reload the notice starts
    ASSERT_TRUE(waitUntil([this] { return !screen->hasRunningWork(); }));
    EXPECT_EQ(screen->rebuildCount(), builds);
    EXPECT_FALSE(screen->changed());
    // A rename alters what the list shows, so unlike the bare notice above it must turn changed()
    // on.
    awaitTask(vault->files->renameFile(b.id, QStringLiteral("renamed.png"), vault->key));
    ASSERT_TRUE(waitUntil([this] { return screen->changed(); }));

    // Both removed elsewhere: the deletes' notices reload the list into its empty state.
    awaitTask(vault->files->deleteFile(a.id));
    awaitTask(vault->files->deleteFile(b.id));
    EXPECT_TRUE(
        waitUntil([this] { return window->findChild<QWidget*>(QStringLiteral("filesEmpty")) != nullptr; }));
}

// A files notice while the first list is still being read: only the newest read may show its list
// (an older one can end later), and that read ends the loading state even when it finds nothing.
TEST_F(FilesScreenTest, AFilesNoticeDuringTheFirstReadShowsTheNewestList)
{
    // openScreen() would wait for the first read to end, so the screen is pushed by hand and the
    // notice sent with no wait in between. The vault has no files: both reads find the same empty
    // list, and changed() has to stay false.
    screen = new FilesScreen(services(), itemId, QStringLiteral("Passport"), false);
    nav->push(screen);
    announceFilesChanged();
    ASSERT_TRUE(waitUntil([this] { return !screen->isLoading(); }));
    ASSERT_TRUE(waitUntil([this] { return !screen->hasRunningWork(); }));
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("filesEmpty")), nullptr);
    EXPECT_FALSE(screen->changed());
}

// The vault is empty here, so a read-only screen must leave out the empty state's body text as
// well as the bottom bar. An empty list also has an empty signature.
TEST_F(FilesScreenTest, ReadOnlyHasNoAddButtons)
{
    openScreen(true);
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("filesBottomBar")), nullptr);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("filesEmptyBody")), nullptr);
    EXPECT_EQ(filesSignature({}), QString());
}

TEST_F(FilesScreenTest, PanelOverflowWheelAndBadge)
{
    // Pins the limit from both sides: at a width of 300 three files fit and a fourth does not. The
    // panel below is shown at that width with six, so its strip has something to scroll.
    EXPECT_TRUE(FilesPanel::overflows(4, 300));
    EXPECT_FALSE(FilesPanel::overflows(3, 300));
    QList<VaultFile> files;
    for (int i = 0; i < 6; ++i) {
        files << add(QStringLiteral("f%1.txt").arg(i), "x", QStringLiteral("text/plain"));
    }
    QList<QString> opened;
    auto holder = std::make_unique<FilesPanel>(
        services(), files, [&](const VaultFile& f) { opened << f.id; }, [](FileSource) {}, [] {}, false);
    FilesPanel* panel = holder.get();
    panel->resize(300, 200);
    panel->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isOverflowing());
    EXPECT_TRUE(panel->findChild<QToolButton*>(QStringLiteral("filesSeeAll"))->isVisible());
    QScrollBar* bar = panel->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // A vertical wheel step has to move the strip sideways. The expected value is 120, or the end
    // of the bar if less is hidden: a maximum of 80 would give 80.
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(panel->strip()->viewport(), &wheel);
    EXPECT_EQ(bar->value(), std::min(120, bar->maximum()));
    EXPECT_EQ(panel->findChildren<QToolButton*>(QStringLiteral("filesPanelAdd_filePicker")).size(), 1);
    shoot(panel, QStringLiteral("files-panel"));
    // The expanded state is static, so it belongs to no single panel and outlasts this one. The
    // test compares with the value it found, then sets it to true so that later panels start open.
    const bool was = FilesPanel::expanded();
    panel->findChild<QToolButton*>(QStringLiteral("filesPanelToggle"))->click();
    EXPECT_NE(FilesPanel::expanded(), was);
    FilesPanel::setExpanded(true);

    // Zero files hide the indicator, one file gets the singular tool tip, and two digits need more
    // width than one.
    FileCountIndicator none(0, 16), one(1, 16), twelve(12, 16);
    EXPECT_TRUE(none.isHidden());
    EXPECT_EQ(one.toolTip(), QStringLiteral("1 file attached"));
    EXPECT_GT(twelve.sizeHint().width(), one.sizeHint().width());
}

// The count stands on the heading's line, no taller than the heading.
TEST_F(FilesScreenTest, PanelCountSitsOnTheHeadingsLine)
{
    const QList<VaultFile> files{add(QStringLiteral("a.txt"), "x", QStringLiteral("text/plain")),
                                 add(QStringLiteral("b.txt"), "y", QStringLiteral("text/plain"))};
    FilesPanel panel(
        services(), files, {}, [](FileSource) {}, [] {}, false);
    panel.resize(480, 200);
    panel.show();
    ASSERT_TRUE(test::runPendingEvents());
    auto* heading = panel.findChild<QLabel*>(QStringLiteral("filesPanelTitle"));
    auto* count = panel.findChild<QLabel*>(QStringLiteral("filesPanelCount"));
    ASSERT_TRUE(heading && count);
    EXPECT_EQ(count->text(), QStringLiteral("2"));
    // A layout can make the label taller than its text, so the text's own box is worked out by
    // centring the size hint: a label 40 high with a hint of 20 puts the text 10 down.
    const QRect text(heading->mapTo(&panel, QPoint()) +
                         QPoint(0, (heading->height() - heading->sizeHint().height()) / 2),
                     heading->sizeHint());
    const QRect pill(count->mapTo(&panel, QPoint()), count->size());
    EXPECT_LE(pill.height(), text.height());
    // One pixel of difference is allowed because centres of odd and even heights round
    // differently.
    EXPECT_LE(std::abs(pill.center().y() - text.center().y()), 1);
}

TEST_F(FilesScreenTest, ItemRowsAndCardsCarryTheFileCountBadgeWithItsToolTip)
{
    ItemListModel model([](VaultItem) -> QCoro::Task<QByteArray> { co_return QByteArray(); });
    ItemViewSettings settings;
    settings.gridFieldCount = 0;
    model.setSettings(settings);
    QList<ItemRow> rows;
    // Three cases in one model: no badge, a one-digit count with singular wording, and a two-digit
    // count that needs a wider badge.
    for (const int count : {0, 1, 12}) {
        ItemRow row;
        row.item.id = QStringLiteral("item-%1").arg(count);
        row.item.itemType = QStringLiteral("note");
        row.item.itemName = QStringLiteral("Trip %1").arg(count);
        row.item.fileCount = count;
        rows << row;
    }
    model.setRows(rows);
    // Heights are rounded up: 16 times 1.4 is 22.4, giving 23 for rows, and 14 times 1.4 is 19.6,
    // giving 20 for cards.
    const struct {
        bool grid;
        int height; // 1.4 times the clip: 16 in rows, 14 on cards
    } cases[] = {{false, 23}, {true, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid ? "card" : "row");
        auto* view = new QListView(window.get());
        view->setModel(&model);
        // The delegate is a child of the view, so deleting the view at the end of the pass frees
        // it too, and the next pass starts without the old view in the window.
        view->setItemDelegate(c.grid ? static_cast<QStyledItemDelegate*>(new VaultItemGridCard(view))
                                     : new VaultItemTile(view));
        view->setGeometry(0, 0, 420, 600);
        view->show();
        QCoreApplication::processEvents();
        const QImage shot = view->viewport()->grab().toImage();
        QRect badges[3];
        for (int i = 0; i < 3; ++i) {
            const QRect rect = view->visualRect(model.index(i));
            badges[i] = c.grid ? VaultItemGridCard::fileBadgeRect(rect, &model, model.row(i))
                               : VaultItemTile::fileBadgeRect(rect, &model, model.row(i));
        }
        EXPECT_TRUE(badges[0].isEmpty());
        EXPECT_EQ(badges[1].height(), c.height);
        EXPECT_GT(badges[2].width(), badges[1].width()) << "the count follows the clip";
        for (int i = 1; i < 3; ++i) {
            // Inside the pill's rounded end: the badge's own colour.
            const QPoint inPill(badges[i].left() + 3, badges[i].center().y());
            // The badge rectangles are in logical pixels but the grabbed image is in device
            // pixels, so the point is scaled: at a ratio of 2, (10, 8) is read at (20, 16).
            EXPECT_EQ(shot.pixelColor(inPill * shot.devicePixelRatio()),
                      currentTheme().scheme.primaryContainer);
            // Sending the help event directly asks for the tool tip at the badge's centre without
            // moving a real pointer or waiting for the hover delay.
            QHelpEvent help(QEvent::ToolTip, badges[i].center(),
                            view->viewport()->mapToGlobal(badges[i].center()));
            QCoreApplication::sendEvent(view->viewport(), &help);
            EXPECT_EQ(QToolTip::text(), plainToolTip(i == 1 ? QStringLiteral("1 file attached")
                                                            : QStringLiteral("12 files attached")));
            QToolTip::hideText();
        }
        shoot(view, c.grid ? QStringLiteral("badge-cards") : QStringLiteral("badge-rows"));
        delete view;
    }
}

TEST_F(FilesScreenTest, CaptureReviewRemovesWithUndoAndUsesTheRest)
{
    int taken = 0;
    // Stands in for the camera: each call writes a new picture, p1.png, p2.png and so on, into the
    // capture folder, with a colour that alternates between shots. It uses taken by reference, so
    // both must live until the capture ends.
    auto take = [&]() -> QCoro::Task<std::optional<PickedFile>> {
        const QString path = vault->storage->captureDir() + QStringLiteral("/p%1.png").arg(++taken);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(pngBytes(120, 90, taken % 2 ? Qt::darkGreen : Qt::darkMagenta));
        f.close();
        co_return FilePickerService::describe(path, QFileInfo(path).fileName());
    };
    // Capturing takes the first photo itself before the review appears, so two more calls to
    // takeAnother() make three.
    QCoro::Task<QList<PickedFile>> loop = CaptureReviewScreen::capture(context(), vault->storage, take);
    auto* review = waitFor<CaptureReviewScreen>(QStringLiteral("captureReview"));
    ASSERT_NE(review, nullptr);
    awaitTask(review->takeAnother());
    awaitTask(review->takeAnother());
    EXPECT_EQ(review->titleText(), QStringLiteral("3 photos"));
    shoot(review, QStringLiteral("capture-review"));
    // Both photos are copied before anything is removed, because removing one shifts the positions
    // of those after it.
    const PickedFile second = review->photos()[1];
    const PickedFile first = review->photos()[0];
    review->remove(second);
    review->remove(first);
    // Undo must put the photo back in its old place, not at the end: removing second and first
    // leaves the third, and undoing first gives first, then third.
    review->undoRemove(first);
    EXPECT_EQ(review->photos().size(), 2);
    EXPECT_EQ(review->photos()[0].path, first.path);
    // use() ends the review and lets the capture finish, so it has to come before the wait for the
    // result.
    review->use();
    const QList<PickedFile> used = awaitTask(std::move(loop));
    ASSERT_EQ(used.size(), 2);
    EXPECT_TRUE(QFileInfo::exists(used[0].path));
    // The file of a photo left out is deleted in its own time, hence the wait, while the kept
    // photo's file must still exist.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(second.path); }));
}

TEST_F(FilesScreenTest, PickedPreviewClampsAndRemoves)
{
    QList<PickedFile> files;
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("p%1.png").arg(i);
        files << *FilePickerService::describe(vault->writeSource(name, pngBytes(60, 40)), name);
    }
    QList<PickedFile> removed;
    // A start index beyond the list is clamped: 9 with three files becomes 2, shown as "3 of 3".
    // Removing that last file steps back to the new last one, "2 of 2", and reports the removal
    // once.
    auto* preview = new PickedFilesPreviewScreen(files, 9, [&](const PickedFile& f) { removed << f; });
    nav->push(preview);
    EXPECT_EQ(preview->index(), 2);
    EXPECT_EQ(preview->positionText(), QStringLiteral("3 of 3"));
    preview->removeCurrent();
    EXPECT_EQ(preview->positionText(), QStringLiteral("2 of 2"));
    EXPECT_EQ(removed.size(), 1);
    // The preview's removal left this list at three files, so only the negative index is being
    // tested: -3 becomes 0.
    PickedFilesPreviewScreen negative(files, -3, [](const PickedFile&) {});
    EXPECT_EQ(negative.index(), 0);
    PickedFileThumb sized(files[0], {}, {}, QStringLiteral("Remove"), 64, true);
    EXPECT_EQ(sized.width(), 64);
    EXPECT_EQ(sized.toolTip(), QStringLiteral("p0.png"));
    EXPECT_TRUE(sized.hasPicture());
}

} // namespace
} // namespace quorvan::test
