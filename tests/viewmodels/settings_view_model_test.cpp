/*
 * Checks SettingsViewModel against a SettingsStore on a test vault, in both directions: text put
 * in the store must come out of the getters, and the setters must leave the expected text in the
 * store. One fixture opens the vault and is shared by single tests and by tables of read, write
 * and in-flight cases. Rows have to be put before a model is built, because the model takes them
 * in while loading. Signal spies are attached after the load, except where the load's own signal
 * is being counted.
 */
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "viewmodels/settings_view_model.h"

#include <QSignalSpy>

#include <limits>

namespace quorvan {
namespace {

using test::awaitTask;

// Holds the vault, the store and the helpers that move raw setting text past the model. A test
// puts rows, builds a model with loadedModel(), acts on it and compares stored() with the expected
// text, so a mistake in the model's own reading cannot hide one in its writing.
class SettingsViewModelTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault = test::TestVault::build().named(QStringLiteral("settings_vm")).open();
        repository = &vault->settings();
    }

    // Writes raw text without going through a setter, so a test can also store values that a
    // setter would refuse or change, such as "nan" or a border radius of "-4".
    void put(const char* key, const char* value)
    {
        test::writeSetting(*repository, QString::fromLatin1(key), QString::fromUtf8(value));
    }
    // Returns nullopt where the key has no row and an empty string where the row holds empty text.
    // The tests rely on that difference to tell a deleted setting from a blanked one.
    std::optional<QString> stored(const char* key)
    {
        return test::storedSetting(*repository, vault->database(), QString::fromLatin1(key));
    }
    // Returns a model whose first load has ended, so getters show stored values and the load's
    // signal has already gone out before a test attaches a spy. It reads through the repository
    // pointer, which a test may redirect beforehand.
    std::unique_ptr<SettingsViewModel> loadedModel()
    {
        auto model = std::make_unique<SettingsViewModel>(*repository, nullptr, nullptr, nullptr);
        awaitTask(model->loaded());
        return model;
    }

    std::unique_ptr<test::TestVault> vault;
    // The registry's store, or one of the test's own over a database that fails.
    SettingsStore* repository = nullptr;
    // Declared after vault and therefore destroyed before it, so a store made by a test never
    // outlives the database it was built on.
    std::unique_ptr<SettingsStore> ownRepository;
};

TEST_F(SettingsViewModelTest, EmptyTableGivesDefaultsAndOneNotification)
{
    // Built by hand instead of through loadedModel(), because the spy must be connected before the
    // load ends or its single signal would be missed.
    auto model = std::make_unique<SettingsViewModel>(*repository, nullptr, nullptr, nullptr);
    QSignalSpy spy(model.get(), &SettingsViewModel::changed);
    EXPECT_FALSE(model->isLoaded());
    awaitTask(model->loaded());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(model->vaultTitle(), QStringLiteral("My Vault"));
    EXPECT_TRUE(model->persistSettings());
    EXPECT_EQ(model->themeMode(), ThemeMode::system);
    EXPECT_TRUE(model->usesDefaultFont());
    // The same colour is written in decimal, 4293079617, in the read table, where it is the
    // fallback for the unreadable text "red".
    EXPECT_EQ(model->primaryColorValue(), 0xFFE33241u);
    EXPECT_EQ(model->borderStyle(), QStringLiteral("flat"));
    // The flat style forces the corners to 0 although the radius setting itself defaults to 8;
    // only the effective value takes the style into account.
    EXPECT_EQ(model->effectiveCornerRadius(), 0.0);
    EXPECT_EQ(model->eventAlertDays(), 7);
    EXPECT_EQ(model->autoLockTimeout(), 5);
    EXPECT_EQ(model->gridFieldCount(), 1);
    EXPECT_TRUE(model->isGridView());
    EXPECT_EQ(model->appScale(), 1.0);
}

// One row of the read table: raw text stored under a key, and what a getter must then return. The
// key written and the getter asked need not share a name, since several keys can feed one getter.
struct ReadCase {
    const char* key;
    const char* text;
    // Turns the getter's result into text so that flags, numbers, enums and strings fit in one
    // table.
    std::function<QString(const SettingsViewModel&)> read;
    const char* expected;
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class SettingsReadTest : public SettingsViewModelTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, ReadForm)
{
    const auto& c = GetParam();
    // Has to come before loadedModel(), which reads the row while loading.
    put(c.key, c.text);
    auto model = loadedModel();
    EXPECT_EQ(c.read(*model), QString::fromUtf8(c.expected)) << c.key << " = " << c.text;
}

// Serves flags and small numbers: true becomes "1" and 1.25 stays "1.25". QString::number keeps
// six significant digits for a double, so a colour such as 4293079617 would come out as
// 4.29308e+09; the colour rows format their integer directly instead.
QString num(double v)
{
    return QString::number(v);
}

// Unusable text falls back to the default: a scale of "40" gives 1, not the nearest limit, and a
// radius of "-4" gives 8. The persist flag defaults to true, yet "TRUE" and "1" read as false.
// Alert days move up to the next step, 5 to 7 and 10 to 14, and are held between 0 and 31. Two
// other keys also decide alert days when the main key has no row. Case names join key and text
// because keys repeat and GoogleTest needs unique names.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReadTest,
    ::testing::Values(
        ReadCase{"vault_title", "", [](const SettingsViewModel& m) { return m.vaultTitle(); }, "My Vault"},
        ReadCase{"vault_title", "Home", [](const SettingsViewModel& m) { return m.vaultTitle(); }, "Home"},
        ReadCase{"persist_settings", "TRUE",
                 [](const SettingsViewModel& m) { return num(m.persistSettings()); }, "0"},
        ReadCase{"persist_settings", "1", [](const SettingsViewModel& m) { return num(m.persistSettings()); },
                 "0"},
        ReadCase{"home_view_mode", "list", [](const SettingsViewModel& m) { return num(m.isGridView()); },
                 "0"},
        ReadCase{"home_view_mode", "grid", [](const SettingsViewModel& m) { return num(m.isGridView()); },
                 "1"},
        ReadCase{"theme_mode", "auto", [](const SettingsViewModel& m) { return toString(m.themeMode()); },
                 "system"},
        ReadCase{"theme_mode", "dark", [](const SettingsViewModel& m) { return toString(m.themeMode()); },
                 "dark"},
        ReadCase{"app_scale", "abc", [](const SettingsViewModel& m) { return num(m.appScale()); }, "1"},
        ReadCase{"app_scale", "1.25", [](const SettingsViewModel& m) { return num(m.appScale()); }, "1.25"},
        ReadCase{"border_radius", "", [](const SettingsViewModel& m) { return num(m.borderRadius()); }, "8"},
        ReadCase{"border_radius", "inf", [](const SettingsViewModel& m) { return num(m.borderRadius()); },
                 "8"},
        ReadCase{"border_radius", "-4", [](const SettingsViewModel& m) { return num(m.borderRadius()); },
                 "8"},
        ReadCase{"border_radius", "12", [](const SettingsViewModel& m) { return num(m.borderRadius()); },
                 "12"},
        ReadCase{"app_scale", "nan", [](const SettingsViewModel& m) { return num(m.appScale()); }, "1"},
        ReadCase{"app_scale", "40", [](const SettingsViewModel& m) { return num(m.appScale()); }, "1"},
        ReadCase{"app_language", "sv", [](const SettingsViewModel& m) { return m.effectiveLanguageCode(); },
                 "en"},
        ReadCase{"app_language", "pt", [](const SettingsViewModel& m) { return m.appLanguage(); }, "pt"},
        ReadCase{"app_language", "hi", [](const SettingsViewModel& m) { return m.effectiveLanguageCode(); },
                 "hi"},
        ReadCase{"primary_color", "red",
                 [](const SettingsViewModel& m) { return QString::number(m.primaryColorValue()); },
                 "4293079617"},
        ReadCase{"primary_color", "4280391411",
                 [](const SettingsViewModel& m) { return QString::number(m.primaryColorValue()); },
                 "4280391411"},
        ReadCase{"upcoming_events_alert_days", "5",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "7"},
        ReadCase{"upcoming_events_alert_days", "0",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "0"},
        ReadCase{"upcoming_events_alert_days", "-3",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "0"},
        ReadCase{"upcoming_events_alert_days", "40",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "31"},
        ReadCase{"enable_advance_reminders", "false",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "1"},
        ReadCase{"reminder_days_ahead", "10",
                 [](const SettingsViewModel& m) { return num(m.eventAlertDays()); }, "14"},
        ReadCase{"default_task_view_mode", "5",
                 [](const SettingsViewModel& m) { return num(m.defaultTaskViewMode()); }, "5"},
        ReadCase{"auto_lock_timeout", "x",
                 [](const SettingsViewModel& m) { return num(m.autoLockTimeout()); }, "5"},
        ReadCase{"font_family", "Nunito",
                 [](const SettingsViewModel& m) { return m.chosenFontFamily().value_or(QString()); },
                 "Nunito"},
        ReadCase{"app_language", "de", [](const SettingsViewModel& m) { return m.effectiveLanguageCode(); },
                 "de"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.key, info.param.text); });

// One row of the write table: a setter call, the key it must write and the exact text expected
// there. The setter's task is returned, not awaited, so that the test body can wait for it.
struct WriteCase {
    std::function<QCoro::Task<>(SettingsViewModel&)> write;
    const char* key;
    const char* stored;
};

class SettingsWriteTest : public SettingsViewModelTest, public ::testing::WithParamInterface<WriteCase> {};

// Each case starts from an empty table, so toggleViewMode() leaves the default grid and must store
// "list".
TEST_P(SettingsWriteTest, WriteForm)
{
    const auto& c = GetParam();
    auto model = loadedModel();
    // Attached after the load, so only signals from the setter are counted.
    QSignalSpy spy(model.get(), &SettingsViewModel::changed);
    awaitTask(c.write(*model));
    EXPECT_EQ(stored(c.key), QString::fromUtf8(c.stored)) << c.key;
    // The table asks only that the change is announced, not how often, so setters that signal more
    // than once also pass.
    EXPECT_GE(spy.count(), 1);
}

// Whole doubles keep a decimal, so 12 is stored as "12.0", and a colour is stored as its decimal
// ARGB number, 0xFF1E88E5 as 4280191205. Out-of-range input is corrected before the write: task
// view modes 5 and -1 become 2 and 0, and 2 alert days become 3. Setting the scale to its default
// of 1.0 must still write a row and signal. A null vault title is stored as "My Vault".
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsWriteTest,
    ::testing::Values(
        WriteCase{[](SettingsViewModel& m) { return m.setThemeMode(ThemeMode::dark); }, "theme_mode", "dark"},
        WriteCase{[](SettingsViewModel& m) { return m.setAppLanguage(QStringLiteral("de")); }, "app_language",
                  "de"},
        WriteCase{[](SettingsViewModel& m) { return m.setDateFormat(QStringLiteral("dd.MM.yyyy")); },
                  "date_format", "dd.MM.yyyy"},
        WriteCase{[](SettingsViewModel& m) { return m.setTimeZone(QStringLiteral("UTC")); }, "time_zone",
                  "UTC"},
        WriteCase{[](SettingsViewModel& m) { return m.setCurrency(QStringLiteral("EUR")); }, "currency",
                  "EUR"},
        WriteCase{[](SettingsViewModel& m) { return m.setAppScale(1.0); }, "app_scale", "1.0"},
        WriteCase{[](SettingsViewModel& m) { return m.setAppScale(1.25); }, "app_scale", "1.25"},
        WriteCase{[](SettingsViewModel& m) { return m.setPrimaryColor(QColor::fromRgba(0xFF1E88E5)); },
                  "primary_color", "4280191205"},
        WriteCase{[](SettingsViewModel& m) { return m.setBorderStyle(QStringLiteral("rounded")); },
                  "border_style", "rounded"},
        WriteCase{[](SettingsViewModel& m) { return m.setBorderRadius(12); }, "border_radius", "12.0"},
        WriteCase{[](SettingsViewModel& m) { return m.setGridFieldCount(3); }, "grid_field_count", "3"},
        WriteCase{[](SettingsViewModel& m) { return m.toggleViewMode(); }, "home_view_mode", "list"},
        WriteCase{[](SettingsViewModel& m) { return m.setDefaultTaskViewMode(5); }, "default_task_view_mode",
                  "2"},
        WriteCase{[](SettingsViewModel& m) { return m.setDefaultTaskViewMode(-1); }, "default_task_view_mode",
                  "0"},
        WriteCase{[](SettingsViewModel& m) { return m.setEventAlertDays(2); }, "upcoming_events_alert_days",
                  "3"},
        WriteCase{[](SettingsViewModel& m) { return m.setAutoLockTimeout(15); }, "auto_lock_timeout", "15"},
        WriteCase{[](SettingsViewModel& m) { return m.setVaultTitle(QString()); }, "vault_title", "My Vault"},
        WriteCase{[](SettingsViewModel& m) { return m.setFontFamily(QStringLiteral("Nunito")); },
                  "font_family", "Nunito"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.key, info.param.stored); });

// Turning persistence off is itself stored, since the next load has to know about it, while later
// view mode changes stay in memory.
TEST_F(SettingsViewModelTest, ViewModeIsNotStoredWhileScreenStateIsForgotten)
{
    auto model = loadedModel();
    awaitTask(model->setPersistSettings(false));
    EXPECT_EQ(stored("persist_settings"), QStringLiteral("false"));
    for (const char* key :
         {"home_sort_option", "home_search_query", "link_sort_option", "link_search_query"}) {
        // The rows must exist with empty text; nullopt would not equal QString(). None of these
        // keys was put beforehand, so the model writes the blanks itself.
        EXPECT_EQ(stored(key), QString()) << key;
    }
    // Created after setPersistSettings() so that its signals do not count towards the one expected
    // from the toggle.
    QSignalSpy spy(model.get(), &SettingsViewModel::changed);
    awaitTask(model->toggleViewMode());
    EXPECT_FALSE(model->isGridView());
    EXPECT_EQ(spy.count(), 1);
    // The toggle changed the model and signalled, but with persistence off no row may appear.
    EXPECT_EQ(stored("home_view_mode"), std::nullopt);
}

TEST_F(SettingsViewModelTest, FontNoneDeletesTheKeyAndReindexWithoutKeyToggles)
{
    // Gives the later deletion a row to remove; without it the nullopt check would pass even if
    // setFontFamily() did nothing.
    put("font_family", "Nunito");
    auto model = loadedModel();
    awaitTask(model->setFontFamily(std::nullopt));
    EXPECT_EQ(stored("font_family"), std::nullopt);
    QSignalSpy spy(model.get(), &SettingsViewModel::changed);
    awaitTask(model->reindexSearch());
    EXPECT_FALSE(model->isReindexing());
    // One signal alone would leave listeners without news of either the start or the end of the
    // reindex, so two are expected, with the busy flag down again afterwards.
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(SettingsViewModelTest, NonFiniteScaleAndRadiusAreRefusedAndUseIsClamped)
{
    auto model = loadedModel();
    awaitTask(model->setAppScale(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(model->appScale(), 1.0);
    awaitTask(model->setBorderRadius(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(model->borderRadius(), 8.0);
    awaitTask(model->setAppScale(9.0));
    // Needed for the last check, because under the default flat style the effective radius would
    // be 0 whatever radius was set.
    awaitTask(model->setBorderStyle(QStringLiteral("rounded")));
    awaitTask(model->setBorderRadius(500.0));
    EXPECT_EQ(model->appearance().appScale, 2.0);
    EXPECT_EQ(model->appearance().borderRadius, 32.0);
    EXPECT_EQ(model->effectiveCornerRadius(), 32.0);
}

// QCoro tasks start running when called, so both changes are under way before the first is
// awaited. The last call must decide both the model's font and the stored row.
TEST_F(SettingsViewModelTest, OverlappingFontChangesKeepTheLastRequest)
{
    auto model = loadedModel();
    // The first change waits for its write; the second, started meanwhile, must win.
    auto first = model->setFontFamily(QStringLiteral("Lato"));
    auto second = model->setFontFamily(std::nullopt);
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    EXPECT_FALSE(model->chosenFontFamily().has_value());
    // The overtaken change must not leave the loading flag raised after both tasks have ended.
    EXPECT_FALSE(model->isLoadingFont());
    EXPECT_EQ(stored("font_family"), std::nullopt);

    // Repeats the race with two real families, so the winner has to be written over the loser's
    // row instead of deleting it.
    auto third = model->setFontFamily(QStringLiteral("Lato"));
    auto fourth = model->setFontFamily(QStringLiteral("Oswald"));
    awaitTask(std::move(third));
    awaitTask(std::move(fourth));
    EXPECT_EQ(model->chosenFontFamily(), QStringLiteral("Oswald"));
    EXPECT_EQ(stored("font_family"), QStringLiteral("Oswald"));
}

// Work of the model still waiting on the database when the model goes: it ends without touching
// the model (the caller hears TaskCancelled where the work had more to do), and what it wrote
// before still reaches the vault.
struct InFlightCase {
    const char* name;
    std::function<QCoro::Task<>(SettingsViewModel&)> run;
    // True where the work still had steps left after its wait and must therefore end with
    // TaskCancelled; false where it may finish normally.
    bool cancelled;
    // Null means the load itself is the work under test: it is not awaited first, and no row is
    // checked afterwards.
    const char* key;
    std::optional<QString> stored;
};

class SettingsInFlightTest : public SettingsViewModelTest,
                             public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(SettingsInFlightTest, ModelDestroyedMidWork)
{
    const auto& c = GetParam();
    auto model = std::make_unique<SettingsViewModel>(*repository, nullptr, nullptr, nullptr);
    // Finishing the load first makes the setter's own database work the only thing that can be
    // pending.
    if (c.key) {
        awaitTask(model->loaded());
    }
    const auto outcome = test::startTask(c.run(*model));
    // Proves that the work is really suspended. Had it already ended, destroying the model would
    // test nothing.
    ASSERT_FALSE(outcome->done);
    model.reset();
    // The work must come to an end by itself even though its model is gone; a task that stayed
    // suspended would fail here.
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    if (c.cancelled) {
        EXPECT_THROW(outcome->take(), TaskCancelled);
    } else {
        EXPECT_NO_THROW(outcome->take());
    }
    if (c.key) {
        // Lets writes queued before the model went reach the database, so that the comparison does
        // not run ahead of them.
        awaitTask(repository->flush());
        EXPECT_EQ(stored(c.key), c.stored);
    }
}

// Forgetting screen state stores "false" first and still has keys to blank, so it is cancelled
// with that row kept. The font change has its row written and nothing more to report, so its
// caller sees no exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsInFlightTest,
    ::testing::Values(
        InFlightCase{"WaitingForTheLoad", [](SettingsViewModel& m) { return m.loaded(); }, true, nullptr, {}},
        InFlightCase{"ForgettingScreenState",
                     [](SettingsViewModel& m) { return m.setPersistSettings(false); }, true,
                     "persist_settings", QStringLiteral("false")},
        InFlightCase{"LoadingAWebFont",
                     [](SettingsViewModel& m) { return m.setFontFamily(QStringLiteral("Lato")); }, false,
                     "font_family", QStringLiteral("Lato")}),
    [](const auto& info) { return std::string(info.param.name); });

// After clear() the model shows the default theme again while the row keeps "dark", so a later
// load can restore it.
TEST_F(SettingsViewModelTest, ClearResetsMemoryOnly)
{
    auto model = loadedModel();
    awaitTask(model->setThemeMode(ThemeMode::dark));
    model->clear();
    EXPECT_EQ(model->themeMode(), ThemeMode::system);
    EXPECT_EQ(stored("theme_mode"), QStringLiteral("dark"));
}

TEST_F(SettingsViewModelTest, FailedLoadStillEndsLoading)
{
    // A closed database makes every read fail (the builder tolerates a test closing it).
    test::awaitFuture(vault->database().close());
    // Made after the close, so the model gets a store whose reads cannot succeed.
    ownRepository = std::make_unique<SettingsStore>(vault->database());
    // loadedModel() builds from this pointer, so it must be redirected before that call.
    repository = ownRepository.get();
    auto model = loadedModel();
    // A failed load still counts as finished and raises no exception through loaded(); callers
    // waiting for it go on with the defaults.
    EXPECT_TRUE(model->isLoaded());
    EXPECT_EQ(model->vaultTitle(), QStringLiteral("My Vault"));
}

} // namespace
} // namespace quorvan
