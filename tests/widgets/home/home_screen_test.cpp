/*
 * Drives the home screen through real widgets and checks what it shows: layout by width,
 * selection, bulk work, onboarding, the navigation rail, theme and scale, with a last group that
 * also writes pictures to disk. A typical test puts items into the fixture's store, calls show(),
 * which builds the view model on first use and then a window with a navigator and the screen, acts
 * on the view model or on a widget, and waits for the outcome. Where drawn text matters, a view is
 * rendered into a recording paint device and its lines are read back. Theme and language belong to
 * the whole process, so tests that change the appearance set the default again as their last step.
 */
#include "shell/home/home_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "shell/catalogue_setup.h"
#include "widgets/account/lock_logout_button.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/home/desktop_status_bar.h"
#include "widgets/home/home_navigation.h"
#include "widgets/home/home_screen.h"
#include "widgets/items/item_list_model.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/loading_overlay.h"
#include "widgets/kit/navigation.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QUrl>

namespace quorvan::test {
namespace {

// The lines of text a painter drew, each run where it starts and how far it reaches, in the
// coordinates of the device: what a view shows, read without guessing at pixels.
struct TextRun {
    QString text;
    QPointF origin;
    // Taken from the text item as it stands, not passed through the transform. The right end of a
    // run is therefore exact while the painter only moves its origin, and would be off under a
    // painter that scales.
    qreal width = 0;
};

// Claims all features so that QPainter hands its calls straight over instead of emulating them,
// which could turn text into shapes. Text is kept; pictures and shapes are swallowed.
class TextRecordingEngine : public QPaintEngine {
  public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // QPainter reports just the parts of its state that changed, marked by the dirty flags. The
    // last transform has to be remembered here, as the text drawn after it does not carry it
    // along.
    void updateState(const QPaintEngineState& state) override
    {
        if (state.state() & QPaintEngine::DirtyTransform) {
            m_transform = state.transform();
        }
    }
    // An engine that claims a feature must also take its calls. These carry no text, so they do
    // nothing.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF& p, const QTextItem& item) override
    {
        // The point comes in the painter's own coordinates, which a delegate may have moved to its
        // cell. Mapping it gives a position on the device, comparable with the rectangles a view
        // reports for its rows.
        runs.push_back({item.text(), m_transform.map(p), item.width()});
    }
    Type type() const override { return QPaintEngine::User; }

    std::vector<TextRun> runs;

  private:
    QTransform m_transform;
};

// A paint device without pixels: a widget can render into it as into an image, and what remains
// afterwards is the list of text runs its engine has gathered.
class TextRecorder : public QPaintDevice {
  public:
    explicit TextRecorder(QSize size) : m_size(size) {}
    QPaintEngine* paintEngine() const override { return &m_engine; }
    const std::vector<TextRun>& runs() const { return m_engine.runs; }

    // The runs whose start lies in `rect`, joined into lines from left to right: a line's text
    // and the left and right ends of its ink.
    struct Line {
        QString text;
        qreal left = 0;
        qreal right = 0;
    };
    // A run belongs to `rect` by its starting point alone, so text that starts inside and reaches
    // past the edge is still returned, with a `right` beyond the edge. That is how a caller can
    // notice an overflow. Texts that share a baseline become one line with no space put between
    // them; a rectangle without text gives an empty list.
    QList<Line> linesIn(const QRect& rect) const
    {
        // The key is the rounded baseline, so runs at 19.8 and 20.2 both fall under 20 and form
        // one line. The map keeps its keys sorted, which returns the lines from top to bottom.
        std::map<int, std::vector<TextRun>> byBaseline;
        for (const TextRun& r : m_engine.runs) {
            if (rect.contains(r.origin.toPoint())) {
                byBaseline[qRound(r.origin.y())].push_back(r);
            }
        }
        QList<Line> lines;
        for (auto& [y, runs] : byBaseline) {
            // Runs arrive in the order they were painted, which need not be the order across the
            // line.
            std::sort(runs.begin(), runs.end(),
                      [](const TextRun& a, const TextRun& b) { return a.origin.x() < b.origin.x(); });
            // front() is sure to exist, as a key enters the map together with its first run.
            // `right` starts at the left end and can only grow in the loop below.
            Line line{QString(), runs.front().origin.x(), runs.front().origin.x()};
            for (const TextRun& r : runs) {
                line.text += r.text;
                line.right = std::max(line.right, r.origin.x() + r.width);
            }
            // The marks that keep an ellipsis at the end of its own reading draw nothing.
            line.text.remove(QChar(0x200E)).remove(QChar(0x200F));
            lines << line;
        }
        return lines;
    }

  protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmWidthMM:
            // 254 / 960 is 25.4 mm per inch over 96 dots per inch in whole numbers: 960 px give
            // 254 mm. Multiplying first keeps the precision that an integer division would lose,
            // and the result agrees with the 96 dpi reported below.
            return m_size.width() * 254 / 960;
        case PdmHeightMM:
            return m_size.height() * 254 / 960;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt reads this metric as the ratio times a fixed factor, so the bare factor stands
            // for a ratio of 1, in line with the case above.
            return int(devicePixelRatioFScale());
        default:
            return 0;
        }
    }

  private:
    QSize m_size;
    // paintEngine() is const but has to hand out an engine that can be written to, hence mutable.
    // The engine's end() clears nothing, so the runs can be read once painting is over; a second
    // rendering would add to them.
    mutable TextRecordingEngine m_engine;
};

class HomeScreenTest : public HomeFixture {
  protected:
    // The window goes first: the screen inside it was given a bare pointer to the view model and
    // other services of the fixture, which must still stand while the widgets are taken down.
    void TearDown() override
    {
        window.reset();
        HomeFixture::TearDown();
    }

    // Builds a window of the given size and returns the screen in it. It can be called again
    // within a test: the new window replaces the old one, while the view model carries on with its
    // items, selection and section. Callers that need a session source cannot use it, since the
    // last two services are passed as null.
    HomeScreen& show(int width, int height = 800, HomeScreenHooks hooks = {},
                     SharedItemsSource* sharing = nullptr)
    {
        // `sharing` counts only for the call that makes the view model. A later call with another
        // source, or one after makeViewModel() was called by hand, leaves the existing one in use.
        if (!viewModel) {
            makeViewModel(sharing);
        }
        window = std::make_unique<QWidget>();
        auto* nav = new Navigator(window.get());
        HomeScreenServices services{viewModel.get(), items, auth, settingsStore, nullptr, nullptr};
        // A test that cares about neither action gets empty ones for both, while its other hooks
        // stay: one that sets just pane.openUrl keeps it. A test that sets addItem is taken to set
        // attachFiles too, as neither is filled in then.
        if (!hooks.pane.addItem) {
            hooks.pane.addItem = [] {};
            hooks.pane.attachFiles = [] {};
        }
        screen = new HomeScreen(services, targets, std::move(hooks));
        nav->push(screen);
        // The size is set before the window is shown, so the first layout is already the one for
        // the asked width. The events are then processed so that callers can read the layout at
        // once.
        window->resize(width, height);
        window->show();
        QCoreApplication::processEvents();
        return *screen;
    }

    // Adds `n` notes named "Item 00", "Item 01" and so on; the two digits keep the order of names
    // and numbers the same up to 99. The content has no padding, so a search for "text 3" finds
    // one of ten items but would find more among sixty ("text 3", "text 30" to "text 39").
    void addMany(int n)
    {
        for (int i = 0; i < n; ++i) {
            addItem(QStringLiteral("Item %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("note"),
                    {{QStringLiteral("content"), QStringLiteral("text %1").arg(i)}});
        }
    }

    // The window's action targets, as its root holds them; they outlive the window.
    AppActionTargets targets;
    // Declared after `targets`: members are destroyed in reverse order, which is what lets the
    // targets outlive it.
    std::unique_ptr<QWidget> window;
    // Set anew by show() and not cleared when the window goes, so it may be used only while that
    // window stands.
    HomeScreen* screen = nullptr;
};

struct BreakpointCase {
    int width;
    HomeLayout layout;
};

class HomeBreakpointTest : public HomeScreenTest, public ::testing::WithParamInterface<BreakpointCase> {};

// Checks the bare width rule and then the built screen against the same expectation, so a failure
// tells whether the rule or the screen's use of it is wrong.
TEST_P(HomeBreakpointTest, WidthChoosesTheLayout)
{
    // The vault must not be empty: without items the detail pane stays away even on a desktop, and
    // the tools button is missing from a tablet's bar, so the expectations below would not hold.
    addMany(3);
    EXPECT_EQ(homeLayoutForWidth(GetParam().width), GetParam().layout);
    HomeScreen& home = show(GetParam().width);
    EXPECT_EQ(home.currentLayout(), GetParam().layout);
    EXPECT_EQ(home.railShown(), GetParam().layout == HomeLayout::desktop);
    EXPECT_EQ(home.statusBarShown(), GetParam().layout != HomeLayout::mobile);
    EXPECT_EQ(home.detailPaneShown(), GetParam().layout != HomeLayout::mobile);
    EXPECT_EQ(home.toolsButtonShown(), GetParam().layout != HomeLayout::desktop)
        << "the rail holds the tools";
}

// The widths stand on both sides of each border: 600 is still mobile and 601 tablet, 900 still
// tablet and 901 desktop. The name gets a letter in front of the number, as in "w600".
INSTANTIATE_TEST_SUITE_P(Widths, HomeBreakpointTest,
                         ::testing::Values(BreakpointCase{600, HomeLayout::mobile},
                                           BreakpointCase{601, HomeLayout::tablet},
                                           BreakpointCase{900, HomeLayout::tablet},
                                           BreakpointCase{901, HomeLayout::desktop}),
                         [](const auto& info) { return "w" + std::to_string(info.param.width); });

// One window goes from desktop to mobile and back up to tablet. The selection is compared by id,
// so it has to survive in the view model whatever the layouts do with their widgets.
TEST_F(HomeScreenTest, ResizingSwitchesLayoutAndKeepsTheSelection)
{
    addMany(4);
    HomeScreen& home = show(1200);
    const QString second = viewModel->filteredItems().at(1).id;
    awaitTask(viewModel->selectItem(second));
    window->resize(500, 800);
    QCoreApplication::processEvents();
    EXPECT_EQ(home.currentLayout(), HomeLayout::mobile);
    window->resize(700, 800);
    QCoreApplication::processEvents();
    EXPECT_EQ(home.currentLayout(), HomeLayout::tablet);
    EXPECT_EQ(viewModel->selectedItemId(), second);
}

// At 150 % a card is narrower than its date and its task summary: each ends in an ellipsis inside
// its card, where they were cut at both ends; a row, wider, shows them whole. Grid and list, in a
// phone's width and a desktop's, the text read as the view draws it.
TEST_F(HomeScreenTest, At150PercentDatesAndTaskSummariesEndInAnEllipsisInsideTheirCell)
{
    // The widths measured below depend on the font, so the bundled ones are registered before any
    // text is laid out.
    registerBundledFonts();
    AppLocalizations::setCurrent(AppLocalizations::english());
    Appearance appearance;
    appearance.appScale = 1.5;
    ThemeManager::instance().setAppearance(appearance);
    ThemeManager::instance().apply();
    addItem(QStringLiteral("Bank of Somewhere With A Very Long Name"), QStringLiteral("password"),
            {{QStringLiteral("username"), QStringLiteral("bob")}});
    const QString list = addItem(QStringLiteral("Groceries"), QStringLiteral("task_list"));
    for (const char* task : {"Milk", "Bread", "Eggs", "Apples", "Rice"}) {
        awaitTask(items->createTask(auth->dataKey(), QString::fromLatin1(task), fieldsPayload({}), list,
                                    std::nullopt));
    }
    for (const bool grid : {true, false}) {
        for (const int width : {420, 1280}) {
            HomeScreenHooks hooks;
            // The view takes its text scale from this hook and not from the appearance, so 1.5 has
            // to be given in both places.
            hooks.viewSettings = [grid] {
                ItemViewSettings s;
                s.gridView = grid;
                s.textScale = 1.5;
                return s;
            };
            HomeScreen& home = show(width, 900, hooks);
            awaitTask(viewModel->refresh());
            ItemListModel* model = home.itemsPane()->model();
            // A view rendered too early would lack the very texts looked for. Two rows are
            // expected although five tasks were made as well: tasks inside a list are summed up in
            // its row and get none of their own.
            ASSERT_TRUE(waitUntil([&] {
                if (model->rowCount() != 2) {
                    return false;
                }
                for (int r = 0; r < model->rowCount(); ++r) {
                    // A list shows its summary in place of field lines.
                    const bool isList = model->row(r).item.itemType == QLatin1String("task_list");
                    if (isList ? !model->row(r).taskStats : model->isLoadingFields(r)) {
                        return false;
                    }
                }
                return true;
            }));
            QListView* view = home.itemsPane()->activeView();
            ASSERT_TRUE(runPendingEvents());
            // The recorder has the size of the viewport and is painted from its corner, so the
            // positions of the runs and the rectangles from visualRect() share one coordinate
            // system.
            TextRecorder recorder(view->viewport()->size());
            view->viewport()->render(&recorder);
            // Counts shortened texts over both rows, so that the checks after the loop can tell
            // whether this size really put the ellipsis to the test.
            int cut = 0;
            for (int r = 0; r < model->rowCount(); ++r) {
                const ItemRow& row = model->row(r);
                const QRect cell = view->visualRect(model->index(r));
                const QString date = FormatUtils::formatDateTime(
                    FormatContext::current(), QDateTime::fromMSecsSinceEpoch(row.item.lastModified));
                // The full texts the row should show: its date, and for a task list the progress
                // line as well. They are built with the same formatters and the same language, so
                // a difference from the drawn line can only come from shortening or drawing.
                QStringList whole{date};
                if (row.taskStats) {
                    whole << FormatUtils::localizeDigits(
                        taskProgressLine(*row.taskStats, AppLocalizations::english()));
                }
                const QList<TextRecorder::Line> lines = recorder.linesIn(cell);
                for (const QString& text : whole) {
                    // A shortened line still begins like the whole text, so the first three
                    // characters are enough to find it: "abcdef" drawn as "abcd…" is matched by
                    // "abc". Empty lines are left out because any text starts with an empty
                    // string.
                    const auto shown =
                        std::find_if(lines.begin(), lines.end(), [&](const TextRecorder::Line& l) {
                            return !l.text.isEmpty() && text.startsWith(l.text.left(3));
                        });
                    const std::string where = QStringLiteral("%1 %2 %3")
                                                  .arg(grid ? "grid" : "list")
                                                  .arg(width)
                                                  .arg(text)
                                                  .toStdString();
                    ASSERT_NE(shown, lines.end()) << where;
                    EXPECT_GE(shown->left, cell.left()) << where;
                    // QRect::right() is the last pixel inside, one less than the edge: a cell from
                    // 0 with a width of 100 has right() 99, while ink may reach 100.
                    EXPECT_LE(shown->right, cell.right() + 1) << where;
                    if (shown->text != text) {
                        ++cut;
                        ASSERT_TRUE(shown->text.endsWith(QChar(0x2026)))
                            << where << ": " << shown->text.toStdString();
                        // The ellipsis is a single character, so chopping one leaves the part that
                        // must be the beginning of the whole text. Text cut at its front would
                        // fail here.
                        EXPECT_TRUE(text.startsWith(shown->text.chopped(1)))
                            << where << ": " << shown->text.toStdString();
                    }
                }
            }
            // Keeps the test from passing without an ellipsis ever drawn. The two sizes in
            // between, a wide grid and a narrow list, may shorten or not; for them just the form
            // of the result counts.
            if (grid && width == 420) {
                EXPECT_GT(cut, 0) << "a card at 150 % is narrower than its date";
            }
            if (!grid && width == 1280) {
                EXPECT_EQ(cut, 0) << "a wide row shows its date and summary whole";
            }
            window.reset();
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

// 1200 px is a desktop width, so the missing detail pane comes from the empty vault and not from
// the layout.
TEST_F(HomeScreenTest, EmptyVaultShowsOnboardingWithoutHeaderOrDetail)
{
    HomeScreen& home = show(1200);
    EXPECT_TRUE(viewModel->isVaultEmpty());
    EXPECT_FALSE(home.itemsPane()->headerShown());
    EXPECT_EQ(home.itemsPane()->body(), ItemsPane::Body::onboarding);
    EXPECT_FALSE(home.detailPaneShown());
    // The panel is drawn once the account answers arrive from the database.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return home.itemsPane()->findChild<QPushButton*>(QStringLiteral("empty-vault-add-first-item")) !=
               nullptr;
    }));
}

// Index 2 is the Tasks section. The vault is still empty there, yet the tools button returns, so
// its absence is tied to the first section's empty state and not to the lack of items alone.
TEST_F(HomeScreenTest, TabletTopBarDropsToolsForAnEmptyVaultOnly)
{
    HomeScreen& home = show(800);
    EXPECT_TRUE(home.topBarShown());
    EXPECT_FALSE(home.toolsButtonShown());
    viewModel->setNavigationIndex(2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(home.toolsButtonShown());
    EXPECT_EQ(home.topBarTitle(), QStringLiteral("Tasks"));
}

// No events are processed between the toggle and the checks: a single selected item must swap the
// bars within the call itself.
TEST_F(HomeScreenTest, MultiSelectionReplacesTheTabletTopBar)
{
    addMany(3);
    HomeScreen& home = show(800);
    EXPECT_TRUE(home.topBarShown());
    EXPECT_EQ(home.topBarTitle(), QStringLiteral("My Vault"));
    viewModel->toggleItemSelection(viewModel->filteredItems().first().id);
    EXPECT_FALSE(home.topBarShown());
    EXPECT_TRUE(home.selectionBarShown());
}

TEST_F(HomeScreenTest, NoMatchShowsClearFiltersAndCountsBothTotals)
{
    addMany(10);
    HomeScreen& home = show(1200);
    EXPECT_EQ(home.itemsPane()->countText(), QStringLiteral("10 items"));
    // With ten items the content "text 3" occurs once. While a filter is on, the count names the
    // matches first and then the total, as "1 item / 10 items"; without one it names the total
    // alone.
    awaitTask(viewModel->search(QStringLiteral("text 3")));
    EXPECT_EQ(home.itemsPane()->countText(), QStringLiteral("1 item / 10 items"));
    awaitTask(viewModel->search(QStringLiteral("nomatch")));
    EXPECT_EQ(home.itemsPane()->body(), ItemsPane::Body::noMatch);
    auto* clear = home.itemsPane()->findChild<QPushButton*>(QStringLiteral("clearFilters"));
    ASSERT_NE(clear, nullptr);
    clear->click();
    // The button starts a search that finishes later, so the full list is waited for before the
    // body is checked.
    EXPECT_TRUE(waitUntil([&] { return viewModel->filteredItems().size() == 10; }));
    EXPECT_EQ(home.itemsPane()->body(), ItemsPane::Body::list);
}

TEST_F(HomeScreenTest, TaskListRowFollowsItsTaskCounts)
{
    const QString list =
        awaitTask(items->createTaskList(auth->dataKey(), QStringLiteral("Groceries"), fieldsPayload({})));
    const QString task =
        awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Milk"), fieldsPayload({}), list));
    HomeScreen& home = show(1200);
    const ItemListModel* model = home.itemsPane()->model();
    // The task takes no row of its own, so row 0 is the list and stays so for the rest of the
    // test.
    ASSERT_EQ(model->rowCount(QModelIndex()), 1);
    ASSERT_TRUE(model->row(0).taskStats);
    EXPECT_EQ(model->row(0).taskStats->completed, 0);

    // The task is completed in the store, past the view model, so a refresh is needed to bring the
    // new count in. The view model's figure is checked before the row's: a failure in the first
    // means the count was not reloaded, in the second that the row did not follow.
    awaitTask(items->toggleTaskComplete(task, true, std::nullopt, auth->dataKey()));
    awaitTask(viewModel->refresh(true));
    QCoreApplication::processEvents();
    ASSERT_EQ(viewModel->taskListStats().value(list).completed, 1);
    ASSERT_TRUE(model->row(0).taskStats);
    EXPECT_EQ(model->row(0).taskStats->completed, 1);
}

TEST_F(HomeScreenTest, ExpandedDetailHidesNavigationUntilCollapsed)
{
    addMany(3);
    HomeScreen& home = show(1200);
    // The test has not chosen an item itself. The rail can be gone here only if one was already
    // selected on loading, because without a selection the normal layout applies, as the next step
    // shows.
    home.setDetailExpanded(true);
    EXPECT_FALSE(home.railShown());
    EXPECT_TRUE(home.detailPaneShown());
    EXPECT_TRUE(home.statusBarShown());
    // Clearing the selection suspends the expanded state without ending it: setDetailExpanded() is
    // not called again, and the next selection hides the rail once more.
    awaitTask(viewModel->selectItem(std::nullopt));
    EXPECT_TRUE(home.railShown()) << "no selection: the normal layout";
    awaitTask(viewModel->selectItem(viewModel->filteredItems().first().id));
    EXPECT_FALSE(home.railShown()) << "the next selection opens the expanded detail again";
}

TEST_F(HomeScreenTest, BulkDeleteDrivesTheOverlayAndTheStore)
{
    addMany(10);
    HomeScreen& home = show(1200);
    for (int i = 0; i < 3; ++i) {
        viewModel->toggleItemSelection(viewModel->filteredItems().at(i).id);
    }
    // Takes down what the overlay shows at each change of the view model, as the progress is gone
    // by the time the work is finished. Qt runs slots in the order they were connected, so those
    // connected while the screen was built have run before the overlay is read.
    QList<std::pair<bool, std::optional<QString>>> covers;
    QObject::connect(viewModel.get(), &HomeViewModel::changed, [&] {
        covers.append({home.overlay()->isLoading(), home.overlay()->detail()});
    });
    // The task is held and not yet awaited: it cannot finish until the dialog is confirmed, so
    // awaiting it here would block the step that confirms it.
    auto run = home.deleteSelection();
    Navigator* nav = Navigator::of(&home);
    ASSERT_TRUE(waitUntil([&] { return nav->topRoute() != nullptr; }));
    auto* confirm = nav->topRoute()->findChild<QPushButton*>(QStringLiteral("confirmButton"));
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    awaitTask(std::move(run));
    // The first and the last state must both have been seen; the steps between are left open, as
    // they may depend on how the work is divided up. The message can still be read after the
    // overlay has stopped.
    EXPECT_TRUE(covers.contains(std::make_pair(true, std::optional<QString>(QStringLiteral("0 / 3")))));
    EXPECT_TRUE(covers.contains(std::make_pair(true, std::optional<QString>(QStringLiteral("3 / 3")))));
    EXPECT_EQ(home.overlay()->message(), QStringLiteral("Processing..."));
    EXPECT_FALSE(home.overlay()->isLoading());
    // Three of ten are gone, so seven must remain in the view model and also in the store when it
    // is read afresh. Either could be right without the other.
    EXPECT_EQ(viewModel->items().size(), 7);
    EXPECT_EQ(awaitTask(items->getAllItems(auth->dataKey())).size(), 7);
    EXPECT_FALSE(viewModel->isMultiSelectionMode());
}

// Sixty rows do not fit in 700 px, so row 50 starts out of view. Both checks wait, as the
// scrolling may come after the selection is made. The row's centre is tested, which lets its edge
// be cut off by the viewport.
TEST_F(HomeScreenTest, ChoosingAnItemFarDownScrollsItIntoView)
{
    addMany(60);
    HomeScreen& home = show(1200, 700);
    QListView* list = home.itemsPane()->activeView();
    const int before = list->verticalScrollBar()->value();
    awaitTask(viewModel->selectItem(viewModel->filteredItems().at(50).id));
    EXPECT_TRUE(waitUntil([&] { return list->verticalScrollBar()->value() > before; }));
    EXPECT_TRUE(waitUntil([&] {
        const QRect r = list->visualRect(home.itemsPane()->model()->index(50));
        return list->viewport()->rect().contains(r.center());
    }));
}

// No bulk work is started; what is checked is where the overlay hangs. In the mobile layout its
// parent is the screen itself, so it covers all of it, and growing the window must move it to
// another parent.
TEST_F(HomeScreenTest, MobileCoversTheWholePageWhileBulkWorkRuns)
{
    addMany(2);
    HomeScreen& home = show(500);
    viewModel->toggleItemSelection(viewModel->filteredItems().first().id);
    EXPECT_EQ(home.overlay()->parentWidget(), &home);
    window->resize(1200, 800);
    QCoreApplication::processEvents();
    EXPECT_NE(home.overlay()->parentWidget(), &home);
}

TEST_F(HomeScreenTest, SyncNowReloadsEvenWhenTheSyncFails)
{
    addMany(2);
    HomeScreenHooks hooks;
    int syncs = 0;
    hooks.syncNow = [&]() -> QCoro::Task<void> {
        ++syncs;
        throw std::runtime_error("peer unreachable");
        // Never reached, but needed: a co_ keyword is what makes the lambda a coroutine. Without
        // it the exception would leave the hook at the call, instead of being kept in the task and
        // thrown where that is awaited.
        co_return;
    };
    HomeScreen& home = show(1200, 800, hooks);
    // Added to the store after the screen was loaded. The count of three below is therefore
    // reached only if the reload still happens after the failed sync.
    addItem(QStringLiteral("Arrived"), QStringLiteral("note"));
    awaitTask(home.refreshAndSync());
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(viewModel->items().size(), 3);
}

TEST_F(HomeScreenTest, OnlyPaintedRowsOpenTheirPayloads)
{
    addMany(60);
    HomeScreen& home = show(1200, 700);
    ItemListModel* model = home.itemsPane()->model();
    // Waits for a first payload, since the upper limit below would also hold if nothing had been
    // opened at all. The limit of 30 is loose on purpose of the layout: it is half of the sixty
    // rows, not the exact number in view.
    EXPECT_TRUE(waitUntil([&] { return model->payloadsOpened() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_LT(model->payloadsOpened(), 30);
}

// A session whose answers a test sets by hand. It starts without a remote account and with the
// verification unknown. Setting a field informs nobody, so the test has to emit changed()
// afterwards.
class FakeSession : public AccountSessionSource {
  public:
    bool hasRemoteSession() const override { return remote; }
    std::optional<bool> emailVerified() const override { return verified; }
    bool remote = false;
    std::optional<bool> verified;
};

TEST_F(HomeScreenTest, EmailBannerOnlyForAnUnverifiedRemoteAccount)
{
    addMany(1);
    // This test builds its window itself because the screen needs the session source, which show()
    // does not pass on. The view model must therefore be made here first.
    makeViewModel();
    FakeSession session;
    int shown = 0;
    window = std::make_unique<QWidget>();
    auto* nav = new Navigator(window.get());
    HomeScreenHooks hooks;
    hooks.onShowEmailVerification = [&] { ++shown; };
    auto* home =
        new HomeScreen({viewModel.get(), items, auth, settingsStore, nullptr, &session}, targets, hooks);
    nav->push(home);
    window->resize(1200, 800);
    window->show();
    auto* banner = home->findChild<QPushButton*>(QStringLiteral("emailBanner"));
    ASSERT_NE(banner, nullptr);
    // isHidden() tells whether the banner itself is hidden, apart from its parents. The banner
    // exists from the start and is shown or hidden as the session changes, so the pointer stays
    // good through the three states.
    EXPECT_TRUE(banner->isHidden()) << "a local-only account has no banner";
    session.remote = true;
    session.verified = false;
    Q_EMIT session.changed();
    EXPECT_FALSE(banner->isHidden());
    banner->click();
    EXPECT_EQ(shown, 1);
    session.verified = true;
    Q_EMIT session.changed();
    EXPECT_TRUE(banner->isHidden());
}

TEST_F(HomeScreenTest, VaultTitleTranslatesOnlyTheExactDefault)
{
    // The blank at the end is the point: the default title is "My Vault" without it. A comparison
    // that trimmed the stored text would take this for the default and lose the blank. The title
    // is waited for, as the setting may arrive after the window is shown.
    setSetting(QStringLiteral("vault_title"), QStringLiteral("My Vault "));
    HomeScreen& home = show(800);
    EXPECT_TRUE(waitUntil([&] { return home.topBarTitle() == QStringLiteral("My Vault "); }));
}

// The largest number written out is 9999 on the rail and 99 on an icon; one more gives that limit
// with a plus. Zero gives an empty text, so there is no badge for nothing.
TEST(HomeNavigation, BadgeTexts)
{
    EXPECT_EQ(railBadgeText(9999), QStringLiteral("9999"));
    EXPECT_EQ(railBadgeText(10000), QStringLiteral("9999+"));
    EXPECT_EQ(iconBadgeText(99), QStringLiteral("99"));
    EXPECT_EQ(iconBadgeText(100), QStringLiteral("99+"));
    EXPECT_TRUE(railBadgeText(0).isEmpty());
}

TEST(HomeNavigation, RailIsCompactBelow720AndWhereTheFullFormDoesNotFit)
{
    NavigationRail rail;
    rail.resize(72, 719);
    // The rail is not shown in this test, and Qt holds back resize events for hidden widgets. The
    // call to setState() after each resize is what lets the rail choose its form for the new
    // height.
    rail.setState(0, {}, 8);
    EXPECT_TRUE(rail.isCompact());
    EXPECT_EQ(rail.width(), 72);
    // 720 px hold the compact form but not the full one (logo, seven entries, support).
    rail.resize(112, 720);
    rail.setState(0, {}, 8);
    EXPECT_TRUE(rail.isCompact());
    rail.resize(112, 1000);
    rail.setState(0, {}, 8);
    EXPECT_FALSE(rail.isCompact());
    // The rail sets its own width with its form: 72 when compact, 112 when full.
    EXPECT_EQ(rail.width(), 112);
}

// A label too long for one line of the entry takes two ("Lokale Synchronisierung"), not an
// ellipsis; a short one keeps its one line.
TEST(HomeNavigation, RailLabelsTooLongForOneLineWrap)
{
    // Draws one entry and returns the lowest row that holds ink, in eightieths of the picture's
    // height. This makes it independent of the screen's pixel ratio: row 132 of a picture 160 high
    // gives 132 * 80 / 160 = 66, as row 66 of one 80 high does.
    const auto inkRows = [](const QString& label) {
        NavRailItem item(QStringLiteral("sync"), label);
        item.setState(false, false, false, 0, 8);
        const QImage image = item.grab().toImage();
        // The background is read from the bottom row near the left edge, which must be free of ink
        // for the comparison to work.
        const QColor ground = image.pixelColor(1, image.height() - 1);
        int lowest = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) != ground) {
                    // Rows are visited from the top, so the last one written is the lowest.
                    lowest = y;
                }
            }
        }
        return lowest * 80 / image.height();
    };
    // A single line of text ends above row 66, while a second line reaches it or goes below.
    EXPECT_LT(inkRows(QStringLiteral("Sync")), 66);
    EXPECT_GE(inkRows(QStringLiteral("Lokale Synchronisierung")), 66);
}

// Too little room even for the compact form: the column grows past the rail and scrolls
// instead of drawing support and lock over the tools.
TEST(HomeNavigation, RailScrollsRatherThanOverlap)
{
    NavigationRail rail;
    rail.setLockButton(new QPushButton(QStringLiteral("lock")));
    rail.show();
    // The heights run from too low for the compact form up to enough for the full one; support
    // must begin below the tools at each of them, and the column must be at least as tall as the
    // rail.
    for (const int height : {400, 760, 1000}) {
        rail.resize(112, height);
        rail.setState(0, {}, 8);
        QRect tools = rail.toolsButton()->geometry();
        QRect support = rail.entry(4)->geometry();
        EXPECT_GE(support.top(), tools.bottom()) << height;
        EXPECT_GE(rail.column()->height(), height);
        EXPECT_LE(support.bottom(), rail.column()->height());
    }
    rail.resize(112, 400);
    rail.setState(0, {}, 8);
    // The scroll bar takes its range from the laid out column, so pending layout events are
    // processed before it is read.
    QCoreApplication::processEvents();
    EXPECT_GT(rail.column()->height(), 400);
    EXPECT_GT(rail.scrollArea()->verticalScrollBar()->maximum(), 0);
    rail.resize(112, 1000);
    rail.setState(0, {}, 8);
    EXPECT_EQ(rail.column()->height(), 1000); // the bottom group keeps to the foot
}

// A window of 1280 x 860 at 100 % and at 130 % scale: tools, support and the lock stay inside
// the rail, none of them under the status bar or past the foot.
TEST(HomeNavigation, RailKeepsToolsSupportAndLockInViewAtLargerScales)
{
    for (const double scale : {1.0, 1.3}) {
        Appearance appearance;
        appearance.appScale = scale;
        ThemeManager::instance().setAppearance(appearance);
        NavigationRail rail;
        auto* lock = new QPushButton(QStringLiteral("lock"));
        rail.setLockButton(lock);
        rail.show();
        // The height left for the rail in a window of 860 px. At 100 % it is 860 - 28 - 30 = 802,
        // at 130 % 860 - 36 - 39 = 785, since int() drops the fraction of 36.4.
        const int height = 860 - int(28 * scale) - int(30 * scale);
        rail.resize(rail.width(), height);
        rail.setState(0, {}, 8);
        for (QWidget* w : {static_cast<QWidget*>(rail.toolsButton()), static_cast<QWidget*>(rail.entry(4)),
                           static_cast<QWidget*>(lock)}) {
            EXPECT_LE(w->geometry().bottom(), height) << scale;
        }
        // A column exactly as tall as the rail leaves nothing to scroll, so what lies within the
        // column is in view.
        EXPECT_EQ(rail.column()->height(), height) << scale;
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST_F(HomeScreenTest, PhoneSectionPageHasBarBackAndDrawer)
{
    HomeScreen& home = show(400);
    viewModel->setNavigationIndex(2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(home.topBarShown());
    auto* back = home.findChild<QToolButton*>(QStringLiteral("sectionBackButton"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isVisible());
    // Back leads from the section to index 0, where the button must be gone. The same pointer is
    // used before and after, as the button is hidden and not destroyed.
    back->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(viewModel->navigationIndex(), 0);
    EXPECT_FALSE(back->isVisible());
}

TEST_F(HomeScreenTest, OnboardingOffersTheOtherWaysInAndTheGuides)
{
    useCatalogue(QStringLiteral("en"));
    QList<QUrl> opened;
    HomeScreenHooks hooks;
    // Stands in for the system's browser: the address is noted and reported as opened, so no
    // browser starts.
    hooks.pane.openUrl = [&](const QUrl& url) {
        opened << url;
        return true;
    };
    HomeScreen& home = show(1200, 800, hooks);
    QLabel* title = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        title = home.findChild<QLabel*>(QStringLiteral("onboardingSectionTitle"));
        return title != nullptr;
    }));
    EXPECT_EQ(title->text(), QStringLiteral("Already use Quorvan?"));
    EXPECT_EQ(home.findChildren<QFrame*>(QStringLiteral("onboardingRow")).size(), 2);
    auto* guide = home.findChild<QPushButton*>(QStringLiteral("onboardingGuide"));
    auto* videos = home.findChild<QPushButton*>(QStringLiteral("onboardingVideos"));
    ASSERT_TRUE(guide && videos);
    guide->click();
    videos->click();
    // Fatal on a mismatch, because the lines below index into the list. The order is that of the
    // clicks: the guide, then the videos.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].host(), QStringLiteral("docs.quorvan.app"));
    EXPECT_EQ(opened[1].host(), QStringLiteral("www.youtube.com"));
    // The panel scrolls when the pane is lower than it.
    EXPECT_NE(home.itemsPane()->findChild<QScrollArea*>(), nullptr);
}

// The glyph's colour: its most opaque pixel.
QColor glyphColour(const IconLabel* icon)
{
    const QImage image = icon->pixmap().toImage();
    // Pixels at a glyph's edge are smoothed and partly transparent, so the most opaque one is the
    // surest to carry the plain colour. Among equals the first is kept, and a picture with nothing
    // drawn gives a fully transparent colour.
    QColor best = Qt::transparent;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() > best.alpha()) {
                best = image.pixelColor(x, y);
            }
        }
    }
    return best;
}

// The empty vault's icons drawn in the chosen colour (the lock above "Let's fill your vault",
// those of "Sync my other devices" and "Share with someone") take a newly chosen colour and a
// switch of theme at once, as the buttons around them do.
TEST_F(HomeScreenTest, OnboardingIconsFollowANewColourAndTheme)
{
    useCatalogue(QStringLiteral("en"));
    Appearance appearance;
    appearance.primaryColor = 0xFFE33241;
    ThemeManager::instance().setAppearance(appearance);
    HomeScreen& home = show(1200, 800);
    ASSERT_TRUE(
        waitUntil([&] { return home.findChildren<QFrame*>(QStringLiteral("onboardingRow")).size() == 2; }));
    QList<IconLabel*> tinted;
    for (IconLabel* icon :
         home.findChild<QWidget*>(QStringLiteral("emptyVaultOnboarding"))->findChildren<IconLabel*>()) {
        // The icons are picked by the colour they really show, compared with the scheme's colour
        // and not with the number set above, as the scheme may derive its own tone from it. rgb()
        // leaves the alpha out of the comparison.
        if (glyphColour(icon).rgb() == currentTheme().scheme.primary.rgb()) {
            tinted << icon;
        }
    }
    // Without this count an empty list would let the loop below pass with nothing checked.
    EXPECT_EQ(tinted.size(), 3) << "the lock and the two rows' icons";
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The first pass brings a new colour; the second keeps it and changes just the theme, so a
        // failure under "dark" points to the switch of theme.
        appearance.primaryColor = 0xFF795548;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        QCoreApplication::processEvents();
        for (const IconLabel* icon : tinted) {
            EXPECT_EQ(glyphColour(icon).rgb(), currentTheme().scheme.primary.rgb())
                << icon->glyphName().toStdString();
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST_F(HomeScreenTest, RailAndStatusBarCarryTheLockMenuAndTheAppearanceSegment)
{
    addMany(2);
    HomeScreen& home = show(1280, 860);
    EXPECT_NE(home.findChild<LockLogoutButton*>(), nullptr);
    auto* appearance = home.findChild<QToolButton*>(QStringLiteral("statusAppearance"));
    ASSERT_NE(appearance, nullptr);
    QWidget* anchorSeen = nullptr;
    // Set after the screen was built, so the button has to look the target up when it is clicked
    // and not keep an earlier one. QCoro tasks start at once, which is why the anchor can be
    // checked right after click().
    targets.showAppearancePanel = [&](QWidget* anchor) -> QCoro::Task<void> {
        anchorSeen = anchor;
        co_return;
    };
    appearance->click();
    EXPECT_EQ(anchorSeen, appearance);
}

// ---------------------------------------------------------------- screenshots

class HomeScreenshotTest : public HomeScreenTest {
  protected:
    // Fills the store with one sample for each of many item types and gives some of them file
    // counts and sharing marks. It adds to what is there, so it is called once in a test; a view
    // model that already exists needs a refresh to see the items.
    void fillVault(FakeSharedItems& sharing)
    {
        struct SampleItem {
            const char* name;
            const char* type;
            QList<TestField> fields;
        };
        const QList<SampleItem> samples{
            {"GitHub",
             "password",
             {{"website", "github.com"}, {"username", "ana.silva"}, {"password", "x", "password"}}},
            {"Home Wi-Fi", "password", {{"website", "router.local"}, {"username", "admin"}}},
            {"Visa Platinum",
             "creditCard",
             {{"cardholderName", "Ana Silva"}, {"number", "4111 1111 1111 1111"}}},
            {"Debit card", "debitCard", {{"cardholderName", "Ana Silva"}, {"number", "5500 0000 0000 0004"}}},
            {"Checking account",
             "bankAccount",
             {{"bankName", "Northwind Bank"}, {"accountNumber", "0012 3456 78"}}},
            {"Passport", "passport", {{"passportNumber", "P1234567", "password"}, {"country", "Portugal"}}},
            {"Driver's licence",
             "driversLicense",
             {{"licenseNumber", "D-998877"}, {"stateCountry", "Lisbon"}}},
            {"Home address", "address", {{"street", "Rua das Flores 12"}, {"city", "Porto"}}},
            {"Meeting notes", "note", {{"content", "Quarterly planning: budget, hiring, roadmap"}}},
            {"Recipe ideas", "note", {{"content", "Pasta with lemon and basil"}}},
            {"AWS root", "apiKey", {{"serviceName", "Amazon Web Services"}, {"key", "AKIA", "password"}}},
            {"Staging server", "serverCredential", {{"host", "10.0.0.12"}, {"port", "22"}}},
            {"Postgres prod",
             "databaseCredential",
             {{"databaseType", "PostgreSQL"}, {"host", "db.internal"}}},
            {"Office licence", "softwareLicense", {{"licenseKey", "XXXX-YYYY-ZZZZ"}}},
            {"Health insurance",
             "insurancePolicy",
             {{"provider", "Medicare Plus"}, {"policyNumber", "HI-2231"}}},
            {"Car", "car", {{"makeModel", "Volvo V60"}, {"registrationNumber", "AB-12-CD"}}},
            {"Motorbike", "bike", {{"makeModel", "Honda CB500"}}},
            {"Mum's birthday", "birthday", {{"dateOfBirth", "1961-04-18", "date"}}},
            {"Conference", "event", {{"venue", "Lisbon Congress Centre"}, {"organizer", "Web Summit"}}},
            {"Laptop", "laptop", {{"brandModel", "ThinkPad X1"}, {"serialNumber", "PF-3XY"}}},
            {"Phone", "mobile", {{"imei", "35-209900-176148-1"}}},
            {"Gym membership",
             "membershipLoyaltyCard",
             {{"memberName", "Ana Silva"}, {"cardNumber", "GYM-0042"}}},
            {"Building access", "apartment", {{"buildingName", "Sunset Towers"}, {"unitNumber", "4B"}}},
            {"Door PIN", "pin", {{"pinCode", "2468", "password"}, {"associatedService", "Front door"}}},
            {"University", "education", {{"institutionName", "University of Porto"}, {"degree", "MSc"}}},
            {"Bookmarks", "bookmark", {{"url", "https://example.org/reading"}}},
            {"Glasses", "spectacle", {{"lensPower", "-1.25 / -1.50"}}},
            {"Pension fund", "investment", {{"investmentType", "Retirement"}, {"platform", "Vanguard"}}},
            {"Wedding", "marriage", {{"partnerName", "João"}, {"place", "Sintra"}}},
            {"Authenticator", "otp", {{"username", "ana@example.com"}, {"totpSecret", "JBSW", "otp"}}},
            {"Contact: Dr. Reis", "contact", {{"email", "reis@clinic.pt"}, {"phone", "+351 912 345 678"}}},
            {"Shopping", "task_list", {}},
        };
        QStringList ids;
        for (const SampleItem& s : samples) {
            QList<TestField> fields;
            for (TestField f : s.fields) {
                fields.append(f);
            }
            ids << addItem(QString::fromUtf8(s.name), QString::fromLatin1(s.type), fields);
        }
        // The ids stand in the order of the samples, counted from 0, so 5 is the passport and 8
        // the meeting notes. A sample put in before them would move the badges to other items.
        setFileCount(ids[0], 2);
        setFileCount(ids[5], 1);
        setFileCount(ids[8], 3);
        sharing.directions.insert(ids[1], ShareDirection::outgoing);
        sharing.directions.insert(ids[9], ShareDirection::incoming);
        // Shared rows in the first screenful, one beside a file badge.
        sharing.directions.insert(ids[0], ShareDirection::outgoing);
        sharing.directions.insert(ids[4], ShareDirection::both);
    }

    // Takes one picture of the filled vault with an item open. fillVault() must have run before,
    // since the item at position 5 is selected, and a list with fewer than six has none there.
    void shoot(bool dark, bool grid, const QString& file, int width = 1440)
    {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        appearance.borderStyle = QStringLiteral("rounded");
        appearance.borderRadius = 12;
        ThemeManager::instance().setAppearance(appearance);
        HomeScreenHooks hooks;
        hooks.viewSettings = [grid] {
            ItemViewSettings s;
            s.gridView = grid;
            s.gridFieldCount = grid ? 1 : 2;
            return s;
        };
        hooks.sectionCounts = [] { return SectionCounts{4, 12, 3}; };
        HomeScreen& home = show(width, 900, hooks, &sharing);
        ItemListModel* model = home.itemsPane()->model();
        awaitTask(viewModel->selectItem(viewModel->filteredItems().at(5).id));
        // Wait for the visible rows' fields to open.
        waitUntil([&] {
            QCoreApplication::processEvents();
            // Up to eight rows from the top are waited for, or all when there are fewer. The
            // outcome is not checked: if the time runs out, the picture is taken as it stands.
            for (int r = 0; r < std::min(8, model->rowCount()); ++r) {
                if (model->isLoadingFields(r)) {
                    return false;
                }
            }
            return true;
        });
        home.itemsPane()->activeView()->viewport()->update();
        QCoreApplication::processEvents();
        const QImage image = window->grab().toImage();
        // A fatal assertion leaves just this function and not the test, so the caller goes on with
        // its next picture; the old window is then replaced by the next show().
        ASSERT_TRUE(image.save(file)) << file.toStdString();
        window.reset();
    }

    // One picture of the main interface as it first appears, for a look at each size.
    void shootAt(const QString& language, bool dark, int width, int height, const QString& file,
                 double scale = 1.0)
    {
        // The language is set before the screen is built, so that its texts are made in it from
        // the start.
        useCatalogue(language);
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        appearance.appScale = scale;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        HomeScreenHooks hooks;
        hooks.sectionCounts = [] { return SectionCounts{4, 12, 3}; };
        HomeScreen& home = show(width, height, hooks, &sharing);
        // The view model is kept from the first picture of a test. Items that fillVault() has
        // added since then come in through this refresh.
        awaitTask(viewModel->refresh());
        ItemListModel* model = home.itemsPane()->model();
        waitUntil([&] {
            for (int r = 0; r < std::min(8, model->rowCount()); ++r) {
                if (model->isLoadingFields(r)) {
                    return false;
                }
            }
            return true;
        });
        // An empty vault's onboarding panel shows once its answers are in.
        ASSERT_TRUE(waitUntil([&] {
            // A filled vault has no such panel, and the wait ends at once. For an empty one the
            // panel alone is not enough; its section must have been added too.
            const auto* onboarding = home.findChild<QWidget*>(QStringLiteral("emptyVaultOnboarding"));
            return !onboarding || onboarding->findChild<QWidget*>(QStringLiteral("onboardingSection"));
        }));
        ASSERT_TRUE(runPendingEvents());
        // Wrapped hints settle their height once their width is known, a pass or two later.
        waitUntil([&] {
            for (QFrame* row : home.findChildren<QFrame*>(QStringLiteral("onboardingRow"))) {
                if (row->height() < row->heightForWidth(row->width())) {
                    return false;
                }
            }
            return true;
        });
        const QImage image = window->grab().toImage();
        ASSERT_TRUE(image.save(file)) << file.toStdString();
        // A hint that wraps keeps every line.
        for (QFrame* row : home.findChildren<QFrame*>(QStringLiteral("onboardingRow"))) {
            EXPECT_GE(row->height(), row->heightForWidth(row->width())) << file.toStdString();
        }
        EXPECT_EQ(window->width(), width) << "nothing may hold the window wider than asked";
        // The borders are those of the breakpoint test, and they do not grow with the scale: a
        // window 1280 wide at 150 % must still have its rail.
        EXPECT_EQ(home.railShown(), width > 900);
        EXPECT_EQ(home.statusBarShown(), width > 600);
        EXPECT_TRUE(home.topBarShown());
        window.reset();
    }

    // Handed by address to the view model on the first show(), so marks added by fillVault() later
    // in the test are there for the following pictures.
    FakeSharedItems sharing;
};

// Light and dark, phone to wide desktop, empty and filled, in a Latin, an Indic and a
// right-to-left language: written to build/test-output/home-shots for a look.
TEST_F(HomeScreenshotTest, EveryWidthThemeAndLanguage)
{
    registerBundledFonts();
    const QString dir =
        QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/home-shots"))
            .absolutePath();
    QDir().mkpath(dir);
    const QList<QSize> sizes{{400, 800}, {800, 800}, {1280, 860}, {1600, 900}};
    const QStringList languages{"en", "de", "hi", "ur"};
    // The empty pictures come first, as the vault is filled once and not emptied again. Each round
    // gives 20 pictures: eight in English (four sizes, two themes) and four for each of the other
    // three languages, 40 in all.
    for (const bool filled : {false, true}) {
        if (filled) {
            fillVault(sharing);
        }
        for (const QString& language : languages) {
            for (const bool dark : {false, true}) {
                for (const QSize& size : sizes) {
                    // Every size in English; the other languages at the phone and desktop sizes.
                    if (language != QLatin1String("en") && size.width() != 400 && size.width() != 1280) {
                        continue;
                    }
                    // The first call fills three places together and the next two the size, giving
                    // names such as "items-en-dark-400x800.png". Each part that varies is in the
                    // name, so no picture overwrites another.
                    const QString name =
                        QStringLiteral("%1-%2-%3-%4x%5.png")
                            .arg(filled ? "items" : "empty", language, dark ? "dark" : "light")
                            .arg(size.width())
                            .arg(size.height());
                    shootAt(language, dark, size.width(), size.height(), dir + u'/' + name);
                }
            }
        }
    }
    useCatalogue(QStringLiteral("en"));
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

// An empty vault's panel fits a phone-wide window at the largest scale in every look: it scrolls
// up and down, never sideways, and nothing in it stands past its edges.
TEST_F(HomeScreenshotTest, TheEmptyVaultPanelFitsANarrowWindowAtTheLargestScale)
{
    registerBundledFonts();
    const QString dir =
        QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/home-shots"))
            .absolutePath();
    QDir().mkpath(dir);
    for (const char* language : {"en", "de", "ur"}) {
        for (const int width : {360, 420}) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
            useCatalogue(QString::fromLatin1(language));
            Appearance appearance;
            appearance.appScale = 1.5;
            ThemeManager::instance().setAppearance(appearance);
            ThemeManager::instance().apply();
            HomeScreen& home = show(width, 800, {}, &sharing);
            awaitTask(viewModel->refresh());
            QWidget* panel = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                // Looked up again on each try, so that a panel replaced while the answers come in
                // does not leave an old pointer behind.
                panel = home.findChild<QWidget*>(QStringLiteral("emptyVaultOnboarding"));
                return panel && panel->findChild<QWidget*>(QStringLiteral("onboardingSection"));
            }));
            ASSERT_TRUE(runPendingEvents());
            QScrollArea* scroll = nullptr;
            // Climbs from the panel to the nearest scroll area around it, whose viewport is the
            // visible part that the children are measured against.
            for (QWidget* up = panel->parentWidget(); up && !scroll; up = up->parentWidget()) {
                scroll = qobject_cast<QScrollArea*>(up);
            }
            ASSERT_TRUE(scroll);
            // A maximum of 0 means that the content is no wider than the viewport.
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the panel scrolls sideways";
            const QRect seen = scroll->viewport()->rect();
            for (QWidget* child : panel->findChildren<QWidget*>()) {
                // Hidden children and those without a size draw nothing, so their positions do not
                // count.
                if (!child->isVisibleTo(panel) || child->size().isEmpty()) {
                    continue;
                }
                // Brought into the viewport's coordinates, since a child's own position is
                // relative to its direct parent. Just left and right are compared, as the panel
                // may be taller than the view.
                const QRect at(child->mapTo(scroll->viewport(), QPoint(0, 0)), child->size());
                EXPECT_TRUE(at.left() >= seen.left() && at.right() <= seen.right())
                    << child->metaObject()->className() << " " << child->objectName().toStdString() << " at "
                    << at.left() << ".." << at.right() << " in " << seen.width();
            }
            ASSERT_TRUE(window->grab().save(
                dir +
                QStringLiteral("/empty-%1-scale-150-%2x800.png").arg(QLatin1String(language)).arg(width)));
            window.reset();
        }
    }
    useCatalogue(QStringLiteral("en"));
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

// The whole window grows with the app scale, not only its text: the rail, the status bar and the
// glyph buttons are measured, the pictures written to build/test-output/home-shots for a look.
TEST_F(HomeScreenshotTest, AppScaleStretchesTheWholeWindow)
{
    registerBundledFonts();
    fillVault(sharing);
    const QString dir =
        QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/home-shots"))
            .absolutePath();
    QDir().mkpath(dir);
    for (const double scale : {0.8, 1.5}) {
        for (const bool dark : {false, true}) {
            const QString name =
                QStringLiteral("scale-%1-%2-1280x860.png").arg(int(scale * 100)).arg(dark ? "dark" : "light");
            shootAt(QStringLiteral("en"), dark, 1280, 860, dir + u'/' + name, scale);
        }
    }
    // The pictures above closed their windows, so one more is opened at 150 % to measure its
    // parts.
    Appearance appearance;
    appearance.appScale = 1.5;
    ThemeManager::instance().setAppearance(appearance);
    HomeScreen& home = show(1280, 860, {}, &sharing);
    auto* rail = home.findChild<NavigationRail*>();
    ASSERT_NE(rail, nullptr);
    // 860 px do not hold the full rail at 150 %: its compact form, 72 px scaled.
    EXPECT_EQ(rail->width(), 108);
    auto* status = home.findChild<DesktopStatusBar*>();
    ASSERT_NE(status, nullptr);
    // 28 px at 100 % times 1.5.
    EXPECT_EQ(status->height(), 42);
    window.reset();
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

TEST_F(HomeScreenshotTest, DesktopLayoutLightAndDark)
{
    registerBundledFonts();
    AppLocalizations::setCurrent(AppLocalizations::english());
    fillVault(sharing);
    const QString dir =
        QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output")).absolutePath();
    QDir().mkpath(dir);
    // The first flag is the dark theme, the second the grid. Without a width the window is 1440
    // wide, a desktop; 840 lies in the tablet range and 420 in the mobile one.
    shoot(false, false, dir + QStringLiteral("/home-desktop-light.png"));
    shoot(true, false, dir + QStringLiteral("/home-desktop-dark.png"));
    shoot(false, true, dir + QStringLiteral("/home-desktop-grid-light.png"));
    shoot(false, false, dir + QStringLiteral("/home-tablet-light.png"), 840);
    shoot(true, false, dir + QStringLiteral("/home-mobile-dark.png"), 420);
    ThemeManager::instance().setAppearance(Appearance{});
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/home-desktop-light.png")));
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/home-desktop-dark.png")));
}

} // namespace
} // namespace quorvan::test
