#include "support/test_env.h"
#include "widgets/kit/primary_button.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

// The control the ring of `window` surrounds, if that window has a ring and it shows.
QWidget* ringOf(const QWidget* window)
{
    const FocusRing* ring = FocusRing::of(window);
    return ring ? ring->target() : nullptr;
}

// A window with one field, shown and active.
std::unique_ptr<QWidget> activeWindowWithField(QLineEdit*& field)
{
    auto window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    field = new QLineEdit;
    column->addWidget(field);
    window->resize(300, 120);
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    EXPECT_TRUE(test::waitUntil([&] { return window->isActiveWindow(); }));
    return window;
}

// Fields show the ring whenever they hold the focus; buttons and check boxes only when the
// keyboard brought it there, so a click does not leave a ring behind.
TEST(FocusRing, MarksKeyboardFocusAndFieldsAndFollowsTheControl)
{
    ThemeManager::instance().apply();
    FocusRing::install();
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
    ASSERT_TRUE(test::waitUntil([&] { return window.isActiveWindow(); }));

    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(&window) == field; }));
    const QRect ring = FocusRing::of(&window)->geometry();
    EXPECT_TRUE(ring.contains(field->geometry()));
    EXPECT_GT(ring.width(), field->width());

    button->setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return ringOf(&window) == nullptr; }));
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(&window) == field; }));
    button->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return ringOf(&window) == button; }));
    check->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(test::waitUntil([&] { return ringOf(&window) == check; }));

    // The ring moves with its control.
    check->move(check->x() + 10, check->y());
    QCoreApplication::processEvents();
    EXPECT_EQ(FocusRing::of(&window)->geometry().left(), check->geometry().left() - 5);
    window.hide();
    QCoreApplication::processEvents();
    EXPECT_EQ(ringOf(&window), nullptr);
}

// Each window holds its own ring: deleting a window while its ring shows takes the ring along,
// and the next window's focus draws a ring of its own instead of reaching for the one gone.
TEST(FocusRing, EachWindowHasItsOwnRingThatGoesWithIt)
{
    ThemeManager::instance().apply();
    FocusRing::install();
    QLineEdit* firstField = nullptr;
    auto first = activeWindowWithField(firstField);
    firstField->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(first.get()) == firstField; }));
    const QPointer<FocusRing> firstRing = FocusRing::of(first.get());

    QLineEdit* secondField = nullptr;
    auto second = activeWindowWithField(secondField);
    secondField->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(second.get()) == secondField; }));
    EXPECT_NE(FocusRing::of(second.get()), firstRing.data());
    // Only the window with the focus shows its ring.
    EXPECT_EQ(ringOf(first.get()), nullptr);

    // Deleted while showing around its field.
    QApplication::setActiveWindow(first.get());
    firstField->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(first.get()) == firstField; }));
    first.reset();
    EXPECT_TRUE(firstRing.isNull());

    QApplication::setActiveWindow(second.get());
    ASSERT_TRUE(test::waitUntil([&] { return second->isActiveWindow(); }));
    secondField->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return ringOf(second.get()) == secondField; }));
    EXPECT_TRUE(FocusRing::of(second.get())->geometry().contains(secondField->geometry()));
}

// The ring is the one mark of keyboard focus: a button or check box the keyboard reached looks
// inside the ring just as it did before, with no dotted frame of the style's own on its label.
TEST(FocusRing, ButtonsDrawNoFocusFrameOfTheirOwn)
{
    ThemeManager::instance().apply();
    FocusRing::install();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    auto* plain = new QPushButton(QStringLiteral("Cancel"));
    auto* primary = new PrimaryButton(QStringLiteral("Go to My Vault"), [] {});
    auto* check = new QCheckBox(QStringLiteral("Remember"));
    column->addWidget(field);
    column->addWidget(plain);
    column->addWidget(primary);
    column->addWidget(check);
    window.resize(300, 260);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(test::waitUntil([&] { return window.isActiveWindow(); }));
    // Each control is reached with Tab from the field, as a keyboard user reaches it.
    const QList<QWidget*> controls{plain, primary, check};
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QWidget* control = controls[i];
        field->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
        const QImage before = control->grab().toImage();
        for (qsizetype step = 0; step <= i; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_TRUE(test::waitUntil([&] { return ringOf(&window) == control; }));
        EXPECT_EQ(control->grab().toImage(), before) << control->metaObject()->className();
    }
}

} // namespace
} // namespace quorvan
