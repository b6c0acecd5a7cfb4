#include "support/test_env.h"
#include "widgets/kit/auth_page_layout.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quorvan {
namespace {

// A window of `height` px holding a page whose form is `fieldCount` fields, shown and active.
struct Page {
    std::unique_ptr<QWidget> window;
    AuthPageLayout* layout = nullptr;
    QList<QLineEdit*> fields;

    QScrollBar* bar() const { return layout->scrollArea()->verticalScrollBar(); }
    // The field lies wholly inside the part of the page in view.
    bool inView(const QWidget* field) const
    {
        const QWidget* viewport = layout->scrollArea()->viewport();
        const QRect at(field->mapTo(viewport, QPoint(0, 0)), field->size());
        return viewport->rect().contains(at);
    }
};

Page showPage(int height, int fieldCount, std::optional<double> minBodyHeightFactor = std::nullopt)
{
    Page page;
    page.window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(page.window.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget;
    auto* form = new QVBoxLayout(body);
    for (int i = 0; i < fieldCount; ++i) {
        auto* field = new QLineEdit;
        field->setMinimumHeight(40);
        form->addWidget(field);
        page.fields << field;
    }
    page.layout = new AuthPageLayout({nullptr, body, nullptr, minBodyHeightFactor, std::nullopt});
    column->addWidget(page.layout);
    page.window->resize(500, height);
    page.window->show();
    page.window->activateWindow();
    QApplication::setActiveWindow(page.window.get());
    EXPECT_TRUE(test::waitUntil([&] { return page.window->isActiveWindow(); }));
    QCoreApplication::processEvents();
    return page;
}

TEST(AuthPageLayout, IsCompactBelow700PixelsHigh)
{
    for (const auto& [height, compact] :
         {std::pair{699, true}, std::pair{700, false}, std::pair{480, true}}) {
        const Page page = showPage(height, 1);
        EXPECT_EQ(page.layout->info().compact, compact) << height;
        EXPECT_FALSE(page.layout->info().keyboardMode) << height;
    }
}

TEST(AuthPageLayout, FormAreaIsAtLeastItsShareOfTheWindow)
{
    const Page tall = showPage(800, 1, 0.45);
    EXPECT_GE(tall.layout->formArea()->height(), 360);
    EXPECT_GE(tall.layout->formArea()->minimumHeight(), 360);
    // Resized, the share follows the window.
    tall.window->resize(500, 1000);
    EXPECT_TRUE(test::waitUntil([&] { return tall.layout->formArea()->height() >= 450; }));

    const Page free = showPage(800, 1);
    EXPECT_EQ(free.layout->formArea()->minimumHeight(), 0);
}

TEST(AuthPageLayout, AFocusedFieldBringsTheFormIntoView)
{
    // A page that fits the window does not scroll.
    const Page fits = showPage(700, 2);
    EXPECT_EQ(fits.bar()->maximum(), 0);
    fits.fields.last()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(fits.bar()->value(), 0);

    // A long form: the whole page scrolls, brand panel included, and a focused field at its end
    // takes the page to its end.
    const Page tall = showPage(400, 14);
    ASSERT_GT(tall.bar()->maximum(), 0);
    EXPECT_FALSE(tall.inView(tall.fields.last()));
    tall.fields.last()->setFocus();
    EXPECT_TRUE(test::waitUntil([&] { return tall.bar()->value() == tall.bar()->maximum(); }));
    EXPECT_TRUE(tall.inView(tall.fields.last()));

    // A field near the top of a form taller than the window stays in view.
    tall.fields.first()->setFocus();
    EXPECT_TRUE(test::waitUntil([&] { return tall.inView(tall.fields.first()); }));
    EXPECT_LT(tall.bar()->value(), tall.bar()->maximum());
}

// The logo watermark stays clear of the switch link under it, whatever the window, so the link
// reads on the plain tint; the watermark itself is still drawn where there is room.
TEST(AuthPageLayout, WatermarkLeavesTheSwitchLinkClear)
{
    for (const QSize size : {QSize(1400, 860), QSize(800, 440), QSize(480, 860)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto* header = new QLabel(QStringLiteral("Create Your Account"));
        auto* body = new QWidget;
        auto* form = new QVBoxLayout(body);
        for (int i = 0; i < 5; ++i) {
            auto* field = new QLineEdit;
            field->setMinimumHeight(48);
            form->addWidget(field);
        }
        auto* link =
            new AuthSwitchLink(QStringLiteral("Already have an account? "), QStringLiteral("Login"), {});
        auto* layout = new AuthPageLayout({header, body, link, std::nullopt, std::nullopt});
        column->addWidget(layout);
        window.resize(size);
        window.show();
        ASSERT_TRUE(test::waitUntil([&] { return window.isVisible() && link->height() > 0; }));
        QCoreApplication::processEvents();
        const QRect linkAt(link->mapTo(layout, QPoint(0, 0)), link->size());
        const QRect mark = layout->watermarkRect();
        EXPECT_FALSE(mark.intersects(linkAt))
            << "watermark " << mark.y() << "+" << mark.height() << ", link at " << linkAt.y();
        if (size.height() >= 860) {
            EXPECT_GE(mark.height(), 200);
        }
    }
}

} // namespace
} // namespace quorvan
