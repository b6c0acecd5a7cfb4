/*
 * Pins how a stored list of device ids is read and written: a table feeds DeviceIdList::read one
 * stored value at a time, and a separate test sends ids through write and back through read.
 */
#include "foundation/utils/device_id_list.h"

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

struct ListCase {
    const char* name;
    // An unset setting (nullopt) and a null QString are separate inputs, and both read as an empty
    // list.
    std::optional<QString> stored;
    QStringList read;
};

class DeviceIdListRead : public ::testing::TestWithParam<ListCase> {};

// Every setting that keeps device ids reads a damaged value alike: what is no JSON list is none,
// and entries that are no non-empty string are passed over.
TEST_P(DeviceIdListRead, GivesEachValidIdOnceInTheStoredOrder)
{
    EXPECT_EQ(DeviceIdList::read(GetParam().stored), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdListRead,
    ::testing::Values(ListCase{"unset", std::nullopt, {}}, ListCase{"empty", QString(), {}},
                      ListCase{"blank", QStringLiteral("  "), {}},
                      ListCase{"not_json", QStringLiteral("[\"a\""), {}},
                      ListCase{"an_object", QStringLiteral(R"({"a":1})"), {}},
                      ListCase{"a_string", QStringLiteral(R"("a")"), {}},
                      ListCase{"in_order", QStringLiteral(R"(["b","a"])"), {"b", "a"}},
                      ListCase{"repeats", QStringLiteral(R"(["a","b","a"])"), {"a", "b"}},
                      ListCase{
                          "bad_entries", QStringLiteral(R"(["a",5,null,"",{"x":1},["b"],"c"])"), {"a", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceIdList, WritesWhatItReadsBack)
{
    EXPECT_EQ(DeviceIdList::write({}), QStringLiteral("[]"));
    // Writing filters as reading does: the empty id and the second "b" are dropped, so five ids
    // become three, and the quote inside the last one is escaped.
    const QString text = DeviceIdList::write({"b", "", "a", "b", "c\"d"});
    EXPECT_EQ(text, QStringLiteral(R"(["b","a","c\"d"])"));
    EXPECT_EQ(DeviceIdList::read(text), QStringList({"b", "a", "c\"d"}));
}

} // namespace
