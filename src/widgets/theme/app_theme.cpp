/*
 * Builds the light and dark themes from a primary colour and a corner radius, and turns a theme
 * into fonts, a QPalette and a style sheet. Both getters go through buildTheme, which derives a
 * colour scheme from the primary colour, replaces part of it with fixed colours and then works out
 * the colours that depend on those. The palette and the sheet are computed from the theme's fields
 * on each call, so a changed field shows only once they are asked for again. Fixed lengths in the
 * sheet are written unscaled, while glyph images and font measurements take textScale into
 * account.
 */
#include "widgets/theme/app_theme.h"

#include "widgets/fonts/app_fonts.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"

#include <QFontMetrics>

#include <cmath>

namespace quorvan {

namespace {

// One row of the type scale: size and weight are copied to a text role, and faint picks the grey
// text colour over the strong one.
struct BaseStyle {
    int size;
    int weight;
    bool faint;
};

// Rows are matched to the entries of a TextTheme by index alone, so their order has to follow the
// text roles. A missing row would still compile and leave a role with size and weight 0.
constexpr BaseStyle kBaseStyles[kTextRoleCount] = {
    {57, 400, false}, {45, 400, false}, {36, 400, false}, {32, 700, false}, {28, 700, false},
    {24, 600, false}, {20, 600, false}, {18, 500, false}, {16, 500, false}, {16, 400, false},
    {14, 400, false}, {12, 400, true},  {14, 500, false}, {12, 500, false}, {11, 500, true},
};

// The order of steps counts: the seeded scheme fills its colours first, fixed values then replace
// some of them, and hover, icon and primary text colours are worked out last from the results.
// Moving a derived colour up would base it on a value that is about to change.
AppTheme buildTheme(QRgb primary, double radius, bool dark)
{
    AppTheme t;
    t.dark = dark;
    t.radius = radius;
    t.scheme = colorSchemeFromSeed(primary, dark);
    // Surface and text on it are fixed for each mode, so they look the same whatever the primary
    // colour.
    t.scheme.surface = QColor::fromRgba(dark ? 0xFF1A1C20 : 0xFFFFFFFF);
    t.scheme.onSurface = QColor::fromRgba(dark ? 0xFFFFFFFF : 0xFF050505);
    // The given colour itself becomes the primary fill, in place of the scheme's own tone, so its
    // label colour has to be chosen anew.
    t.scheme.primary = QColor::fromRgba(primary);
    t.scheme.onPrimary = labelOn(t.scheme.primary);
    // The scheme's own pairs hold for tonal seeds; a seed far from its tones could still take
    // one below the mark.
    for (auto [fill, label] : {std::pair{&t.scheme.error, &t.scheme.onError},
                               std::pair{&t.scheme.secondary, &t.scheme.onSecondary},
                               std::pair{&t.scheme.tertiary, &t.scheme.onTertiary}}) {
        // 4.5 is the contrast WCAG asks of normal text; a pair that reaches it keeps its label.
        // The pairs hold pointers into t.scheme, so the loop writes to the theme although each
        // pair is a copy.
        if (contrastRatio(relativeLuminance(fill->rgba()), relativeLuminance(label->rgba())) < 4.5) {
            *label = labelOn(*fill);
        }
    }
    t.scheme.surfaceContainerHigh = QColor::fromRgba(dark ? 0xFF2A2D33 : 0xFFF2F3F7);
    t.windowBackground = QColor::fromRgba(dark ? 0xFF111214 : 0xFFF6F6F9);
    t.cardColor = QColor::fromRgba(dark ? 0xFF1A1C20 : 0xFFFFFFFF);
    t.inputFill = t.cardColor;
    // The dark label is white at 153 / 255 = 60 % opacity and blends with the fill below it; the
    // light one is opaque.
    t.inputLabel = dark ? QColor(255, 255, 255, 153) : QColor::fromRgba(0xFF9E9E9E);
    t.hintColor = QColor::fromRgba(dark ? 0xFF9BA3B0 : 0xFF7B848E);
    t.popupBackground = QColor::fromRgba(dark ? 0xFF30333A : 0xFFFFFFFF);
    t.popupOutline = QColor::fromRgba(dark ? 0xFF4A4F59 : 0xFFDADDE3);
    t.popupText = QColor::fromRgba(dark ? 0xFFFFFFFF : 0xFF050505);
    // Needs popupBackground to be set already, since the hover colour is worked out against it.
    t.menuHover = QColor::fromRgba(popupMenuHoverColor(t.popupBackground.rgba(), primary));
    t.iconColor = t.popupText;
    // Links and plain button captions use this colour on different backgrounds, so one colour is
    // sought for all five at once. A further background that is to carry such text belongs in this
    // list, with its final value set before this point.
    t.primaryText = QColor::fromRgba(
        readableOn(primary,
                   {t.windowBackground.rgba(), t.cardColor.rgba(), t.scheme.surfaceContainerLow.rgba(),
                    t.scheme.surfaceContainerHigh.rgba(), t.popupBackground.rgba()},
                   4.5));
    t.raisedShadowAlpha = dark ? 0.3 : 0.15;
    t.textButtonShadowAlpha = dark ? 0.2 : 0.1;
    t.textTheme = baseTextTheme(dark);
    return t;
}

} // namespace

// A translucent fill is laid over the colour below it first, because the label has to stand out
// from the mix that is seen. For an opaque fill the colour below makes no difference.
QColor labelOn(const QColor& fill, const QColor& below)
{
    const ColorF seen = compositeOver(ColorF::fromQColor(fill), ColorF::fromQColor(below));
    return QColor::fromRgba(bestContrastOn(seen.toArgb()));
}

namespace {

// The short #rrggbb form has no room for opacity, so translucent colours are written as rgba with
// alpha from 0 to 255. An opacity of 0.38, for instance, comes out as 97.
QString css(const QColor& c)
{
    if (c.alpha() == 255) {
        return c.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Works on a copy, so the theme's colour is untouched. The given alpha replaces the one the colour
// had and is not multiplied with it.
QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Arrows of number, date and time fields, drop-downs and menu buttons: a bare glyph in the
// muted icon colour, dimmed while disabled or when the step goes no further. Without a
// rule of their own the step buttons keep a bevelled frame, and a rule that takes the frame
// away draws no arrow unless it names an image; images come from files only.
QString arrowRules(const ColorScheme& s, double textScale, const QString& r30)
{
    constexpr int arrowPx = 24;
    const QColor arrow = s.onSurfaceVariant;
    const QColor arrowOff = withAlpha(s.onSurfaceVariant, 0.38);
    auto arrowImage = [textScale](const QString& glyph, const QColor& c) {
        // The image is made at the scaled size, 24 px at a text scale of 1 and 36 px at 1.5, while
        // the width and height in the rules stay at 24 px. The two agree once the sheet's lengths
        // are scaled by the same factor.
        return glyphImageFile(glyph, c, static_cast<int>(std::lround(arrowPx * textScale)));
    };
    const QString up = arrowImage(QStringLiteral("arrow_drop_up"), arrow);
    const QString upOff = arrowImage(QStringLiteral("arrow_drop_up"), arrowOff);
    const QString down = arrowImage(QStringLiteral("arrow_drop_down"), arrow);
    const QString downOff = arrowImage(QStringLiteral("arrow_drop_down"), arrowOff);
    // One missing image drops the whole block, the menu button rules included, so a field cannot
    // end up with an arrow on one step button and none on the other.
    if (up.isEmpty() || upOff.isEmpty() || down.isEmpty() || downOff.isEmpty()) {
        return QString(); // framed arrows rather than none
    }
    QString out;
    auto add = [&out](const QString& rule) { out += rule + QLatin1Char('\n'); };
    // Each of the three spinning field types, for one sub-control.
    auto spinners = [](const QString& part) {
        // For "::up-button" this gives "QSpinBox::up-button, QDoubleSpinBox::up-button,
        // QDateTimeEdit::up-button". A pseudo-state has to be part of the argument, because it
        // must follow each type in the list.
        QStringList rules;
        for (const char* type : {"QSpinBox", "QDoubleSpinBox", "QDateTimeEdit"}) {
            rules << QString::fromLatin1(type) + part;
        }
        return rules.join(QStringLiteral(", "));
    };
    add(QStringLiteral("%1 { subcontrol-origin: border; subcontrol-position: top right; width: 28px;"
                       " border: none; background: transparent; }")
            .arg(spinners(QStringLiteral("::up-button"))));
    add(QStringLiteral("%1 { subcontrol-origin: border; subcontrol-position: bottom right; width: 28px;"
                       " border: none; background: transparent; }")
            .arg(spinners(QStringLiteral("::down-button"))));
    add(QStringLiteral("%1, %2 { background: %3; border-radius: %4px; }")
            .arg(spinners(QStringLiteral("::up-button:hover")),
                 spinners(QStringLiteral("::down-button:hover")), css(withAlpha(s.onSurface, 0.08)), r30));
    // Sizes first: a path is put in last, so nothing in it is read as a place holder.
    add(QStringLiteral("%2 { image: url(\"%3\"); width: %1px; height: %1px; }")
            .arg(arrowPx)
            .arg(spinners(QStringLiteral("::up-arrow")), up));
    // ":disabled" covers a field that is switched off as a whole, ":off" a single step that has
    // reached the end of its range.
    add(QStringLiteral("%1, %2 { image: url(\"%3\"); }")
            .arg(spinners(QStringLiteral("::up-arrow:disabled")), spinners(QStringLiteral("::up-arrow:off")),
                 upOff));
    // "down-arrow" also names the arrow of drop-downs and of date fields with a calendar.
    add(QStringLiteral("%2, QComboBox::down-arrow { image: url(\"%3\"); width: %1px; height: %1px; }")
            .arg(arrowPx)
            .arg(spinners(QStringLiteral("::down-arrow")), down));
    add(QStringLiteral("%1, %2, QComboBox::down-arrow:disabled { image: url(\"%3\"); }")
            .arg(spinners(QStringLiteral("::down-arrow:disabled")),
                 spinners(QStringLiteral("::down-arrow:off")), downOff));
    add(QStringLiteral(
        "QDateTimeEdit::drop-down { subcontrol-origin: border; subcontrol-position: center right;"
        " width: 28px; border: none; background: transparent; }"));
    // Menu buttons with a caption: the arrow after the text, centred on it.
    // Padding is not mirrored for right-to-left layouts, the arrow's place is: the room for it
    // moves to the left there.
    add(QStringLiteral("QToolButton[houseRole=\"menuButton\"] { padding: 4px 28px 4px 4px; }"));
    // A property selector compares text, and an enum property may read as its name or as its
    // number, so both forms are listed; Qt::RightToLeft is 1.
    add(QStringLiteral(
        "QToolButton[houseRole=\"menuButton\"][layoutDirection=\"RightToLeft\"],"
        " QToolButton[houseRole=\"menuButton\"][layoutDirection=\"1\"] { padding: 4px 4px 4px 28px; }"));
    add(QStringLiteral("QToolButton[houseRole=\"menuButton\"]::menu-indicator { image: url(\"%2\");"
                       " subcontrol-origin: padding; subcontrol-position: center right; width: %1px;"
                       " height: %1px; }")
            .arg(arrowPx)
            .arg(down));
    add(QStringLiteral(
            "QToolButton[houseRole=\"menuButton\"]::menu-indicator:disabled { image: url(\"%1\"); }")
            .arg(downOff));
    return out;
}

} // namespace

TextTheme baseTextTheme(bool dark)
{
    TextTheme theme;
    // These repeat colours set in buildTheme: strong equals the scheme's onSurface and faint
    // equals hintColor. Change them together, or body text and hints drift apart from the rest of
    // the theme.
    const QColor strong = dark ? QColor(Qt::white) : QColor::fromRgba(0xFF050505);
    const QColor faint = QColor::fromRgba(dark ? 0xFF9BA3B0 : 0xFF7B848E);
    for (int i = 0; i < kTextRoleCount; ++i) {
        theme[i].family = QStringLiteral("Raleway");
        theme[i].size = kBaseStyles[i].size;
        theme[i].weight = kBaseStyles[i].weight;
        theme[i].color = kBaseStyles[i].faint ? faint : strong;
    }
    return theme;
}

AppTheme getLightTheme(QRgb primary, double radius)
{
    return buildTheme(primary, radius, false);
}

AppTheme getDarkTheme(QRgb primary, double radius)
{
    return buildTheme(primary, radius, true);
}

QFont AppTheme::font(TextRole role) const
{
    // The text theme holds unscaled sizes and the scale comes in only here, so fonts fetched
    // before a change of textScale have to be fetched again.
    return styleOf(textTheme, role).toFont(textScale);
}

QColor AppTheme::textColor(TextRole role) const
{
    // The colour of a text style is optional; a style without one takes the colour of text on
    // surfaces.
    return styleOf(textTheme, role).color.value_or(scheme.onSurface);
}

QPalette AppTheme::toPalette() const
{
    QPalette p;
    const ColorScheme& s = scheme;
    const QColor text = textColor(TextRole::bodyMedium);
    // QPalette::All writes the active, inactive and disabled groups alike. The disabled colours
    // further down therefore have to be set after these calls, or they would be overwritten.
    auto set = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(QPalette::All, role, c); };
    set(QPalette::Window, windowBackground);
    set(QPalette::WindowText, text);
    set(QPalette::Base, inputFill);
    set(QPalette::AlternateBase, s.surfaceContainerHigh);
    set(QPalette::Text, text);
    set(QPalette::Button, s.surfaceContainerLow);
    set(QPalette::ButtonText, primaryText);
    set(QPalette::BrightText, s.error);
    set(QPalette::Highlight, s.primary);
    set(QPalette::HighlightedText, s.onPrimary);
    set(QPalette::ToolTipBase, s.inverseSurface);
    set(QPalette::ToolTipText, s.onInverseSurface);
    set(QPalette::PlaceholderText, hintColor);
    set(QPalette::Link, primaryText);
    set(QPalette::LinkVisited, s.tertiary);
    set(QPalette::Light, s.surfaceBright);
    set(QPalette::Midlight, s.outlineVariant);
    set(QPalette::Mid, s.outline);
    set(QPalette::Dark, s.outline.darker(130));
    set(QPalette::Shadow, QColor(0, 0, 0));
    // Disabled text is the normal surface text at 38 % opacity, the same share the style sheet
    // uses, so widgets drawn from the palette match those drawn from the sheet.
    const QColor disabled = withAlpha(s.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, withAlpha(s.onSurface, 0.12));
    return p;
}

QString AppTheme::styleSheet() const
{
    const ColorScheme& s = scheme;
    const QString r = QString::number(std::lround(radius));
    // Small parts such as chips, check boxes and step buttons take 30 % of the corner radius,
    // rounded to whole pixels: a radius of 12 gives 3.6, so 4.
    const QString r30 = QString::number(std::lround(radius * 0.3));
    QString out;
    auto add = [&out](const QString& rule) { out += rule + QLatin1Char('\n'); };

    add(QStringLiteral("QToolTip { color: %1; background: %2; border: none; padding: 6px 8px; }")
            .arg(css(s.onInverseSurface), css(s.inverseSurface)));
    // Rules between parts are hairlines in the divider colour, not lines in the text colour.
    add(QStringLiteral("QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %1; }")
            .arg(css(s.outlineVariant)));

    // Text inputs: filled, no outline in any state, 16 px of inner space.
    add(QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QDateTimeEdit {"
                       " background: %1; color: %2; border: none; border-radius: %3px; padding: 16px;"
                       " selection-background-color: %4; selection-color: %5; }")
            .arg(css(inputFill), css(s.onSurface), r, css(s.primary), css(s.onPrimary)));
    add(QStringLiteral("QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QSpinBox:disabled,"
                       " QDoubleSpinBox:disabled, QDateTimeEdit:disabled { color: %1; }")
            .arg(css(withAlpha(s.onSurface, 0.38))));
    // The attribute makes this selector outweigh the plain QLineEdit rule, so the padding changes
    // and the other input properties still apply.
    add(QStringLiteral("QLineEdit[houseRole=\"search\"] { padding: 12px 16px; }"));

    // A line is as tall as its font, but Nastaliq letters reach outside it: give them the room.
    for (const TextRole role : {TextRole::bodyMedium, TextRole::bodyLarge}) {
        const QFont f = font(role);
        // A font whose letters stay within its line height adds no rule, so ordinary fonts keep
        // the field's natural height.
        if (const int over = glyphOverflow(f); over > 0) {
            // The overflow is added above and below: a font 20 px high with 6 px of overflow gives
            // 20 + 2 × 6 = 32 px. Both roles write the same selector, so when both overflow, the
            // later bodyLarge rule holds.
            add(QStringLiteral("QLineEdit { min-height: %1px; }").arg(QFontMetrics(f).height() + 2 * over));
        }
    }
    // Appended as it is, since each rule in the block already ends with a line break; the block is
    // empty when an arrow image could not be had.
    out += arrowRules(s, textScale, r30);

    // Push buttons: raised by default, "filled", "tonal", "text" and "destructive" variants.
    // The label is placed by the style sheet (text-align): icon and text stay one group, the
    // icon leading, in a right-to-left layout too.
    add(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                       " padding: 10px 24px; font-weight: 500; text-align: center; }")
            .arg(css(s.surfaceContainerLow), css(primaryText), r));
    add(QStringLiteral("QPushButton:hover { background: %1; }").arg(css(s.surfaceContainerHigh)));
    add(QStringLiteral("QPushButton:pressed { background: %1; }").arg(css(s.surfaceContainerHighest)));
    add(QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
            .arg(css(withAlpha(s.onSurface, 0.12)), css(withAlpha(s.onSurface, 0.38))));
    // An attribute and a pseudo-state weigh the same in a selector, so this later rule also beats
    // the general hover and disabled rules above. That is why the filled variant has its own rules
    // for both states, and why they have to stay below it.
    add(QStringLiteral("QPushButton[variant=\"filled\"] { background: %1; color: %2; }")
            .arg(css(s.primary), css(s.onPrimary)));
    add(QStringLiteral("QPushButton[variant=\"filled\"]:hover { background: %1; }")
            .arg(css(s.primary.lighter(108))));
    add(QStringLiteral("QPushButton[variant=\"filled\"]:disabled { background: %1; color: %2; }")
            .arg(css(withAlpha(s.onSurface, 0.12)), css(withAlpha(s.onSurface, 0.38))));
    add(QStringLiteral("QPushButton[variant=\"tonal\"] { background: %1; color: %2; padding: 10px 12px; }")
            .arg(css(s.secondaryContainer), css(s.onSecondaryContainer)));
    // darker() divides the brightness by factor / 100: 106 darkens slightly on the light theme,
    // while a factor below 100 brightens, so 80 gives 1.25 times the brightness on the dark one.
    add(QStringLiteral("QPushButton[variant=\"tonal\"]:hover { background: %1; }")
            .arg(css(s.secondaryContainer.darker(dark ? 80 : 106))));
    add(QStringLiteral(
            "QPushButton[variant=\"text\"] { background: transparent; color: %1; padding: 8px 12px; }")
            .arg(css(primaryText)));
    add(QStringLiteral("QPushButton[variant=\"text\"]:hover { background: %1; }")
            .arg(css(withAlpha(s.primary, 0.08))));
    // With two attributes this outweighs the variant rule and changes the text colour alone. A
    // tone has no effect on a button that is not of the text variant.
    add(QStringLiteral("QPushButton[variant=\"text\"][tone=\"muted\"] { color: %1; }")
            .arg(css(withAlpha(s.onSurface, 0.6))));
    add(QStringLiteral("QPushButton[variant=\"text\"][tone=\"destructive\"] { color: %1; }")
            .arg(css(s.error)));
    // Segments and two-way choices: outlined, the chosen one filled, so the choice reads at a glance.
    add(QStringLiteral("QPushButton[variant=\"segment\"] { background: transparent; color: %1;"
                       " border: 1px solid %2; padding: 8px 12px; }")
            .arg(css(s.onSurface), css(s.outline)));
    add(QStringLiteral("QPushButton[variant=\"segment\"]:hover { background: %1; }")
            .arg(css(withAlpha(s.onSurface, 0.08))));
    // Only the border's colour is set here; its 1 px width and solid line still come from the
    // segment rule.
    add(QStringLiteral(
            "QPushButton[variant=\"segment\"]:checked { background: %1; color: %2; border-color: %3; }")
            .arg(css(s.secondaryContainer), css(s.onSecondaryContainer), css(s.primary)));
    add(QStringLiteral("QToolButton { border: none; border-radius: %1px; padding: 4px; color: %2; }")
            .arg(r, css(iconColor)));
    add(QStringLiteral("QToolButton:hover { background: %1; }").arg(css(withAlpha(s.onSurface, 0.08))));
    // Choice chips: outlined while off; on, filled, framed in the primary colour and bold, so the
    // choice shows at a glance and not by colour alone.
    add(QStringLiteral("QToolButton[houseRole=\"choiceChip\"] { background: transparent; color: %1;"
                       " border: 1px solid %2; border-radius: %3px; padding: 6px 12px; }")
            .arg(css(s.onSurfaceVariant), css(s.outline), r30));
    // The thicker border is taken back from the padding, so a chip's frame and padding do not grow
    // when it is chosen: 2 + 5 equals 1 + 6 vertically, and 2 + 11 equals 1 + 12 horizontally.
    add(QStringLiteral("QToolButton[houseRole=\"choiceChip\"]:checked { background: %1; color: %2;"
                       " border: 2px solid %3; padding: 5px 11px; font-weight: 700; }")
            .arg(css(s.secondaryContainer), css(s.onSecondaryContainer), css(primaryText)));

    // Cards and surfaces.
    add(QStringLiteral("QFrame[houseRole=\"card\"] { background: %1; border: none; border-radius: %2px; }")
            .arg(css(cardColor), r));
    add(QStringLiteral("QFrame[houseRole=\"surface\"] { background: %1; border: none; }")
            .arg(css(s.surface)));

    // Drop-downs: dense, with a faint outline at rest and the primary colour when focused.
    const QColor resting = withAlpha(s.outlineVariant, 0.45);
    add(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
                       " padding: 8px 12px; }")
            .arg(css(inputFill), css(s.onSurface), css(resting), r));
    // Focus changes the colour and not the 1 px width, so the contents do not shift.
    add(QStringLiteral("QComboBox:focus { border-color: %1; }").arg(css(s.primary)));
    add(QStringLiteral("QComboBox::drop-down { border: none; width: 24px; }"));
    // The descendant selector reaches the popup list inside the drop-down. %2 is used twice on
    // purpose of the same colour: the selected row is marked by its background and keeps the
    // normal text colour.
    add(QStringLiteral("QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                       " selection-background-color: %4; selection-color: %2; outline: none; }")
            .arg(css(popupBackground), css(popupText), css(popupOutline), css(menuHover)));

    // Menus and the menu bar.
    add(QStringLiteral("QMenuBar { background: %1; color: %2; border: none; }")
            .arg(css(s.surface), css(popupText)));
    add(QStringLiteral("QMenuBar::item { padding: 6px 12px; background: transparent; }"));
    add(QStringLiteral("QMenuBar::item:selected { background: %1; }").arg(css(menuHover)));
    add(QStringLiteral(
            "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 4px 0; }")
            .arg(css(popupBackground), css(popupText), css(popupOutline), r));
    add(QStringLiteral("QMenu::item { padding: 8px 28px 8px 12px; background: transparent; }"));
    add(QStringLiteral("QMenu::item:selected { background: %1; }").arg(css(menuHover)));
    add(QStringLiteral("QMenu::item:disabled { color: %1; }").arg(css(withAlpha(popupText, 0.38))));
    add(QStringLiteral("QMenu::separator { height: 6px; background: transparent; }"));
    add(QStringLiteral("QMenu::icon { padding-left: 8px; }"));

    // Only colours and the image differ when checked, so the box keeps its size in both states.
    add(QStringLiteral(
            "QCheckBox::indicator { width: 18px; height: 18px; border-radius: %1px; border: 2px solid %2; }")
            .arg(r30, css(s.outlineVariant)));
    add(QStringLiteral("QCheckBox::indicator:checked { background: %1; border-color: %2; }")
            .arg(css(s.primary), css(s.outline)));
    // The tick, in the colour a label takes on the fill, as the house check box draws it: a
    // filled box alone read as a button more than as a choice made. It fills the box inside
    // its 2 px border.
    if (const QString tick = glyphImageFile(QStringLiteral("check"), s.onPrimary,
                                            static_cast<int>(std::lround(14 * textScale)));
        !tick.isEmpty()) {
        // Without an image file the rule is left out, and a checked box shows its fill alone.
        add(QStringLiteral("QCheckBox::indicator:checked { image: url(\"%1\"); }").arg(tick));
    }

    add(QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"));
    // The 10 px bar less a margin of 2 px on each side leaves a handle 6 px thick. The minimum
    // length keeps it large enough to grab when the content is very long.
    add(QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; "
                       "margin: 2px; }")
            .arg(css(withAlpha(s.onSurface, 0.25))));
    add(QStringLiteral("QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }"));
    add(QStringLiteral("QScrollBar::handle:horizontal { background: %1; border-radius: 4px; min-width: 24px; "
                       "margin: 2px; }")
            .arg(css(withAlpha(s.onSurface, 0.25))));
    // Zero sizes remove the step buttons at both ends, so the handle's track runs the full length
    // of the bar.
    add(QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"));
    add(QStringLiteral("QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
    return out;
}

// Begins with the primary colour and passes each result on to the next fill, so the order of the
// fills can affect the outcome; an empty list gives the primary colour unchanged. The mark is 3.0,
// the contrast WCAG asks of graphics, and not the 4.5 used for text.
QColor primaryIconOn(const AppTheme& theme, std::initializer_list<QColor> fills)
{
    QRgb shown = theme.scheme.primary.rgba();
    for (const QColor& fill : fills) {
        shown = readableOn(shown, {fill.rgba()}, 3.0);
    }
    return QColor::fromRgba(shown);
}

} // namespace quorvan
