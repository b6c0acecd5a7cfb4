/*
 * Drives the widgets used to edit a vault item, through their public methods, synthetic key and
 * mouse input and pixels read back from rendered images. Tests of sheets, dialogs and pickers that
 * return a result put a page under a Navigator in a window, start the task, wait until the widget
 * can be found, then end it by a key or by dismissing the top route and await the task. Several
 * groups are tables of cases fed to one test body. Theme, interface language and layout direction
 * are process-wide state, so a test that changes them sets them before building widgets and puts
 * the defaults back at the end.
 */
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/native_digits.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/field_editors.h"
#include "widgets/editor/field_type_selector.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/editor/password_generator_widgets.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/native_digit_widgets.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"

#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

// Maps type keys to the names a user sees and keeps their order, so the order of a list of keys
// can be checked as it reads on screen.
QStringList names(const QStringList& keys, const AppLocalizations& l10n)
{
    QStringList out;
    for (const QString& key : keys) {
        out << getItemTypeDisplayName(key, l10n);
    }
    return out;
}

TEST(ItemTypePicker, OffersTheCatalogueSortedByDisplayName)
{
    const AppLocalizations l10n = AppLocalizations::english();
    const QStringList all = ItemTypePickerSheet::offeredTypes({}, {}, l10n);
    // The catalogue's size is fixed here, and again in the sheet test below; adding or removing a
    // type changes both numbers.
    EXPECT_EQ(all.size(), 44);
    // Keys in the first argument hold types back from the offer. Passing these two shortens the
    // list by one entry, from 44 to 43.
    EXPECT_EQ(
        ItemTypePickerSheet::offeredTypes({QStringLiteral("task"), QStringLiteral("task_list")}, {}, l10n)
            .size(),
        43);
    const QStringList shown = names(all, l10n);
    // "Apartment" stands before "API Key / Token" because case is ignored: "apa" sorts before
    // "api". Comparing raw character codes would put the capital P of "API" ahead of the small d
    // of "Address".
    EXPECT_EQ(shown.mid(0, 4),
              (QStringList{QStringLiteral("Address"), QStringLiteral("Apartment"),
                           QStringLiteral("API Key / Token"), QStringLiteral("Bank Account")}));
    // The neighbours of "OTP Authenticator" test the same rule in mid-list: "oth" < "otp" < "pas"
    // once lower-cased, while by character code "OTP" would come before "Others". The check that
    // the index is above 0 also covers a missing name (-1) and keeps otp - 1 a valid index.
    const int otp = static_cast<int>(shown.indexOf(QStringLiteral("OTP Authenticator")));
    ASSERT_GT(otp, 0);
    EXPECT_EQ(shown[otp - 1], QStringLiteral("Others"));
    EXPECT_EQ(shown[otp + 1], QStringLiteral("Passport"));
    const QStringList cards =
        names(ItemTypePickerSheet::offeredTypes({}, QStringLiteral("card"), l10n), l10n);
    for (const char* name : {"Credit Card", "Debit Card", "Membership / Loyalty Card"}) {
        EXPECT_TRUE(cards.contains(QString::fromUtf8(name))) << name;
    }
    // A query that matches nothing gives an empty list, not the full catalogue.
    EXPECT_TRUE(ItemTypePickerSheet::offeredTypes({}, QStringLiteral("zzz"), l10n).isEmpty());
}

// Return takes the first row, so a type whose name is typed out comes before types that only
// list the word among their keywords, and names that begin with the query before the rest.
TEST(ItemTypePicker, ATypedNameComesFirst)
{
    const AppLocalizations l10n = AppLocalizations::english();
    // Each pair is a typed query and the key that must come first. "Note" shows that case is
    // ignored, " note " that outer spaces are dropped, "passp" that the start of a name is enough,
    // and "task list" that the match is made on the displayed name, since the key is spelled with
    // an underscore.
    for (const auto& [query, first] :
         {std::pair{"password", "password"}, std::pair{"Note", "note"}, std::pair{" note ", "note"},
          std::pair{"passp", "passport"}, std::pair{"task list", "task_list"}}) {
        const QStringList offered = ItemTypePickerSheet::offeredTypes({}, QString::fromUtf8(query), l10n);
        // Stops the test before first() is called on an empty list, which Qt does not allow.
        ASSERT_FALSE(offered.isEmpty()) << query;
        EXPECT_EQ(offered.first(), QString::fromUtf8(first)) << query;
    }
    // The rest keep their order by name.
    const QStringList cards = ItemTypePickerSheet::offeredTypes({}, QStringLiteral("card"), l10n);
    // The whole result for "card" is compared with a copy sorted by lower-cased name. That works
    // as long as no offered name begins with "card", because such a name would be moved to the
    // front.
    QStringList sorted = names(cards, l10n);
    QStringList byName = sorted;
    std::sort(byName.begin(), byName.end(),
              [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    EXPECT_EQ(sorted, byName);
}

TEST(ItemTypePicker, SheetFiltersAsTheQueryChanges)
{
    ItemTypePickerSheet sheet;
    // A sheet built without arguments starts with an empty query and so shows the full catalogue.
    EXPECT_EQ(sheet.shownKeys().size(), 44);
    QTest::keyClicks(reinterpret_cast<QLineEdit*>(sheet.searchField()), QStringLiteral("zzz"));
    // Read straight after the typing with no event loop turn between, so the sheet has to refilter
    // while it handles the key events.
    EXPECT_TRUE(sheet.shownKeys().isEmpty());
}

// Item views ask an icon for its Selected pixmap when the row is highlighted. The icon therefore
// needs a separate rendering for that mode, and the test compares it with the Normal one.
TEST(ItemTypePicker, TheHighlightedRowDrawsItsGlyphInTheHighlightTextColour)
{
    ItemTypePickerSheet sheet;
    auto* list = sheet.findChild<QListWidget*>(QStringLiteral("itemTypeList"));
    ASSERT_NE(list, nullptr);
    const QColor text = list->palette().color(QPalette::HighlightedText);
    const QIcon icon = list->item(0)->icon();
    // Looks for at least one fully opaque pixel of the exact colour. Blended pixels along the
    // glyph's edges are passed over, as their colour depends on antialiasing.
    const auto hasColour = [](const QImage& image, const QColor& colour) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 255 && pixel.rgb() == colour.rgb()) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(hasColour(icon.pixmap(QSize(24, 24), QIcon::Selected).toImage(), text));
    // Without this half, a glyph drawn in the highlight text colour in both modes would pass as
    // well.
    EXPECT_FALSE(hasColour(icon.pixmap(QSize(24, 24), QIcon::Normal).toImage(), text));
}

TEST(ItemTypePicker, ReturnTakesTheHighlightedTypeAndTheArrowsMoveIt)
{
    // One run of the picker: the query typed, the arrow keys pressed after it, and the row that
    // Return is expected to take.
    struct Case {
        QString query;
        QList<Qt::Key> keys;
        int row; // of the rows offered for the query
    };
    // Row 0 is highlighted as soon as the query is typed. Down moves to row 1; Down, Down, Up goes
    // 1, 2, 1; Up on the first row stays at 0 and does not wrap to the end.
    for (const Case& c :
         {Case{QStringLiteral("passw"), {}, 0}, Case{QStringLiteral("card"), {Qt::Key_Down}, 1},
          Case{QStringLiteral("card"), {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}, 1},
          Case{QStringLiteral("card"), {Qt::Key_Up}, 0}}) {
        QWidget window;
        Navigator navigator(&window);
        auto* page = new QWidget;
        navigator.push(page);
        window.resize(900, 700);
        window.show();
        auto picked = ItemTypePickerSheet::pick(page);
        ItemTypePickerSheet* sheet = nullptr;
        // The sheet may not exist yet when pick() returns, so the lambda looks for it again on
        // each poll and keeps the pointer it finds.
        ASSERT_TRUE(test::waitUntil([&] { return (sheet = window.findChild<ItemTypePickerSheet*>()); }));
        QLineEdit* search = sheet->searchField();
        QTest::keyClicks(search, c.query);
        // The offered rows are taken before Return ends the pick, and the size check keeps
        // at(c.row) within the list.
        const QStringList offered = sheet->shownKeys();
        ASSERT_GT(offered.size(), c.row);
        for (const Qt::Key key : c.keys) {
            // Arrows and Return are sent to the search field, where the user's focus is while
            // typing; the field has to act on the list's highlight from there.
            QTest::keyClick(search, key);
        }
        QTest::keyClick(search, Qt::Key_Return);
        EXPECT_EQ(test::awaitTask(std::move(picked)), std::optional<QString>(offered.at(c.row)))
            << c.query.toStdString();
    }
}

// One row of the preview table. The name becomes the last part of the test's name, so it must be
// unique and hold only letters, digits or underscores, as GoogleTest requires.
struct PreviewCase {
    const char* name;
    FieldType type;
    const char* value;
    const char* expected;
};

class ManageRowPreviewTest : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(ManageRowPreviewTest, PreviewsOneLine)
{
    const PreviewCase& c = GetParam();
    const VaultItemField field{QStringLiteral("k"), QStringLiteral("K"), QString::fromUtf8(c.value), c.type};
    // "PH" stands in for the placeholder text, so a case that expects it proves that the caller's
    // text is used.
    EXPECT_EQ(manageRowValuePreview(field, QStringLiteral("PH")), QString::fromUtf8(c.expected));
}

// A one-character password still gives eight bullets, so the preview does not give away the
// length. A password of two spaces counts as empty. In the multiline case each run of whitespace
// becomes one space and the trailing one goes: "a\n\n  b\tc " reads "a b c". The notes value is a
// raw string, so its \n are JSON escapes that turn into line breaks only when the JSON is parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, ManageRowPreviewTest,
    ::testing::Values(PreviewCase{"PasswordBullets", FieldType::password, "x", "••••••••"},
                      PreviewCase{"OtpBullets", FieldType::otp, "{\"secret\":\"A\"}", "••••••••"},
                      PreviewCase{"EmptyPasswordPlaceholder", FieldType::password, "  ", "PH"},
                      PreviewCase{"MultilineOneLine", FieldType::multiline, "a\n\n  b\tc ", "a b c"},
                      PreviewCase{"NotesPlainText", FieldType::notes, R"([{"insert":"Hi\nthere\n"}])",
                                  "Hi there"},
                      PreviewCase{"UnparsableDateUnchanged", FieldType::date, "soon", "soon"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldTypeChip, ShortNamesAndGlyphs)
{
    const AppLocalizations l10n = AppLocalizations::english();
    EXPECT_EQ(fieldTypeShortName(FieldType::date, l10n), QStringLiteral("Date"));
    EXPECT_EQ(fieldTypeShortName(FieldType::dateTime, l10n), QStringLiteral("Date & time"));
    EXPECT_EQ(fieldTypeShortName(FieldType::reminderPeriod, l10n), QStringLiteral("Alert me"));
    EXPECT_EQ(fieldTypeShortName(FieldType::otp, l10n), QStringLiteral("OTP"));
    // The reminder period shares the text field's icon, so the icon alone does not tell the two
    // types apart.
    EXPECT_EQ(fieldTypeIcon(FieldType::reminderPeriod), fieldTypeIcon(FieldType::text));
    EXPECT_EQ(fieldTypeIcon(FieldType::otp), QStringLiteral("security"));
    EXPECT_EQ(FieldTypeSelector::menuTypes().size(), 7);
    FieldType chosen = FieldType::text;
    // The callback is what makes a selector changeable: choose() reports the new type through it
    // before returning, while the selector built without one below refuses changes.
    FieldTypeSelector changeable(FieldType::text, [&](FieldType t) { chosen = t; });
    changeable.choose(FieldType::notes);
    EXPECT_EQ(chosen, FieldType::notes);
    FieldTypeSelector fixed(FieldType::task);
    EXPECT_FALSE(fixed.canChange());
}

// The query is matched anywhere in a label, not just at its start: "TI" is found in "Multiline
// Text" through the "ti" of "Multi". An empty query returns the full set of 11 options.
TEST(AddFieldOptions, SearchMatchesLabelsIgnoringCase)
{
    QStringList labels;
    for (const FieldOption& o : matchingFieldOptions(QStringLiteral("TI"))) {
        labels << QString::fromLatin1(o.label);
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Date & Time"), QStringLiteral("Multiline Text"),
                                   QStringLiteral("Time")}));
    EXPECT_EQ(matchingFieldOptions({}).size(), 11);
}

// ---------------------------------------------------------------- generator

struct LengthCase {
    const char* name;
    const char* typed;
    int shown;
    int generated;
};

class GeneratorLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(GeneratorLengthTest, LengthFieldHoldsTheBounds)
{
    const LengthCase& c = GetParam();
    PasswordGeneratorContent panel({}, {}, {});
    panel.lengthField()->setText(QString::fromUtf8(c.typed));
    // setText() does not emit editingFinished, which QLineEdit sends on Return or loss of focus.
    // Emitting it by hand runs the step that corrects the text and applies the length.
    Q_EMIT panel.lengthField()->editingFinished();
    EXPECT_EQ(panel.lengthField()->text(), QString::number(c.shown));
    EXPECT_EQ(panel.password().size(), c.generated);
}

// Lengths are held between 8 and 256: 300 becomes 256 and 5 becomes 8. A fraction is cut, not
// rounded, so 20.7 gives 20. Text that is no number leaves the starting length of 16.
INSTANTIATE_TEST_SUITE_P(Table, GeneratorLengthTest,
                         ::testing::Values(LengthCase{"TooLong", "300", 256, 256},
                                           LengthCase{"TooShort", "5", 8, 8},
                                           LengthCase{"Fraction", "20.7", 20, 20},
                                           LengthCase{"Letters", "abc", 16, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordGeneratorPanel, SummaryOptionsAndUse)
{
    // Starts as a non-empty marker so that a callback handing over the empty text can be told from
    // a callback that did not run.
    QString used = QStringLiteral("unset");
    PasswordGeneratorContent panel({}, [&](const QString& p) { used = p; }, {});
    EXPECT_EQ(panel.settingsSummary(), QStringLiteral("16 chars, a-z, A-Z, 0-9, !@#, ambiguous"));
    EXPECT_EQ(panel.strengthLabel(), QStringLiteral("Strong"));
    const QString first = panel.password();
    panel.regenerate();
    EXPECT_NE(panel.password(), first);
    PasswordGeneratorConfig::Changes off;
    // With every character class off there is nothing to draw from. The password is then empty and
    // rated lowest, and the Use button still calls back.
    off.includeLowercase = off.includeUppercase = off.includeNumbers = off.includeSymbols = false;
    panel.setOption(off);
    EXPECT_TRUE(panel.password().isEmpty());
    EXPECT_EQ(panel.strengthLabel(), QStringLiteral("Very Weak"));
    panel.findChild<QAbstractButton*>(QStringLiteral("generatorUse"))->click();
    EXPECT_EQ(used, QString()) << "taking an empty password hands over the empty text";
}

// The class chips show which classes are on: an on chip is filled and framed in the primary
// colour, an off one is not, in both themes.
TEST(PasswordGeneratorPanel, ClassChipsShowWhichClassesAreOn)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    for (const bool dark : {false, true}) {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(a);
        // Read after the appearance is set, so the colours expected below belong to the theme the
        // panel is built in.
        const AppTheme& t = currentTheme();
        PasswordGeneratorContent panel({}, {}, {});
        // Makes the panel paint its own palette's Window colour behind the chips, which is the
        // colour an off chip must let through.
        panel.setAutoFillBackground(true);
        panel.setOptionsOpen(true);
        panel.resize(480, 640);
        panel.show();
        auto* numbers = panel.findChild<QToolButton*>(QStringLiteral("generatorChip2"));
        ASSERT_TRUE(numbers && numbers->isChecked());
        numbers->click();
        // Lets the work posted by the click finish before the panel is drawn into the image.
        ASSERT_TRUE(test::runPendingEvents());
        EXPECT_FALSE(panel.config().includeNumbers);
        const QImage shot = panel.grab().toImage();
        // The image is saved for a person to look at; the checks below read the one in memory and
        // do not depend on the file.
        shot.save(dir + QStringLiteral("/generator-chips-%1.png").arg(dark ? "dark" : "light"));
        for (int i = 0; i < 4; ++i) {
            auto* chip = panel.findChild<QToolButton*>(QStringLiteral("generatorChip%1").arg(i));
            ASSERT_TRUE(chip);
            SCOPED_TRACE(chip->text().toStdString());
            // The chip's place in the panel's coordinates, which index the image directly at a
            // device pixel ratio of 1.
            const QRect g(chip->mapTo(&panel, QPoint()), chip->size());
            // The fill is read six pixels in from the left and the frame on the leftmost column,
            // both at mid-height to keep clear of the corners.
            const QColor fill = shot.pixelColor(g.left() + 6, g.center().y());
            const QColor edge = shot.pixelColor(g.left(), g.center().y());
            // Chip 2, the numbers, was clicked off above; the other three keep their starting
            // state, on.
            EXPECT_EQ(chip->isChecked(), i != 2);
            if (chip->isChecked()) {
                EXPECT_EQ(fill, t.scheme.secondaryContainer);
                EXPECT_EQ(edge, t.primaryText);
            } else {
                EXPECT_EQ(fill, panel.palette().color(QPalette::Window));
                EXPECT_NE(edge, t.primaryText);
            }
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

// With its options open the generator grows up to the window and scrolls only its content:
// Cancel and Save stay whole inside the dialog, and the dialog inside the window.
TEST(PasswordGeneratorDialog, ActionsStayInViewWithTheOptionsOpen)
{
    // A roomy window, a short one and a narrow one. At 860 high the open options fit without
    // scrolling; at 440 they do not.
    for (const QSize size : {QSize(1400, 860), QSize(800, 440), QSize(480, 860)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        auto root = std::make_unique<QWidget>();
        auto* nav = new Navigator(root.get());
        auto* page = new QWidget;
        nav->push(page);
        root->resize(size);
        root->show();
        auto task = PasswordGeneratorDialog::show(page, {});
        QWidget* dialog = nullptr;
        // Waits for the dialog to be visible as well as present, since its geometry is measured
        // afterwards.
        ASSERT_TRUE(test::waitUntil([&] {
            dialog = root->findChild<QWidget*>(QStringLiteral("passwordGeneratorDialog"));
            return dialog && dialog->isVisible();
        }));
        dialog->findChild<QAbstractButton*>(QStringLiteral("generatorSettingsHeading"))->click();
        ASSERT_TRUE(test::runPendingEvents());
        const QRect window = root->rect();
        // Maps the dialog into the window's coordinates. The buttons are mapped into the dialog
        // further down, so the two checks together place them inside the window.
        const QRect frame(dialog->mapTo(root.get(), QPoint()), dialog->size());
        EXPECT_TRUE(window.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // Where the window has the room the whole generator shows; where not, only it scrolls.
        auto* scroll = dialog->findChild<QScrollArea*>(QStringLiteral("generatorScroll"));
        ASSERT_TRUE(scroll);
        if (size.height() >= 860) {
            // A scroll bar maximum of 0 means the content fits the viewport and there is nothing
            // to scroll.
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        } else {
            EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
        }
        for (const char* name : {"generatorCancel", "generatorUse"}) {
            auto* button = dialog->findChild<QAbstractButton*>(QString::fromLatin1(name));
            ASSERT_TRUE(button && button->isVisible()) << name;
            const QRect at(button->mapTo(dialog, QPoint()), button->size());
            EXPECT_TRUE(dialog->rect().contains(at))
                << name << " at " << at.y() << "+" << at.height() << " in " << dialog->height();
        }
        // Dismissing the route ends the dialog without a choice, which the task reports as an
        // empty result. Awaiting it here finishes the task before the window is destroyed at the
        // end of the pass.
        nav->topRoute()->dismiss();
        EXPECT_EQ(test::awaitTask(std::move(task)), std::nullopt);
    }
}

TEST(PasswordStrengthIndicator, ShowsNothingForEmptyAndRatesTyped)
{
    // One meter takes the three passwords in turn, so the test also covers its coming back after
    // being hidden. Length is not the whole rating: eight different letters give "Fair", six
    // characters alternating between two symbols "Very Weak".
    PasswordStrengthIndicator meter;
    meter.setPassword({});
    EXPECT_TRUE(meter.isHidden());
    meter.setPassword(QStringLiteral("abcdefgh"));
    EXPECT_FALSE(meter.isHidden());
    EXPECT_EQ(meter.labelText(), QStringLiteral("Fair"));
    meter.setPassword(QStringLiteral("-_-_-_"));
    EXPECT_EQ(meter.labelText(), QStringLiteral("Very Weak"));
}

// The band's name reads on the theme's surfaces in both themes, the yellow and light green of
// a light theme included; the meter keeps the band's own colour.
TEST(PasswordStrengthIndicator, TheBandsNameReadsOnEverySurface)
{
    for (const bool dark : {false, true}) {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(a);
        const AppTheme& t = currentTheme();
        for (const StrengthBand band : {StrengthBand::VeryWeak, StrengthBand::Weak, StrengthBand::Medium,
                                        StrengthBand::Strong, StrengthBand::VeryStrong}) {
            // The function gets only the band, so the theme it has to suit must be set beforehand.
            // The band is checked on three surfaces in each theme, against 4.5, the WCAG AA
            // minimum contrast for normal text.
            const QColor text = strengthTextColor(band);
            for (const QColor& surface : {t.scheme.surface, t.scheme.surfaceContainerHighest, t.cardColor}) {
                EXPECT_GE(contrastRatio(relativeLuminance(text.rgba()), relativeLuminance(surface.rgba())),
                          4.5)
                    << (dark ? "dark " : "light ") << int(band) << " " << text.name().toStdString() << " on "
                    << surface.name().toStdString();
            }
        }
    }
    EXPECT_EQ(strengthColor(StrengthBand::Medium, true), QColor(0xFB, 0xC0, 0x2D));
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST(PasswordEditor, RevealFlipsAndGeneratedTextReplaces)
{
    QString last;
    PasswordEditorField field(QStringLiteral("old"), QStringLiteral("Password"),
                              [&](const QString& t) { last = t; }, {});
    // The field starts masked, and its placeholder is built from the label passed in: "Password"
    // gives "Enter Password".
    EXPECT_EQ(field.input()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.input()->placeholderText(), QStringLiteral("Enter Password"));
    field.revealButton()->click();
    EXPECT_EQ(field.input()->echoMode(), QLineEdit::Normal);
    // A button that takes no focus leaves the cursor in the input when the user reveals the text.
    EXPECT_EQ(field.revealButton()->focusPolicy(), Qt::NoFocus);
    // Taking a generated password replaces the old text and also reports it through the change
    // callback, so the owner sees it as it would see typed text.
    field.setGenerated(QStringLiteral("new!"));
    EXPECT_EQ(field.input()->text(), QStringLiteral("new!"));
    EXPECT_EQ(last, QStringLiteral("new!"));
}

TEST(ReminderPeriodField, UnknownValueShowsOnTheDayUntilPicked)
{
    QString picked;
    ReminderPeriodField field(QStringLiteral("weird"), [&](const QString& v) { picked = v; });
    // An unknown stored value is shown as "on_the_day" but not reported, so opening the form does
    // not overwrite what was stored.
    EXPECT_EQ(field.currentData().toString(), QStringLiteral("on_the_day"));
    EXPECT_TRUE(picked.isEmpty());
    // QComboBox emits activated when a user picks an entry, not when code sets the index. Emitting
    // it by hand stands for such a pick; the handler goes by the index it is given, and 3 is
    // "1_week".
    Q_EMIT field.activated(3);
    EXPECT_EQ(picked, QStringLiteral("1_week"));
}

// The date picker's month bar: the month and year in the primary colour's text colour on the
// primary colour, not in the icon colour that reads dark red on red.
TEST(DatePicker, MonthBarTextTakesTheColourOnThePrimary)
{
    QWidget root;
    root.resize(800, 600);
    auto* nav = new Navigator(&root);
    auto* page = new QWidget;
    nav->push(page);
    root.show();
    auto picked = dateTimePickers().pickDate(page, QDate(2026, 12, 19));
    QCalendarWidget* calendar = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (calendar = root.findChild<QCalendarWidget*>()) != nullptr; }));
    // The name Qt itself gives to the month button inside QCalendarWidget.
    auto* month = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    ASSERT_TRUE(month);
    EXPECT_EQ(month->palette().color(QPalette::ButtonText), currentTheme().scheme.onPrimary);
    // Closes the picker and lets its task finish while the window still exists.
    nav->topRoute()->dismiss();
    test::awaitTask(std::move(picked));
}

// Types text as a keyboard of that script does: keys that carry the characters and no key code.
void typeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// One language's expected texts and typed input, in UTF-8. The typed strings are separate from the
// shown ones so that a case can type ASCII digits into a picker that displays native ones.
struct DigitsCase {
    const char* code;
    const char* month; // the month button's text
    const char* day;   // the cell of the 29th
    const char* year;
    const char* time;
    const char* typedTime; // hours and minutes as the user types them
    const char* typedYear;
};

class PickerDigits : public ::testing::TestWithParam<DigitsCase> {};

// The date and the time picker of a Date/Time field write their days, year and time in the digits
// of the interface language and read back what is typed in them, or in ASCII digits.
TEST_P(PickerDigits, ShowAndReadTheLanguagesDigits)
{
    const DigitsCase& c = GetParam();
    const QString code = QString::fromLatin1(c.code);
    setUiLanguage(code);
    AppLocalizations::setCurrent(AppLocalizations::forLanguage(code));
    // As the application lays out an Urdu window.
    QGuiApplication::setLayoutDirection(AppLocalizations::current().isRightToLeft() ? Qt::RightToLeft
                                                                                    : Qt::LeftToRight);
    // Puts the three global settings back however the test ends, a failed ASSERT included. It is
    // declared before the window, so the widgets are destroyed first and the settings change after
    // them.
    const auto restore = qScopeGuard([] {
        setUiLanguage(QStringLiteral("en"));
        AppLocalizations::setCurrent(AppLocalizations::english());
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    });
    QWidget root;
    root.resize(800, 600);
    auto* nav = new Navigator(&root);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    std::optional<QDateTime> picked;
    auto* field = makeDateEditorField(
        QDateTime(QDate(2026, 12, 29), QTime(14, 8)), FieldType::dateTime,
        [&](QDateTime value, bool) { picked = value; }, [] {}, false);
    column->addWidget(field);
    nav->push(page);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));

    QTest::mouseClick(field, Qt::LeftButton);
    NativeDigitCalendar* calendar = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        calendar = root.findChild<NativeDigitCalendar*>(QStringLiteral("datePickerCalendar"));
        return calendar && calendar->isVisible();
    }));
    const auto* month = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    ASSERT_TRUE(month);
    EXPECT_EQ(month->text(), QString::fromUtf8(c.month));
    auto* year = calendar->findChild<QSpinBox*>(QStringLiteral("calendarYear"));
    ASSERT_TRUE(year && year->isVisible());
    EXPECT_EQ(year->text(), QString::fromUtf8(c.year));
    auto* days = calendar->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
    ASSERT_TRUE(days);
    // Collects the text of every cell in the view, so that the 29th can be found without knowing
    // its row and column and stray ASCII digits show up wherever they are.
    QStringList cells;
    for (int row = 0; row < days->model()->rowCount(); ++row) {
        for (int col = 0; col < days->model()->columnCount(); ++col) {
            cells << calendar->cellText(days->model()->index(row, col));
        }
    }
    EXPECT_TRUE(cells.contains(QString::fromUtf8(c.day))) << cells.join(QLatin1Char(' ')).toStdString();
    if (code != QLatin1String("en")) {
        EXPECT_FALSE(cells.join(QString()).contains(QRegularExpression(QStringLiteral("[0-9]"))));
    }
    // A year typed in the box turns the page, and the picker stays open for the day.
    year->selectAll();
    typeText(year, QString::fromUtf8(c.typedYear));
    QTest::keyClick(year, Qt::Key_Return);
    EXPECT_EQ(calendar->yearShown(), 2027);
    EXPECT_TRUE(calendar->isVisible());
    // Returns to December 2026 after the year check, because Return in the day view is to take 29
    // December 2026 and move on to the time.
    calendar->setCurrentPage(2026, 12);
    calendar->setFocus();
    days->setFocus();
    QTest::keyClick(days, Qt::Key_Return);

    QTimeEdit* time = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        time = root.findChild<QTimeEdit*>(QStringLiteral("timePickerEdit"));
        return time && time->isVisible();
    }));
    EXPECT_EQ(time->text(), QString::fromUtf8(c.time));
    time->setFocus();
    // Typing starts in the hour section: the first two digits fill it and the edit moves on to the
    // minutes by itself, so "0930" becomes 09:30 without a colon.
    time->setSelectedSection(QDateTimeEdit::HourSection);
    typeText(time, QString::fromUtf8(c.typedTime));
    EXPECT_EQ(time->time(), QTime(9, 30));
    // The box shows the language's digits even when ASCII ones were typed, so the expected text is
    // made with nativeDigits() and not taken from the input.
    EXPECT_EQ(time->text(), nativeDigits(QStringLiteral("09:30"), code));
    QTest::keyClick(time, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return picked.has_value(); }));
    // The callback delivers one value made of the day from the first picker and the time from the
    // second.
    EXPECT_EQ(*picked, QDateTime(QDate(2026, 12, 29), QTime(9, 30)));
}

INSTANTIATE_TEST_SUITE_P(Languages, PickerDigits,
                         ::testing::Values(DigitsCase{"ur", "دسمبر", "۲۹", "۲۰۲۶", "۱۴:۰۸", "۰۹۳۰", "۲۰۲۷"},
                                           // Urdu read back from ASCII digits, as a Latin keyboard types.
                                           DigitsCase{"ur", "دسمبر", "۲۹", "۲۰۲۶", "۱۴:۰۸", "0930", "2027"},
                                           DigitsCase{"hi", "दिसंबर", "२९", "२०२६", "१४:०८", "०९३०", "२०२७"},
                                           // Bengali, whose digits the toolkit writes itself.
                                           DigitsCase{"bn", "ডিসেম্বর", "২৯", "২০২৬", "১৪:০৮", "০৯৩০", "২০২৭"},
                                           DigitsCase{"en", "December", "29", "2026", "14:08", "0930",
                                                      "2027"}),
                         [](const auto& info) {
                             // Urdu appears twice, so the kind of typed digits is added to keep
                             // the names unique: "ur_native" and "ur_ascii". The test looks at the
                             // first byte of the typed time; "0" is a digit, while the first byte
                             // of a native digit in UTF-8 is not.
                             return std::string(info.param.code) +
                                    (QChar(info.param.typedTime[0]).isDigit() ? "_ascii" : "_native");
                         });

} // namespace
