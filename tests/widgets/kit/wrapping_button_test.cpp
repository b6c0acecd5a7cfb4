#include "widgets/kit/wrapping_button.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// In a column narrower than its line, the button breaks its text at spaces, grows a line for
// each break and keeps every word whole; given its room back, it reads as one line again.
TEST(WrappingButton, BreaksAtSpacesWhereTheColumnIsNarrowAndJoinsWhereItIsWide)
{
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    auto* button = new WrappingButton(QIcon(), QStringLiteral("Add your very first item && more"));
    layout->addWidget(button);
    const QSize oneLine = button->sizeHint();
    column.resize(oneLine.width() + 40, 400);
    column.show();
    QApplication::processEvents();
    EXPECT_EQ(button->text(), button->fullText());
    EXPECT_TRUE(button->accessibleName().isEmpty());

    const int narrow = button->minimumSizeHint().width() + 10;
    column.setFixedWidth(narrow + layout->contentsMargins().left() + layout->contentsMargins().right());
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_LE(button->width(), narrow);
    const QStringList lines = button->text().split(QLatin1Char('\n'));
    EXPECT_GT(lines.size(), 1);
    EXPECT_EQ(lines.join(QLatin1Char(' ')), button->fullText()) << "a word was split or lost";
    EXPECT_GT(button->height(), oneLine.height()) << "the lines need more height than one";
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Add your very first item & more"));

    column.setMinimumWidth(0);
    column.setMaximumWidth(QWIDGETSIZE_MAX);
    column.resize(oneLine.width() + 40, 400);
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(button->text(), button->fullText());
    EXPECT_EQ(button->height(), oneLine.height());
}

} // namespace
} // namespace quorvan
