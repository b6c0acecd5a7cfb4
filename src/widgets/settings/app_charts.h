#pragma once

#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

#include <utility>

class QLabel;
class QVBoxLayout;

namespace quorvan {

// One slice of a pie chart: the count and its share as "12.5%" in the interface's digits.
struct PieSliceData {
    QString label;
    int count = 0;
    QString title;
};

// The five largest counts in order, and one more slice named `remainderLabel` holding the rest
// when there are more than five.
QList<PieSliceData> pieSlicesFor(const QList<std::pair<QString, int>>& counts, const QString& remainderLabel);

// The 30 calendar days ending today, oldest first, each with its count (0 when absent).
QList<std::pair<QDate, int>> barDaysFor(const QMap<QDate, int>& counts, const QDate& today);
// The highest count of the days plus one.
int barAxisTop(const QList<std::pair<QDate, int>>& days);

// The share of each label in a set of counts: a donut of at most six slices beside its legend
// (above it when 500 pixels wide or less); hovering a slice enlarges it and bolds its legend line.
class AppPieChart : public QWidget {
    Q_OBJECT
  public:
    AppPieChart(const QList<std::pair<QString, int>>& counts, const QString& remainderLabel, int height = 200,
                QWidget* parent = nullptr);
    const QList<PieSliceData>& slices() const { return m_slices; }
    int highlighted() const { return m_highlighted; }
    void setHighlighted(int index);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placeLegend();

    QList<PieSliceData> m_slices;
    int m_highlighted = -1;
    int m_height;
    QWidget* m_chart = nullptr;
    QWidget* m_legend = nullptr;
    QList<QLabel*> m_legendLabels;
    bool m_stacked = false;
};

// Items changed per day over the last 30 days, one bar per day, today on the right.
class AppBarChart : public QWidget {
    Q_OBJECT
  public:
    AppBarChart(const QMap<QDate, int>& counts, int height = 200, QWidget* parent = nullptr);
    const QList<std::pair<QDate, int>>& days() const { return m_days; }
    int axisTop() const { return m_top; }
    // The label under each bar: the day of the month under bars 0, 5, ..., 25, else empty.
    QStringList bottomLabels() const;

  private:
    QList<std::pair<QDate, int>> m_days;
    int m_top = 1;
};

} // namespace quorvan
