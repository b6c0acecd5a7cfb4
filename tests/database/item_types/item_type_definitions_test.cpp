/*
 * Pins the behaviour of the item type catalogue: the order of its keys, the names, icons and
 * labels shown for them, and how typed text is matched to a type. The lookups take a key together
 * with a localization, mostly the shared English one. Display lookups answer an unknown key with
 * the key itself or a fallback, whereas resolving free text gives no result.
 */
#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/qstring_printer.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Built on the first call and kept for the rest of the run, so the returned reference stays valid
// and the tests share one instance.
const AppLocalizations& en()
{
    static const AppLocalizations l = AppLocalizations::english();
    return l;
}

// The order is part of the contract: with 44 keys, index 42 is the last but one and 43 is "otp".
TEST(ItemTypeCatalogue, FortyFourTypesInCatalogueOrder)
{
    const QStringList keys = itemTypeKeys();
    ASSERT_EQ(keys.size(), 44);
    EXPECT_EQ(keys.first(), QStringLiteral("address"));
    EXPECT_EQ(keys.at(42), QStringLiteral("task_list"));
    EXPECT_EQ(keys.last(), QStringLiteral("otp"));
    // A type without fields is still a known type: the definition is present and its field list is
    // empty.
    EXPECT_TRUE(itemTypeDefinition(QStringLiteral("task_list"))->fields.isEmpty());
    EXPECT_FALSE(itemTypeDefinition(QStringLiteral("webLogin")).has_value())
        << "legacy keys are not read here";
    // The copy is needed, because the optional that holds the definition is a temporary and ends
    // with this statement.
    const auto card = itemTypeDefinition(QStringLiteral("creditCard"))->fields;
    EXPECT_EQ(card.at(2).key, QStringLiteral("expirationDate"));
    EXPECT_EQ(card.at(2).type, FieldType::text);
    EXPECT_EQ(card.at(3).type, FieldType::password);
    EXPECT_TRUE(card.at(0).marked);
}

struct NameCase {
    const char* key;
    const char* name;
};

// Names are also found for keys outside the catalogue, such as "webLogin", which has no
// definition. A key without a name, like "task" or "myType", is returned unchanged.
TEST(ItemTypeCatalogue, DisplayNames)
{
    for (const NameCase& c :
         {NameCase{"webLogin", "Password"}, NameCase{"secureNote", "Note"}, NameCase{"task", "task"},
          NameCase{"myType", "myType"}, NameCase{"_shared", "Shared Items"},
          NameCase{"task_list", "Task List"}, NameCase{"bike", "Bike (Motorcycle)"}}) {
        EXPECT_EQ(getItemTypeDisplayName(QString::fromLatin1(c.key), en()), QString::fromUtf8(c.name))
            << c.key;
    }
}

TEST(ItemTypeCatalogue, Icons)
{
    // "folder" is the fallback for keys without an icon of their own.
    EXPECT_EQ(getIconForItemType(QStringLiteral("task")), QStringLiteral("folder"));
    EXPECT_EQ(getIconForItemType(QStringLiteral("whatever")), QStringLiteral("folder"));
    // Compares the icons of related types with each other instead of naming them, so an icon can
    // be exchanged as long as the types keep sharing it.
    EXPECT_EQ(getIconForItemType(QStringLiteral("creditCard")),
              getIconForItemType(QStringLiteral("debitCard")));
    EXPECT_EQ(getIconForItemType(QStringLiteral("laptop")), getIconForItemType(QStringLiteral("computer")));
    EXPECT_EQ(getIconForItemType(QStringLiteral("desktop")), getIconForItemType(QStringLiteral("computer")));
    EXPECT_NE(getIconForItemType(QStringLiteral("house")), getIconForItemType(QStringLiteral("address")));
}

TEST(ItemTypeCatalogue, FieldLabels)
{
    // Two spellings of the key lead to the same label. Unknown keys come back as they are, and so
    // does "STREET", since the case of a key matters.
    EXPECT_EQ(getFieldLabel(QStringLiteral("expiryDate"), en()), QStringLiteral("Expiration Date"));
    EXPECT_EQ(getFieldLabel(QStringLiteral("expirationDate"), en()), QStringLiteral("Expiration Date"));
    EXPECT_EQ(getFieldLabel(QStringLiteral("totp"), en()), QStringLiteral("Recovery Codes"));
    EXPECT_EQ(getFieldLabel(QStringLiteral("reminderSettings"), en()), QStringLiteral("Alert me"));
    EXPECT_EQ(getFieldLabel(QStringLiteral("myField"), en()), QStringLiteral("myField"));
    EXPECT_EQ(getFieldLabel(QStringLiteral("STREET"), en()), QStringLiteral("STREET"));
}

TEST(ItemTypeCatalogue, StoredLabelsInAnyLanguageShowInTheInterfaceLanguage)
{
    // Builds a field with the given key and stored label and an empty value, and returns the label
    // shown for it in English.
    auto shown = [](const char* key, const char* label) {
        return displayFieldLabel(
            VaultItemField{QString::fromLatin1(key), QString::fromUtf8(label), {}, FieldType::text}, en());
    };
    // "Stadt" is the German standard label for this key, so it is translated. "Home town" is no
    // standard label and is kept as the user's own text.
    EXPECT_EQ(shown("city", "Stadt"), QStringLiteral("City"));
    EXPECT_EQ(shown("city", "Home town"), QStringLiteral("Home town"));
    // A blank label falls back to the one for the key; the unknown key below has none to offer and
    // stays empty.
    EXPECT_EQ(shown("city", "  "), QStringLiteral("City"));
    EXPECT_EQ(shown("myField", ""), QString());
    EXPECT_EQ(shown("reminderSettings", "Remind Me"), QStringLiteral("Alert me"));
}

TEST(ItemTypeCatalogue, ReminderPeriodsAndFieldTypes)
{
    EXPECT_EQ(getReminderPeriodLabel(QStringLiteral("2_weeks"), en()), QStringLiteral("2 weeks before"));
    // An empty period and one that is not offered, such as "5_days", both read as the day itself.
    EXPECT_EQ(getReminderPeriodLabel(QString(), en()), QStringLiteral("On the day"));
    EXPECT_EQ(getReminderPeriodLabel(QStringLiteral("5_days"), en()), QStringLiteral("On the day"));
    EXPECT_EQ(getFieldTypeDisplayName(FieldType::otp, en()), QStringLiteral("OTP"));
}

struct ResolveCase {
    const char* text;
    const char* expected; // nullptr: none
};

// Text is matched whole, not by prefix: "ban" finds nothing.
TEST(ItemTypeCatalogue, ResolvesFreeText)
{
    // Outer spaces and case are ignored for names, but the doubled space in "bank  account" is not
    // collapsed. The old key "webLogin" is matched in its exact case, so "WebLogin" gives none.
    // Words such as "card" fit several types and settle on a fixed one.
    const ResolveCase cases[] = {{" Credit Card ", "creditCard"},
                                 {"CREDITCARD", "creditCard"},
                                 {"webLogin", "password"},
                                 {"WebLogin", nullptr},
                                 {"secure note", "note"},
                                 {"card", "creditCard"},
                                 {"visa", "creditCard"},
                                 {"url", "bookmark"},
                                 {"website", "bookmark"},
                                 {"web", "bookmark"},
                                 {"site", "bookmark"},
                                 {"account", "bankAccount"},
                                 {"token", "apiKey"},
                                 {"phone", "contact"},
                                 {"anniversary", "birthday"},
                                 {"bike", "bike"},
                                 {"tablet", "tablet"},
                                 {"notes", "note"},
                                 {"bank  account", nullptr},
                                 {"ban", nullptr},
                                 {"", nullptr},
                                 {"   ", nullptr},
                                 {"task list", "task_list"},
                                 {"api key", "apiKey"}};
    for (const ResolveCase& c : cases) {
        const auto got = resolveItemTypeFromValue(QString::fromUtf8(c.text), en());
        if (c.expected) {
            EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or(QString()).toStdString();
        }
    }
    // Names are matched in the language passed in, and "login" still resolves to the password type
    // under German.
    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    EXPECT_EQ(resolveItemTypeFromValue(QStringLiteral("Adresse"), de), QStringLiteral("address"));
    EXPECT_EQ(resolveItemTypeFromValue(QStringLiteral("login"), de), QStringLiteral("password"));
}

TEST(ItemTypeCatalogue, TypeSearch)
{
    auto finds = [](const char* key, const char* query) {
        return itemTypeMatchesQuery(QString::fromLatin1(key), QString::fromLatin1(query), en());
    };
    // A blank query is no restriction and matches.
    EXPECT_TRUE(finds("others", ""));
    EXPECT_TRUE(finds("others", "   "));
    EXPECT_TRUE(finds("bankAccount", "bank"));
    // Every word of the query has to match: the debit card fails because "visa" is not found for
    // it.
    EXPECT_TRUE(finds("creditCard", "credit visa"));
    EXPECT_FALSE(finds("debitCard", "credit visa"));
    // The query runs across the word boundary, so "taskl" has to match even though the name is
    // written "Task List".
    EXPECT_TRUE(finds("task_list", "taskl"));
    // Types without "card" in their key, such as "gift" and "identity", have to be found as well.
    for (const char* key : {"creditCard", "debitCard", "membershipLoyaltyCard", "gift", "identity"}) {
        EXPECT_TRUE(finds(key, "card")) << key;
    }
    // The position counts: this keyword has to come first in the list.
    EXPECT_EQ(getItemTypeKeywords(QStringLiteral("otp"), en()).first(), QStringLiteral("2fa"));
}

} // namespace
} // namespace quorvan
