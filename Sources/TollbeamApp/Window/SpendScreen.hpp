#pragma once
// The Spend section: what the agents' usage would cost at API prices over the
// chosen range — figure tiles, a daily chart stacked by agent, breakdowns by
// agent, model and project, and the two budgets. The sums are the model's
// report; the screen only counts days, shares and the budget line.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QChartView>
#include <QColor>
#include <QDate>
#include <QFont>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include "Model/AppModel.hpp"
#include "RozuVadi/UsageReport.hpp"
#include "Window/SessionsScreen.hpp"

class QComboBox;
class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace Tollbeam {

class Card;
class Eyebrow;
class Figure;

namespace SpendRules {
using Time = RozuVadi::Time;

// tokens(r): every counted token but reasoning; cost(r): the breakdown's total.
std::int64_t tokens(const RozuVadi::UsageRow& row);
double cost(const RozuVadi::UsageRow& row);

// The first day the range covers: its start, or for "All" the earliest day with
// spend (now when there is none).
Time firstDay(UsageRange range, const RozuVadi::UsageReport& report, Time now);
// Whole calendar days from the range's first day to now, plus one; at least 1.
int dayCount(UsageRange range, const RozuVadi::UsageReport& report, Time now,
             const SessionRules::Calendar& calendar = {});

// "No budget set", or "50% of $20.00".
QString budgetLine(double spent, double budget);

// The first tile's title: "Today", "Last 7 days", "Last 30 days", "All time".
QString rangeTitle(UsageRange range);
// "37 requests".
QString requestsLine(std::int64_t requests);
// "82% read from cache".
QString cacheLine(const RozuVadi::UsageRow& total);
// "average over 7 days" ("1 day").
QString averageLine(int days);

// The width of a breakdown bar: its share of `full`, never under 2.
qreal barWidth(qreal full, double rowCost, double total);

// Every k-th bar carries a label: k = 1 under 8 bars, else bars / 8.
int labelStride(int bars);

// The chart's bars: one per day up to 92 days, else one per calendar month up to
// 60 months, else one per year; never more than 100, the oldest gathered into
// the first.
enum class ChartUnit { day, month, year };
inline constexpr int dailyLimit = 92;
inline constexpr int monthlyLimit = 60;
inline constexpr int barLimit = 100;
ChartUnit chartUnit(QDate first, QDate last);
// "Daily spend by agent", "Monthly spend by agent", "Yearly spend by agent".
QString chartTitle(ChartUnit unit);

// The chart's columns from the range's first day through today (through the
// report's last day when that lies later), with each agent's cost per bar
// (agents in their fixed order, only those with spend).
struct ChartData {
    ChartUnit unit = ChartUnit::day;
    std::vector<QDate> days;  // the first day of each bar
    QStringList labels;         // "Dec 3", "Jan 2026", "2025" every k-th bar, blank otherwise
    struct Series {
        RozuVadi::Agent agent;
        std::vector<double> values;
        bool operator==(const Series&) const = default;
    };
    std::vector<Series> series;
    double maxStack = 0;
    bool operator==(const ChartData&) const = default;
};
ChartData chartData(UsageRange range, const RozuVadi::UsageReport& report, Time now,
                    const SessionRules::Calendar& calendar = {});

// The axis needs a distinct name per bar: blank and repeated labels get an
// invisible suffix of their own, in one pass.
QStringList uniqueLabels(const QStringList& labels);

// One date label of the chart, where it is drawn.
struct AxisLabel {
    int bar = 0;
    QString text;
    QRectF rect;
    bool operator==(const AxisLabel&) const = default;
};
// Places the non-blank labels under their bars, each whole and centred under its
// bar (the bars share [plotLeft, plotRight] evenly), pushed inside [minX, maxX].
// When neighbours would come closer than `gap`, only every second (third …) of
// them is kept, so the labels shown stay evenly spaced and never overlap.
std::vector<AxisLabel> placeAxisLabels(const QStringList& labels, qreal plotLeft, qreal plotRight, qreal minX,
                                       qreal maxX, qreal top, const QFont& font, qreal gap = 8);

// Round dollar steps for the cost axis: 0, step, 2·step … up to at least `max`.
std::vector<double> axisMarks(double max);

// The budget presets.
inline const std::vector<double> dailyPresets{0, 10, 20, 50, 100, 200};
inline const std::vector<double> weeklyPresets{0, 50, 100, 250, 500, 1000};
// "No limit" for 0, else the amount.
QString presetLabel(double amount);
}  // namespace SpendRules

// The chart with its date labels drawn by the view itself: the category axis
// would cut each label to the width of its bar, and a 30-day bar is narrower
// than "Nov 18".
class SpendChartView : public QChartView {
    Q_OBJECT
public:
    // `labels`: one per bar, blank where the bar carries none.
    SpendChartView(QChart* chart, QStringList labels, QWidget* parent = nullptr);
    static QFont labelFont();
    static constexpr qreal labelGap = 6;  // from the plot's bottom to the labels
    // The room under the plot that the labels take.
    static qreal labelRowHeight();
    // The labels drawn now, in the view's coordinates.
    std::vector<SpendRules::AxisLabel> axisLabels() const;

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    QStringList labels_;
};

// One figure tile: caption, value and a line below.
class Stat : public QWidget {
    Q_OBJECT
public:
    Stat(const QString& title, QWidget* parent = nullptr);
    void set(const QString& title, const QString& value, const QString& sub, const QColor& tint);
    QString title() const;
    QString value() const;
    QString sub() const;
    QColor valueColor() const;

private:
    Eyebrow* title_;
    QWidget* value_;  // the figure, drawn with monospaced digits
    QLabel* sub_;
};

// One breakdown card: a line and a share bar per row.
class Breakdown : public QWidget {
    Q_OBJECT
public:
    Breakdown(const QString& title, QWidget* parent = nullptr);
    void setRows(std::vector<RozuVadi::UsageRow> rows, double total);
    const std::vector<RozuVadi::UsageRow>& rows() const { return rows_; }
    // The share bars, in row order.
    std::vector<QWidget*> bars() const;

private:
    QVBoxLayout* list_;
    std::vector<RozuVadi::UsageRow> rows_;
    double total_ = -1;
};

// A titled pop-up of budget presets bound to one of the model's budgets.
class BudgetPicker : public QWidget {
    Q_OBJECT
public:
    BudgetPicker(const QString& title, std::vector<double> values, std::function<double()> get,
                 std::function<void(double)> set, QWidget* parent = nullptr);
    // Shows the bound value: its preset, or nothing when it is not one.
    void sync();
    QComboBox* combo() const { return combo_; }

private:
    std::vector<double> values_;
    std::function<double()> get_;
    std::function<void(double)> set_;
    QComboBox* combo_;
};

// The four ranges as one segmented control.
class RangePicker : public QWidget {
    Q_OBJECT
public:
    explicit RangePicker(QWidget* parent = nullptr);
    UsageRange value() const { return value_; }
    void setValue(UsageRange r);
    // The segment of a range, in widget coordinates.
    QRect segmentRect(UsageRange r) const;
    QSize sizeHint() const override { return QSize(280, 24); }

Q_SIGNALS:
    void chosen(Tollbeam::UsageRange range);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void focusInEvent(QFocusEvent*) override;

private:
    // The segment the keyboard is on: Tab goes from segment to segment.
    int keySegment_ = 0;
    UsageRange value_ = UsageRange::week;
};

class SpendScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<RozuVadi::Time()> now;  // default: the system clock
        SessionRules::Calendar calendar;
    };
    explicit SpendScreen(AppModel& model, QWidget* parent = nullptr);
    SpendScreen(AppModel& model, Options options, QWidget* parent = nullptr);

    // Redraws everything from the model now (model changes do so once per turn of the event loop).
    void reload();

    RangePicker* rangePicker() const { return range_; }
    const std::vector<Stat*>& stats() const { return stats_; }
    Breakdown* byAgent() const { return byAgent_; }
    Breakdown* byModel() const { return byModel_; }
    Breakdown* byProject() const { return byProject_; }
    BudgetPicker* dailyPicker() const { return daily_; }
    BudgetPicker* weeklyPicker() const { return weekly_; }
    // The chart, or null while the range has no spend.
    QChart* chart() const;
    SpendChartView* chartView() const { return chartView_; }
    QLabel* emptyChartLabel() const { return emptyChart_; }
    QLabel* chartTitle() const { return chartTitle_; }

private:
    void scheduleReload();
    void rebuildChart(const SpendRules::ChartData& data);
    RozuVadi::Time now() const;

    AppModel& model_;
    Options options_;
    RangePicker* range_ = nullptr;
    std::vector<Stat*> stats_;
    QWidget* chartBox_ = nullptr;
    QVBoxLayout* chartLayout_ = nullptr;
    SpendChartView* chartView_ = nullptr;
    QWidget* legend_ = nullptr;
    QLabel* emptyChart_ = nullptr;
    QLabel* chartTitle_ = nullptr;
    Breakdown* byAgent_ = nullptr;
    Breakdown* byModel_ = nullptr;
    Breakdown* byProject_ = nullptr;
    BudgetPicker* daily_ = nullptr;
    BudgetPicker* weekly_ = nullptr;
    bool reloadQueued_ = false;
    QDate shownDay_;
    std::optional<SpendRules::ChartData> shownChart_;  // what the chart shows, so a same report keeps it
};

}  // namespace Tollbeam
