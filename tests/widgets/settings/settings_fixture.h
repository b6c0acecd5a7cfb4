/*
 * Gives tests a settings screen whose services are real except for two callbacks that only count
 * their calls. SetUp waits until the view model has loaded before anything is built on it. show()
 * then puts a new screen into a new window, and the helpers find tiles by object name and read
 * their texts. Changes to the screen are queued on the event loop, so a test that changes a
 * setting calls settle() before it looks at widgets.
 */
#pragma once

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/clipboard_guard.h"
#include "services/app/device_privacy_platform.h"
#include "shell/catalogue_setup.h"
#include "shell/home/home_fixture.h"
#include "shell/interface_settings.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/kit/navigation.h"
#include "widgets/settings/settings_screen.h"
#include "widgets/theme/theme_manager.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace quorvan::test {

// A signed-in vault, its settings view model driving the interface, and a settings screen in a
// window with its own navigator.
class SettingsFixture : public HomeFixture {
  protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        useCatalogue(QStringLiteral("en"));
        vm = std::make_unique<SettingsViewModel>(*settingsStore, items, auth, nullptr);
        awaitTask(vm->loaded());
        interface = std::make_unique<InterfaceSettings>(*vm);
        clipboard = std::make_unique<ClipboardGuard>(
            *settingsStore, platform, ClipboardGuard::AuthProbe{[] { return false; }, [] { return true; }});
    }
    void TearDown() override
    {
        // The order matters: the screen holds bare pointers to the view model and the guard, so
        // the window and its deferred deletions go while both still exist. InterfaceSettings
        // refers to the view model and goes before it. Appearance and catalogue are shared by the
        // whole process and are put back for the next test.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        clipboard.reset();
        interface.reset();
        vm.reset();
        ThemeManager::instance().setAppearance(Appearance{});
        useCatalogue(QStringLiteral("en"));
        HomeFixture::TearDown();
    }

    // A fresh view model reading what is stored.
    void reloadSettings()
    {
        // Dropped first because it refers to the view model replaced on the next line. A screen
        // already open keeps the old pointer, so call show() after reloading.
        interface.reset();
        vm = std::make_unique<SettingsViewModel>(*settingsStore, items, auth, nullptr);
        awaitTask(vm->loaded());
        interface = std::make_unique<InterfaceSettings>(*vm);
    }

    // The pointers are borrowed and hold only until the view model or the guard is replaced.
    SettingsScreenServices services()
    {
        SettingsScreenServices s;
        s.settings = vm.get();
        s.account.auth = auth;
        s.account.settings = settingsStore;
        s.account.clipboard = clipboard.get();
        s.checkForUpdates = [this](QWidget*) { ++updateChecks; };
        s.databaseAnalytics = [this](QWidget*) -> QCoro::Task<void> {
            ++analyticsOpened;
            co_return;
        };
        return s;
    }

    SettingsScreen& show(int width = 1000, int height = 800) { return showWith(services(), width, height); }

    // Assigning the new window destroys the previous one with its screen, so pointers to earlier
    // widgets are dead after a second call.
    SettingsScreen& showWith(SettingsScreenServices with, int width = 1000, int height = 800)
    {
        window = std::make_unique<QWidget>();
        window->resize(width, height);
        nav = new Navigator(window.get());
        screen = new SettingsScreen(std::move(with), requests, true);
        nav->push(screen);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
        return *screen;
    }

    void settle()
    {
        // What the screen queued for the next turns of the loop (a rebuild, a deferred scroll)
        // runs, and what it gave up goes.
        EXPECT_TRUE(runPendingEvents(4));
    }

    // The catalogue keys of the tiles shown, in order ("settingsTile_" removed).
    QStringList tiles()
    {
        settle();
        QStringList names;
        for (const QString& name : screen->shownTiles()) {
            names << name.mid(QStringLiteral("settingsTile_").size());
        }
        return names;
    }

    // Hidden widgets may carry the name too, so only a visible one counts; null if there is none.
    QWidget* tile(const QString& name)
    {
        for (QWidget* w : window->findChildren<QWidget*>(QStringLiteral("settingsTile_") + name)) {
            if (w->isVisible()) {
                return w;
            }
        }
        return nullptr;
    }

    // Gives an empty string for a missing tile as well as for one without a subtitle.
    QString subtitle(const QString& name)
    {
        QWidget* t = tile(name);
        auto* label = t ? t->findChild<QLabel*>(QStringLiteral("settingsTileSubtitle")) : nullptr;
        return label ? label->text() : QString();
    }

    // A failed save ends only this helper; the calling test goes on, marked as failed.
    void shoot(const QString& name)
    {
        const QString dir =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/settings");
        QDir().mkpath(dir);
        settle();
        ASSERT_TRUE(window->grab().toImage().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::unique_ptr<SettingsViewModel> vm;
    std::unique_ptr<InterfaceSettings> interface;
    // Declared before the guard that is built on it, so it is destroyed after it.
    DevicePrivacyPlatform platform;
    std::unique_ptr<ClipboardGuard> clipboard;
    // What the window's composition would hand the screen; it outlives the window, as there.
    SettingsRequestHolder requests;
    std::unique_ptr<QWidget> window;
    // Both belong to the window and dangle once it is reset.
    Navigator* nav = nullptr;
    SettingsScreen* screen = nullptr;
    int updateChecks = 0;
    int analyticsOpened = 0;
};

} // namespace quorvan::test
