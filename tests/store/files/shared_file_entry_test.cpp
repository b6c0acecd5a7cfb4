/*
 * Checks which JSON manifest entries SharedFileEntry::tryParse accepts, and what it fills in when
 * optional values are absent or of the wrong type. The table test takes one valid entry, changes
 * or removes a single key, and compares whether a value comes back at all. The later tests look at
 * the parsed values, at the short form for deletions, and at a live entry that goes out through
 * toJson and back in. They all get their live entry from validEntry, which builds a new one on
 * each call, so an edit in one case does not reach another.
 */
#include "database/models/shared_file_entry.h"
#include "support/case_name.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using nlohmann::json;

// Must itself stay valid, since each table case blames a refusal on the one key it changed. The
// cipherSize bounds in the table are counted from the sizeBytes of 1000 used here, so the two must
// be changed together.
json validEntry()
{
    return json::parse(
        R"({"id":"f1","lastModified":1700000000000,"name":"Scan.pdf","mimeType":"application/pdf",
        "sizeBytes":1000,"cipherSize":1041,"checksum":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
        "dek":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","blobFormat":1,"hasThumbnail":true,"sortOrder":2,
        "createdAt":1690000000000})");
}

struct ValidationCase {
    const char* label;
    const char* key;
    json value; // null in `remove` cases
    // Tells an absent key from a key whose value is null, which would be a different input.
    bool remove;
    bool valid;
};

class ManifestValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ManifestValidationTest, Table)
{
    json entry = validEntry();
    if (GetParam().remove) {
        entry.erase(GetParam().key);
    } else {
        // Replaces the value, or adds the key where the valid entry has none, as with "deleted".
        entry[GetParam().key] = GetParam().value;
    }
    EXPECT_EQ(SharedFileEntry::tryParse(entry).has_value(), GetParam().valid) << GetParam().label;
}

// An id may have 64 characters: k64 is the longest accepted and k65 the first refused.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

// Limits come in pairs, the last accepted value and the first refused: name 255 and 256, sizeBytes
// 26214400 and 26214401, cipherSize 66536 and 66537 for a size of 1000. The line break cases
// matter because a pattern ending in $ can also match before a final line break. A text in
// "deleted", a fractional blobFormat and a missing createdAt do not refuse the entry.
INSTANTIATE_TEST_SUITE_P(
    Rules, ManifestValidationTest,
    ::testing::Values(
        ValidationCase{"64 letters", "id", k64, false, true},
        ValidationCase{"65 letters", "id", k65, false, false},
        ValidationCase{"dot", "id", "a.b", false, false}, ValidationCase{"slash", "id", "a/b", false, false},
        ValidationCase{"id ending in a line break", "id", "a\n", false, false},
        ValidationCase{"empty id", "id", "", false, false},
        ValidationCase{"numeric id", "id", 5, false, false},
        ValidationCase{"lastModified -1", "lastModified", -1, false, false},
        ValidationCase{"lastModified 0", "lastModified", 0, false, true},
        ValidationCase{"lastModified fraction", "lastModified", 1.5, false, false},
        ValidationCase{"deleted as string", "deleted", "true", false, true},
        ValidationCase{"blank name", "name", "   ", false, false},
        ValidationCase{"name 256", "name", std::string(256, 'n'), false, false},
        ValidationCase{"name 255", "name", std::string(255, 'n'), false, true},
        ValidationCase{"empty mime", "mimeType", "", false, true},
        ValidationCase{"size above limit", "sizeBytes", 26214401, false, false},
        ValidationCase{"size at limit", "sizeBytes", 26214400, false, true},
        ValidationCase{"cipher at bound", "cipherSize", 1000 + 65536, false, true},
        ValidationCase{"cipher above bound", "cipherSize", 1000 + 65537, false, false},
        ValidationCase{"cipher 0", "cipherSize", 0, false, false},
        ValidationCase{"upper-case checksum", "checksum",
                       "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false, false},
        ValidationCase{"checksum ending in a line break", "checksum",
                       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", false, false},
        ValidationCase{"dek 31 bytes", "dek", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false, false},
        ValidationCase{"dek 33 bytes", "dek", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false, false},
        ValidationCase{"dek not base64", "dek", "not base64!", false, false},
        ValidationCase{"no dek", "dek", nullptr, true, false},
        ValidationCase{"blobFormat fraction", "blobFormat", 2.5, false, true},
        ValidationCase{"no createdAt", "createdAt", nullptr, true, true}),
    [](const auto& info) { return quorvan::test::caseName(info.param.label); });

TEST(SharedFileEntryTest, DefaultsAndDeletions)
{
    json entry = validEntry();
    // Truncating would give 2, so the 1 expected below shows a fall back to the default.
    entry["blobFormat"] = 2.5;
    entry.erase("createdAt");
    // The valid entry has true here, so false shows that a text is neither read as a yes nor
    // ignored in favour of the old value.
    entry["hasThumbnail"] = "yes";
    entry.erase("sortOrder");
    const auto parsed = SharedFileEntry::tryParse(entry);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->blobFormat, 1);
    EXPECT_EQ(parsed->createdAt, parsed->lastModified);
    EXPECT_FALSE(parsed->hasThumbnail);
    EXPECT_EQ(parsed->sortOrder, 0);
    // The key is held decoded: 44 Base64 characters with one padding sign give 32 bytes.
    EXPECT_EQ(parsed->dek->size(), 32);

    // A deletion needs none of the file details that a live entry must have.
    const auto deletion =
        SharedFileEntry::tryParse(json::parse(R"({"id":"f1","lastModified":5,"deleted":true})"));
    ASSERT_TRUE(deletion);
    EXPECT_EQ(*deletion, SharedFileEntry::deletion(QStringLiteral("f1"), 5));
    // Comparing the text also checks the key order and that no empty file details are written.
    EXPECT_EQ(deletion->toJson().dump(), R"({"id":"f1","lastModified":5,"deleted":true})");
    EXPECT_FALSE(SharedFileEntry::tryParse(json::array()));
}

TEST(SharedFileEntryTest, LiveEntryRoundTripsInItsMemberOrder)
{
    const auto parsed = SharedFileEntry::tryParse(validEntry());
    ASSERT_TRUE(parsed);
    // ordered_json keeps the order of insertion; plain json would sort the keys by name and hide
    // the order tested here.
    const nlohmann::ordered_json written = parsed->toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "lastModified", "name", "mimeType", "sizeBytes",
                                              "cipherSize", "checksum", "dek", "blobFormat", "hasThumbnail",
                                              "sortOrder", "createdAt"}));
    // Goes through text and the sorting json type, so reading back must not depend on the key
    // order.
    EXPECT_EQ(SharedFileEntry::tryParse(json::parse(written.dump())), parsed);
}

} // namespace
} // namespace quorvan
