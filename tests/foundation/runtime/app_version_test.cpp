#include "foundation/runtime/app_version.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quorvan;

// Every place that shows, stores or announces the version reads the build's one, also in a
// program that never handed it to QCoreApplication.
TEST(AppVersion, IsTheBuildsVersionWhereverItIsRead)
{
    const QString before = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(appVersionText(), QStringLiteral(QUORVAN_VERSION));
    QCoreApplication::setApplicationVersion(before);
}
