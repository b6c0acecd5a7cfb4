/*
 * Puts the interface language's digits on a spin box and a calendar while the toolkit goes on
 * doing the parsing, range checks and painting. Text is turned into ASCII digits on its way into
 * the toolkit's code and into native digits on its way out. The calendar combines both parts: a
 * delegate rewrites the cell texts as they are drawn, and a spin box replaces the year button,
 * kept in step with the shown page in both directions.
 */
#include "widgets/kit/native_digit_widgets.h"

#include <QHBoxLayout>
#include <QItemDelegate>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTableView>
#include <QToolButton>

namespace quorvan {

namespace {

// The calendar's own cells are painted by an item delegate from numbers; this one writes those
// numbers in the language's digits and paints them as the toolkit does.
class NativeDigitCellDelegate : public QItemDelegate {
  public:
    NativeDigitCellDelegate(QString localeName, QObject* parent)
        : QItemDelegate(parent), m_localeName(std::move(localeName))
    {
    }

  protected:
    // Only the drawn string changes; the model's data keeps its own values.
    void drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                     const QString& text) const override
    {
        QItemDelegate::drawDisplay(painter, option, rect, nativeDigits(text, m_localeName));
    }

  private:
    QString m_localeName;
};

} // namespace

// ---------------------------------------------------------------- NativeDigitSpinBox

NativeDigitSpinBox::NativeDigitSpinBox(QString localeName, QWidget* parent)
    : QSpinBox(parent), m_localeName(std::move(localeName))
{
}

QString NativeDigitSpinBox::textFromValue(int value) const
{
    return nativeDigits(QSpinBox::textFromValue(value), m_localeName);
}

// The base class parses ASCII digits, so typed native digits are converted first; this undoes what
// textFromValue writes.
int NativeDigitSpinBox::valueFromText(const QString& text) const
{
    return QSpinBox::valueFromText(asciiDigits(text));
}

QValidator::State NativeDigitSpinBox::validate(QString& input, int& pos) const
{
    return detail::validateInAscii(input, pos, m_localeName,
                                   [this](QString& ascii, int& at) { return QSpinBox::validate(ascii, at); });
}

void NativeDigitSpinBox::fixup(QString& input) const
{
    detail::fixupInAscii(input, m_localeName, [this](QString& ascii) { QSpinBox::fixup(ascii); });
}

// ---------------------------------------------------------------- NativeDigitCalendar

NativeDigitCalendar::NativeDigitCalendar(const QString& localeName, QDate minimum, QDate maximum,
                                         QWidget* parent)
    : QCalendarWidget(parent), m_localeName(localeName)
{
    setLocale(QLocale(localeName));
    setMinimumDate(minimum);
    setMaximumDate(maximum);
    // The grid and the month bar's parts are found by the toolkit's internal object names. If the
    // button or the bar's row is not found, the constructor stops early and the toolkit's own year
    // button stays.
    if (auto* view = findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"))) {
        view->setItemDelegate(new NativeDigitCellDelegate(localeName, view));
    }
    // The month bar's own year button opens a box that writes the toolkit's digits; a box of ours
    // stands in its place.
    auto* yearButton = findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"));
    auto* bar = findChild<QWidget*>(QStringLiteral("qt_calendar_navigationbar"));
    auto* row = bar ? qobject_cast<QHBoxLayout*>(bar->layout()) : nullptr;
    if (!yearButton || !row) {
        return;
    }
    auto* year = new NativeDigitSpinBox(localeName, bar);
    year->setObjectName(QStringLiteral("calendarYear"));
    // The range has to come before the value: a spin box starts at 0 to 99 and would cut a year
    // such as 2024 down to 99.
    year->setRange(minimum.year(), maximum.year());
    year->setValue(yearShown());
    year->setAlignment(Qt::AlignCenter);
    // With tracking off, valueChanged waits until typing is finished, so the page does not jump at
    // half-typed years.
    year->setKeyboardTracking(false);
    row->insertWidget(row->indexOf(yearButton), year);
    yearButton->hide();
    connect(this, &QCalendarWidget::currentPageChanged, year, [year](int shownYear, int) {
        // Without the blocker, a page change made elsewhere would come back through valueChanged
        // as another setCurrentPage call.
        const QSignalBlocker quiet(year);
        year->setValue(shownYear);
    });
    // Picking a year keeps the month on show and changes only the year.
    connect(year, &QSpinBox::valueChanged, this,
            [this](int picked) { setCurrentPage(picked, monthShown()); });
}

QString NativeDigitCalendar::cellText(const QModelIndex& index) const
{
    const QVariant value = index.data(Qt::DisplayRole);
    // Integers are formatted by the locale first; other values, such as day names, are taken as
    // strings.
    const QString text =
        value.typeId() == QMetaType::Int ? locale().toString(value.toInt()) : value.toString();
    return nativeDigits(text, m_localeName);
}

} // namespace quorvan
