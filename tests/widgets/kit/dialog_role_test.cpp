#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/primary_button.h"
#include "widgets/theme/theme_manager.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSet>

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

// A dialog's buttons share one line while they fit; in a dialog narrower than that, at any scale,
// each stands whole on a line of its own at the end and the dialog is as tall as they and its text
// need, where they were squeezed until their labels were cut at both ends.
TEST(DialogActions, ButtonsThatDoNotFitInALineStandOneUnderAnother)
{
    for (const double scale : {1.0, 1.5}) {
        Appearance appearance;
        appearance.appScale = scale;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        for (const int width : {260, 600}) {
            QWidget host;
            QPushButton* cancel = dialogButton(QStringLiteral("Cancel"), QStringLiteral("cancel"));
            QPushButton* adjust = dialogButton(QStringLiteral("Adjust mapping"), QStringLiteral("adjust"));
            auto* import = new PrimaryButton(QStringLiteral("Import Items"), {});
            auto* body = new QLabel(QStringLiteral("This file looks like a browser export with 3 items."));
            body->setWordWrap(true);
            auto* dialog = new AppDialog(QStringLiteral("Browser export detected"), nullptr, body,
                                         {cancel, adjust, import}, std::nullopt, false, &host);
            // As a dialog route places it: the height its width asks for.
            ASSERT_TRUE(dialog->hasHeightForWidth());
            const int height = dialog->heightForWidth(scaledPx(width));
            host.resize(scaledPx(width), height);
            host.show();
            dialog->setGeometry(0, 0, scaledPx(width), height);
            QCoreApplication::processEvents();
            EXPECT_GE(body->height(), body->heightForWidth(body->width())) << scale << " " << width;
            QSet<int> lines;
            for (QWidget* b : {static_cast<QWidget*>(cancel), static_cast<QWidget*>(adjust),
                               static_cast<QWidget*>(import)}) {
                const QRect place(b->mapTo(dialog, QPoint()), b->size());
                EXPECT_GE(b->width(), b->sizeHint().width()) << scale << " " << width << " a whole label";
                EXPECT_TRUE(dialog->rect().contains(place)) << scale << " " << width;
                lines << place.center().y();
            }
            EXPECT_EQ(lines.size(), width == 600 ? 1 : 3) << scale << " " << width;
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

} // namespace
} // namespace quorvan
