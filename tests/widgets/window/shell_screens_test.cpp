/*
 * Checks how release notes get from markdown text to pages on screen, then the support screen's
 * tile grid and its mail fallback. Parsing turns text into titled pages of blocks, and the service
 * decides from a stored version whether those pages are due. The screen tests hand their pages
 * over directly, so they need neither a vault nor the parser. Button texts are compared in
 * English, so the catalogue has to be set before a screen is built.
 */
#include "foundation/l10n/app_localizations.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/catalogue_setup.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "widgets/account/support_screen.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/window/whats_new_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPushButton>

namespace quorvan {
namespace {

using test::awaitTask;
using test::storedSetting;

WhatsNewParagraph para(const char* text)
{
    return WhatsNewParagraph{QString::fromUtf8(text)};
}

WhatsNewBulletList bullets(QStringList items)
{
    return WhatsNewBulletList{std::move(items)};
}

TEST(WhatsNewParseTest, TitlesParagraphsAndBullets)
{
    // Text before the first title belongs to no page. Neighbouring lines join with a space, so
    // "one" and "two" become "one two", while a list or a blank line ends the paragraph. A bullet
    // may be indented but needs a space after its mark, and a title needs text after "## ", so the
    // last three lines fall together into one paragraph.
    const auto pages = WhatsNewService::parseMarkdown(QStringLiteral("intro dropped\n"
                                                                     "## First\n"
                                                                     "## Second\n"
                                                                     "one\n"
                                                                     "two\n"
                                                                     "  - a\n"
                                                                     "* b\n"
                                                                     "three\n"
                                                                     "\n"
                                                                     "### not a title\n"
                                                                     "-not a bullet\n"
                                                                     "##   \n"));
    // Stops the test here on a wrong count, because the lines below index both pages.
    ASSERT_EQ(pages.size(), 2);
    EXPECT_EQ(pages[0], (WhatsNewPage{QStringLiteral("First"), {}}));
    const QList<WhatsNewBlock> expected{para("one two"), bullets({"a", "b"}), para("three"),
                                        para("### not a title -not a bullet ##")};
    EXPECT_EQ(pages[1].title, QStringLiteral("Second"));
    EXPECT_EQ(pages[1].blocks, expected);
}

TEST(WhatsNewParseTest, PlaceholdersResolveOrFallBackToTheBareKey)
{
    const AppLocalizations en = AppLocalizations::english();
    // Spaces inside the braces are not part of the key, and text around the placeholder stays.
    EXPECT_EQ(localizeWhatsNewText(en, QStringLiteral("{{ wn_1_0_0_more_h }}!")),
              QStringLiteral("And More!"));
    EXPECT_EQ(localizeWhatsNewText(en, QStringLiteral("x {{nope_key}} y")), QStringLiteral("x nope_key y"));
}

TEST(WhatsNewServiceTest, ShownOncePerVersionAndRecordedAtOnceWithoutNotes)
{
    auto vault = test::TestVault::build().named(QStringLiteral("whats-new")).open();
    SettingsStore& settings = vault->settings();
    WhatsNewService service(settings, QStringLiteral("1.0.0"));
    const auto pages = awaitTask(service.pagesToShow());
    ASSERT_FALSE(pages.isEmpty());
    // Asking for pages must not mark them as seen: the setting is still absent until markShown()
    // runs, after which the same service has nothing to show.
    EXPECT_FALSE(storedSetting(settings, vault->database(), setting::whatsNewLastShownVersion.name()));
    awaitTask(service.markShown());
    EXPECT_TRUE(awaitTask(service.pagesToShow()).isEmpty());

    // A version without notes has no screen that could call markShown(), so the query itself
    // records the version.
    WhatsNewService none(settings, QStringLiteral("0.0.1"));
    EXPECT_TRUE(awaitTask(none.pagesToShow()).isEmpty());
    EXPECT_EQ(storedSetting(settings, vault->database(), setting::whatsNewLastShownVersion.name()),
              QStringLiteral("0.0.1"));
    // A version string that is really a relative path must give no pages.
    EXPECT_TRUE(none.loadForVersion(QStringLiteral("../l10n/en")).isEmpty());
}

TEST(WhatsNewScreenTest, NextSkipAndDone)
{
    useCatalogue(QStringLiteral("en"));
    WhatsNewScreen two({{QStringLiteral("A"), {}}, {QStringLiteral("B"), {}}});
    // The window is never shown here, so isVisible() would be false for its children;
    // isVisibleTo() asks whether the button would appear along with its parent.
    EXPECT_TRUE(two.skipButton()->isVisibleTo(&two));
    EXPECT_EQ(two.nextButton()->text(), QStringLiteral("Next"));
    two.next();
    EXPECT_EQ(two.index(), 1);
    EXPECT_FALSE(two.skipButton()->isVisibleTo(&two));
    EXPECT_EQ(two.nextButton()->text(), QStringLiteral("Got it"));

    // A single page is first and last at once: there is nothing to skip, and next() closes instead
    // of turning the page.
    WhatsNewScreen one({{QStringLiteral("A"), {}}});
    EXPECT_FALSE(one.skipButton()->isVisibleTo(&one));
    bool closed = false;
    QObject::connect(&one, &WhatsNewScreen::closed, [&] { closed = true; });
    one.next();
    EXPECT_TRUE(closed);
}

// The first three fields are the input, and columns is the expected result.
struct GridCase {
    int width;
    double scale;
    int tiles;
    int columns;
};

class SupportGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(SupportGridTest, Columns)
{
    const auto& c = GetParam();
    EXPECT_EQ(SupportScreen::gridColumns(c.width, c.scale, c.tiles), c.columns);
}

// Two columns start at 656 for scale 1.0 and at 816 for scale 1.5, each tested together with the
// width one below. More room never gives a third column in this table, a lone tile takes one
// column, and a width of 10 still gives one rather than zero.
INSTANTIATE_TEST_SUITE_P(Table, SupportGridTest,
                         ::testing::Values(GridCase{656, 1.0, 4, 2}, GridCase{655, 1.0, 4, 1},
                                           GridCase{815, 1.5, 4, 1}, GridCase{816, 1.5, 4, 2},
                                           GridCase{2000, 1.0, 4, 2}, GridCase{2000, 1.0, 1, 1},
                                           GridCase{10, 1.0, 4, 1}),
                         [](const auto& info) {
                             // Test names within a suite must differ, and the tile count is what
                             // separates the two cases of width 2000.
                             return quorvan::test::caseName(QStringLiteral("%1px_scale_%2_%3_tiles")
                                                                .arg(info.param.width)
                                                                .arg(info.param.scale)
                                                                .arg(info.param.tiles));
                         });

TEST(SupportEmailTest, WithoutMailProgramTheAddressDialogCopies)
{
    useCatalogue(QStringLiteral("en"));
    QWidget window;
    window.resize(800, 600);
    auto* host = new QWidget(&window);
    host->resize(800, 600);
    Navigator navigator(host);
    auto* page = new SupportScreen(true);
    navigator.push(page);
    window.show();
    QUrl asked;
    // Returning false plays a system without a mail program, which sends the flow on to the
    // address dialog. The address is kept for comparison with the clipboard.
    SupportEmail::launcher() = [&](const QUrl& url) {
        asked = url;
        return false;
    };
    // The task is held instead of awaited, so that the test can press a button while the dialog is
    // open.
    auto flow = SupportEmail::open(page);
    // The pushed page does not count as an open route, so 1 means the dialog. Without this stop,
    // topRoute() below would be read with no dialog there.
    ASSERT_TRUE(test::waitUntil([&] { return navigator.openRouteCount() == 1; }));
    EXPECT_EQ(asked.scheme(), QStringLiteral("mailto"));
    QPushButton* copy = nullptr;
    for (auto* button : navigator.topRoute()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Copy")) {
            copy = button;
        }
    }
    ASSERT_NE(copy, nullptr);
    copy->click();
    awaitTask(std::move(flow));
    // The path of a mailto address is what follows the scheme, so the copied text must be the bare
    // address without "mailto:".
    EXPECT_EQ(QApplication::clipboard()->text(), asked.path());
    // Copying also closes the dialog.
    EXPECT_EQ(navigator.openRouteCount(), 0);
}

} // namespace
} // namespace quorvan
