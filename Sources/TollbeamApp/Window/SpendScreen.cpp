/*
 * Builds the page that prices agent usage: stat tiles, a stacked bar chart, breakdown lists and
 * budget pickers. The functions in SpendRules turn a usage report into day counts, captions, chart
 * buckets, label positions and axis marks, and the widgets draw what they return. Signals from the
 * model are gathered by scheduleReload into one reload on the event loop, which reads the current
 * report and hands its parts to the tiles, the chart and the lists. A choice in the range or
 * budget pickers goes to the model, whose signals lead back to a reload. rebuildChart remembers
 * the last chart data and does nothing when the new data is equal.
 */
#include "Window/SpendScreen.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QStackedBarSeries>
#include <QTimer>
#include <QVBoxLayout>

#include "Controls/OneLine.hpp"
#include "Controls/BudgetTint.hpp"
#include "Controls/Controls.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "Controls/Theme.hpp"
#include "Window/SessionViews.hpp"

namespace Tollbeam {

using RozuVadi::Agent;
using RozuVadi::Time;
using RozuVadi::UsageReport;
using RozuVadi::UsageRow;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString usd(double v) { return qs(RozuVadi::Format::usd(v)); }

// A double turned into a whole number: halves away from zero, clamped first.
long long roundedClamped(double v) {
    // NaN has to go before the clamp: its comparisons are all false, so the clamp would pass it
    // on, and llround has no defined result for it.
    if (std::isnan(v)) return 0;
    // The limit fits in a long long and lies in the range where a double still holds whole numbers
    // exactly. An infinite input ends up at the limit.
    constexpr double limit = 1e15;
    return std::llround(std::clamp(v, -limit, limit));
}

// Plain text format shows markup in the string literally. The colour goes into the label's own
// palette, so other widgets keep theirs.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// The switch has no default, so a compiler can warn when an enumerator is added. A value outside
// the three cases gets the same translucent white as the last one.
QColor agentColor(Agent a) {
    switch (a) {
    case Agent::claudeCode: return Theme::claude();
    case Agent::codex: return Theme::codex();
    case Agent::opencode: break;
    }
    return QColor(255, 255, 255, qRound(0.7 * 255));
}

// Text with monospaced digits, so that amounts line up and do not jitter.
class TabularText : public QWidget {
public:
    TabularText(const QFont& font, const QColor& color, Qt::Alignment align, QWidget* parent = nullptr)
        : QWidget(parent), font_(font), color_(color), align_(align) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // The size hint depends on the text, so a change must reach the layout as well as the painter.
    // Equal text returns early and costs neither a layout pass nor a repaint.
    void setText(const QString& t) {
        if (t == text_) return;
        text_ = t;
        updateGeometry();
        update();
    }
    void setColor(const QColor& c) {
        color_ = c;
        update();
    }
    const QString& text() const { return text_; }
    QColor color() const { return color_; }
    // Both sides are rounded up, since cutting off a fraction of a pixel could clip the last
    // digit.
    QSize sizeHint() const override {
        return QSize(qCeil(Style::tabularWidth(text_, font_)), qCeil(QFontMetricsF(font_).height()));
    }
    // The minimum equals the hint, so a layout does not squeeze an amount below its full width.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(color_);
        const qreal w = Style::tabularWidth(text_, font_);
        // Right alignment is done by offset: text 60 wide in a widget 74 wide starts at 14. Text
        // wider than the widget gets a negative x, so its beginning is cut and its last digits
        // stay visible.
        const qreal x = (align_ & Qt::AlignRight) ? width() - w : 0;
        Style::drawTabular(p, QPointF(x, QFontMetricsF(font_).ascent()), text_, font_);
    }

private:
    QFont font_;
    QColor color_;
    Qt::Alignment align_;
    QString text_;
};

// The 4-point share bar under a breakdown row.
class ShareBar : public QWidget {
public:
    ShareBar(double cost, double total, QWidget* parent = nullptr) : QWidget(parent), cost_(cost), total_(total) {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Breakdown::bars finds the bars by this object name, so the two strings must stay the
        // same.
        setObjectName(QStringLiteral("shareBar"));
    }
    // Worked out from the present width at each call, so the fill follows a resize without any
    // stored state.
    qreal fillWidth() const { return SpendRules::barWidth(width(), cost_, total_); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::capsule(QRectF(rect())), QColor(255, 255, 255, qRound(0.06 * 255)));
        QColor fill = Ink::thisChat();
        fill.setAlphaF(0.8f);
        p.fillPath(Style::capsule(QRectF(0, 0, fillWidth(), height())), fill);
    }

private:
    double cost_;
    double total_;
};

// The chart's legend: a dot and a name per agent, at the trailing edge.
QWidget* legendRow(const SpendRules::ChartData& data, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    // The stretch comes before the items and takes up the free width, which pushes them to the
    // trailing edge.
    h->addStretch(1);
    for (const auto& s : data.series) {
        auto* item = new QHBoxLayout;
        item->setSpacing(5);
        auto* dot = new QLabel(row);
        QPixmap pm(16, 16);
        // Sixteen pixels at a ratio of 2 make a pixmap 8 units wide, so the ellipse below is given
        // in units of 8 and stays sharp on dense screens.
        pm.setDevicePixelRatio(2);
        pm.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished before the pixmap is
            // handed to the label.
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(agentColor(s.agent));
            p.drawEllipse(QRectF(0, 0, 8, 8));
        }
        dot->setPixmap(pm);
        dot->setFixedSize(8, 8);
        item->addWidget(dot, 0, Qt::AlignVCenter);
        item->addWidget(textLabel(qs(std::string(RozuVadi::toString(s.agent))), Style::font(11), Ink::secondary(), row));
        h->addLayout(item);
    }
    return row;
}

}  // namespace

namespace SpendRules {

// Adds the five token counts and saturates: a sum that would leave the 64-bit range returns the
// largest value instead of wrapping to a negative count.
std::int64_t tokens(const UsageRow& row) {
    const auto& t = row.tokens;
    std::int64_t sum = 0;
    for (std::int64_t v : {t.uncachedInput, t.cacheWriteShort, t.cacheWriteLong, t.cacheRead, t.output})
        if (__builtin_add_overflow(sum, v, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

double cost(const UsageRow& row) { return row.cost.total(); }

// For a bounded range the report plays no part. For all time the earliest day is searched for, so
// the rows of byDay may come in any order, and an empty report gives now, which dayCount turns
// into one day.
Time firstDay(UsageRange range, const UsageReport& report, Time now) {
    if (range != UsageRange::all) return start(range, now);
    if (report.byDay.empty()) return now;
    Time earliest = report.byDay.front().day;
    for (const auto& d : report.byDay) earliest = std::min(earliest, d.day);
    return earliest;
}

int dayCount(UsageRange range, const UsageReport& report, Time now, const SessionRules::Calendar& calendar) {
    // Every first day is the start of a day, so whole days are date differences.
    const qint64 d = calendar.date(firstDay(range, report, now)).daysTo(calendar.date(now));
    // Both ends count: from the 1st to the 7th is a difference of 6, so 7 days. The lower bound of
    // 1 covers a first day later than today and keeps the division by the day count in reload away
    // from zero; the upper one keeps the cast to int in range.
    return int(std::clamp<qint64>(d + 1, 1, 1'000'000));
}

QString budgetLine(double spent, double budget) {
    // Written as a negation so that NaN is caught along with zero and negative budgets, before the
    // division below.
    if (!(budget > 0)) return QStringLiteral("No budget set");
    // Spending 4 of 5 gives 80%. The share is not capped at 100, so 15 of 10 reads 150%.
    return QStringLiteral("%1% of ").arg(roundedClamped(spent / budget * 100)) + usd(budget);
}

// Today and all time have wording of their own; the other ranges break out of the switch and share
// the phrase built from their name.
QString rangeTitle(UsageRange range) {
    switch (range) {
    case UsageRange::today: return QStringLiteral("Today");
    case UsageRange::all: return QStringLiteral("All time");
    case UsageRange::week:
    case UsageRange::month: break;
    }
    return QStringLiteral("Last ") + qs(toString(range)).toLower();
}

QString requestsLine(std::int64_t requests) { return QStringLiteral("%1 requests").arg(requests); }

QString cacheLine(const UsageRow& total) {
    // Raising the prompt count to at least 1 avoids dividing by zero. With no prompt tokens and no
    // cache reads the line says 0%, and 300 cached of 400 give 75%.
    const double prompt = double(std::max<std::int64_t>(total.tokens.promptTokens(), 1));
    return QStringLiteral("%1% read from cache").arg(roundedClamped(double(total.tokens.cacheRead) / prompt * 100));
}

QString averageLine(int days) {
    return QStringLiteral("average over %1 day").arg(days) + (days == 1 ? QString() : QStringLiteral("s"));
}

// Scales the full width by the row's share of the total. With a width of 200 and a total of 400, a
// cost of 100 gives 50, while a cost of 1 gives 0.5 and is raised to 2 so that a tiny share can
// still be seen. A total of zero or a share that is not finite also ends at 2.
qreal barWidth(qreal full, double rowCost, double total) {
    const double share = total > 0 ? rowCost / total : 0;
    const qreal w = full * qreal(std::isfinite(share) ? share : 0);
    return std::max<qreal>(w, 2);
}

// The result is at least 1, which chartData needs because it takes a remainder by it. Up to 15
// bars each one is labelled; 30 bars give a stride of 3 and so 10 labels.
int labelStride(int bars) { return bars < 8 ? 1 : bars / 8; }

namespace {

// Calendar months from the month of `first` to the month of `last`, both counted.
qint64 monthSpan(QDate first, QDate last) {
    // The days within the months do not matter. November 2023 to February 2024 is 12 + (2 - 11) +
    // 1 = 4, and 31 January to 1 February is 2.
    return (qint64(last.year()) - first.year()) * 12 + (last.month() - first.month()) + 1;
}

}  // namespace

// Tries the finest unit first and moves to a coarser one only when the span, both ends counted, is
// over that unit's limit.
ChartUnit chartUnit(QDate first, QDate last) {
    if (first.daysTo(last) + 1 <= dailyLimit) return ChartUnit::day;
    if (monthSpan(first, last) <= monthlyLimit) return ChartUnit::month;
    return ChartUnit::year;
}

QString chartTitle(ChartUnit unit) {
    switch (unit) {
    case ChartUnit::day: return QStringLiteral("Daily spend by agent");
    case ChartUnit::month: return QStringLiteral("Monthly spend by agent");
    case ChartUnit::year: return QStringLiteral("Yearly spend by agent");
    }
    return {};
}

// Turns the report into equal-length series of bar values, one per agent, with a start date and a
// label for each bar. The order matters: the span fixes the unit, the unit fixes the buckets, and
// the buckets fix the number of bars before any cost is added.
ChartData chartData(UsageRange range, const UsageReport& report, Time now, const SessionRules::Calendar& calendar) {
    ChartData out;
    const QDate today = calendar.date(now);
    QDate first = calendar.date(firstDay(range, report, now));
    // An invalid or future first day falls back to today, so the span never runs backwards and
    // there is at least one bar.
    if (!first.isValid() || first > today) first = today;
    // Spend dated after today (a clock ahead, logs from another machine) is in
    // the report only for "All": the bars reach it, so they count what the tiles count.
    QDate last = today;
    for (const auto& d : report.byDay)
        if (const QDate day = calendar.date(d.day); day.isValid() && day > last) last = day;
    // The unit is chosen only after the last day has been extended, and before bucketOf is used,
    // because that lambda reads out.unit by reference.
    out.unit = chartUnit(first, last);

    // Buckets from the first day's day, month or year through today's.
    const auto bucketOf = [&](QDate d) -> qint64 {
        // Buckets count from zero, and a date before the first bucket gives a negative number. By
        // month, a chart starting in November 2023 puts February 2024 in bucket 4 - 1 = 3.
        switch (out.unit) {
        case ChartUnit::day: return first.daysTo(d);
        case ChartUnit::month: return monthSpan(first, d) - 1;
        case ChartUnit::year: return qint64(d.year()) - first.year();
        }
        return -1;
    };
    const qint64 buckets = bucketOf(last) + 1;
    // Beyond the limit the oldest buckets share the first bar.
    const qint64 gathered = std::max<qint64>(0, buckets - barLimit);
    // With 3 buckets over the limit, gathered is 3: buckets 0 to 3 fall into bar 0, bucket 4 into
    // bar 1, and the number of bars equals the limit.
    const int bars = int(buckets - gathered);
    const auto barOf = [&](qint64 bucket) { return bucket <= gathered ? 0 : int(bucket - gathered); };

    const int k = labelStride(bars);
    for (int i = 0; i < bars; ++i) {
        QDate start;
        QString label;
        switch (out.unit) {
        case ChartUnit::day:
            start = first.addDays(i);
            label = LocalDates::monthDay(start);
            break;
        case ChartUnit::month:
            // Counting starts from the 1st because addMonths shortens a day that the target month
            // lacks: from the 31st, some bars would start on the 28th or 30th.
            start = QDate(first.year(), first.month(), 1).addMonths(i);
            label = LocalDates::monthYear(start);
            break;
        case ChartUnit::year: {
            // Bar i stands for year first + gathered + i. Starting in 1990 with 3 gathered, bar 0
            // is labelled 1990–1993 and bar 1 is 1994, which matches barOf.
            const int year = int(first.year() + gathered + i);
            start = i == 0 ? first : QDate(year, 1, 1);
            label = i == 0 && gathered > 0 ? QStringLiteral("%1–%2").arg(first.year()).arg(year)
                                           : QString::number(year);
            break;
        }
        }
        out.days.push_back(start);
        // Skipped bars get a blank label rather than none, so that labels, days and values share
        // one index.
        out.labels << (i % k == 0 ? label : QString());
    }

    // One pass over the report, whatever its length; the agents keep their fixed order.
    constexpr std::size_t agents = std::size(RozuVadi::AgentInfo::allCases);
    // The slot is the agent's enumerator value, so the series come out in that order however the
    // report is sorted. A slot left empty means the agent has no row and gets no series.
    std::array<std::optional<ChartData::Series>, agents> perAgent;
    for (const auto& d : report.byDay) {
        const auto slot = static_cast<std::size_t>(d.agent);
        if (slot >= agents) continue;
        auto& s = perAgent[slot];
        // Each series starts with a zero for each bar, so days without usage need no row and the
        // series can be stacked index by index.
        if (!s) s = ChartData::Series{d.agent, std::vector<double>(std::size_t(bars), 0.0)};
        const qint64 bucket = bucketOf(calendar.date(d.day));
        if (bucket < 0 || bucket >= buckets) continue;  // before the range (a report of the day before)
        s->values[std::size_t(barOf(bucket))] += d.cost;
    }
    for (auto& s : perAgent)
        if (s) out.series.push_back(std::move(*s));
    // The axis must reach the tallest stack, not the largest single value, so the series are added
    // up bar by bar.
    for (int i = 0; i < bars; ++i) {
        double sum = 0;
        for (const auto& s : out.series) sum += s.values[std::size_t(i)];
        out.maxStack = std::max(out.maxStack, sum);
    }
    return out;
}

QStringList uniqueLabels(const QStringList& labels) {
    // A repeated or blank label gets a word joiner and its index in a fixed
    // number of binary digits written as zero-width characters: two suffixed
    // names of one length end alike only at one index, and a kept name holds
    // no word joiner, so every name differs and each is made once.
    constexpr QChar joiner(0x2060), zero(0x200B), one(0x200C);
    // Finds the fewest binary digits that can tell all the indices apart, with at least one: 30
    // labels need 5, since 16 is too few and 32 is enough.
    int width = 1;
    while ((qint64(1) << width) < labels.size()) ++width;
    QStringList out;
    out.reserve(labels.size());
    QSet<QString> kept;
    kept.reserve(labels.size());
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QString& label = labels[i];
        // Only the first use of a label is kept as it is. A label that already contains the joiner
        // is also given a suffix, because it could otherwise equal a name made below.
        if (!label.isEmpty() && !label.contains(joiner) && !kept.contains(label)) {
            kept.insert(label);
            out << label;
            continue;
        }
        QString name = label;
        name.reserve(label.size() + 1 + width);
        name += joiner;
        // Digits are written from the highest bit down: index 5 at width 5 is 00101, so zero,
        // zero, one, zero, one.
        for (int bit = width - 1; bit >= 0; --bit) name += (i >> bit) & 1 ? one : zero;
        out << name;
    }
    return out;
}

// Places each label that isn't blank under the middle of its bar, keeps it inside minX to maxX,
// and then thins the labels out evenly until neighbours are at least gap apart.
std::vector<AxisLabel> placeAxisLabels(const QStringList& labels, qreal plotLeft, qreal plotRight, qreal minX,
                                       qreal maxX, qreal top, const QFont& font, qreal gap) {
    const qsizetype bars = labels.size();
    // The negated comparison also rejects a plot edge that is NaN, besides an empty or reversed
    // plot as there may be before the first layout.
    if (bars == 0 || !(plotRight > plotLeft)) return {};
    const QFontMetricsF metrics(font);
    const qreal slot = (plotRight - plotLeft) / qreal(bars);
    std::vector<AxisLabel> marked;
    for (qsizetype i = 0; i < bars; ++i) {
        if (labels[i].isEmpty()) continue;
        const qreal w = std::ceil(metrics.horizontalAdvance(labels[i])) + 1;
        // The half puts the centre in the middle of the slot: a plot from 0 to 300 with 30 bars
        // has slots of 10, so bar 3 is centred at 35. A label 40 wide at centre 5 would start at
        // -15 and is moved to minX. If a label is wider than the bounds, its left edge wins.
        const qreal centre = plotLeft + (qreal(i) + 0.5) * slot;
        // Whole within the bounds: pushed in from an edge, never cut at it.
        const qreal x = std::max(minX, std::min(centre - w / 2, maxX - w));
        marked.push_back({int(i), labels[i], QRectF(x, top, w, std::ceil(metrics.height()))});
    }
    // Every m-th marked label, for the smallest m whose labels keep apart.
    for (std::size_t m = 1; m <= marked.size(); ++m) {
        std::vector<AxisLabel> shown;
        bool apart = true;
        // The rectangles tested are the ones already pushed in from the edges. With starts 30
        // apart, widths of 40 and a gap of 6, m = 1 fails because 46 > 30, while m = 2 passes
        // because the starts are then 60 apart.
        for (std::size_t j = 0; j < marked.size() && apart; j += m) {
            if (!shown.empty() && shown.back().rect.right() + gap > marked[j].rect.left()) apart = false;
            shown.push_back(marked[j]);
        }
        if (apart) return shown;
    }
    // Reached only when there is no marked label: with any, the largest m shows just the first
    // one, which has nothing to clash with.
    return {};
}

// Returns evenly spaced marks from zero up to the first one that reaches max, with a step of 1, 2,
// 2.5, 5 or 10 times a power of ten. A max of zero, or one that is not finite, uses a step of 1.
std::vector<double> axisMarks(double max) {
    double step = 1;
    if (max > 0 && std::isfinite(max)) {
        // A quarter of max is the smallest step allowed, which keeps the count low. For 7.3, raw
        // is 1.825, mag 1 and norm 1.825, so the step is 2 and the marks are 0, 2, 4, 6, 8. For
        // 0.9 the step is 0.25 and the marks end at 1.
        const double raw = max / 4;
        const double mag = std::pow(10.0, std::floor(std::log10(raw)));
        const double norm = raw / mag;
        step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10) * mag;
    }
    // The braces make one element with the value 0, not an empty vector. The loop's small
    // tolerance keeps rounding from adding a mark beyond a max that is already reached, each mark
    // is a multiple of the step so errors don't add up, and the limit of 50 ends the loop for an
    // infinite max.
    std::vector<double> marks{0};
    while (marks.back() < max - step * 1e-9 && marks.size() < 50) marks.push_back(double(marks.size()) * step);
    // A max of zero leaves only the zero mark; a second one gives the axis a range that isn't
    // empty.
    if (marks.size() == 1) marks.push_back(step);
    return marks;
}

// An amount of zero stands for no budget, which agrees with budgetLine.
QString presetLabel(double amount) { return amount == 0 ? QStringLiteral("No limit") : usd(amount); }

}  // namespace SpendRules

// MARK: - SpendChartView

SpendChartView::SpendChartView(QChart* chart, QStringList labels, QWidget* parent)
    : QChartView(chart, parent), labels_(std::move(labels)) {}

// Measuring in placeAxisLabels and painting in drawForeground both use this font; with different
// ones the measured rectangles would not fit the text.
QFont SpendChartView::labelFont() { return Style::font(10); }

// rebuildChart reserves this height as the chart's bottom margin, so it has to cover the gap and
// the text row that axisLabels places below the plot.
qreal SpendChartView::labelRowHeight() { return labelGap + std::ceil(QFontMetricsF(labelFont()).height()); }

std::vector<SpendRules::AxisLabel> SpendChartView::axisLabels() const {
    // The chart fills the scene from its origin, so its coordinates are the view's.
    const QRectF plot = chart()->plotArea();
    // Between the view's left edge and the plot's right one: the cost labels
    // stand to the right of the plot.
    return SpendRules::placeAxisLabels(labels_, plot.left(), plot.right(), 0, plot.right(), plot.bottom() + labelGap,
                                       labelFont());
}

// Draws the date labels over the scene, since the category axis has its own labels switched off.
// Their places are worked out from the plot area at each paint and so follow a resize.
void SpendChartView::drawForeground(QPainter* painter, const QRectF& rect) {
    QChartView::drawForeground(painter, rect);
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(labelFont());
    painter->setPen(Ink::tertiary());
    // The dates under the bars are written in the user's language and its direction.
    painter->setLayoutDirection(LocalDates::direction());
    for (const auto& label : axisLabels())
        painter->drawText(label.rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, label.text);
    painter->restore();
}

// MARK: - Stat

Stat::Stat(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    title_ = new Eyebrow(title, Ink::tertiary(), body);
    auto* value = new TabularText(Style::font(24, QFont::Light), Ink::primary(), Qt::AlignLeft, body);
    // The member is a plain widget pointer that holds a TabularText, a type private to this
    // source. The static casts in set, value and valueColor rely on this being the object stored.
    value_ = value;
    v->addWidget(title_);
    v->addWidget(value);
    auto* sub = new OneLineLabel(QString(), body);
    sub->setTextFormat(Qt::PlainText);
    sub->setFont(Style::font(11));
    QPalette pal = sub->palette();
    pal.setColor(QPalette::WindowText, Ink::tertiary());
    sub->setPalette(pal);
    sub_ = sub;
    v->addWidget(sub);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Card(body, 16, this));
    value->setObjectName(QStringLiteral("statValue"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Refreshes all parts of the tile at once. A tint equal to the secondary ink means no particular
// colour, so that one value cannot be used to colour a figure.
void Stat::set(const QString& title, const QString& value, const QString& sub, const QColor& tint) {
    title_->setText(title);
    auto* t = static_cast<TabularText*>(value_);
    t->setText(value);
    // The neutral tint shows the figure in the primary colour.
    t->setColor(tint == Ink::secondary() ? Ink::primary() : tint);
    sub_->setText(sub);
}

QString Stat::title() const { return title_->text(); }
QString Stat::value() const {
    return static_cast<TabularText*>(value_)->text();
}
QString Stat::sub() const { return sub_->text(); }
QColor Stat::valueColor() const {
    return static_cast<TabularText*>(value_)->color();
}

// MARK: - Breakdown

Breakdown::Breakdown(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(textLabel(title, Style::font(13, QFont::DemiBold), Ink::primary(), body));
    // The rows get a holder of their own, so that setRows can empty its layout without touching
    // the title.
    auto* listHolder = new QWidget(body);
    list_ = new QVBoxLayout(listHolder);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(10);
    v->addWidget(listHolder);
    v->addStretch(1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Card(body, 18, this));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Shows the dash placeholder until the first rows arrive.
    setRows({}, 0);
}

// Replaces all rows. The total is passed in rather than summed from the rows, so a shortened list
// still shows shares of the whole spend.
void Breakdown::setRows(std::vector<UsageRow> rows, double total) {
    rows_ = std::move(rows);
    total_ = total;
    // Taking an item out of a layout does not delete its widget, so both are deleted here.
    // Deleting the widget at once, not later, also keeps bars() from finding bars of the old rows.
    while (auto* item = list_->takeAt(0)) {
        if (auto* w = item->widget()) delete w;
        delete item;
    }
    QWidget* holder = list_->parentWidget();
    if (rows_.empty()) {
        list_->addWidget(textLabel(QStringLiteral("—"), Style::font(12.5), Ink::tertiary(), holder));
        return;
    }
    for (const auto& r : rows_) {
        auto* row = new QWidget(holder);
        auto* v = new QVBoxLayout(row);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(5);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* key = new OneLineLabel(oneLine(r.key, rowCharacters), row);  // a project or model named in the logs
        // The key comes from logs, so markup in it must appear as text.
        key->setTextFormat(Qt::PlainText);
        key->setFont(Style::font(12.5));
        line->addWidget(key, 1);
        auto* tok = new TabularText(Style::font(11), Ink::tertiary(), Qt::AlignRight, row);
        tok->setText(qs(RozuVadi::Format::tokens(SpendRules::tokens(r))) + QStringLiteral(" tok"));
        line->addWidget(tok, 0, Qt::AlignVCenter);
        auto* money = new TabularText(Style::font(12.5, QFont::Medium), Ink::primary(), Qt::AlignRight, row);
        money->setText(usd(SpendRules::cost(r)));
        // One fixed width for all amounts makes them a column, and the token counts to their left
        // end at the same edge in each row.
        money->setFixedWidth(74);
        line->addWidget(money, 0, Qt::AlignVCenter);
        v->addLayout(line);
        v->addWidget(new ShareBar(SpendRules::cost(r), total, row));
        list_->addWidget(row);
    }
}

std::vector<QWidget*> Breakdown::bars() const {
    std::vector<QWidget*> out;
    for (auto* w : findChildren<QWidget*>(QStringLiteral("shareBar"))) out.push_back(w);
    return out;
}

// MARK: - BudgetPicker

BudgetPicker::BudgetPicker(const QString& title, std::vector<double> values, std::function<double()> get,
                           std::function<void(double)> set, QWidget* parent)
    : QWidget(parent), values_(std::move(values)), get_(std::move(get)), set_(std::move(set)) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(textLabel(title, Style::font(12.5), Ink::secondary(), this));
    combo_ = new QComboBox(this);
    combo_->setObjectName(title);
    combo_->setFixedWidth(120);
    combo_->setFont(Style::font(12.5));
    // Item i of the combo box is values_[i]. The activated handler and sync depend on that, so the
    // items must keep the order of the vector.
    for (double v : values_) combo_->addItem(SpendRules::presetLabel(v));
    combo_->setAccessibleName(title);
    KeyFocus::attach(combo_, {KeyFocus::rounded(4), [this] { combo_->showPopup(); }});
    h->addWidget(combo_);
    // The activated signal is sent for a user's choice and not for setCurrentIndex, so sync can
    // move the selection without writing the budget back.
    connect(combo_, &QComboBox::activated, this, [this](int i) {
        if (i >= 0 && size_t(i) < values_.size()) set_(values_[size_t(i)]);
    });
    sync();
}

// Selects the preset exactly equal to the current budget. A budget that is not among the presets
// leaves the index at -1, so the box shows no choice rather than a wrong one.
void BudgetPicker::sync() {
    const double v = get_();
    int index = -1;
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (values_[i] == v) index = int(i);
    combo_->setCurrentIndex(index);
}

// MARK: - RangePicker

RangePicker::RangePicker(QWidget* parent) : QWidget(parent) {
    setFixedSize(280, 24);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("rangePicker"));
    // Each segment is a stop of the keyboard; Space and Return choose it.
    auto segment = [this] { return allUsageRanges[size_t(keySegment_)]; };
    // The three callbacks give the shape of the focus ring, choose the focused segment, and move
    // between segments. Moving changes only keySegment_; the value stays as it is until the
    // segment is chosen.
    KeyFocus::attach(this, {[this, segment](const QWidget&) {
                                return Style::continuousRect(QRectF(segmentRect(segment())), 5);
                            },
                            [this, segment] {
                                setValue(segment());
                                Q_EMIT chosen(segment());
                            },
                            [this](bool forward) {
                                const int next = keySegment_ + (forward ? 1 : -1);
                                // Past either end the segment is left unchanged and false reports
                                // that there was nowhere to move, so keySegment_ remains a valid
                                // index.
                                if (next < 0 || next >= int(allUsageRanges.size())) return false;
                                keySegment_ = next;
                                KeyFocus::of(this)->updateRing();
                                return true;
                            }});
}

// Focus that arrives in another way, such as by a click or when the window becomes active, keeps
// the segment it had.
void RangePicker::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // Coming in with Tab starts at the first segment, with Shift+Tab at the last.
    if (e->reason() == Qt::TabFocusReason) keySegment_ = 0;
    else if (e->reason() == Qt::BacktabFocusReason) keySegment_ = int(allUsageRanges.size()) - 1;
    KeyFocus::of(this)->updateRing();
}

// Changes the shown value without emitting chosen, so reload can set it from the model without
// starting another rebuild.
void RangePicker::setValue(UsageRange r) {
    if (r == value_) return;
    value_ = r;
    update();
}

// Uses the enumerator's number as the position, so the ranges must be numbered from 0 in display
// order. At a width of 280 a segment is (280 - 4) / 4 = 69 wide, and the one numbered 2 starts at
// 2 + 2 * 69 = 140.
QRect RangePicker::segmentRect(UsageRange r) const {
    const int i = int(r);
    const qreal w = (width() - 4) / 4.0;
    return QRectF(2 + i * w, 2, w, height() - 4).toRect();
}

void RangePicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Style::continuousRect(QRectF(rect()), 7), QColor(255, 255, 255, qRound(0.07 * 255)));
    for (UsageRange r : allUsageRanges) {
        const QRectF seg = QRectF(segmentRect(r));
        const bool on = r == value_;
        if (on) p.fillPath(Style::continuousRect(seg, 5), QColor(255, 255, 255, qRound(0.2 * 255)));
        p.setFont(Style::font(12, on ? QFont::Medium : QFont::Normal));
        p.setPen(on ? Ink::primary() : Ink::secondary());
        p.drawText(seg, Qt::AlignCenter, qs(toString(r)));
    }
}

// Tests the same rectangles that paintEvent draws, so a press on the 2-pixel border chooses
// nothing. Pressing the range already chosen still emits chosen, which asks the model for a fresh
// report.
void RangePicker::mousePressEvent(QMouseEvent* e) {
    for (UsageRange r : allUsageRanges)
        if (segmentRect(r).contains(e->position().toPoint())) {
            setValue(r);
            Q_EMIT chosen(r);
            return;
        }
}

// MARK: - SpendScreen

SpendScreen::SpendScreen(AppModel& model, QWidget* parent) : SpendScreen(model, Options{}, parent) {}

SpendScreen::SpendScreen(AppModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("spendScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::canvas());
    setPalette(pal);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(true);
    // The viewport paints its own background, so it needs the canvas colour as well as the screen.
    scroll->viewport()->setPalette(pal);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(24, 22, 24, 28);
    v->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->addWidget(new ScreenTitle(QStringLiteral("Spend"),
                                      QStringLiteral("What your agents’ usage would cost at API prices."), page),
                      1, Qt::AlignBottom);
    range_ = new RangePicker(page);
    header->addWidget(range_, 0, Qt::AlignBottom);
    connect(range_, &RangePicker::chosen, this, [this](UsageRange r) {
        // The range is set before the rebuild is requested, so that the new report can be made for
        // it.
        model_.setRange(r);
        model_.rebuildReport();
    });
    v->addLayout(header);

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(12);
    // reload addresses these tiles by index, so their number and order must match it. The first
    // title is only a placeholder, which reload replaces with the name of the range.
    for (const char* t : {"Today", "Today", "Tokens", "Per day"}) {
        auto* s = new Stat(QString::fromUtf8(t), page);
        stats_.push_back(s);
        tiles->addWidget(s, 1);
    }
    v->addLayout(tiles);

    chartBox_ = new QWidget;
    chartLayout_ = new QVBoxLayout(chartBox_);
    chartLayout_->setContentsMargins(0, 0, 0, 0);
    chartLayout_->setSpacing(12);
    chartTitle_ = textLabel(SpendRules::chartTitle(SpendRules::ChartUnit::day), Style::font(13, QFont::DemiBold),
                            Ink::primary(), chartBox_);
    chartTitle_->setObjectName(QStringLiteral("chartTitle"));
    chartLayout_->addWidget(chartTitle_);
    // This label stays in the layout for good; rebuildChart shows it or hides it depending on
    // whether there is a series.
    emptyChart_ = textLabel(QStringLiteral("No usage in this range yet."), Style::font(12), Ink::tertiary(), chartBox_);
    emptyChart_->setFixedHeight(180);
    emptyChart_->setAlignment(Qt::AlignCenter);
    chartLayout_->addWidget(emptyChart_);
    v->addWidget(new Card(chartBox_, 18, page));

    auto* pair = new QHBoxLayout;
    pair->setSpacing(12);
    byAgent_ = new Breakdown(QStringLiteral("By agent"), page);
    byModel_ = new Breakdown(QStringLiteral("By model"), page);
    pair->addWidget(byAgent_, 1, Qt::AlignTop);
    pair->addWidget(byModel_, 1, Qt::AlignTop);
    v->addLayout(pair);
    byProject_ = new Breakdown(QStringLiteral("By project"), page);
    v->addWidget(byProject_);

    auto* budgets = new QWidget;
    auto* bv = new QVBoxLayout(budgets);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->setSpacing(12);
    bv->addWidget(textLabel(QStringLiteral("Budgets"), Style::font(13, QFont::DemiBold), Ink::primary(), budgets));
    bv->addWidget(
        textLabel(QStringLiteral("The notch warns at 80% and 100%."), Style::font(12), Ink::tertiary(), budgets));
    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(24);
    // Each picker reads and writes the model through its two functions and keeps no budget itself,
    // so sync can at any time bring it back in line with the model.
    daily_ = new BudgetPicker(
        QStringLiteral("Daily"), SpendRules::dailyPresets, [this] { return model_.dailyBudget(); },
        [this](double v) { model_.setDailyBudget(v); }, budgets);
    weekly_ = new BudgetPicker(
        QStringLiteral("Weekly"), SpendRules::weeklyPresets, [this] { return model_.weeklyBudget(); },
        [this](double v) { model_.setWeeklyBudget(v); }, budgets);
    pickers->addWidget(daily_);
    pickers->addWidget(weekly_);
    pickers->addStretch(1);
    bv->addLayout(pickers);
    v->addWidget(new Card(budgets, 18, page));

    auto* footer = textLabel(QStringLiteral("On a Claude or ChatGPT plan you aren’t billed per token. These are what "
                                            "the same usage would cost on the API."),
                             Style::font(11.5), Ink::tertiary(), page);
    footer->setWordWrap(true);
    v->addWidget(footer);
    v->addStretch(1);
    // The page goes into the scroll area only now, because Qt asks for its layout to be in place
    // before setWidget. From here the scroll area owns it.
    scroll->setWidget(page);

    // One change in the model may send several of these signals, so they go through scheduleReload
    // and not straight to reload.
    for (auto signal : {&AppModel::reportChanged, &AppModel::rangeChanged, &AppModel::todayTotalChanged,
                        &AppModel::dailyBudgetChanged, &AppModel::weeklyBudgetChanged, &AppModel::estimatorChanged})
        connect(&model_, signal, this, [this] { scheduleReload(); });
    // The day count and the chart's days follow the calendar.
    auto* clock = new QTimer(this);
    // Checking once a minute means a new day shows within about a minute of midnight, even when no
    // usage comes in. The date comparison keeps the other ticks from reloading.
    clock->setInterval(60000);
    connect(clock, &QTimer::timeout, this, [this] {
        if (options_.calendar.date(now()) != shownDay_) reload();
    });
    clock->start();
    // Called directly rather than queued, so the page has its figures before the event loop runs
    // again.
    reload();
}

// A clock given in the options takes the place of the bridge's time, which fixes the day for the
// whole page.
Time SpendScreen::now() const { return options_.now ? options_.now() : RozuVadi::Bridge::currentTime(); }

// The first call queues a reload for the next turn of the event loop and later calls before then
// return at once. Since the timer has this screen as its context, a screen destroyed in the
// meantime is not reloaded.
void SpendScreen::scheduleReload() {
    if (reloadQueued_) return;
    reloadQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the reload, so a signal that arrives while it runs queues another one
        // instead of being lost.
        reloadQueued_ = false;
        reload();
    });
}

// Null while there is no usage to draw, so callers have to check it.
QChart* SpendScreen::chart() const { return chartView_ ? chartView_->chart() : nullptr; }

void SpendScreen::reload() {
    // The time is read once, so the day count, the chart and shownDay_ agree even if midnight
    // passes during the reload.
    const Time t = now();
    shownDay_ = options_.calendar.date(t);
    // The picker shows the range chosen; the figures that of the report shown,
    // until the chosen range's report (built off the main thread) arrives.
    const UsageReport& report = model_.report();
    const UsageRange range = model_.reportRange();
    range_->setValue(model_.range());
    const int n = SpendRules::dayCount(range, report, t, options_.calendar);
    const UsageRow& total = report.total;
    const double totalCost = SpendRules::cost(total);

    stats_[0]->set(SpendRules::rangeTitle(range), usd(totalCost), SpendRules::requestsLine(total.requests),
                   Ink::secondary());
    // This tile takes the model's running total for today, not the report, so it does not depend
    // on the chosen range.
    stats_[1]->set(QStringLiteral("Today"), usd(model_.todayTotal()),
                   SpendRules::budgetLine(model_.todayTotal(), model_.dailyBudget()),
                   budgetTint(model_));
    stats_[2]->set(QStringLiteral("Tokens"), qs(RozuVadi::Format::tokens(SpendRules::tokens(total))),
                   SpendRules::cacheLine(total), Ink::secondary());
    // The day count is at least 1, so this never divides by zero. Days without usage count too: 30
    // spent within a 7-day range is divided by 7.
    stats_[3]->set(QStringLiteral("Per day"), usd(totalCost / n), SpendRules::averageLine(n), Ink::secondary());

    rebuildChart(SpendRules::chartData(range, report, t, options_.calendar));

    byAgent_->setRows(report.byAgent, totalCost);
    // Copied because the report is const and the keys are about to be replaced by display names.
    std::vector<UsageRow> models = report.byModel;
    for (auto& r : models) r.key = RozuVadi::Estimator::displayName(r.key);
    byModel_->setRows(std::move(models), totalCost);
    // Keeps at most the first 12 projects, in the report's order. The minimum stops the end
    // iterator from passing the end of a shorter list.
    std::vector<UsageRow> projects(report.byProject.begin(),
                                   report.byProject.begin() + std::min<std::ptrdiff_t>(12, report.byProject.size()));
    byProject_->setRows(std::move(projects), totalCost);
    daily_->sync();
    weekly_->sync();
}

void SpendScreen::rebuildChart(const SpendRules::ChartData& data) {
    // Every refresh republishes the report; an unchanged chart is left alone.
    if (shownChart_ && *shownChart_ == data) return;
    // Stored before the early return for empty data, so an empty chart is also recognised as
    // unchanged next time.
    shownChart_ = data;
    chartTitle_->setText(SpendRules::chartTitle(data.unit));
    // The old view leaves the layout at once and is deleted later from the event loop. The
    // pointers are cleared because empty data returns before new ones are made, and chart() tests
    // for null.
    if (chartView_) {
        chartLayout_->removeWidget(chartView_);
        chartView_->deleteLater();
        chartView_ = nullptr;
    }
    if (legend_) {
        chartLayout_->removeWidget(legend_);
        legend_->deleteLater();
        legend_ = nullptr;
    }
    const bool empty = data.series.empty();
    emptyChart_->setVisible(empty);
    if (empty) return;

    auto* chart = new QChart;
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setBackgroundRoundness(0);
    // Room for the top mark's label above, and for the date labels below.
    chart->setMargins(QMargins(0, 8, 0, qCeil(SpendChartView::labelRowHeight())));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->hide();

    auto* series = new QStackedBarSeries;
    series->setBarWidth(0.7);
    for (const auto& s : data.series) {
        auto* set = new QBarSet(qs(std::string(RozuVadi::toString(s.agent))));
        for (double v : s.values) set->append(v);
        set->setColor(agentColor(s.agent));
        set->setBorderColor(Qt::transparent);
        set->setPen(Qt::NoPen);
        series->append(set);
    }
    // The series has to be in the chart before an axis can be attached to it, and the same holds
    // for each axis, so the add calls come before attachAxis. The chart owns the series and the
    // axes from then on.
    chart->addSeries(series);

    // The category axis drops a repeated name, and the stride leaves many blank labels. Without
    // unique names there would be fewer categories than bars.
    const QStringList categories = SpendRules::uniqueLabels(data.labels);
    auto* x = new QBarCategoryAxis;
    x->append(categories);
    x->setGridLineVisible(false);
    x->setLineVisible(false);
    x->setLabelsVisible(false);  // the view draws them whole
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);

    const auto marks = SpendRules::axisMarks(data.maxStack);
    auto* y = new QCategoryAxis;
    y->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const double step = marks.size() > 1 ? marks[1] - marks[0] : 1;
    // Each mark is the upper end of a category, so the one ending at 0 needs a start below it: for
    // marks 0, 2, 4 the start is -2. The range set afterwards begins at 0 and hides that part.
    y->setStartValue(-step);
    for (double m : marks) y->append(usd(m), m);
    // For a finite maximum the last mark is at or above the tallest stack, apart from rounding, so
    // no bar is cut at the top.
    y->setRange(0, marks.back());
    y->setLineVisible(false);
    y->setGridLineColor(Win::stroke());
    y->setLabelsFont(Style::font(10));
    y->setLabelsColor(Ink::tertiary());
    chart->addAxis(y, Qt::AlignRight);
    series->attachAxis(y);

    legend_ = legendRow(data, chartBox_);
    legend_->setObjectName(QStringLiteral("chartLegend"));
    chartLayout_->addWidget(legend_);
    // The view gets the original labels, not the unique names, so the invisible suffixes are not
    // drawn and blank labels are skipped. It takes ownership of the chart.
    chartView_ = new SpendChartView(chart, data.labels, chartBox_);
    chartView_->setObjectName(QStringLiteral("spendChart"));
    chartView_->setRenderHint(QPainter::Antialiasing);
    chartView_->setFrameShape(QFrame::NoFrame);
    // A picture: neither a click nor the keyboard does anything with it.
    chartView_->setFocusPolicy(Qt::NoFocus);
    chartView_->setBackgroundBrush(Win::card());
    // Legend, spacing and chart together come to 220. The 12 repeats the spacing set on
    // chartLayout_, so the two must change together; a legend 14 high leaves 194 for the chart.
    chartView_->setFixedHeight(220 - 12 - legend_->sizeHint().height());
    chartLayout_->addWidget(chartView_);
}

}  // namespace Tollbeam
