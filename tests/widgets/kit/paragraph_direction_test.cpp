// Texts of a right-to-left interface that open with a Latin word ("OTP ...", "Quorvan ...") read
// right to left in the application's labels and tooltips; names, addresses and every text of a
// left-to-right interface keep the direction of their first letter.
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "support/case_name.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// The interface in one language for the length of a test.
class InterfaceLanguage {
  public:
    explicit InterfaceLanguage(const QString& code)
    {
        setUiLanguage(code);
        ThemeManager::instance().apply();
    }
    ~InterfaceLanguage()
    {
        setUiLanguage(QStringLiteral("en"));
        ThemeManager::instance().apply();
    }
};

// How far apart the dark text on the light ground of two pictures of one size is, from side to
// side: the columns that hold ink in one and none in the other. Where the words stand and in
// which order is all that counts; a line set a pixel higher or a shade lighter does not.
qint64 distance(const QImage& a, const QImage& b)
{
    const auto inkedColumn = [](const QImage& image, int x) {
        for (int y = 0; y < image.height(); ++y) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) > 128 && qGray(p) < 140) {
                return true;
            }
        }
        return false;
    };
    qint64 apart = 0;
    for (int x = 0; x < a.width(); ++x) {
        apart += inkedColumn(a, x) != inkedColumn(b, x) ? 1 : 0;
    }
    return apart;
}

// The same label drawing its text by hand as a paragraph of one direction, with its alignment
// mirrored by that direction as Qt mirrors a label's.
class HandDrawnLabel : public ThemedLabel {
  public:
    HandDrawnLabel(const QString& text, Qt::LayoutDirection direction)
        : ThemedLabel(text, TextRole::bodyLarge), m_direction(direction)
    {
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        const int force =
            m_direction == Qt::RightToLeft ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
        p.drawText(contentsRect(),
                   int(QStyle::visualAlignment(m_direction, alignment())) | force |
                       (wordWrap() ? int(Qt::TextWordWrap) : 0),
                   text());
    }

  private:
    Qt::LayoutDirection m_direction;
};

QImage drawn(ThemedLabel&& label, bool wrap)
{
    label.setWordWrap(wrap);
    label.setFixedSize(wrap ? 240 : 520, wrap ? 160 : 60);
    return label.grab().toImage();
}

const AppLocalizations& urdu()
{
    static const AppLocalizations l = AppLocalizations::forLanguage(QStringLiteral("ur"));
    return l;
}

struct Case {
    const char* name;
    const char* language;
    std::string_view urduKey; // the Urdu catalogue's text, or `text` when empty
    const char* text;
    Qt::LayoutDirection expected;

    QString shown() const { return urduKey.empty() ? QString::fromUtf8(text) : urdu().text(urduKey); }
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class LabelParagraph : public ::testing::TestWithParam<Case> {};

// The label draws exactly what the same text draws as a paragraph of the expected direction,
// and not what it draws as one of the other.
TEST_P(LabelParagraph, LaysOutTheTextInTheDirectionItsInterfaceGivesIt)
{
    const Case& c = GetParam();
    InterfaceLanguage language(QString::fromLatin1(c.language));
    const QString text = c.shown();
    EXPECT_EQ(paragraphDirection(text, QApplication::layoutDirection()), c.expected);
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap);
        const QImage label = drawn(ThemedLabel(text, TextRole::bodyLarge), wrap);
        const Qt::LayoutDirection other = c.expected == Qt::RightToLeft ? Qt::LeftToRight : Qt::RightToLeft;
        const qint64 near = distance(label, drawn(HandDrawnLabel(text, c.expected), wrap));
        const qint64 far = distance(label, drawn(HandDrawnLabel(text, other), wrap));
        EXPECT_LT(near * 10, far) << near << " " << far;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LabelParagraph,
    ::testing::Values(Case{"UrduOpeningWithOtp", "ur", l10n::key::addOtp, "", Qt::RightToLeft},
                      Case{"UrduOpeningWithTheProductName", "ur", l10n::key::checkForUpdatesDescription, "",
                           Qt::RightToLeft},
                      Case{"UrduOpeningWithAnUrduWord", "ur", l10n::key::backupNow, "", Qt::RightToLeft},
                      Case{"LatinNameInUrdu", "ur", {}, "Hello, world!", Qt::LeftToRight},
                      Case{"PhoneNumberInUrdu", "ur", {}, "+1 555 0100 (home)", Qt::LeftToRight},
                      Case{"English", "en", {}, "Check for the latest version of Quorvan.", Qt::LeftToRight},
                      Case{"UrduTextInEnglish", "en", l10n::key::addOtp, "", Qt::LeftToRight}),
    [](const auto& info) { return test::caseName(info.param.name); });

// In the Urdu interface the Latin word that opens a sentence stands at the right end of the
// line, where the sentence starts; in English the same text keeps it at the left.
TEST(ParagraphDirection, LatinWordOpeningAnUrduSentenceStandsAtTheRightEnd)
{
    const QString text = urdu().text(l10n::key::addOtp);
    ASSERT_TRUE(text.startsWith(QLatin1String("OTP ")));
    for (const char* code : {"ur", "en"}) {
        SCOPED_TRACE(code);
        InterfaceLanguage language(QString::fromLatin1(code));
        ThemedLabel label(text);
        QTextLayout layout(text, label.font());
        QTextOption option;
        option.setTextDirection(paragraphDirection(text, label.layoutDirection()));
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        // Inside "OTP", after its first and its second letter: left to right in either case.
        const qreal afterO = line.cursorToX(1);
        const qreal afterT = line.cursorToX(2);
        const qreal half = line.naturalTextWidth() / 2;
        EXPECT_LT(afterO, afterT);
        if (QLatin1String(code) == QLatin1String("ur")) {
            EXPECT_GT(afterO, half) << "the Urdu words run leftwards from the Latin word";
            EXPECT_LT(line.cursorToX(int(text.size())), afterO);
        } else {
            EXPECT_LT(afterT, half);
            EXPECT_GT(line.cursorToX(int(text.size())), afterT);
        }
    }
}

// A dialog or a bar with a shadow paints its widgets through a graphics effect, with a painter of
// no direction: its labels and buttons still read as they do without one.
TEST(ParagraphDirection, TextUnderAGraphicsEffectKeepsTheInterfacesDirection)
{
    InterfaceLanguage language(QStringLiteral("ur"));
    const QString text = urdu().text(l10n::key::addOtp);
    const auto picture = [&](bool button, bool effect, Qt::LayoutDirection direction) {
        QWidget box;
        box.setLayoutDirection(direction);
        auto* column = new QVBoxLayout(&box);
        if (button) {
            column->addWidget(
                new ActionBarButtonView(ActionBarButton{QStringLiteral("add"), text, [] {}, {}}));
        } else {
            column->addWidget(new ThemedLabel(text, TextRole::bodyLarge));
        }
        if (effect) {
            auto* shadow = new QGraphicsDropShadowEffect(&box);
            shadow->setColor(Qt::transparent);
            box.setGraphicsEffect(shadow);
        }
        box.setFixedSize(520, 80);
        box.show();
        QCoreApplication::processEvents();
        return box.grab().toImage();
    };
    for (const bool button : {false, true}) {
        SCOPED_TRACE(button);
        const QImage shown = picture(button, true, Qt::RightToLeft);
        const qint64 near = distance(shown, picture(button, false, Qt::RightToLeft));
        const qint64 far = distance(shown, picture(button, false, Qt::LeftToRight));
        EXPECT_LT(near * 10, far) << near << " " << far;
    }
}

// A field's hint of the Urdu interface that opens with a Latin word stands at the field's right
// edge, where an Urdu hint stands; the English hint and a Latin one keep the text as given.
TEST(ParagraphDirection, FieldHintReadsFromTheFieldsStart)
{
    const QString otpHint = urdu().text(l10n::key::searchOtpHint);
    ASSERT_TRUE(otpHint.startsWith(QLatin1String("OTP ")));
    {
        InterfaceLanguage language(QStringLiteral("ur"));
        const auto inkedHalf = [](const QString& hint) {
            QLineEdit field;
            setFieldHint(&field, hint);
            field.setFixedSize(520, 48);
            const QImage picture = field.grab().toImage();
            QImage blank = (field.setPlaceholderText(QString()), field.grab().toImage());
            int left = 0;
            int right = 0;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    if (picture.pixel(x, y) != blank.pixel(x, y)) {
                        (x < picture.width() / 2 ? left : right) += 1;
                    }
                }
            }
            return std::make_pair(left, right);
        };
        const auto [otpLeft, otpRight] = inkedHalf(otpHint);
        EXPECT_EQ(otpLeft, 0);
        EXPECT_GT(otpRight, 0);
        QLineEdit field;
        setFieldHint(&field, otpHint);
        EXPECT_TRUE(field.placeholderText().isRightToLeft());
        EXPECT_TRUE(field.placeholderText().endsWith(otpHint));
        setFieldHint(&field, QStringLiteral("https://example.com"));
        EXPECT_EQ(field.placeholderText(), QStringLiteral("https://example.com"));
    }
    QLineEdit field;
    setFieldHint(&field, QStringLiteral("Search OTP codes..."));
    EXPECT_EQ(field.placeholderText(), QStringLiteral("Search OTP codes..."));
    setFieldHint(&field, otpHint);
    EXPECT_EQ(field.placeholderText(), otpHint) << "an Urdu text in the English interface stays as it is";
}

// A tooltip of the Urdu interface names its paragraph's direction; an English one names none.
TEST(ParagraphDirection, TooltipParagraphFollowsTheInterface)
{
    const QString text = urdu().text(l10n::key::addOtp);
    {
        InterfaceLanguage language(QStringLiteral("ur"));
        EXPECT_TRUE(plainToolTip(text).startsWith(QLatin1String("<p dir='rtl'")))
            << plainToolTip(text).toStdString();
        EXPECT_FALSE(plainToolTip(QStringLiteral("ana@example.com")).contains(QLatin1String("dir=")));
    }
    EXPECT_FALSE(plainToolTip(text).contains(QLatin1String("dir=")));
}

} // namespace
} // namespace quorvan
