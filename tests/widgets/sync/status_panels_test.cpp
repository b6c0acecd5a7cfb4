/*
 * Tests the sync panel that opens from the desktop status bar, and the pinned headers of the sync
 * screen. Most tests put a fake backend and a settable people source under a real view model and
 * read the built widgets back as rows, button names and colours. One test runs the same panel over
 * real managers to see it follow a device going offline. Theme, motion and catalogue are set
 * before the widgets are built. Some tests also save pictures to an output folder beside the
 * program's own.
 */
#include "fake_sync_backend.h"
#include "services/local_sync/manager_fixture.h"

#include "shell/catalogue_setup.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/home/desktop_status_bar.h"
#include "widgets/home/status_panels.h"
#include "widgets/kit/navigation.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

namespace quorvan {
namespace {

// The path is relative to the program's folder and not to the working directory. For a program in
// /build/bin the pictures go to /build/test-output/sync. Parent folders are created as needed, and
// an existing folder is kept.
QString outputDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/sync");
    QDir().mkpath(dir);
    return dir;
}

// The theme manager is one instance for the whole process, so a theme set here stays in effect for
// later tests. Tests that switch to dark go back to light at their end.
void setTheme(bool dark)
{
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    a.borderStyle = QStringLiteral("rounded");
    ThemeManager::instance().setAppearance(a);
    ThemeManager::instance().apply();
}

// One line of the panel as shown: the name, the status, online, shown as a problem.
struct PeerLine {
    QString name;
    QString status;
    bool online = false;
    bool problem = false;
    // Comparing all four fields lets a test check a whole panel as one vector, including the
    // number and order of its rows.
    bool operator==(const PeerLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PeerLine. The two flags are printed side by side: 10 means online and no problem.
void PrintTo(const PeerLine& l, std::ostream* os)
{
    *os << l.name.toStdString() << " | " << l.status.toStdString() << " | " << l.online << l.problem;
}

// Rows come in the order findChildren returns them, which the tests compare position by position.
// Every row must contain both labels. The online flag sits on the row and the problem flag on its
// status label; a property that was not set reads as false.
std::vector<PeerLine> peerLines(QWidget* panel)
{
    std::vector<PeerLine> out;
    for (QWidget* line : panel->findChildren<QWidget*>(QStringLiteral("statusPeerLine"))) {
        auto* status = line->findChild<QLabel*>(QStringLiteral("statusPeerStatus"));
        out.push_back({line->findChild<QLabel*>(QStringLiteral("statusPeerName"))->text(), status->text(),
                       line->property("online").toBool(), status->property("problem").toBool()});
    }
    return out;
}

// A disabled button is listed with a suffix, as in "sync-panel-sync-now (disabled)", so one
// comparison covers which buttons exist, their order and whether they can be used. Visibility is
// not considered: a hidden button would be listed too.
QStringList buttonNames(QWidget* panel)
{
    QStringList out;
    for (QPushButton* b : panel->findChildren<QPushButton*>()) {
        out << b->objectName() + (b->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
    }
    return out;
}

// Matches the complete text of a label, not a part of it. Like the other helpers it looks at
// existing widgets, whether or not they are visible.
bool showsText(QWidget* panel, const QString& text)
{
    for (QLabel* l : panel->findChildren<QLabel*>()) {
        if (l->text() == text) {
            return true;
        }
    }
    return false;
}

// A status bar at the foot of `host` whose sync segment opens the panel over `vm` and `people`.
DesktopStatusBar* statusBar(QWidget* host, LocalSyncViewModel& vm, syncui::SyncPeopleSource& people,
                            std::function<void()> onSyncNow, int width, int height)
{
    new Navigator(host);
    // Two factories are nested here: the bar calls the outer one to build its segment, and the
    // segment calls the inner one with a close function when it builds a panel. The view model and
    // the people source are captured by reference and must outlive the host. onSyncNow is copied,
    // because the lambdas outlive this call.
    auto* bar = new DesktopStatusBar(
        {.syncSegment = [&vm, &people, onSyncNow]() -> QWidget* {
            auto* segment = new StatusBarSegment([&vm, &people, onSyncNow](std::function<void()> close) {
                // The middle action, opening the sync screen, is left empty, so tests using this
                // helper should not press that button.
                return new SyncStatusPanel({&vm, &people}, {onSyncNow, {}, std::move(close)});
            });
            segment->setObjectName(QStringLiteral("statusSync"));
            // The summary is computed once, when the segment is built. This helper does not
            // refresh it afterwards, unlike the panel, which follows the view model.
            segment->setSummary(
                syncStatusSummary(syncStatusSourceOf(vm), QDateTime::currentMSecsSinceEpoch()),
                QStringLiteral("Local Sync"));
            return segment;
        }},
        host);
    host->resize(width, height);
    // The bar is 28 pixels high and sits at the bottom edge: with a height of 600 it starts at y
    // 572. The position is fixed here, so resizing the host later would not move it.
    bar->setGeometry(0, height - 28, width, 28);
    host->show();
    return bar;
}

// A people source whose answers come straight from public fields. Changing a field announces
// nothing, so the tests fill them before they build a panel. Online and re-pair states are kept
// per connection id, not per person, which matters for someone with several connections.
class People : public syncui::SyncPeopleSource {
  public:
    QList<db::SharingContact> contacts() const override { return list; }
    QList<syncui::SharingUser> siblingManagedShareUsers() const override { return siblings; }
    bool isContactOnline(const QString& id) const override { return online.contains(id); }
    bool contactNeedsRePair(const QString& id) const override { return rePair.contains(id); }
    QList<db::SharingContact> list;
    QList<syncui::SharingUser> siblings;
    QSet<QString> online, rePair;
};

class StatusPanelsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The expectations compare English wording, so the catalogue is chosen before a test
        // builds its first widget.
        useCatalogue(QStringLiteral("en"));
        motion::setEnabled(false);
        setTheme(false);
    }
    QStringList actions;
    // Builds panel actions that only note their names, in the order sync, open, close expected by
    // the struct. Since all of them append to one list, the list also shows which was called
    // first. They capture the fixture, so a panel must not outlive it.
    SyncStatusPanel::Actions record()
    {
        return {[this] { actions << QStringLiteral("sync"); }, [this] { actions << QStringLiteral("open"); },
                [this] { actions << QStringLiteral("close"); }};
    }
};

TEST_F(StatusPanelsTest, NothingPairedAndSyncOffOffersOnlyEnablingAndTheScreen)
{
    test::FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Desk"));
    backend.enabled = false;
    LocalSyncViewModel vm(backend);
    People people;
    SyncStatusPanel panel({&vm, &people}, record());
    EXPECT_TRUE(peerLines(&panel).empty());
    EXPECT_TRUE(panel.findChild<QLabel*>(QStringLiteral("syncPanelNoDevices")));
    EXPECT_FALSE(showsText(&panel, QStringLiteral("My Devices")));
    // With nothing paired there is no sync button at all, not even a disabled one.
    EXPECT_EQ(buttonNames(&panel), (QStringList{QStringLiteral("sync-panel-add-device"),
                                                QStringLiteral("sync-panel-open-local-sync")}));
    EXPECT_EQ(panel.findChild<QPushButton*>(QStringLiteral("sync-panel-add-device"))->text(),
              QStringLiteral("Enable and Add Device"));
    panel.findChild<QPushButton*>(QStringLiteral("sync-panel-open-local-sync"))->click();
    EXPECT_EQ(actions, (QStringList{QStringLiteral("close"), QStringLiteral("open")})) << "closed first";
}

TEST_F(StatusPanelsTest, DevicesAndPeopleWithTheirStatesAndProblems)
{
    test::FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Desk"));
    db::AllowedDevice laptop;
    laptop.deviceId = QStringLiteral("laptop");
    laptop.deviceName = QStringLiteral("Laptop");
    laptop.autoSync = true;
    backend.paired << laptop;
    // The failure is stored under the device's id, which is how it ends up on the Laptop row.
    backend.failures.insert(QStringLiteral("laptop"),
                            syncui::SyncFailure{QStringLiteral("laptop"), QStringLiteral("Laptop"),
                                                syncui::SyncFailureReason::rePairNeeded, 0});
    backend.syncing = true;
    LocalSyncViewModel vm(backend);
    People people;
    db::SharingContact ann;
    ann.contactId = QStringLiteral("ann");
    ann.contactName = QStringLiteral("Ann's phone");
    ann.contactEmail = QStringLiteral("ann@example.org");
    db::SharingContact bob;
    bob.contactId = QStringLiteral("bob");
    bob.contactName = QStringLiteral("Bob's laptop");
    bob.contactEmail = QString(); // an empty address counts as none
    // Three times 60,000 ms before now, which the panel rounds to "3m ago" in the row expected for
    // Bob.
    bob.lastSeenAt = QDateTime::currentMSecsSinceEpoch() - 3 * 60'000;
    db::SharingContact carolOld;
    carolOld.contactId = QStringLiteral("carol-old");
    carolOld.contactName = QStringLiteral("Carol old");
    carolOld.pairedAt = 1;
    // The second connection starts as a copy and gets its own id, name and a later pairing time: 2
    // against 1, which makes it the newest of the two.
    db::SharingContact carolNew = carolOld;
    carolNew.contactId = QStringLiteral("carol-new");
    carolNew.contactName = QStringLiteral("Carol tablet");
    carolNew.pairedAt = 2;
    people.list = {ann, bob};
    people.siblings = {syncui::SharingUser{QStringLiteral("carol-hash"), {carolOld, carolNew}}};
    // The newest connection speaks for the person; the name is the person's label.
    people.online = {QStringLiteral("ann"), QStringLiteral("carol-new")};
    people.rePair = {QStringLiteral("ann"), QStringLiteral("carol-new")};

    SyncStatusPanel panel({&vm, &people}, record());
    EXPECT_TRUE(showsText(&panel, QStringLiteral("My Devices")));
    EXPECT_TRUE(showsText(&panel, QStringLiteral("Shared With")));
    // Ann is named by her address and shows the re-pair problem although she is online. Bob's
    // empty address is skipped, so his contact name is used. Carol's two connections become one
    // row: the name is "Carol old", while the online state comes from carol-new, as carol-old is
    // not in the online set. Her re-pair entry does not show in the expected row.
    EXPECT_EQ(peerLines(&panel),
              (std::vector<PeerLine>{
                  {QStringLiteral("Laptop"), QStringLiteral("Re-pair needed"), false, false},
                  {QStringLiteral("ann@example.org"), QStringLiteral("Re-pair needed"), true, true},
                  {QStringLiteral("Bob's laptop"), QStringLiteral("Offline \u00B7 Last synced: 3m ago"),
                   false, false},
                  {QStringLiteral("Carol old"), QStringLiteral("Online"), true, false}}));
    EXPECT_EQ(buttonNames(&panel), (QStringList{QStringLiteral("sync-panel-sync-now (disabled)"),
                                                QStringLiteral("sync-panel-open-local-sync")}))
        << "no sync while one runs";
    backend.syncing = false;
    // The flag is a plain field of the fake, so the change reaches the view model and the open
    // panel only through this call. The button is looked up afterwards, in case the panel has
    // replaced it.
    backend.notify();
    auto* syncNow = panel.findChild<QPushButton*>(QStringLiteral("sync-panel-sync-now"));
    ASSERT_TRUE(syncNow && syncNow->isEnabled()) << "the open panel follows the view model";
    syncNow->click();
    EXPECT_EQ(actions, (QStringList{QStringLiteral("close"), QStringLiteral("sync")}));
}

// The dot's centre: the colour it is filled with.
QColor dotColour(QWidget* line)
{
    auto* dot = line->findChild<QWidget*>(QStringLiteral("statusPeerDot"));
    // The widget is rendered by itself and read in the middle, away from the smoothed edge of the
    // dot, where colours would be mixed with the background.
    return dot->grab().toImage().pixelColor(dot->width() / 2, dot->height() / 2);
}

TEST_F(StatusPanelsTest, PeerDotsTakeTheThemeInEffectWhileThePanelStaysOpen)
{
    test::FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Desk"));
    db::AllowedDevice laptop;
    laptop.deviceId = QStringLiteral("laptop");
    laptop.deviceName = QStringLiteral("Laptop");
    backend.paired << laptop;
    LocalSyncViewModel vm(backend);
    People people;
    db::SharingContact ann;
    ann.contactId = QStringLiteral("ann");
    ann.contactName = QStringLiteral("Ann");
    people.list = {ann};
    people.online = {QStringLiteral("ann")};
    SyncStatusPanel panel({&vm, &people}, record());
    panel.show();
    // These two rows are fetched once and used for both themes, so the test is about existing rows
    // changing colour and not about a rebuilt panel. The paired device comes first and the person
    // second.
    const auto lines = panel.findChildren<QWidget*>(QStringLiteral("statusPeerLine"));
    ASSERT_EQ(lines.size(), 2);
    ASSERT_FALSE(lines[0]->property("online").toBool());
    ASSERT_TRUE(lines[1]->property("online").toBool());
    // The first pass repeats the light theme already in effect. The second switches to dark with
    // the panel open, which is the change that matters: a dot that kept the colour from its
    // construction would fail there.
    for (const bool dark : {false, true}) {
        setTheme(dark);
        const ColorScheme& c = currentTheme().scheme;
        EXPECT_EQ(dotColour(lines[0]), c.onSurfaceVariant) << "offline, dark " << dark;
        EXPECT_EQ(dotColour(lines[1]), c.primary) << "online, dark " << dark;
    }
    setTheme(false);
}

// The status bar's segment over a real manager: the panel lists the device paired on the
// in-memory network, follows it going offline, and sync runs through the bar's own action.
class StatusBarOverManagerTest : public sync::test::ManagerStacksTest {};

TEST_F(StatusBarOverManagerTest, TheSyncSegmentsPanelFollowsARealManager)
{
    useCatalogue(QStringLiteral("en"));
    motion::setEnabled(false);
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    // Waits for the first sync after pairing to finish, so the panel starts from a settled state.
    // The list is checked for being empty before its first entry is read.
    ASSERT_TRUE(waitFor([&] {
        const auto paired = a.m().pairedDevices();
        return a.m().isDeviceOnline(b.id) && !a.m().isAnySyncing() && !paired.isEmpty() &&
               paired.front().lastSyncAt.has_value();
    }));
    syncui::ManagerLocalSyncBackend backend(a.m());
    LocalSyncViewModel vm(backend);
    syncui::SyncPeopleSource people;
    int synced = 0;

    // Declared after the backend, the view model and the people source, so the bar and its panel
    // are destroyed before the objects they refer to.
    auto host = std::make_unique<QWidget>();
    // The bar's sync action only counts calls. This keeps the click at the end from starting a
    // real sync, and shows that the panel uses the action it was given.
    DesktopStatusBar* bar = statusBar(
        host.get(), vm, people, [&synced] { ++synced; }, 1000, 600);
    auto* segment = bar->findChild<StatusBarSegment*>(QStringLiteral("statusSync"));
    ASSERT_TRUE(segment);
    // Only the end of the text is compared, so whatever the segment puts in front of the count may
    // vary.
    EXPECT_TRUE(segment->text().endsWith(QStringLiteral("1 of 1 online"))) << segment->text().toStdString();
    QTest::mouseClick(segment, Qt::LeftButton);
    ASSERT_TRUE(segment->openPanel());
    auto* panel = segment->openPanel()->findChild<SyncStatusPanel*>();
    ASSERT_TRUE(panel);
    const auto lines = peerLines(panel);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, QStringLiteral("Device device-b"));
    EXPECT_TRUE(lines[0].online);
    EXPECT_TRUE(lines[0].status.startsWith(QStringLiteral("Online"))) << lines[0].status.toStdString();

    partition(a, b, true);
    // Going offline is noticed by the health check, hence two check intervals for the manager. The
    // panel then gets a further second to show the same state.
    ASSERT_TRUE(
        waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 2 * sync::LocalSyncManager::kHealthCheckMs));
    ASSERT_TRUE(waitFor([&] { return !peerLines(panel).empty() && !peerLines(panel)[0].online; }, 1'000));
    // Looked up anew on each use, because the panel may replace its buttons while it follows the
    // manager.
    const auto syncNow = [&] {
        return panel->findChild<QPushButton*>(QStringLiteral("sync-panel-sync-now"));
    };
    // The button can stay disabled for a while after the link is cut, so the click waits until it
    // is enabled.
    ASSERT_TRUE(waitFor([&] { return syncNow() && syncNow()->isEnabled(); }, 10'000));
    syncNow()->click();
    EXPECT_EQ(synced, 1);
    ASSERT_TRUE(waitFor([&] { return !segment->openPanel(); }, 1'000)) << "a button closes its panel";
}

TEST_F(StatusPanelsTest, ScreenshotsOfTheSyncPanelLightAndDarkNarrowAndWide)
{
    registerBundledFonts();
    test::FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Desk"));
    db::AllowedDevice laptop;
    laptop.deviceId = QStringLiteral("laptop");
    laptop.deviceName = QStringLiteral("Laptop");
    laptop.autoSync = true;
    laptop.lastSyncAt = QDateTime::currentMSecsSinceEpoch() - 5 * 60'000;
    // Copied from the laptop, including the last sync five minutes ago, and then made different by
    // id, name and the switched-off automatic sync.
    db::AllowedDevice phone = laptop;
    phone.deviceId = QStringLiteral("phone");
    phone.deviceName = QStringLiteral("Phone");
    phone.autoSync = false;
    backend.paired << laptop << phone;
    // Carries the same id as the paired laptop, so that device is both paired and nearby, while
    // the phone is only paired. The pictures thus show two different device states.
    backend.extraNearby << syncui::NearbyDevice{QStringLiteral("laptop"),
                                                QStringLiteral("Laptop"),
                                                QStringLiteral("127.0.0.1"),
                                                41201,
                                                {},
                                                {},
                                                {},
                                                {}};
    LocalSyncViewModel vm(backend);
    People people;
    db::SharingContact ann;
    ann.contactId = QStringLiteral("ann");
    ann.contactName = QStringLiteral("Ann's phone");
    ann.contactEmail = QStringLiteral("ann@example.org");
    people.list = {ann};
    people.rePair = {QStringLiteral("ann")};
    for (const bool dark : {false, true}) {
        setTheme(dark);
        for (const int width : {700, 1200}) {
            // A new host for every combination, so no open panel or layout carries over. Two
            // themes and two widths give four pictures.
            auto host = std::make_unique<QWidget>();
            DesktopStatusBar* bar = statusBar(host.get(), vm, people, {}, width, 560);
            bar->setItemCount(42);
            QTest::mouseClick(bar->findChild<StatusBarSegment*>(QStringLiteral("statusSync")),
                              Qt::LeftButton);
            // The panel opened by the click may still have queued layout work, which has to run
            // before the picture is taken.
            ASSERT_TRUE(test::runPendingEvents());
            // Widths below 1000 count as narrow, so 700 in the dark theme gives
            // status_panel_sync_narrow_dark.png.
            const QString name = QStringLiteral("status_panel_sync_%1_%2")
                                     .arg(width < 1000 ? QStringLiteral("narrow") : QStringLiteral("wide"),
                                          dark ? QStringLiteral("dark") : QStringLiteral("light"));
            const QImage picture = host->grab().toImage();
            // Run before saving, on the same image that is written, so the check and the stored
            // picture cannot differ.
            test::expectDrawnInTheme(*host, picture);
            ASSERT_TRUE(picture.save(outputDir() + u'/' + name + QStringLiteral(".png")));
        }
    }
    setTheme(false);
}

TEST_F(StatusPanelsTest, SectionHeadersStayPinnedWhileTheirRowsScroll)
{
    test::FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Desk"));
    // Seven devices are meant to be more than a window 520 pixels high can show. The first wait
    // below confirms that the list really scrolls.
    for (int i = 0; i < 7; ++i) {
        db::AllowedDevice d;
        d.deviceId = QStringLiteral("dev-%1").arg(i);
        d.deviceName = QStringLiteral("Device %1").arg(i);
        backend.paired << d;
    }
    LocalSyncViewModel vm(backend);
    People people;
    auto host = std::make_unique<QWidget>();
    auto* nav = new Navigator(host.get());
    LocalSyncScreenServices s;
    s.sync = &vm;
    s.people = &people;
    nav->push(new LocalSyncScreen(s, LocalSyncScreenOptions{true}));
    host->resize(420, 520);
    host->show();
    // Looked up again after each wait: the screen rebuilds its body once the view model has loaded.
    QPointer<QScrollArea> area;
    // A QPointer turns null when its widget is deleted, so a rebuild of the screen leaves a null
    // to test for and not a dangling pointer.
    QPointer<SyncPeerSection> section;
    // Refreshes both pointers and reports whether the list can scroll yet. A maximum of 0 means
    // that everything fits or the layout has not run, and scrolling would have no effect.
    const auto find = [&] {
        area = host->findChild<QScrollArea*>(QStringLiteral("localSyncList"));
        section = host->findChild<SyncPeerSection*>(QStringLiteral("devicesSection"));
        return area && section && area->verticalScrollBar()->maximum() > 0;
    };
    ASSERT_TRUE(test::waitUntil(find, 3000)) << "the list must scroll for this test";
    // The rebuild once this device's name and id are in, and what it queued.
    ASSERT_TRUE(test::waitUntil([&] { return vm.localDeviceId().has_value(); }));
    ASSERT_TRUE(test::runPendingEvents());
    // The rebuild may have replaced the widgets found earlier, so they are fetched again before
    // the header's resting place is measured.
    ASSERT_TRUE(find());
    // Position of the header relative to the visible part of the list: 0 is its top edge, and a
    // negative value lies above it, out of sight.
    const auto headerTop = [&] { return section->header()->mapTo(area->viewport(), QPoint(0, 0)).y(); };
    const int resting = headerTop();
    EXPECT_FALSE(section->headerOverlapsContent());

    // Scrolled again while the layout may still be settling on a loaded machine, until the rows
    // of the section pass under its header.
    const bool pinned = test::waitUntil(
        [&] {
            // The list can be rebuilt between two polls, so the pointers are refreshed first and
            // the round is given up if there is nothing to scroll.
            if (!find()) {
                return false;
            }
            // Aims a third of the way into the section. With a section at 60 that is 300 high, the
            // target is 160; its top then lies at -100 in the viewport while the header should
            // stay at 0. The value is limited to the end of the scroll range.
            const int into = section->mapTo(area->widget(), QPoint(0, 0)).y() + section->height() / 3;
            area->verticalScrollBar()->setValue(std::min(into, area->verticalScrollBar()->maximum()));
            QCoreApplication::processEvents();
            // All three must hold at once: the section's top has left the view, the header is
            // still at the upper edge, and rows pass beneath it. The first keeps an unscrolled
            // list from counting as pinned.
            return section->mapTo(area->viewport(), QPoint(0, 0)).y() < 0 && headerTop() == 0 &&
                   section->headerOverlapsContent();
        },
        3000);
    // The last poll may have ended with the section gone, and the lines below dereference it.
    ASSERT_TRUE(section);
    // Checked apart from the pinned result, so a list that did not scroll far enough is told from
    // a header that did not stay in place.
    ASSERT_LT(section->mapTo(area->viewport(), QPoint(0, 0)).y(), 0) << "scrolled into the section";
    EXPECT_TRUE(pinned) << "header at " << headerTop() << ", pinned to the top of the list";
    ASSERT_TRUE(host->grab().toImage().save(outputDir() + QStringLiteral("/local_sync_pinned_header.png")));
    area->verticalScrollBar()->setValue(0);
    // Back at the top, the header has to return to the position measured before scrolling and no
    // longer cover any rows.
    EXPECT_TRUE(
        test::waitUntil([&] { return headerTop() == resting && !section->headerOverlapsContent(); }, 3000))
        << "header back at " << headerTop() << " instead of " << resting;
}

} // namespace
} // namespace quorvan
