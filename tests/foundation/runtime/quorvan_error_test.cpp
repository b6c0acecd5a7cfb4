/*
 * Checks that QuorvanError hands back its message unchanged, the non-ASCII ü included.
 */
#include <gtest/gtest.h>

#include "foundation/runtime/quorvan_error.h"

TEST(QuorvanError, KeepsItsMessage)
{
    const quorvan::QuorvanError error(QStringLiteral("Database is corrupt: ü"));
    EXPECT_EQ(error.message(), QStringLiteral("Database is corrupt: ü"));
}
