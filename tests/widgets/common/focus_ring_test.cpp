/*
 * Walks the focus through a line edit, a button and a check box in one live window and waits for
 * the ring's target to follow. The focus reason passed to setFocus() decides the expected outcome,
 * so the same button is tried with the mouse and with Tab. At the end the marked control is moved
 * and the window hidden, to see the ring follow and let go.
 */
#include "support/test_env.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Fields show the ring whenever they hold the focus; buttons and check boxes only when the
// keyboard brought it there, so a click does not leave a ring behind.
TEST(FocusRing, MarksKeyboardFocusAndFieldsAndFollowsTheControl)
{
    ThemeManager::instance().apply();
    FocusRing::install();
    ASSERT_NE(FocusRing::instance(), nullptr);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    auto* button = new QPushButton(QStringLiteral("Continue"));
    auto* check = new QCheckBox(QStringLiteral("Remember"));
    column->addWidget(field);
    column->addWidget(button);
    column->addWidget(check);
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    // Qt hands the keyboard focus to widgets of the active window, so the focus steps have to wait
    // for it.
    ASSERT_TRUE(test::waitUntil([&] { return window.isActiveWindow(); }));

    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return FocusRing::instance()->target() == field; }));
    const QRect ring = FocusRing::instance()->geometry();
    EXPECT_TRUE(ring.contains(field->geometry()));
    EXPECT_GT(ring.width(), field->width());

    button->setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return FocusRing::instance()->target() == nullptr; }));
    // setFocus() on a widget that already has the focus does nothing, so the focus leaves the
    // button before Tab brings it back.
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return FocusRing::instance()->target() == field; }));
    button->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return FocusRing::instance()->target() == button; }));
    check->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return FocusRing::instance()->target() == check; }));

    // The ring moves with its control.
    check->move(check->x() + 10, check->y());
    QCoreApplication::processEvents();
    // The ring stands 5 pixels outside its control: a check box at x = 21 puts it at 16.
    EXPECT_EQ(FocusRing::instance()->geometry().left(), check->geometry().left() - 5);
    window.hide();
    QCoreApplication::processEvents();
    EXPECT_EQ(FocusRing::instance()->target(), nullptr);
}

} // namespace
} // namespace quorvan
