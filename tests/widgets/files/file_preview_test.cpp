#include "files_fixture.h"
#include "locked_pdf.h"

#include "support/test_env.h"
#include "widgets/files/file_image_view.h"
#include "widgets/files/file_pager.h"
#include "widgets/files/file_preview_screen.h"
#include "widgets/files/text_viewers.h"

#include <QLineEdit>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QScroller>
#include <QTableView>
#include <QToolButton>
#include <QWheelEvent>

namespace quorvan::test {
namespace {

class FilePreviewTest : public FilesUiTest {
  protected:
    // Attaches an image, a PDF, a Markdown and a CSV file the way the window does.
    QList<VaultFile> attachFour()
    {
        QList<PickedFile> picked;
        const QList<QPair<QString, QByteArray>> sources{
            {QStringLiteral("photo.png"), pngBytes(640, 480)},
            {QStringLiteral("scan.pdf"), pdfBytes()},
            {QStringLiteral("notes.md"),
             QByteArray("# Trip notes\n\nSee [the map](https://example.com/map) and "
                        "[a file](file:///etc/passwd).\n\n![remote](https://example.com/t.png)\n\n"
                        "<b>raw html</b>\n\n- one\n- two\n")},
            {QStringLiteral("costs.csv"), QByteArray("Item,Cost,Paid\nHotel,120,yes\nTrain,45,no\n")}};
        for (const auto& [name, bytes] : sources) {
            const QString path = vault->writeSource(name, bytes);
            picked << *FilePickerService::describe(path, name);
        }
        QList<VaultFile> added = awaitTask(FileActions::attachPicked(context(), services(), itemId, picked));
        EXPECT_EQ(snackText(), QStringLiteral("4 files added"));
        return added;
    }

    FilePreviewScreen* openPreview(const QList<VaultFile>& files, int index, bool readOnly = false)
    {
        preview = new FilePreviewScreen(services(), files[index], files, readOnly);
        nav->push(preview);
        QCoreApplication::processEvents();
        EXPECT_TRUE(waitUntil([this] { return !preview->isLoading(); }));
        return preview;
    }

    FilePreviewScreen* preview = nullptr;
};

TEST_F(FilePreviewTest, PagesThroughEveryViewerWithZoomAndRotation)
{
    const QList<VaultFile> files = attachFour();
    ASSERT_EQ(files.size(), 4);
    openPreview(files, 0);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("previewPosition"))->text(),
              QStringLiteral("1 of 4"));

    // Image: zoom steps, fit, rotation.
    FileImageView* image = preview->imageView();
    ASSERT_NE(image, nullptr);
    auto click = [this](const char* name) {
        auto* b = waitFor<QToolButton>(QString::fromLatin1(name));
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isEnabled()) << name;
        b->click();
        if (FileImageView* v = preview->imageView()) {
            v->finishAnimation();
        }
        QCoreApplication::processEvents();
    };
    EXPECT_FALSE(waitFor<QToolButton>(QStringLiteral("imageZoomOut"))->isEnabled());
    click("imageZoomIn");
    EXPECT_DOUBLE_EQ(preview->imageView()->scale(), 1.5);
    for (int i = 0; i < 4; ++i) {
        click("imageZoomIn");
    }
    EXPECT_DOUBLE_EQ(preview->imageView()->scale(), 7.59375);
    click("imageZoomIn");
    EXPECT_DOUBLE_EQ(preview->imageView()->scale(), 8.0);
    EXPECT_FALSE(waitFor<QToolButton>(QStringLiteral("imageZoomIn"))->isEnabled());
    // Eight times the fit, read against the picture's own 640 pixels.
    const long eightTimesFit = std::lround(preview->imageView()->fittedRect().width() * 8 / 640 * 100);
    EXPECT_EQ(waitFor<QLabel>(QStringLiteral("imageZoomReadout"))->text(),
              QStringLiteral("%1%").arg(eightTimesFit));
    shoot(preview, QStringLiteral("preview-image-zoomed"));
    click("imageRotateRight");
    EXPECT_EQ(preview->imageView()->quarterTurns(), 1);
    EXPECT_DOUBLE_EQ(preview->imageView()->scale(), 1.0);
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_R, Qt::ShiftModifier);
    QTest::keyClick(preview, Qt::Key_R, Qt::ShiftModifier);
    EXPECT_EQ(preview->imageView()->quarterTurns(), 3);
    shoot(preview, QStringLiteral("preview-image"));

    // PDF by key, CSV and Markdown by the next button.
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_Right);
    ASSERT_TRUE(waitUntil([this] { return !preview->isLoading(); }));
    EXPECT_EQ(preview->index(), 1);
    ASSERT_NE(preview->pdfViewer(), nullptr);
    ASSERT_TRUE(waitUntil([this] { return preview->pdfViewer()->isReady(); }));
    EXPECT_EQ(preview->pdfViewer()->pageCount(), 2);
    EXPECT_TRUE(preview->pageOwnsHorizontalDrag());
    EXPECT_TRUE(preview->pdfPasswords().isEmpty());
    EXPECT_EQ(waitFor<QLabel>(QStringLiteral("pdfPageReadout"))->text(), QStringLiteral("1 / 2"));
    shoot(preview, QStringLiteral("preview-pdf"));

    waitFor<QToolButton>(QStringLiteral("previewNext"))->click();
    ASSERT_TRUE(waitUntil([this] { return !preview->isLoading(); }));
    auto* md = qobject_cast<MarkdownFileViewer*>(preview->body());
    ASSERT_NE(md, nullptr);
    EXPECT_TRUE(md->toPlainText().contains(QStringLiteral("Image not loaded: remote")));
    EXPECT_TRUE(md->toPlainText().contains(QStringLiteral("<b>raw html</b>")));
    for (const QString& requested : md->requestedResources()) {
        EXPECT_FALSE(requested.startsWith(QStringLiteral("http"))) << requested.toStdString();
    }
    Q_EMIT md->anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
    EXPECT_TRUE(launched.isEmpty());
    Q_EMIT md->anchorClicked(QUrl(QStringLiteral("https://example.com/map")));
    EXPECT_EQ(launched, QList<QUrl>{QUrl(QStringLiteral("https://example.com/map"))});
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_Equal);
    EXPECT_DOUBLE_EQ(preview->textScale()->scale(), 1.25);
    EXPECT_EQ(waitFor<QLabel>(QStringLiteral("textScaleReadout"))->text(), QStringLiteral("125%"));
    shoot(preview, QStringLiteral("preview-markdown"));

    preview->step(1);
    ASSERT_TRUE(waitUntil([this] { return !preview->isLoading(); }));
    auto* csv = qobject_cast<CsvFileViewer*>(preview->body());
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(csv->rows().size(), 3);
    EXPECT_EQ(csv->table()->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Cost"));
    EXPECT_DOUBLE_EQ(preview->textScale()->scale(), 1.25) << "the text size holds across pages";
    EXPECT_FALSE(waitFor<QToolButton>(QStringLiteral("previewNext"))->isEnabled());
    shoot(preview, QStringLiteral("preview-csv"));

    // Going back to the image finds it in the cache.
    preview->showPage(0);
    ASSERT_TRUE(waitUntil([this] { return !preview->isLoading(); }));
    EXPECT_TRUE(cache->get(QStringLiteral("file:") + files[0].id).has_value());
    EXPECT_EQ(preview->imageView()->quarterTurns(), 0);
}

// A small picture is fitted larger than itself and a large one smaller: the readout names the
// scale the picture is drawn at, as the drawn picture measures, not the zoom against the fit.
TEST_F(FilePreviewTest, ZoomReadoutNamesTheScaleThePictureIsDrawnAt)
{
    struct Case {
        QString name;
        QSize size;
    };
    for (const Case& c : {Case{QStringLiteral("small.png"), QSize(300, 200)},
                          Case{QStringLiteral("large.png"), QSize(4000, 3000)}}) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = vault->writeSource(c.name, pngBytes(c.size.width(), c.size.height()));
        const QList<VaultFile> files = awaitTask(FileActions::attachPicked(
            context(), services(), itemId, {*FilePickerService::describe(path, c.name)}));
        ASSERT_EQ(files.size(), 1);
        openPreview(files, 0);
        FileImageView* image = preview->imageView();
        ASSERT_NE(image, nullptr);
        ASSERT_TRUE(runPendingEvents());
        // The picture's top left quarter is yellow: its drawn width over half the picture's width.
        const auto drawnScale = [&] {
            const QImage shot = image->grab().toImage();
            const int y = int(image->fittedRect().top() + image->fittedRect().height() / 4);
            int yellow = 0;
            for (int x = 0; x < shot.width(); ++x) {
                const QColor px = shot.pixelColor(x, y);
                yellow += px.red() > 200 && px.green() > 200 && px.blue() < 60 ? 1 : 0;
            }
            return yellow / (c.size.width() / 2.0);
        };
        const auto readout = [this] {
            auto* label = preview->findChild<QLabel*>(QStringLiteral("imageZoomReadout"));
            QString text = label ? label->text() : QString();
            text.chop(1);
            return text.toInt();
        };
        const double fitted = drawnScale();
        const int fittedReadout = readout();
        EXPECT_NEAR(fittedReadout, fitted * 100, 2);
        EXPECT_TRUE(c.size.width() < 1000 ? readout() > 200 : readout() < 50) << readout();
        shoot(preview, QStringLiteral("preview-image-readout-") + c.name.section(QLatin1Char('.'), 0, 0));

        // The readout follows a zoom and a smaller window.
        preview->findChild<QToolButton*>(QStringLiteral("imageZoomIn"))->click();
        image->finishAnimation();
        ASSERT_TRUE(runPendingEvents());
        // The fitted readout may still move by a percent as the layout settles.
        EXPECT_NEAR(readout(), fittedReadout * 1.5, fittedReadout * 0.03);
        preview->findChild<QToolButton*>(QStringLiteral("imageZoomOut"))->click();
        image->finishAnimation();
        window->resize(window->width() * 3 / 4, window->height() * 3 / 4);
        ASSERT_TRUE(runPendingEvents());
        EXPECT_NEAR(readout(), drawnScale() * 100, 2);
        EXPECT_LT(readout(), fitted * 100 - 5);
        const QPointer<FilePreviewScreen> shown(preview);
        nav->pop();
        ASSERT_TRUE(waitUntil([&] { return !shown || !shown->isVisible(); }));
        window->resize(window->width() * 4 / 3, window->height() * 4 / 3);
    }
}

TEST_F(FilePreviewTest, PdfZoomStepsThroughTheStopsBetweenTheFittedPageAndEight)
{
    const VaultFile pdf = add(QStringLiteral("scan.pdf"), pdfBytes(2), QStringLiteral("application/pdf"));
    openPreview({pdf}, 0);
    PdfFileViewer* viewer = preview->pdfViewer();
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(waitUntil([&] { return viewer->isReady(); }));
    QCoreApplication::processEvents();
    const double width = viewer->fitWidthZoom();
    const double page = viewer->fitPageZoom();
    ASSERT_LT(page, width) << "a portrait page in a landscape window";
    auto readout = [this] { return waitFor<QLabel>(QStringLiteral("pdfZoomReadout"))->text(); };
    auto percent = [](double z) -> QString {
        return QString::number(std::lround(z * 100)) + QLatin1Char('%');
    };
    // The bar is built anew on each change; the old one goes at the next turn of the event loop.
    auto settle = [] { ASSERT_TRUE(test::runPendingEvents()); };
    // It opens fitted to the width, and says so.
    EXPECT_DOUBLE_EQ(viewer->zoom(), width);
    EXPECT_EQ(readout(), percent(width));

    // The zoom stops are what is checked here, not the drawing: no page is rendered at each stop
    // (an A4 page at 800% is a 6347 x 8981 picture).
    viewer->view()->viewport()->setUpdatesEnabled(false);

    // Up by the button: every fixed stop above the width, ending at 8.
    QList<double> expectedUp;
    for (const double stop : PdfFileViewer::zoomStops()) {
        if (stop > width + 0.001) {
            expectedUp << stop;
        }
    }
    QList<double> up;
    for (int i = 0; i < 20 && waitFor<QToolButton>(QStringLiteral("pdfZoomIn"))->isEnabled(); ++i) {
        waitFor<QToolButton>(QStringLiteral("pdfZoomIn"))->click();
        up << viewer->zoom();
        settle();
    }
    EXPECT_EQ(up, expectedUp);
    EXPECT_EQ(readout(), QStringLiteral("800%"));

    // Down by the key: the stops again with the width on the way, and the whole page at the bottom.
    QList<double> expectedDown;
    for (auto it = PdfFileViewer::zoomStops().crbegin(); it != PdfFileViewer::zoomStops().crend(); ++it) {
        if (*it<PdfFileViewer::kMaxZoom&& * it> page + 0.001) {
            expectedDown << *it;
        }
    }
    expectedDown.insert(int(std::count_if(expectedDown.cbegin(), expectedDown.cend(),
                                          [&](double z) { return z > width + 0.001; })),
                        width);
    QList<double> down;
    preview->setFocus();
    for (int i = 0; i < 20 && waitFor<QToolButton>(QStringLiteral("pdfZoomOut"))->isEnabled(); ++i) {
        QTest::keyClick(preview, Qt::Key_Minus);
        down << viewer->zoom();
        settle();
    }
    ASSERT_EQ(down.size(), expectedDown.size() + 1);
    for (int i = 0; i < expectedDown.size(); ++i) {
        EXPECT_NEAR(down[i], expectedDown[i], 1e-9) << i;
    }
    EXPECT_NEAR(down.last(), viewer->fitPageZoom(), 1e-9);
    EXPECT_NEAR(viewer->minZoom(), viewer->fitPageZoom(), 1e-9);

    // Fit brings the whole current page back from a zoomed view.
    QTest::keyClick(preview, Qt::Key_Equal);
    QTest::keyClick(preview, Qt::Key_Equal);
    settle();
    EXPECT_GT(viewer->zoom(), viewer->fitPageZoom() + 0.1);
    waitFor<QToolButton>(QStringLiteral("pdfFit"))->click();
    viewer->view()->viewport()->setUpdatesEnabled(true);
    settle();
    EXPECT_NEAR(viewer->zoom(), viewer->fitPageZoom(), 1e-9);
    EXPECT_EQ(readout(), percent(viewer->zoom()));
    shoot(preview, QStringLiteral("preview-pdf-fitted"));
}

TEST_F(FilePreviewTest, TextViewerWrapsAndFullScreenHidesTheBar)
{
    const VaultFile text = add(QStringLiteral("log.txt"), QByteArray("short\n") + QByteArray(400, 'x'),
                               QStringLiteral("text/plain"));
    openPreview({text}, 0);
    auto* viewer = qobject_cast<TextFileViewer*>(preview->body());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->lineCount(), 2);
    EXPECT_FALSE(preview->pageOwnsHorizontalDrag());
    waitFor<QToolButton>(QStringLiteral("textWrap"))->click();
    EXPECT_TRUE(preview->pageOwnsHorizontalDrag());
    EXPECT_EQ(viewer->lineWrapMode(), QPlainTextEdit::NoWrap);
    shoot(preview, QStringLiteral("preview-text"));
    window->setWindowState(Qt::WindowMaximized);
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_F);
    EXPECT_TRUE(preview->isFullScreen());
    EXPECT_TRUE(window->isFullScreen()) << "the screen, not only the window";
    EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("previewAppBar"))->isVisible());
    QTest::keyClick(preview, Qt::Key_Escape);
    EXPECT_FALSE(preview->isFullScreen());
    EXPECT_EQ(window->windowState(), Qt::WindowMaximized) << "the window as it was";
    EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("previewAppBar"))->isVisible());

    // Closing while full screen gives the screen back too.
    QTest::keyClick(preview, Qt::Key_F);
    ASSERT_TRUE(window->isFullScreen());
    QPointer<FilePreviewScreen> gone(preview);
    preview = nullptr;
    nav->pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(gone.isNull());
    EXPECT_EQ(window->windowState(), Qt::WindowMaximized);
}

// Whether the PDF's bytes are in the file cache before the preview opens: then they arrive while
// the screen is still being built, before its caller has installed the password prompt.
class PasswordPdfTest : public FilePreviewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PasswordPdfTest, AsksRefusesWrongAndOpensWithRight)
{
    const VaultFile locked =
        add(QStringLiteral("locked.pdf"), lockedPdfBytes(), QStringLiteral("application/pdf"));
    const VaultFile other = add(QStringLiteral("open.pdf"), pdfBytes(1), QStringLiteral("application/pdf"));
    if (GetParam()) {
        cache->put(QStringLiteral("file:") + locked.id, lockedPdfBytes());
    }
    QList<bool> asked;
    QStringList answers{QStringLiteral("guess"), QStringLiteral("open sesame")};
    preview = new FilePreviewScreen(services(), locked, {locked, other}, false);
    preview->setPdfPasswordPrompt([&](const QWidget*, bool wrong) -> QCoro::Task<std::optional<QString>> {
        asked << wrong;
        if (answers.isEmpty()) {
            co_return std::nullopt;
        }
        co_return answers.takeFirst();
    });
    nav->push(preview);
    ASSERT_TRUE(waitUntil([this] { return preview->pdfViewer() && preview->pdfViewer()->isReady(); }));
    EXPECT_EQ(asked, (QList<bool>{false, true}));
    EXPECT_EQ(preview->pdfPasswords().confirmedCount(), 1);
    EXPECT_TRUE(preview->pdfViewer()->document()->password().isEmpty());

    // Paging away and back opens it without asking.
    preview->step(1);
    ASSERT_TRUE(waitUntil([this] { return preview->pdfViewer() && preview->pdfViewer()->isReady(); }));
    preview->step(-1);
    ASSERT_TRUE(waitUntil([this] { return preview->pdfViewer() && preview->pdfViewer()->isReady(); }));
    EXPECT_EQ(asked.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PasswordPdfTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Cached" : "FromStore");
                         });

TEST_F(FilePreviewTest, CancelledPasswordOffersOpenAndTheRealDialogRefusesWrongPasswords)
{
    const VaultFile locked =
        add(QStringLiteral("locked.pdf"), lockedPdfBytes(), QStringLiteral("application/pdf"));
    openPreview({locked}, 0);
    // The house dialog: a wrong password brings it back with its warning line.
    auto* field = waitFor<QLineEdit>(QStringLiteral("pdfPasswordField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("pdfPasswordWrong")), nullptr);
    field->setText(QStringLiteral("nope"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] {
        auto* wrong = window->findChild<QLabel*>(QStringLiteral("pdfPasswordWrong"));
        return wrong && wrong->isVisible();
    }));
    shoot(window.get(), QStringLiteral("preview-pdf-password"));
    waitFor<QPushButton>(QStringLiteral("cancelButton"))->click();
    ASSERT_TRUE(waitUntil([this] { return preview->pdfPasswordCancelled(); }));
    EXPECT_TRUE(preview->pdfViewer()->lockedOut());
    auto* retry = waitFor<QPushButton>(QStringLiteral("pdfRetry"));
    ASSERT_NE(retry, nullptr);
    retry->click();
    field = waitFor<QLineEdit>(QStringLiteral("pdfPasswordField"));
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("open sesame"));
    waitFor<QPushButton>(QStringLiteral("unlockButton"))->click();
    ASSERT_TRUE(waitUntil([this] { return preview->pdfViewer() && preview->pdfViewer()->isReady(); }));
}

TEST_F(FilePreviewTest, FollowsTheFeedAndReloadsAFileWhoseBlobArrives)
{
    const VaultFile a = add(QStringLiteral("a.txt"), "alpha", QStringLiteral("text/plain"));
    const VaultFile b = add(QStringLiteral("b.txt"), "beta", QStringLiteral("text/plain"));
    const VaultFile c = add(QStringLiteral("c.txt"), "gamma", QStringLiteral("text/plain"));
    QCoro::Task<bool> closed = FilePreviewScreen::open(context(), services(), b, {a, b, c}, false);
    preview = waitFor<FilePreviewScreen>(QStringLiteral("filePreviewScreen"));
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(waitUntil([this] { return preview->hasBytes(); }));
    awaitTask(vault->files->deleteFile(b.id)); // the delete's notice reloads the list
    ASSERT_TRUE(waitUntil([this] { return preview->files().size() == 2 && !preview->isLoading(); }));
    EXPECT_EQ(preview->currentFile().id, c.id);
    EXPECT_TRUE(preview->changed());

    // The last files taken away elsewhere close the preview with a change.
    awaitTask(vault->files->deleteFile(a.id));
    awaitTask(vault->files->deleteFile(c.id));
    EXPECT_TRUE(awaitTask(std::move(closed)));
}

// Delivers a wheel event as the window does: to the innermost widget under the pointer (in the
// middle of `target`), then up through its parents until one takes it.
bool wheelAt(QWidget* target, QPoint pixels, Qt::ScrollPhase phase, QPoint angle = QPoint())
{
    QPoint centre(target->width() / 2, target->height() / 2);
    while (QWidget* child = target->childAt(centre)) {
        centre = child->mapFrom(target, centre);
        target = child;
    }
    QPointF pos(centre);
    for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
        QWheelEvent event(pos, w->mapToGlobal(pos), pixels, angle.isNull() ? pixels : angle, Qt::NoButton,
                          Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(w, &event);
        if (event.isAccepted()) {
            return true;
        }
        if (w->isWindow()) {
            break;
        }
        pos = w->mapToParent(pos);
    }
    return false;
}

// A two-finger touchpad swipe of `dx` pixels over the current page, in steps.
void swipe(FilePreviewScreen* preview, int dx)
{
    QWidget* page = preview->pager()->currentPage();
    wheelAt(page, QPoint(), Qt::ScrollBegin);
    const int steps = 8;
    for (int i = 0; i < steps; ++i) {
        wheelAt(page, QPoint(dx / steps, 0), Qt::ScrollUpdate);
    }
    wheelAt(page, QPoint(), Qt::ScrollEnd);
}

// Sideways swipes turn the page with the neighbour sliding in (a picture already at hand, or
// a panel); a short one springs back; a zoomed picture keeps its drags; the buttons and keys
// still work.
TEST_F(FilePreviewTest, SwipesTurnThePageWithTheNeighbourSlidingIn)
{
    const VaultFile first = add(QStringLiteral("one.png"), pngBytes(320, 240), QStringLiteral("image/png"));
    const VaultFile second =
        add(QStringLiteral("two.png"), pngBytes(320, 240, Qt::darkRed), QStringLiteral("image/png"));
    const VaultFile third =
        add(QStringLiteral("three.bin"), QByteArray(2048, 'x'), QStringLiteral("application/octet-stream"));
    openPreview({first, second, third}, 0);
    FilePager* pager = preview->pager();
    ASSERT_TRUE(waitUntil([&] { return preview->hasDecodedPicture(second.id); }));
    EXPECT_TRUE(pager->swipeEnabled());
    const int width = pager->width();

    // Halfway: the next picture is drawn beside the current one.
    QWidget* page = pager->currentPage();
    wheelAt(page, QPoint(), Qt::ScrollBegin);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(wheelAt(page, QPoint(-width / 8, 0), Qt::ScrollUpdate));
    }
    QWidget* neighbour = pager->neighbourPage(1);
    ASSERT_NE(neighbour, nullptr);
    EXPECT_EQ(neighbour->property("fileId").toString(), second.id);
    EXPECT_NE(qobject_cast<FileImageView*>(neighbour), nullptr);
    EXPECT_TRUE(neighbour->isVisible());
    EXPECT_LT(neighbour->x(), width);
    shoot(preview, QStringLiteral("preview-swipe"));
    wheelAt(page, QPoint(), Qt::ScrollEnd);
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 1 && pager->offset() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return !preview->isLoading(); }));

    // A short swipe springs back.
    swipe(preview, -width / 10);
    ASSERT_TRUE(waitUntil([&] { return pager->offset() == 0; }));
    EXPECT_EQ(preview->index(), 1);

    // On to the last file (a panel slides in), then back with a swipe the other way.
    swipe(preview, -width / 2);
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 2; }));
    swipe(preview, width / 2);
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 1 && !preview->isLoading(); }));

    // A tilting wheel without phases turns one page a notch.
    EXPECT_TRUE(wheelAt(pager->currentPage(), QPoint(), Qt::NoScrollPhase, QPoint(120, 0)));
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 0 && !preview->isLoading(); }));

    // A touch drag through the scroller settles on the next page.
    QScroller::scroller(pager)->scrollTo(QPointF(2.0 * width, 0), 50);
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 1 && !preview->isLoading(); }));

    // Zoomed in, the picture keeps the drags: no swipe.
    ASSERT_NE(preview->imageView(), nullptr);
    preview->imageView()->zoomIn();
    ASSERT_TRUE(waitUntil([&] { return !pager->swipeEnabled(); }));
    swipe(preview, -width / 2);
    EXPECT_EQ(preview->index(), 1);
    EXPECT_EQ(pager->offset(), 0);

    // Buttons and keys are still there.
    waitFor<QToolButton>(QStringLiteral("previewNext"))->click();
    ASSERT_TRUE(waitUntil([&] { return preview->index() == 2; }));
    QTest::keyClick(preview, Qt::Key_Left);
    EXPECT_TRUE(waitUntil([&] { return preview->index() == 1; }));
}

TEST_F(FilePreviewTest, MissingBlobShowsThePanelAndADisabledDownload)
{
    VaultFile missing = add(QStringLiteral("far.png"), pngBytes(10, 10), QStringLiteral("image/png"));
    missing.blobAvailable = false;
    openPreview({missing}, 0, true);
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("previewMissing")), nullptr);
    EXPECT_FALSE(waitFor<QPushButton>(QStringLiteral("previewDownload"))->isEnabled());
    EXPECT_EQ(window->findChild<QToolButton*>(QStringLiteral("previewSend")), nullptr);
    EXPECT_EQ(window->findChild<QToolButton*>(QStringLiteral("previewMenu")), nullptr);
    shoot(preview, QStringLiteral("preview-missing"));
}

} // namespace
} // namespace quorvan::test
