/*
 * Checks the parsing of ISO 8601 text to epoch milliseconds, and the UTC text written back.
 */
#include "foundation/utils/iso8601.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace quorvan;

TEST(Iso8601Test, ParsesForms)
{
    // Forms without an offset are read as local time, so their results would depend on the machine
    // if the zone were not pinned.
    test::ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(parseIso8601Ms("2024-03-01T23:30:00.000Z"), 1709335800000LL);
    EXPECT_EQ(parseIso8601Ms("20240301T233000Z"), 1709335800000LL);
    // Digits past the third are cut off, not rounded: .1239 gives 123 ms.
    EXPECT_EQ(parseIso8601Ms("2024-03-01T23:30:00.1239Z"), 1709335800123LL);
    EXPECT_EQ(parseIso8601Ms("2024-03-02T00:30:00+01:00"), 1709335800000LL);
    EXPECT_EQ(parseIso8601Ms("2024-03-02 00:30"), 1709335800000LL); // local, one hour east
    EXPECT_EQ(parseIso8601Ms("2024-03-02"), 1709334000000LL);       // local midnight
    for (const char* bad : {"", "tomorrow", "2024-13-01", "2024-02-30", "14:30", "2024-03-01T25:00"}) {
        EXPECT_FALSE(parseIso8601(bad)) << bad;
    }
    EXPECT_EQ(toIsoUtcMs(QDateTime::fromMSecsSinceEpoch(1709335800000LL)), "2024-03-01T23:30:00.000Z");
}
