/*
 * Turns counts into two Qt Charts widgets: a ring of the largest groups with a legend, and a
 * stacked bar chart of the last thirty days. Free functions first reduce the raw counts to slices,
 * days and an axis top, and the constructors then draw from those results. With no entries both
 * widgets show a text box of the same height instead of a chart. In the pie, hovering and resizing
 * act on the chart and legend kept from construction, and slices, palette colours and legend lines
 * share one index. The bar chart is laid out once, and its tooltip works from its own copy of the
 * days.
 */
#include "widgets/settings/app_charts.h"

#include "widgets/fonts/ui_text.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPieSeries>
#include <QPieSlice>
#include <QStackedBarSeries>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace quorvan {

namespace {

// Gives one decimal place, so 1 of 3 becomes 33.3% before its digits are localized. A total of
// zero yields 0.0 instead of a division by zero. Titles are rounded one by one, so those of a pie
// need not add up to exactly 100.
QString percentTitle(int count, int total)
{
    const double share = total > 0 ? count * 100.0 / total : 0.0;
    return FormatUtils::localizeDigits(QString::number(share, 'f', 1) + QStringLiteral("%"));
}

// The box has no parent; the caller must add it to a layout, which then takes ownership.
QWidget* noDataBox(int height)
{
    auto* box = new QWidget;
    box->setFixedHeight(height);
    auto* column = new QVBoxLayout(box);
    // A fixed text: the charts show it in every language.
    auto* text = new ThemedLabel(QStringLiteral("No data available"), TextRole::bodyMedium);
    text->setObjectName(QStringLiteral("chartNoData"));
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    return box;
}

// Six colours match the most slices pieSlicesFor can return, five groups and the remainder, so no
// colour repeats within a pie. Allowing more slices there would make the modulo in the constructor
// reuse colours.
QList<QColor> piePalette()
{
    const auto& s = currentTheme().scheme;
    return {s.primary, s.secondary, s.tertiary, s.error, s.primaryContainer, s.secondaryContainer};
}

// The view takes ownership of the chart, but is itself returned without a parent, so the caller
// must place it in a layout or parent it.
QChartView* bareChartView(QChart* chart, int height)
{
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundRoundness(0);
    chart->legend()->hide();
    chart->setAnimationOptions(QChart::SeriesAnimations);
    chart->setAnimationDuration(150);
    chart->setAnimationEasingCurve(QEasingCurve::Linear);
    auto* view = new QChartView(chart);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFixedHeight(height);
    view->setStyleSheet(QStringLiteral("background: transparent"));
    view->setFrameShape(QFrame::NoFrame);
    return view;
}

// A round dot of a slice's colour in the legend.
class LegendDot : public QWidget {
  public:
    explicit LegendDot(QColor colour) : m_colour(colour) { setFixedSize(16, 16); }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_colour);
        p.drawEllipse(rect());
    }

  private:
    QColor m_colour;
};

} // namespace

// Keeps the five largest groups and folds the others into one last slice. Counts 40, 20, 15, 10,
// 8, 4 and 3 give five slices and a remainder of 7, titled 7.0%. Empty input gives an empty list,
// while entries that are all zero still give slices.
QList<PieSliceData> pieSlicesFor(const QList<std::pair<QString, int>>& counts, const QString& remainderLabel)
{
    QList<std::pair<QString, int>> sorted = counts;
    // The stable sort leaves equal counts in their incoming order, which also settles which of
    // them falls into the remainder.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    int total = 0;
    for (const auto& entry : sorted) {
        total += entry.second;
    }
    QList<PieSliceData> slices;
    int rest = 0;
    for (int i = 0; i < sorted.size(); ++i) {
        if (i < 5) {
            slices.append({sorted[i].first, sorted[i].second, percentTitle(sorted[i].second, total)});
        } else {
            rest += sorted[i].second;
        }
    }
    // With exactly six entries the remainder stands for a single group, and its count appears
    // under remainderLabel rather than its own name.
    if (sorted.size() > 5) {
        slices.append({remainderLabel, rest, percentTitle(rest, total)});
    }
    return slices;
}

// Returns thirty days, oldest first, with today at index 29. Days missing from the map count as 0,
// and entries outside this window are left out.
QList<std::pair<QDate, int>> barDaysFor(const QMap<QDate, int>& counts, const QDate& today)
{
    QList<std::pair<QDate, int>> days;
    // Calendar days, not 24-hour steps: a change of summer time neither skips nor repeats one.
    for (int back = 29; back >= 0; --back) {
        const QDate day = today.addDays(-back);
        days.append({day, counts.value(day, 0)});
    }
    return days;
}

// One above the highest count, so a peak of 7 gives 8. With no positive count the result is 1,
// which keeps the axis range from collapsing to zero length.
int barAxisTop(const QList<std::pair<QDate, int>>& days)
{
    int top = 0;
    for (const auto& day : days) {
        top = std::max(top, day.second);
    }
    return top + 1;
}

// ---------------------------------------------------------------- AppPieChart

AppPieChart::AppPieChart(const QList<std::pair<QString, int>>& counts, const QString& remainderLabel,
                         int height, QWidget* parent)
    : QWidget(parent), m_height(height)
{
    setObjectName(QStringLiteral("appPieChart"));
    m_slices = pieSlicesFor(counts, remainderLabel);
    // This tests for entries, not for their sum. The layout sizes the box here, and placeLegend
    // returns early because there is no chart or legend to place.
    if (m_slices.isEmpty()) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(noDataBox(height));
        return;
    }
    const QList<QColor> palette = piePalette();
    auto* series = new QPieSeries;
    series->setHoleSize(0.35);
    series->setPieSize(0.9);
    for (int i = 0; i < m_slices.size(); ++i) {
        // The slice carries the percentage as its label; the group's name and count appear in the
        // legend.
        auto* slice = series->append(m_slices[i].title, m_slices[i].count);
        slice->setColor(palette[i % palette.size()]);
        slice->setBorderColor(currentTheme().scheme.surface);
        slice->setBorderWidth(2);
        slice->setLabelVisible(true);
        slice->setLabelPosition(QPieSlice::LabelInsideNormal);
        slice->setLabelColor(currentTheme().scheme.onPrimary);
        QFont font = currentTheme().font(TextRole::bodySmall);
        font.setBold(true);
        font.setPixelSize(14);
        slice->setLabelFont(font);
        // The captured index fits both the series and m_legendLabels, since both are filled from
        // m_slices in order. Leaving a slice sends -1, which matches no slice or line.
        connect(slice, &QPieSlice::hovered, this, [this, i](bool over) { setHighlighted(over ? i : -1); });
    }
    auto* chart = new QChart;
    chart->addSeries(series);
    m_chart = bareChartView(chart, height);
    // No layout manages the chart or the legend, so both need this widget as parent and get their
    // geometry from placeLegend.
    m_chart->setParent(this);

    m_legend = new QWidget(this);
    auto* lines = new QVBoxLayout(m_legend);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    for (int i = 0; i < m_slices.size(); ++i) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(new LegendDot(palette[i % palette.size()]));
        auto* label = new ThemedLabel(m_slices[i].label + QStringLiteral(" (") +
                                          FormatUtils::localizeInt(m_slices[i].count) + QStringLiteral(")"),
                                      TextRole::bodySmall);
        label->setObjectName(QStringLiteral("pieLegendLine"));
        line->addWidget(label, 1);
        lines->addLayout(line);
        m_legendLabels << label;
    }
    lines->addStretch(1);
    placeLegend();
}

// Pulls out the slice at index, enlarges its label and bolds its legend line, while resetting the
// others in the same pass. Repeated calls with the current index change nothing.
void AppPieChart::setHighlighted(int index)
{
    if (index == m_highlighted) {
        return;
    }
    m_highlighted = index;
    if (auto* view = qobject_cast<QChartView*>(m_chart)) {
        const auto series = view->chart()->series();
        if (!series.isEmpty()) {
            // The cast relies on the constructor having added a QPieSeries as the sole series of
            // this chart.
            auto* pie = static_cast<QPieSeries*>(series.first());
            for (int i = 0; i < pie->slices().size(); ++i) {
                QPieSlice* slice = pie->slices()[i];
                slice->setExploded(i == index);
                slice->setExplodeDistanceFactor(0.08);
                QFont font = slice->labelFont();
                // The resting size of 14 has to match the one set in the constructor, or labels
                // would change size after the first hover.
                font.setPixelSize(i == index ? 20 : 14);
                slice->setLabelFont(font);
            }
        }
    }
    for (int i = 0; i < m_legendLabels.size(); ++i) {
        static_cast<ThemedLabel*>(m_legendLabels[i])
            ->setWeight(i == index ? std::optional<int>(700) : std::nullopt);
    }
}

void AppPieChart::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeLegend();
}

// Needs both m_chart and m_legend, so the constructor calls it last. The minimum height set here
// depends on the width and the legend's size hint, not on the current height, so a resize in
// height alone computes the same layout again.
void AppPieChart::placeLegend()
{
    if (!m_chart || !m_legend) {
        return;
    }
    m_stacked = width() <= 500;
    const int legendHeight = m_legend->sizeHint().height();
    // Up to and including 500 pixels the legend goes below. For a chart height of 200 and a legend
    // of 100, the legend starts at 208 and the minimum height is 308.
    if (m_stacked) {
        m_chart->setGeometry(0, 0, width(), m_height);
        m_legend->setGeometry(0, m_height + 8, width(), legendHeight);
        setMinimumHeight(m_height + 8 + legendHeight);
    } else {
        // The legend gets its hinted width, at least 160 and at most half the widget. At width 800
        // with a hint of 120 it takes 160, starts at 640, and leaves the chart 624 after the gap
        // of 16.
        const int legendWidth = std::min(width() / 2, std::max(160, m_legend->sizeHint().width()));
        m_chart->setGeometry(0, 0, width() - legendWidth - 16, m_height);
        // Centres the legend beside the chart; one taller than the chart starts at the top and is
        // limited to the chart's height.
        m_legend->setGeometry(width() - legendWidth, std::max(0, (m_height - legendHeight) / 2), legendWidth,
                              std::min(m_height, legendHeight));
        setMinimumHeight(m_height);
    }
}

// ---------------------------------------------------------------- AppBarChart

AppBarChart::AppBarChart(const QMap<QDate, int>& counts, int height, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appBarChart"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Only an empty map leads here. A map whose dates all lie outside the window still draws
    // thirty zero bars.
    if (counts.isEmpty()) {
        column->addWidget(noDataBox(height));
        return;
    }
    m_days = barDaysFor(counts, QDate::currentDate());
    m_top = barAxisTop(m_days);
    const auto& scheme = currentTheme().scheme;
    auto* bars = new QBarSet(QString());
    bars->setColor(scheme.primary);
    bars->setBorderColor(Qt::transparent);
    auto* rest = new QBarSet(QString());
    QColor back = scheme.surfaceContainerHighest;
    back.setAlphaF(0.3);
    rest->setColor(back);
    rest->setBorderColor(Qt::transparent);
    // Both sets together fill a column up to m_top. With a top of 8, a day of 7 gets a pale rest
    // of 1, and a day of 0 gets a rest of 8.
    for (const auto& day : m_days) {
        *bars << day.second;
        *rest << (m_top - day.second);
    }
    auto* series = new QStackedBarSeries;
    series->append(bars);
    series->append(rest);
    series->setBarWidth(0.5);
    auto* chart = new QChart;
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    QStringList categories;
    // Reads m_days, so it must come after that list is filled.
    const QStringList labels = bottomLabels();
    for (int i = 0; i < labels.size(); ++i) {
        // Categories must differ; the blank ones differ by their count of spaces.
        categories << (labels[i].isEmpty() ? QString(i + 1, QLatin1Char(' ')) : labels[i]);
    }
    x->append(categories);
    x->setGridLineVisible(false);
    x->setLineVisible(false);
    QFont small = currentTheme().font(TextRole::bodySmall);
    small.setPixelSize(10);
    x->setLabelsFont(small);
    x->setLabelsColor(currentTheme().textColor(TextRole::bodySmall));
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    auto* y = new QValueAxis;
    y->setRange(0, m_top);
    y->setVisible(false);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    const QString locale = uiLanguage();
    const QList<std::pair<QDate, int>> days = m_days;
    // Bar indexes follow the order of days. The handler is tied to the counted set, so the pale
    // rest above it triggers no tooltip.
    connect(bars, &QBarSet::hovered, this, [days, locale](bool over, int index) {
        if (!over || index < 0 || index >= days.size()) {
            QToolTip::hideText();
            return;
        }
        const QDate day = days[index].first;
        // Noon avoids midnight, which does not exist on some days when summer time begins. If the
        // pattern yields no text, Qt's own formatting of the date is used.
        const QString when =
            DateFormatting::formatPattern(QDateTime(day, QTime(12, 0)), QStringLiteral("MMM d"), locale)
                .value_or(day.toString(QStringLiteral("MMM d")));
        QToolTip::showText(QCursor::pos(), NumeralLocalizer::localize(when, locale) + QStringLiteral("\n") +
                                               FormatUtils::localizeInt(days[index].second));
    });
    column->addWidget(bareChartView(chart, height));
}

// Labels every fifth day by its day of the month and leaves the others empty. The labelled days,
// indexes 0 to 25, span 25 days, less than the shortest month, so no day number occurs twice among
// the categories. Today, at index 29, has no label.
QStringList AppBarChart::bottomLabels() const
{
    QStringList labels;
    const QString locale = uiLanguage();
    for (int i = 0; i < m_days.size(); ++i) {
        if (i % 5 == 0) {
            labels << NumeralLocalizer::localize(QString::number(m_days[i].first.day()), locale);
        } else {
            labels << QString();
        }
    }
    return labels;
}

} // namespace quorvan
