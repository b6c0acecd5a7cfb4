/*
 * Checks the typed settings: the key list itself, the text form of each value type, and reading
 * and writing through SettingsStore. The table kCases drives the middle part. Each case may first
 * put a raw row into the settings table, then a store reads it as a typed value, writes the value
 * back and is flushed. A second store over the same database must read the same result, which
 * shows that the value was kept outside the first store.
 */
#include "item_store_fixture.h"

#include "database/models/setting_keys.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"

#include <QSet>

#include <functional>

using namespace quorvan;
using namespace quorvan::test;

namespace {

// The list holds each key once, with a default of its own type in the stored form.
TEST(SettingKeys, EachKeyOnceWithItsTypeAndDefault)
{
    const QList<SettingKeyInfo> keys = allSettingKeys();
    ASSERT_FALSE(keys.isEmpty());
    QSet<QString> seen;
    for (const SettingKeyInfo& key : keys) {
        const QString name = QString::fromLatin1(key.name);
        EXPECT_FALSE(seen.contains(name)) << key.name << " is listed twice";
        seen.insert(name);
        const QString type = QString::fromLatin1(key.type);
        // Only these four type names are accepted, so a key of a new type fails here until it gets
        // a parse check below. QString has no such check, because its default is already text.
        EXPECT_TRUE(type == "QString" || type == "bool" || type == "qint64" || type == "double") << key.name;
        if (type == "bool") {
            EXPECT_TRUE(SettingValue<bool>::parse(key.defaultText).has_value()) << key.name;
        } else if (type == "qint64") {
            EXPECT_TRUE(SettingValue<qint64>::parse(key.defaultText).has_value()) << key.name;
        } else if (type == "double") {
            EXPECT_TRUE(SettingValue<double>::parse(key.defaultText).has_value()) << key.name;
        }
    }
    // The families' prefixes name no single key.
    for (const QString& name : std::as_const(seen)) {
        // A listed key that a family's prefix also matched would belong to both, and a family
        // member could then overwrite a single setting.
        EXPECT_FALSE(setting::csvMapping.holds(name)) << qPrintable(name);
    }
}

// One row per value type: what a vault holds (as older versions wrote it) and what it reads as,
// then the same value written and read back.
struct StoredCase {
    // Becomes part of the generated test name, so it must be unique within the table.
    const char* name;
    // Left empty in the cases with `absent`, which put in no row; the setting is then named only
    // in the read and write functions.
    const char* row; // the key of the row
    QString stored;  // as the row holds it; empty with `absent`
    bool absent;
    // Returns text whatever the setting's type, so that one `expected` field serves flags, numbers
    // and strings.
    std::function<QString(const SettingsStore&)> read;
    // The value as `read` formats it, not the stored form: "1280.0" in the row is expected as
    // "1280", because QString::number drops the empty fraction.
    QString expected;
    // Must use the same setting as `read`, since the reopened store is checked against the same
    // `expected`.
    std::function<void(SettingsStore&)> write; // writes `expected` again
};

// Spells flags out so that they can be compared as text like the other values.
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Unset keys read as their defaults, and the write then stores that default explicitly. A stored
// empty title stays empty instead of becoming "My Vault", so empty and absent differ. "abc" as a
// timeout gives 5, the same as no row, while " 30 " is read despite its spaces and -1 is kept.
// "TRUE" reads as false, because flags are matched by exact case. The colour 4293079617 is above
// 2147483647, the largest signed 32-bit value, so it needs qint64 all the way, as does the time in
// milliseconds.
const StoredCase kCases[] = {
    // Defaults when nothing is stored.
    {"title_unset",
     "",
     {},
     true,
     [](const SettingsStore& s) { return s.get(setting::vaultTitle); },
     "My Vault",
     [](SettingsStore& s) { s.set(setting::vaultTitle, QStringLiteral("My Vault")); }},
    {"persist_unset",
     "",
     {},
     true,
     [](const SettingsStore& s) { return text(s.get(setting::persistSettings)); },
     "true",
     [](SettingsStore& s) { s.set(setting::persistSettings, true); }},
    {"timeout_unset",
     "",
     {},
     true,
     [](const SettingsStore& s) { return QString::number(s.get(setting::autoLockTimeout)); },
     "5",
     [](SettingsStore& s) { s.set(setting::autoLockTimeout, 5); }},
    {"scale_unset",
     "",
     {},
     true,
     [](const SettingsStore& s) { return QString::number(s.get(setting::appScale)); },
     "1",
     [](SettingsStore& s) { s.set(setting::appScale, 1.0); }},
    // Values as vaults hold them.
    {"title", "vault_title", "Family", false,
     [](const SettingsStore& s) { return s.get(setting::vaultTitle); }, "Family",
     [](SettingsStore& s) { s.set(setting::vaultTitle, QStringLiteral("Family")); }},
    {"title_empty", "vault_title", "", false,
     [](const SettingsStore& s) { return s.get(setting::vaultTitle); }, "",
     [](SettingsStore& s) { s.set(setting::vaultTitle, QString()); }},
    {"flag_false", "persist_settings", "false", false,
     [](const SettingsStore& s) { return text(s.get(setting::persistSettings)); }, "false",
     [](SettingsStore& s) { s.set(setting::persistSettings, false); }},
    {"flag_true", "biometric_enabled", "true", false,
     [](const SettingsStore& s) { return text(s.get(setting::biometricEnabled)); }, "true",
     [](SettingsStore& s) { s.set(setting::biometricEnabled, true); }},
    {"flag_not_a_flag", "biometric_enabled", "TRUE", false,
     [](const SettingsStore& s) { return text(s.get(setting::biometricEnabled)); }, "false",
     [](SettingsStore& s) { s.set(setting::biometricEnabled, false); }},
    {"number", "auto_lock_timeout", "15", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::autoLockTimeout)); }, "15",
     [](SettingsStore& s) { s.set(setting::autoLockTimeout, 15); }},
    {"number_spaced", "clipboard_clear_seconds", " 30 ", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::clipboardClearSeconds)); }, "30",
     [](SettingsStore& s) { s.set(setting::clipboardClearSeconds, 30); }},
    {"number_negative", "auto_lock_timeout", "-1", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::autoLockTimeout)); }, "-1",
     [](SettingsStore& s) { s.set(setting::autoLockTimeout, -1); }},
    {"number_not_a_number", "auto_lock_timeout", "abc", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::autoLockTimeout)); }, "5",
     [](SettingsStore& s) { s.set(setting::autoLockTimeout, 5); }},
    {"colour", "primary_color", "4293079617", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::primaryColor)); }, "4293079617",
     [](SettingsStore& s) { s.set(setting::primaryColor, Q_INT64_C(4293079617)); }},
    {"real", "app_scale", "1.25", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::appScale)); }, "1.25",
     [](SettingsStore& s) { s.set(setting::appScale, 1.25); }},
    {"real_whole", "window_width", "1280.0", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::windowWidth)); }, "1280",
     [](SettingsStore& s) { s.set(setting::windowWidth, 1280.0); }},
    {"real_short_form", "window_height", "700", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::windowHeight)); }, "700",
     [](SettingsStore& s) { s.set(setting::windowHeight, 700.0); }},
    {"time_in_ms", "auto_backup.last_backup_at", "1700000000000", false,
     [](const SettingsStore& s) { return QString::number(s.get(setting::autoBackupLastBackupAt)); },
     "1700000000000",
     [](SettingsStore& s) { s.set(setting::autoBackupLastBackupAt, Q_INT64_C(1700000000000)); }},
    {"dotted_name", "auto_backup.setup_pending", "true", false,
     [](const SettingsStore& s) { return text(s.get(setting::autoBackupSetupPending)); }, "true",
     [](SettingsStore& s) { s.set(setting::autoBackupSetupPending, true); }},
    {"family_member", "csv_mapping_abc123", R"({"v":1})", false,
     [](const SettingsStore& s) { return s.get(setting::csvMapping.at(QStringLiteral("abc123"))); },
     R"({"v":1})",
     [](SettingsStore& s) {
         // at() joins the family's prefix and the given suffix, so this writes the very row
         // "csv_mapping_abc123" that the case seeds.
         s.set(setting::csvMapping.at(QStringLiteral("abc123")), QStringLiteral(R"({"v":1})"));
     }},
};

// Takes the database from the fixture and the case from the parameter, so each row of the table
// runs as a test of its own.
class StoredSettings : public ItemStoreTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredSettings, ReadTypedThenRoundTrip)
{
    const StoredCase& c = GetParam();
    // Seeding must come before the first store is created, because the store is expected to have
    // the row by the time ready() completes.
    if (!c.absent) {
        // A vault file written before the typed list: the row goes in through the table.
        awaitFuture(database->appSettings().save(QString::fromLatin1(c.row), c.stored));
    }
    {
        // The inner scope ends this store before the next one opens, so the second read cannot be
        // served from values the first still holds in memory.
        SettingsStore store(*database);
        // The typed reads below return plain values and do not wait, so loading has to be finished
        // first.
        awaitTask(store.ready());
        EXPECT_EQ(c.read(store), c.expected);
        c.write(store);
        // set() returns without a result to wait for; flush() is what tells that the write has
        // reached the database. Without it the reopened store might still read the old row.
        awaitTask(store.flush());
    }
    // A fresh store over the same file reads what was written.
    SettingsStore reopened(*database);
    awaitTask(reopened.ready());
    // For "flag_not_a_flag" this reads the newly written "false" in place of "TRUE", with the same
    // result.
    EXPECT_EQ(c.read(reopened), c.expected);
}

// Test names come from the `name` field instead of an index, so a failure points straight at its
// case.
INSTANTIATE_TEST_SUITE_P(Table, StoredSettings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.name); });

// What each type writes is what vaults have always held.
TEST(SettingKeys, StoredFormsOfEachType)
{
    EXPECT_EQ(SettingValue<bool>::format(true), "true");
    EXPECT_EQ(SettingValue<bool>::format(false), "false");
    EXPECT_EQ(SettingValue<qint64>::format(-3), "-3");
    // A whole number keeps one decimal, so 1 is written as "1.0" and 1280 as "1280.0". Reading is
    // more lenient: the case "real_short_form" accepts "700".
    EXPECT_EQ(SettingValue<double>::format(1.0), "1.0");
    EXPECT_EQ(SettingValue<double>::format(1066.5), "1066.5");
    EXPECT_EQ(SettingValue<double>::format(1280), "1280.0");
    // The short form is expected, not the longer digits of the nearest binary value.
    EXPECT_EQ(SettingValue<double>::format(0.1), "0.1");
}

} // namespace
