#include "widgets/kit/house_dialogs.h"

#include <QAccessible>
#include <QLabel>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Screen readers hear header dialogs and confirmations as alerts; plain dialogs stay dialogs.
TEST(DialogRole, HeaderDialogsAreAnnouncedAsAlerts)
{
    ConfirmationDialog confirm(QStringLiteral("Delete Items"), QStringLiteral("Are you sure?"),
                               QStringLiteral("Delete"));
    HeaderDialog header(new QLabel(QStringLiteral("Title")), std::nullopt, new QLabel(QStringLiteral("Body")),
                        QMargins(24, 16, 24, 16));
    AppDialog plain(QStringLiteral("Plain"), nullptr, new QLabel(QStringLiteral("Body")), {});
    for (QWidget* alert : {static_cast<QWidget*>(&confirm), static_cast<QWidget*>(&header)}) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(alert);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::AlertMessage);
    }
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&plain);
    ASSERT_NE(face, nullptr);
    EXPECT_NE(face->role(), QAccessible::AlertMessage);
}

} // namespace
} // namespace quorvan
