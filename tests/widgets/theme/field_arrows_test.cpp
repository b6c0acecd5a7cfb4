#include "support/case_name.h"
#include "support/pixels.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::colourDistance;

// `top` at its alpha over an opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom)
{
    const double a = top.alphaF();
    auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1.0 - a))); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                  mix(top.blue(), bottom.blue()));
}

// What a rectangle of a grabbed field holds: how many pixels stand out from the fill, where
// they lie, and the one that stands out most (the arrow's own colour where its glyph is solid).
struct Ink {
    int count = 0;
    QRect bounds;
    QColor strongest;
};

Ink inkIn(const QImage& image, const QRect& rect, const QColor& fill)
{
    Ink ink;
    int best = -1;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int d = colourDistance(c, fill);
            if (d > 24) {
                ++ink.count;
                ink.bounds |= QRect(x, y, 1, 1);
            }
            if (d > best) {
                best = d;
                ink.strongest = c;
            }
        }
    }
    return ink;
}

// Pixels along a line inside the field that differ from its fill: where a frame around a
// step button would show.
int linePixels(const QImage& image, const QLine& line, const QColor& fill)
{
    int count = 0;
    const QPoint step((line.dx() > 0) - (line.dx() < 0), (line.dy() > 0) - (line.dy() < 0));
    for (QPoint p = line.p1();; p += step) {
        count += colourDistance(image.pixelColor(p), fill) > 12;
        if (p == line.p2()) {
            break;
        }
    }
    return count;
}

template <class Field> class Open : public Field {
  public:
    using Field::Field;
    QStyleOptionSpinBox option() const
    {
        QStyleOptionSpinBox o;
        this->initStyleOption(&o);
        return o;
    }
};

struct Case {
    bool dark;
    bool enabled;
    double scale = 1.0;
};

class FieldArrows : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override { ThemeManager::instance().setAppearance(Appearance{}); }
};

// Number, date and time fields draw their step arrows as bare glyphs: no frame around the step
// buttons, the arrows in the muted icon colour, dimmed when disabled or when the step is at its
// end; a date field with a calendar draws its drop-down arrow the same way.
TEST_P(FieldArrows, StepArrowsStayAndTheirFrameGoes)
{
    const Case c = GetParam();
    Appearance a;
    a.themeMode = c.dark ? ThemeMode::dark : ThemeMode::light;
    a.borderStyle = QStringLiteral("rounded");
    a.borderRadius = 10;
    a.appScale = c.scale;
    ThemeManager::instance().setAppearance(a);
    const AppTheme& t = currentTheme();
    const QColor fill = t.inputFill;
    const QColor full = t.scheme.onSurfaceVariant;
    QColor dimmed = full;
    dimmed.setAlphaF(0.38f);
    dimmed = over(dimmed, fill);

    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* number = new Open<QSpinBox>;
    number->setRange(0, 10);
    number->setValue(5);
    auto* atTop = new Open<QSpinBox>;
    atTop->setRange(0, 10);
    atTop->setValue(10);
    auto* amount = new Open<QDoubleSpinBox>;
    amount->setValue(2.5);
    auto* date = new Open<QDateEdit>(QDate(2026, 12, 17));
    auto* time = new Open<QTimeEdit>(QTime(9, 30));
    auto* calendar = new QDateEdit(QDate(2026, 12, 17));
    calendar->setCalendarPopup(true);
    for (QWidget* w : std::initializer_list<QWidget*>{number, atTop, amount, date, time, calendar}) {
        w->setEnabled(c.enabled);
        column->addWidget(w);
    }
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    for (const int width : {280, 640}) {
        host.resize(width, 420);
        host.show();
        QCoreApplication::processEvents();
        const QImage image = host.grab().toImage();
        image.save(dir + QStringLiteral("/field-arrows-%1-%2-%3%4.png")
                             .arg(c.dark ? "dark" : "light", c.enabled ? "enabled" : "disabled")
                             .arg(width)
                             .arg(c.scale != 1.0 ? "-scaled" : ""));

        struct Spin {
            QAbstractSpinBox* field;
            QStyleOptionSpinBox option;
            bool upOn;
            bool downOn;
        };
        const QList<Spin> spins{{number, number->option(), true, true},
                                {atTop, atTop->option(), false, true},
                                {amount, amount->option(), true, true},
                                {date, date->option(), true, true},
                                {time, time->option(), true, true}};
        for (const Spin& s : spins) {
            SCOPED_TRACE(s.field->metaObject()->className());
            const QPoint at = s.field->mapTo(&host, QPoint(0, 0));
            const QRect field(at, s.field->size());
            const QRect up =
                s.field->style()
                    ->subControlRect(QStyle::CC_SpinBox, &s.option, QStyle::SC_SpinBoxUp, s.field)
                    .translated(at);
            const QRect down =
                s.field->style()
                    ->subControlRect(QStyle::CC_SpinBox, &s.option, QStyle::SC_SpinBoxDown, s.field)
                    .translated(at);
            ASSERT_TRUE(up.isValid() && down.isValid());
            EXPECT_LE(down.top(), up.bottom() + 2); // one column of buttons, the down one below
            // The inner edges of the buttons: their side towards the text and where they meet.
            const int corner = 12;
            EXPECT_EQ(linePixels(image,
                                 QLine(up.left(), up.top() + corner, up.left(), down.bottom() - corner),
                                 fill),
                      0);
            for (const int y : {up.bottom(), down.top()}) {
                EXPECT_EQ(linePixels(image, QLine(up.left(), y, up.right() - corner, y), fill), 0) << y;
            }
            const Ink upInk = inkIn(image, up, fill);
            const Ink downInk = inkIn(image, down, fill);
            EXPECT_GE(upInk.count, 12);
            EXPECT_GE(downInk.count, 12);
            EXPECT_LE(colourDistance(upInk.strongest, c.enabled && s.upOn ? full : dimmed), 16)
                << upInk.strongest.name().toStdString();
            EXPECT_LE(colourDistance(downInk.strongest, c.enabled && s.downOn ? full : dimmed), 16)
                << downInk.strongest.name().toStdString();
            // Each arrow sits in the middle of its button, the up arrow above the down arrow.
            for (const auto& [ink, button] : {std::pair{upInk, up}, std::pair{downInk, down}}) {
                EXPECT_LE(std::abs(ink.bounds.center().x() - button.center().x()), 2);
                EXPECT_LE(std::abs(ink.bounds.center().y() - button.center().y()), 2);
            }
        }

        // The calendar field's drop-down: the right end of the field, clear of the text.
        const QPoint at = calendar->mapTo(&host, QPoint(0, 0));
        const QRect field(at, calendar->size());
        const QRect end(field.right() - scaledPx(28) + 1, field.top(), scaledPx(28), field.height());
        EXPECT_EQ(linePixels(image, QLine(end.left(), end.top() + 12, end.left(), end.bottom() - 12), fill),
                  0);
        const Ink ink = inkIn(image, end, fill);
        EXPECT_GE(ink.count, 12);
        EXPECT_LE(colourDistance(ink.strongest, c.enabled ? full : dimmed), 16)
            << ink.strongest.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, FieldArrows,
                         ::testing::Values(Case{false, true}, Case{false, false}, Case{true, true},
                                           Case{true, false}, Case{false, true, 1.5}),
                         [](const auto& info) {
                             return test::caseName(std::string(info.param.dark ? "dark" : "light") + " " +
                                                   (info.param.enabled ? "enabled" : "disabled") +
                                                   (info.param.scale != 1.0 ? " scaled" : ""));
                         });

class MenuButtonArrow : public ::testing::TestWithParam<std::pair<bool, bool>> {
  protected:
    void TearDown() override { ThemeManager::instance().setAppearance(Appearance{}); }
};

// A house menu button with a caption draws its arrow after the text, centred on its height: on
// the right, or on the left in a right-to-left layout, in both themes.
TEST_P(MenuButtonArrow, AfterTheTextAndCentred)
{
    const auto [dark, rtl] = GetParam();
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    ThemeManager::instance().setAppearance(a);
    QWidget host;
    host.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto* row = new QVBoxLayout(&host);
    auto* button = new QToolButton;
    button->setProperty("houseRole", "menuButton");
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(materialIcon(QStringLiteral("settings_backup_restore"), Qt::red, 22));
    button->setText(QStringLiteral("Restore from..."));
    button->setPopupMode(QToolButton::InstantPopup);
    QMenu menu;
    menu.addAction(QStringLiteral("Restore from File"));
    button->setMenu(&menu);
    row->addWidget(button, 0, Qt::AlignCenter);
    host.resize(320, 80);
    host.show();
    QCoreApplication::processEvents();
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    host.grab().save(
        dir + QStringLiteral("/menu-button-%1-%2.png").arg(dark ? "dark" : "light", rtl ? "rtl" : "ltr"));

    // Mirrored when right-to-left, so the arrow comes last either way.
    const QImage image =
        host.grab(QRect(button->mapTo(&host, QPoint(0, 0)), button->size())).toImage().mirrored(rtl, false);
    test::expectArrowAfterText(image, currentTheme().windowBackground,
                               currentTheme().scheme.onSurfaceVariant);
}

INSTANTIATE_TEST_SUITE_P(Themes, MenuButtonArrow,
                         ::testing::Values(std::pair{false, false}, std::pair{true, false},
                                           std::pair{false, true}, std::pair{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.first ? "dark" : "light") +
                                    (info.param.second ? "_rtl" : "_ltr");
                         });

// A ticked check box shows its tick, in the colour a label takes on the box's fill, at every
// scale and in both themes; an empty one shows none.
class CheckBoxTick : public FieldArrows {};

TEST_P(CheckBoxTick, ATickedBoxShowsItsTick)
{
    const Case c = GetParam();
    Appearance a;
    a.themeMode = c.dark ? ThemeMode::dark : ThemeMode::light;
    a.appScale = c.scale;
    ThemeManager::instance().setAppearance(a);
    const AppTheme& t = currentTheme();
    for (const bool ticked : {true, false}) {
        QCheckBox box(QStringLiteral("Set Due Date"));
        box.setChecked(ticked);
        box.setEnabled(c.enabled);
        box.show();
        QCoreApplication::processEvents();
        QStyleOptionButton option;
        option.initFrom(&box);
        const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        ASSERT_FALSE(indicator.isEmpty());
        const QImage image = box.grab().toImage();
        // Inside the 2 px border: the fill, and what stands out from it in the label's colour.
        const QRect inside = indicator.adjusted(3, 3, -3, -3);
        int fill = 0;
        int tick = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                fill += colourDistance(p, t.scheme.primary) < 24;
                tick += colourDistance(p, t.scheme.onPrimary) < colourDistance(p, t.scheme.primary) / 2;
            }
        }
        if (ticked) {
            EXPECT_GT(fill, 0);
            EXPECT_GE(tick, scaledPx(8)) << "a tick in the box, not a filled square";
        } else {
            EXPECT_EQ(fill, 0) << "an empty box";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, CheckBoxTick,
                         ::testing::Values(Case{false, true}, Case{true, true}, Case{false, true, 1.5},
                                           Case{true, true, 1.5}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "dark" : "light") + "_" +
                                    std::to_string(int(info.param.scale * 100));
                         });

// A menu bar too narrow for its menus shows the button that lists the rest, its glyph drawn at 3:1
// on the bar at every scale and in both themes: at 150 % it was too narrow to draw one, and the
// style's own glyph was dark on the dark theme, so the menus past the edge were out of reach.
class MenuBarOverflow : public FieldArrows {};

TEST_P(MenuBarOverflow, TheButtonForTheMenusPastTheEdgeShows)
{
    const Case c = GetParam();
    Appearance a;
    a.themeMode = c.dark ? ThemeMode::dark : ThemeMode::light;
    a.appScale = c.scale;
    ThemeManager::instance().setAppearance(a);
    QMainWindow window;
    auto* bar = new QMenuBar;
    for (const char* name : {"File", "View", "Go", "Backup", "Tools", "Settings"}) {
        bar->addMenu(QString::fromLatin1(name))->addAction(QStringLiteral("Entry"));
    }
    window.setMenuBar(bar);
    window.resize(scaledPx(350), 300);
    window.show();
    QCoreApplication::processEvents();
    auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
    ASSERT_TRUE(more);
    ASSERT_TRUE(more->isVisible());
    const QImage image = bar->grab().toImage();
    const QRect place = more->geometry();
    const QColor fill = image.pixelColor(place.topLeft());
    const Ink ink = inkIn(image, place, fill);
    ASSERT_GT(ink.count, 0) << "a glyph in the button";
    EXPECT_GE(contrastRatio(relativeLuminance(ink.strongest.rgb()), relativeLuminance(fill.rgb())), 3.0);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, MenuBarOverflow,
                         ::testing::Values(Case{false, true}, Case{true, true}, Case{false, true, 1.5},
                                           Case{true, true, 1.5}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "dark" : "light") + "_" +
                                    std::to_string(int(info.param.scale * 100));
                         });

TEST(GlyphImageFile, OneFileForEachGlyphColourAndSize)
{
    const QString red = glyphImageFile(QStringLiteral("arrow_drop_down"), QColor(0xE3, 0x32, 0x41), 24);
    ASSERT_FALSE(red.isEmpty());
    EXPECT_EQ(glyphImageFile(QStringLiteral("arrow_drop_down"), QColor(0xE3, 0x32, 0x41), 24), red);
    EXPECT_NE(glyphImageFile(QStringLiteral("arrow_drop_down"), QColor(0x20, 0x40, 0xE0), 24), red);
    EXPECT_NE(glyphImageFile(QStringLiteral("arrow_drop_down"), QColor(0xE3, 0x32, 0x41), 36), red);
    EXPECT_TRUE(glyphImageFile(QStringLiteral("no_such_glyph"), Qt::red, 24).isEmpty());

    const QImage image(red);
    ASSERT_EQ(image.size(), QSize(24, 24));
    const QImage sharp(QFileInfo(red).path() + QLatin1Char('/') + QFileInfo(red).completeBaseName() +
                       "@2x.png");
    EXPECT_EQ(sharp.size(), QSize(48, 48));
    // A triangle in the colour asked for, pointing down: its first solid row is its widest.
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        int width = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (p.alpha() > 200) {
                ++width;
                EXPECT_LE(colourDistance(p, QColor(0xE3, 0x32, 0x41)), 8);
            }
        }
        if (width > 0) {
            rows << width;
        }
    }
    ASSERT_GE(rows.size(), 3);
    EXPECT_GT(rows.first(), rows.last());
}

} // namespace
} // namespace quorvan
