/*
 * Renders a page of house widgets inside a main window, once in light and once in dark, and saves
 * each picture as a PNG to be looked at by eye. For each picture the appearance is set first, then
 * the window, navigator, menu bar and page are built, and a dialog and a snack bar are opened on
 * top before the grab. The theme sits in the shared ThemeManager, so the order matters and the
 * test puts the default back at the end.
 */
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/app_scroll_button.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/theme/theme_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QGridLayout>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

QString outputDir()
{
    // The folder lies beside the one holding the test binary, wherever the test is started from.
    // An existing folder is fine for mkpath, and a failure to create it surfaces later, when the
    // picture is saved.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// Colour swatches of the scheme, to eyeball the generated roles.
class Swatches : public QWidget {
  public:
    Swatches() { setFixedHeight(28); }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        // Read on each paint and not stored, so the strip shows the scheme in force when the
        // picture is taken.
        const ColorScheme& s = currentTheme().scheme;
        const QList<QColor> colours{s.primary,
                                    s.onPrimary,
                                    s.primaryContainer,
                                    s.onPrimaryContainer,
                                    s.secondaryContainer,
                                    s.tertiary,
                                    s.error,
                                    s.errorContainer,
                                    s.surfaceContainerHighest,
                                    s.outline,
                                    s.outlineVariant,
                                    s.inverseSurface};
        QPainter p(this);
        // Whole-number division: twelve colours across 1200 pixels get 100 each, of which 98 are
        // filled and 2 stay as a gap. A remainder is left bare at the right end.
        const int w = width() / static_cast<int>(colours.size());
        for (int i = 0; i < colours.size(); ++i) {
            p.fillRect(QRect(i * w, 0, w - 2, height()), colours[i]);
        }
    }
};

// Builds the page with its side panel and returns it without a parent, so the caller must hand it
// on, here to the navigator. It reads the current appearance while building, which is why the
// theme has to be set beforehand.
QWidget* galleryPage()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);
    column->addWidget(new AppTitle("House kit gallery"));
    column->addWidget(new SearchField("", "Search items"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new PrimaryButton(
        "Continue", [] {}, "check"));
    auto* loading = new PrimaryButton("Saving", [] {});
    loading->setLoading(true);
    buttons->addWidget(loading);
    buttons->addWidget(new PrimaryButton(
        "Raised", [] {}, QString(), false));
    // A plain Qt button marked by a dynamic property, beside neighbours that come from kit classes
    // and helpers.
    auto* tonal = new QPushButton("Tonal");
    tonal->setProperty("variant", "tonal");
    buttons->addWidget(tonal);
    buttons->addWidget(dialogButton("Text", 1));
    buttons->addWidget(dialogButton("Delete", 2, ButtonTone::destructive));
    column->addLayout(buttons);

    auto* row = new QHBoxLayout;
    row->addWidget(new SplitActionButton(
        "Share", "share", [] {}, {}, {}, currentAppearance().cornerRadius()));
    // Without an action the left button is disabled, so the row shows both the disabled and the
    // enabled look.
    row->addWidget(AppScrollButton::left({}));
    row->addWidget(AppScrollButton::right([] {}));
    row->addWidget(new AppCheckbox(true, [](bool) {}));
    row->addWidget(new AppCheckbox(false, [](bool) {}));
    row->addWidget(new AppSwitch(true, [](bool) {}));
    row->addWidget(new AppSwitch(false, [](bool) {}));
    row->addWidget(new DeviceCodeChip("K7-42"));
    row->addWidget(new AppDropdown("grid",
                                   {{"grid", "Grid View", "grid_view"}, {"list", "List View", "view_list"}},
                                   [](const QVariant&) {}));
    row->addStretch(1);
    column->addLayout(row);
    // Four steps with index 2 current: the first two are completed, the third is reached and the
    // fourth is still ahead.
    column->addWidget(new StepProgressIndicator(4, 2));

    // The lines cover the scripts of the supported languages, some with their own digits, so a
    // missing font or broken shaping can be seen in the picture.
    const QStringList samples{"Latin: The quick brown fox 0123",
                              QString::fromUtf8("हिन्दी: नमस्ते दुनिया ०१२३"),
                              QString::fromUtf8("বাংলা: হ্যালো বিশ্ব ০১২৩"),
                              QString::fromUtf8("ગુજરાતી: નમસ્તે  ਪੰਜਾਬੀ: ਸਤ ਸ੍ਰੀ ਅਕਾਲ"),
                              QString::fromUtf8("ಕನ್ನಡ: ನಮಸ್ಕಾರ  മലയാളം: നമസ്കാരം  ଓଡ଼ିଆ: ନମସ୍କାର"),
                              QString::fromUtf8("தமிழ்: வணக்கம்  తెలుగు: నమస్కారం"),
                              QString::fromUtf8("اردو: خوش آمدید ۰۱۲۳")};
    for (const QString& s : samples) {
        column->addWidget(new ThemedLabel(s, TextRole::bodyLarge));
    }
    column->addWidget(new Swatches);
    column->addStretch(1);

    SidePanelLayout::Options o;
    // The panel stays open, so its content and both actions are in the picture; the second action
    // also carries a badge of 4.
    o.collapsible = false;
    o.actions = {{"edit", "Edit", [] {}, std::nullopt, false}, {"delete", "Delete", [] {}, 4, true}};
    auto* panelContent = new QWidget;
    auto* pl = new QVBoxLayout(panelContent);
    pl->addWidget(new ThemedLabel("Side panel", TextRole::titleMedium));
    pl->addWidget(new ThemedLabel("Secondary content: files, sharing, last editor.", TextRole::bodySmall));
    return new SidePanelLayout(page, panelContent, o);
}

void renderGallery(bool dark, const QString& file)
{
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    a.borderStyle = "rounded";
    a.borderRadius = 10;
    ThemeManager::instance().setAppearance(a);

    const AppActionTargets targets; // outlives the window's menu bar
    QMainWindow window;
    auto* central = new QWidget;
    window.setCentralWidget(central);
    auto* nav = new Navigator(central);
    nav->snackBars()->setTimeScale(100);
    // Declared after the window and so destroyed before it. The menu bar's callback therefore
    // keeps a copy of the host, while it can hold `targets` by reference.
    AppActionHost host;
    host.onNewItem = [] {};
    host.onNavigate = [](int) {};
    window.setMenuWidget(new DesktopMenuBar(
        central, [host, &targets] { return buildAppActions(host, targets); }, targets,
        [] { return AppMenuSettings{}; }));
    nav->push(galleryPage());
    window.resize(1280, 820);
    window.show();
    // Lets the page be laid out and painted before the dialog and the snack bar are placed over
    // it.
    QCoreApplication::processEvents();

    // The result is kept and not awaited yet: the dialog has to be open during the grab, and
    // nobody is there to answer it.
    auto confirm = ConfirmationDialog::show(nav->pages()->top(), "Purge deleted data",
                                            "This will permanently remove all items designated as deleted. "
                                            "This action cannot be undone. Continue?",
                                            "Purge", true);
    AppSnackBar::showSuccess(nav->pages()->top(), "Backup created");
    // A failed ASSERT leaves just this function, so the calling test still goes on to the other
    // picture and to the reset of the theme.
    ASSERT_TRUE(quorvan::test::runPendingEvents());
    const QImage image = window.grab().toImage();
    quorvan::test::expectDrawnInTheme(window, image);
    ASSERT_TRUE(image.save(file)) << file.toStdString();
    EXPECT_GT(image.width(), 1000);
    // Dismissing the dialog lets its task finish. Awaiting it while the dialog was still open
    // would wait for an answer that does not come.
    nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(confirm));
}

TEST(Gallery, ScreenshotsInLightAndDark)
{
    // Fonts have to be registered before the first picture, since the script samples depend on
    // them; too few end the test here.
    ASSERT_GE(registerBundledFonts(), 24);
    const QString dir = outputDir();
    renderGallery(false, dir + "/gallery-light.png");
    renderGallery(true, dir + "/gallery-dark.png");
    // The manager is shared by the whole process, so later tests would otherwise run with the dark
    // gallery look.
    ThemeManager::instance().setAppearance(Appearance{});
    EXPECT_TRUE(QFile::exists(dir + "/gallery-light.png"));
    EXPECT_TRUE(QFile::exists(dir + "/gallery-dark.png"));
}

} // namespace
} // namespace quorvan
