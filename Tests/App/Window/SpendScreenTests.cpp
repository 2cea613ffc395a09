/*
 * Checks the spend screen from its arithmetic up to its pixels: day counts, budget lines, chart
 * data and axis label placement as plain functions, then the built screen with its tiles, chart,
 * pickers and keyboard order. Reports are made by hand with sums that agree, handed to the model,
 * and read back from the widgets once pending updates have run. The range has to be set before the
 * report, because the figures take the range that is current when a report arrives. Clock and
 * calendar are injected and fixed in Berlin, so day boundaries do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QFontMetricsF>
#include <QSet>
#include <QStackedBarSeries>
#include <QTest>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "KeyFocusTestSupport.hpp"
#include "Controls/BudgetTint.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Window/SessionViews.hpp"
#include "Window/SpendScreen.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::Agent;
using RozuVadi::UsageReport;
using RozuVadi::UsageRow;
using SessionRules::Calendar;

namespace {

// Shared by the time helper and the calendars given to the code under test, so both sides agree on
// where a day begins.
const QTimeZone berlin("Europe/Berlin");

// Turns Berlin wall-clock time into a point in time: 15:00 on 16 December 2026 is 14:00 UTC, since
// winter time is one hour ahead.
Time atZone(int y, int mo, int d, int h, int mi) {
    return Time(std::chrono::milliseconds(QDateTime(QDate(y, mo, d), QTime(h, mi), berlin).toMSecsSinceEpoch()));
}

// The tokens are the same for whatever key is given, so the derived figures can be worked out
// once: 1000 + 3000 + 500 = 4500 tokens, and 3000 of 4000 input tokens, or 75 %, from the cache.
// The cost is put into the output part alone, which makes it the row's whole cost.
UsageRow row(std::string key, double cost, std::int64_t requests = 1) {
    UsageRow r;
    r.key = std::move(key);
    r.cost.output = cost;
    r.tokens.uncachedInput = 1000;
    r.tokens.cacheRead = 3000;
    r.tokens.output = 500;
    r.tokens.reasoning = 77;  // never counted
    r.requests = requests;
    return r;
}

UsageReport::DayCost day(Time at, Agent agent, double cost) { return {at, agent, cost}; }

// The report of a week: two agents on three of its days.
UsageReport weekReport() {
    // The breakdowns agree with the total, so the same report serves tiles and chart: agents 18.25
    // + 5.25, projects 14 + 6.5 + 3 and the day entries each add up to 23.5. The days run from 10
    // to 16 December, the first and last day of the seven-day window. Keep these sums in step when
    // changing a number.
    UsageReport r;
    r.total = row("total", 23.5, 37);
    r.byAgent = {row("Claude Code", 18.25), row("Codex", 5.25)};
    r.byModel = {row("claude-opus-4-5", 12), row("claude-sonnet-4-5", 6.25), row("gpt-5-codex", 5.25)};
    r.byProject = {row("tollbeam", 14), row("site", 6.5), row("lab", 3)};
    r.byDay = {day(atZone(2026, 12, 10, 0, 0), Agent::claudeCode, 4), day(atZone(2026, 12, 10, 0, 0), Agent::codex, 1.5),
               day(atZone(2026, 12, 13, 0, 0), Agent::claudeCode, 8.25),
               day(atZone(2026, 12, 16, 0, 0), Agent::claudeCode, 6), day(atZone(2026, 12, 16, 0, 0), Agent::codex, 3.75)};
    return r;
}

// The time zone comes first so that it is in force before the engine and model are built, and is
// given back after they are gone.
struct SpendFixture {
    ScopedTZ tz{"Europe/Berlin"};
    FixtureEngine engine;
    AppModel model{inlineOptions(engine.engine)};
    Time now = atZone(2026, 12, 16, 15, 0);

    // Clears budgets at the start as well, in case a test without this fixture left some in the
    // shared defaults.
    SpendFixture() {
        model.setDailyBudget(0);
        model.setWeeklyBudget(0);
    }
    // Budgets are stored in the defaults: leave none behind for later tests.
    ~SpendFixture() {
        model.setDailyBudget(0);
        model.setWeeklyBudget(0);
    }

    std::unique_ptr<SpendScreen> screen() {
        SpendScreen::Options o;
        // The clock reads the fixture's field through the captured pointer, so the fixture has to
        // outlive the screen. The tests get this by declaring the screen after the fixture, since
        // locals are destroyed in reverse order.
        o.now = [this] { return now; };
        o.calendar = Calendar{berlin};
        auto s = std::make_unique<SpendScreen>(model, o);
        s->resize(1120, 740);
        return s;
    }
};

}  // namespace

TEST(SpendRules, DayCountIsAtLeastOneAndAllStartsAtTheEarliestDay) {
    ScopedTZ tz("Europe/Berlin");
    const Calendar cal{berlin};
    const Time now = atZone(2026, 12, 16, 15, 0);
    UsageReport empty;
    UsageReport onlyToday;
    onlyToday.byDay = {day(atZone(2026, 12, 16, 0, 0), Agent::codex, 1)};
    UsageReport threeDaysAgo;
    // The later day is listed first on purpose: the earliest day must be searched for, not taken
    // from the front of the list.
    threeDaysAgo.byDay = {day(atZone(2026, 12, 15, 0, 0), Agent::codex, 1),
                          day(atZone(2026, 12, 13, 0, 0), Agent::claudeCode, 1)};
    EXPECT_EQ(SpendRules::dayCount(UsageRange::today, empty, now, cal), 1);
    EXPECT_EQ(SpendRules::dayCount(UsageRange::week, empty, now, cal), 7);
    EXPECT_EQ(SpendRules::dayCount(UsageRange::month, empty, now, cal), 30);
    // An empty report has no earliest day, yet the count is still 1, which keeps the daily average
    // from dividing by zero.
    EXPECT_EQ(SpendRules::dayCount(UsageRange::all, empty, now, cal), 1);
    EXPECT_EQ(SpendRules::dayCount(UsageRange::all, onlyToday, now, cal), 1);
    // Both ends count: 13, 14, 15 and 16 December make 4 days.
    EXPECT_EQ(SpendRules::dayCount(UsageRange::all, threeDaysAgo, now, cal), 4);
    // A month across the end of summer time still counts its days.
    const Time autumn = atZone(2026, 11, 2, 0, 30);
    // The thirty days from 4 October to 2 November include 25 October, which has 25 hours in
    // Berlin. Counting calendar days gives 30, while elapsed time is not a whole multiple of 24
    // hours.
    EXPECT_EQ(SpendRules::dayCount(UsageRange::month, empty, autumn, cal), 30);

    EXPECT_EQ(SpendRules::averageLine(1), "average over 1 day");
    EXPECT_EQ(SpendRules::averageLine(7), "average over 7 days");
    EXPECT_EQ(SpendRules::rangeTitle(UsageRange::today), "Today");
    EXPECT_EQ(SpendRules::rangeTitle(UsageRange::week), "Last 7 days");
    EXPECT_EQ(SpendRules::rangeTitle(UsageRange::month), "Last 30 days");
    EXPECT_EQ(SpendRules::requestsLine(1), "1 requests");
}

TEST(SpendRules, BudgetLineTintCacheShareAndBars) {
    struct Case {
        double spent, budget;
        const char* line;
        QColor tint;
    } cases[] = {
        {10, 0, "No budget set", Ink::secondary()},
        {10, 20, "50% of $20.00", Ink::secondary()},
        {16, 20, "80% of $20.00", Ink::warn()},
        {20, 20, "100% of $20.00", Ink::over()},
        {0.25, 200, "0% of $200.00", Ink::secondary()},
        {1e300, 1e-300, "1000000000000000% of $0.0000", Ink::over()},  // clamped, not undefined
    };
    // The table pins the tint at the edges: 50 % is still neutral, exactly 80 % already warns and
    // exactly 100 % counts as over. 0.25 of 200 is 0.125 %, which is written as 0 %.
    for (const auto& c : cases) {
        EXPECT_EQ(SpendRules::budgetLine(c.spent, c.budget), c.line);
        EXPECT_EQ(budgetTint(c.spent, c.budget), c.tint) << c.line;
    }
    UsageRow none;
    // A row without tokens has no input to divide by and must read 0 %.
    EXPECT_EQ(SpendRules::cacheLine(none), "0% read from cache");
    // The share is taken of input alone: 3000 / (1000 + 3000) = 75 %. With the 500 output tokens
    // in the divisor it would be about 67 %.
    EXPECT_EQ(SpendRules::cacheLine(row("t", 1)), "75% read from cache");
    EXPECT_EQ(SpendRules::tokens(row("t", 1)), 4500) << "reasoning is not added";

    // The arguments are the full width, the value and the largest value. A zero value and a zero
    // maximum both end at the 2-point minimum, the latter without a division by zero; 5 of 10
    // gives half of 300.
    EXPECT_EQ(SpendRules::barWidth(300, 0, 10), 2);
    EXPECT_EQ(SpendRules::barWidth(300, 5, 0), 2);
    EXPECT_EQ(SpendRules::barWidth(300, 5, 10), 150);
    EXPECT_EQ(SpendRules::labelStride(7), 1);
    // With a stride of 3, thirty days carry ten written labels; seven days are few enough for one
    // each.
    EXPECT_EQ(SpendRules::labelStride(30), 3);
    // The top mark is rounded up past the tallest stack: 9.75 leads to steps of 2.5 ending at 10,
    // so the highest bar stays inside the plot.
    EXPECT_EQ(SpendRules::axisMarks(9.75), (std::vector<double>{0, 2.5, 5, 7.5, 10}));
}

TEST(SpendRules, ChartHasADayPerColumnAndASeriesPerAgent) {
    ScopedTZ tz("Europe/Berlin");
    const Calendar cal{berlin};
    const Time now = atZone(2026, 12, 16, 15, 0);
    const auto data = SpendRules::chartData(UsageRange::week, weekReport(), now, cal);
    ASSERT_EQ(data.days.size(), 7u);
    // The window ends on the day of "now" and includes it, so seven days back from 16 December
    // start on the 10th.
    EXPECT_EQ(data.days.front(), QDate(2026, 12, 10));
    EXPECT_EQ(data.labels.front(), "Dec 10");
    ASSERT_EQ(data.series.size(), 2u);
    EXPECT_EQ(data.series[0].agent, Agent::claudeCode);
    // Days without spend are filled with zero, which keeps index and date in step: position 3 is
    // 13 December, with 8.25. The bars would slide under wrong dates if gaps were left out.
    EXPECT_EQ(data.series[0].values, (std::vector<double>{4, 0, 0, 8.25, 0, 0, 6}));
    EXPECT_EQ(data.series[1].values, (std::vector<double>{1.5, 0, 0, 0, 0, 0, 3.75}));
    // The tallest stack is the sum over agents on one day, 6 + 3.75 on 16 December. It beats the
    // largest single value, 8.25 on the 13th.
    EXPECT_EQ(data.maxStack, 9.75);

    const auto month = SpendRules::chartData(UsageRange::month, weekReport(), now, cal);
    ASSERT_EQ(month.labels.size(), 30u);
    EXPECT_EQ(month.labels[0], "Nov 17");
    // Skipped labels are empty strings and not missing entries, so a label's index remains the
    // index of its bar.
    EXPECT_EQ(month.labels[1], "");
    EXPECT_EQ(month.labels[3], "Nov 20");
}

TEST(SpendRules, AxisDatesAreWrittenTheWayTheLocaleWritesThem) {
    ScopedTZ tz("Europe/Berlin");
    const Calendar cal{berlin};
    const Time now = atZone(2026, 12, 16, 15, 0);
    EXPECT_EQ(SpendRules::chartData(UsageRange::week, weekReport(), now, cal).labels.front(), "Dec 10");
    EXPECT_EQ(LocalDates::monthYear(QDate(2026, 12, 1)), "Dec 2026");
    // From here to the end of the test German formatting applies; the English checks have to come
    // before this line. The input is unchanged, so the difference in the labels comes from the
    // locale alone.
    AppTestSupport::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    const auto week = SpendRules::chartData(UsageRange::week, weekReport(), now, cal);
    EXPECT_EQ(week.labels.front(), "10. Dez.");
    EXPECT_EQ(week.labels.back(), "16. Dez.");
    EXPECT_EQ(LocalDates::monthYear(QDate(2026, 12, 1)), "Dez. 2026");
}

// A category axis in Qt Charts refuses a category it already has, so repeated or blank labels
// would lose bars. The names must therefore differ while looking the same as the labels they came
// from.
TEST(SpendRules, UniqueLabelsKeepWhatShowsAndDifferEverywhere) {
    // Mixes the ways a clash can arise: several blanks, and two dates that each occur twice.
    const QStringList labels{"Dec 1", "", "", "Dec 4", "Dec 1", "", "Dec 4", "2025"};
    const QStringList names = SpendRules::uniqueLabels(labels);
    ASSERT_EQ(names.size(), labels.size());
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        QString shown = names[i];
        // Word joiner, zero-width space and zero-width non-joiner take up no visible room.
        // Stripping them must give back exactly the label a reader sees.
        shown.remove(QChar(0x2060)).remove(QChar(0x200B)).remove(QChar(0x200C));
        EXPECT_EQ(shown, labels[i]) << i;
    }
    EXPECT_EQ(names[0], "Dec 1") << "a first label is kept as it is";
    // Long lists too: every name is made once, with a suffix of a few characters.
    QStringList blanks;
    for (int i = 0; i < 5000; ++i) blanks << QString();
    const QStringList many = SpendRules::uniqueLabels(blanks);
    EXPECT_EQ(QSet<QString>(many.begin(), many.end()).size(), 5000);
    // Thirteen binary digits are enough to number 5000 names, as 4096 < 5000 <= 8192. The bound
    // allows those and one more character, so a suffix that grew by one character per repeat would
    // fail by far.
    EXPECT_LE(many.back().size(), 1 + 13);
}

TEST(SpendRules, AxisLabelsAreWholeApartAndUnderTheirBars) {
    const QFont font = SpendChartView::labelFont();
    const QFontMetricsF metrics(font);
    // Thirty days, a label every third.
    QStringList labels;
    // Labels stand at bars 0, 3, 6 up to 27, the pattern a thirty-day chart has.
    for (int i = 0; i < 30; ++i) labels << (i % 3 == 0 ? QStringLiteral("Nov %1").arg(i + 1) : QString());
    struct Case {
        const char* name;
        qreal plotLeft, plotRight;
        int every;  // bars between shown labels
    } cases[] = {
        {"room for all", 40, 640, 3},
        {"narrow: every third one", 0, 200, 9},
        {"very narrow: every sixth one", 0, 90, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plot's edges come first, then the limits the labels must stay within, then the top
        // of the label line. In the first case the limits start 40 points left of the plot, which
        // gives the first label room to reach out past its bar.
        const auto shown = SpendRules::placeAxisLabels(labels, c.plotLeft, c.plotRight, 0, c.plotRight, 100, font);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().bar, 0);
        // The width of one bar's slot explains the expected spacing. At 600 points a slot is 20,
        // so labels three bars apart have 60 points each; at 200 points three bars are just 20
        // apart, and going to nine restores 60.
        const qreal slot = (c.plotRight - c.plotLeft) / 30;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto& l = shown[i];
            // Thinning has to stay even: the shown labels sit at multiples of one step, starting
            // at bar 0, with no irregular gap.
            EXPECT_EQ(l.bar, int(i) * c.every);
            EXPECT_EQ(l.text, labels[l.bar]);
            EXPECT_GE(l.rect.width(), metrics.horizontalAdvance(l.text)) << "drawn whole";
            EXPECT_GE(l.rect.left(), 0);
            EXPECT_LE(l.rect.right(), c.plotRight);
            EXPECT_EQ(l.rect.top(), 100);
            if (i > 0) EXPECT_GE(l.rect.left(), shown[i - 1].rect.right() + 8) << "apart";
            // Centred under its bar, unless pushed in from an edge.
            const qreal centre = c.plotLeft + (l.bar + 0.5) * slot;
            // A label touching a limit is exempt, because near an edge staying whole counts for
            // more than being centred. With slots 3 points wide, for instance, the first bar's
            // centre is just 1.5 points from the left.
            if (l.rect.left() > 0 && l.rect.right() < c.plotRight)
                EXPECT_NEAR(l.rect.center().x(), centre, 0.01) << l.text.toStdString();
        }
    }
    EXPECT_TRUE(SpendRules::placeAxisLabels({}, 0, 100, 0, 100, 0, font).empty());
    // A plot of zero width, as before the first layout, gives no labels and no error.
    EXPECT_TRUE(SpendRules::placeAxisLabels(labels, 50, 50, 0, 50, 0, font).empty()) << "no plot yet";
}

TEST(SpendScreen, ChartDatesAreDrawnWholeAt30DaysAnd57Years) {
    SpendFixture f;  // now: 16 Dec 2026
    // The default time is the epoch, so this report spans 1970 to 2026, which is 57 yearly bars.
    // Labels then fall on every seventh year, and 1970 + 8 × 7 lands exactly on 2026.
    UsageReport years;
    years.total = row("total", 3, 2);
    years.byDay = {day(Time{}, Agent::claudeCode, 1), day(atZone(2026, 12, 16, 0, 0), Agent::codex, 2)};
    struct Case {
        const char* name;
        UsageRange range;
        UsageReport report;
        QStringList texts;
    } cases[] = {
        {"30 days", UsageRange::month, weekReport(),
         {"Nov 17", "Nov 20", "Nov 23", "Nov 26", "Nov 29", "Dec 2", "Dec 5", "Dec 8", "Dec 11", "Dec 14"}},
        {"57 years", UsageRange::all, years,
         {"1970", "1977", "1984", "1991", "1998", "2005", "2012", "2019", "2026"}},
    };
    // The screen beside the sidebar, in the default window and the smallest one.
    for (int width : {1120 - 237, 940 - 237}) {
        // The widths are 883 and 703 points, what is left of the window beside the sidebar. The
        // same texts are expected at both, so none may be dropped in the smaller window.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            f.model.setRange(c.range);
            f.model.setReport(c.report);
            auto screen = f.screen();
            screen->resize(width, 600);
            screen->show();
            // Lets queued updates and layout work run first; the label positions read below depend
            // on the final plot area.
            drainMain();
            const QImage image = AppTestSupport::render(screen.get(), QSize(width, 600));
            AppTestSupport::save(image, QStringLiteral("spend-chart-%1-%2").arg(c.name).arg(width).replace(' ', '-'));
            SpendChartView* view = screen->chartView();
            ASSERT_TRUE(view);
            auto* x = qobject_cast<QBarCategoryAxis*>(screen->chart()->axes(Qt::Horizontal).value(0));
            ASSERT_TRUE(x);
            // The axis still provides the bar positions, but the dates are drawn by the chart view
            // from its own list of placed labels.
            EXPECT_FALSE(x->labelsVisible()) << "the category axis would cut them";

            const auto labels = view->axisLabels();
            QStringList texts;
            for (const auto& l : labels) texts << l.text;
            EXPECT_EQ(texts, c.texts);
            const QFontMetricsF metrics(SpendChartView::labelFont());
            const QRectF plot = screen->chart()->plotArea();
            for (std::size_t i = 0; i < labels.size(); ++i) {
                const auto& l = labels[i];
                EXPECT_GE(l.rect.width(), metrics.horizontalAdvance(l.text)) << l.text.toStdString();
                // Staying inside the view is checked apart from the width, since a wide enough
                // rectangle could still run over the edge and be clipped.
                EXPECT_TRUE(QRectF(view->rect()).contains(l.rect)) << l.text.toStdString();
                EXPECT_GE(l.rect.top(), plot.bottom()) << "below the bars";
                if (i > 0) EXPECT_GT(l.rect.left(), labels[i - 1].rect.right()) << l.text.toStdString();
                // Something is drawn there, in the label's colour.
                const QRect at = QRect(view->mapTo(screen.get(), l.rect.topLeft().toPoint()), l.rect.size().toSize());
                // The checks above concern computed rectangles. Counting bright pixels in the same
                // place of the rendered image, after mapping from view to screen coordinates,
                // shows that the text was really painted there.
                int ink = 0;
                for (int yy = at.top(); yy <= at.bottom(); ++yy)
                    for (int xx = at.left(); xx <= at.right(); ++xx)
                        if (AppTestSupport::pixelAt(image, QPointF(xx + 0.25, yy + 0.25)).lightness() > 70) ++ink;
                EXPECT_GT(ink, 3) << l.text.toStdString();
            }
        }
    }
}

TEST(SpendScreen, AllRangeChartStaysReadableWhateverTheOldestRequest) {
    SpendFixture f;  // now: 16 Dec 2026, 15:00 in Berlin
    const QDate today(2026, 12, 16);
    using SpendRules::ChartUnit;
    struct Case {
        const char* name;
        Time oldest;
        ChartUnit unit;
        const char* title;
        int bars;
    } cases[] = {
        {"92 days", atZone(2026, 9, 16, 0, 0), ChartUnit::day, "Daily spend by agent", 92},
        {"93 days", atZone(2026, 9, 15, 0, 0), ChartUnit::month, "Monthly spend by agent", 4},
        {"60 months", atZone(2022, 1, 1, 0, 0), ChartUnit::month, "Monthly spend by agent", 60},
        {"61 months", atZone(2021, 12, 31, 0, 0), ChartUnit::year, "Yearly spend by agent", 6},
        {"a clock at 2001", atZone(2001, 3, 4, 0, 0), ChartUnit::year, "Yearly spend by agent", 26},
        {"1970, before the network time", Time{}, ChartUnit::year, "Yearly spend by agent", 57},
        {"year 1", atZone(1, 1, 1, 0, 0), ChartUnit::year, "Yearly spend by agent", 100},
    };
    // The cases sit on both sides of each change of unit: 16 September to 16 December is 15 + 31 +
    // 30 + 16 = 92 days and still daily, while one day more switches to months. January 2022 to
    // December 2026 is 60 months, and a start in December 2021 makes 61 and switches to years.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsageReport report;
        report.total = row("total", 3, 2);
        report.byDay = {day(c.oldest, Agent::claudeCode, 1), day(atZone(2026, 12, 16, 0, 0), Agent::codex, 2)};
        f.model.setRange(UsageRange::all);
        f.model.setReport(report);
        auto screen = f.screen();

        const auto data = SpendRules::chartData(UsageRange::all, report, f.now, Calendar{berlin});
        EXPECT_EQ(data.unit, c.unit);
        EXPECT_EQ(int(data.days.size()), c.bars);
        // Even a request from year 1 must not produce two thousand bars; the limit caps the chart
        // whatever the data says.
        EXPECT_LE(data.days.size(), std::size_t(SpendRules::barLimit));
        EXPECT_EQ(screen->chartTitle()->text(), c.title);
        // Every request is in a bar: the oldest ones gathered into the first.
        double sum = 0;
        for (const auto& s : data.series)
            for (double v : s.values) sum += v;
        // The two amounts, 1 and 2, add up exactly in floating point, so plain equality is enough
        // to show that no spend fell off the chart.
        EXPECT_EQ(sum, 3);
        ASSERT_EQ(data.series.size(), 2u);
        // The oldest spend is in the first bar and today's in the last. This holds for the capped
        // chart too, where the first bar collects the years before it.
        EXPECT_EQ(data.series[0].values.front(), 1);
        EXPECT_EQ(data.series[1].values.back(), 2);
        EXPECT_FALSE(data.labels.front().isEmpty());

        // One axis category per bar: each name differs.
        ASSERT_TRUE(screen->chart());
        auto* x = qobject_cast<QBarCategoryAxis*>(screen->chart()->axes(Qt::Horizontal).value(0));
        ASSERT_TRUE(x);
        // Were two bars to share a category name, the axis would keep one of them and this count
        // would come out lower.
        EXPECT_EQ(x->count(), c.bars);
        if (c.bars >= 26) {
            screen->show();
            drainMain();
            AppTestSupport::save(AppTestSupport::render(screen.get(), QSize(1120, 740)),
                                 QStringLiteral("spend-all-%1-bars").arg(c.bars));
        }
        // The tiles keep counting days.
        const QDate first = Calendar{berlin}.date(c.oldest);
        // The first day counts too, hence the plus one: 16 September to 16 December is 91 days
        // apart and 92 days long. Grouping the bars by month or year leaves this average
        // untouched.
        EXPECT_EQ(screen->stats()[3]->sub(), SpendRules::averageLine(int(first.daysTo(today) + 1)));
    }
    const auto oldest = SpendRules::chartData(UsageRange::all, [&] {
        UsageReport r;
        // No spend is dated today here, and still the bars run up to the current year.
        r.byDay = {day(atZone(1, 1, 1, 0, 0), Agent::claudeCode, 1)};
        return r;
    }(), f.now, Calendar{berlin});
    EXPECT_EQ(oldest.labels.front(), "1–1927") << "the gathered first bar names its years";
    EXPECT_EQ(oldest.labels.back(), "") << "labels every 12th bar";
    // A hundred yearly bars ending in 2026 start at 1927, so bar 96 is 2023. It has a label
    // because 96 is a multiple of 12, whereas the last bar, 99, is not and stays blank.
    EXPECT_EQ(oldest.labels[96], "2023");
}

// Spend dated after today (a clock ahead) is in the "All" report only; its bars
// reach it, so they add up to what the tiles say, and the days counted stay
// those up to today.
TEST(SpendRules, AllRangeBarsReachSpendDatedAfterToday) {
    ScopedTZ tz("Europe/Berlin");
    const Calendar cal{berlin};
    const Time now = atZone(2026, 12, 16, 23, 30);
    using SpendRules::ChartUnit;
    struct Case {
        const char* name;
        Time ahead;
        ChartUnit unit;
        int bars;
    } cases[] = {
        {"an hour ahead, after midnight", atZone(2026, 12, 17, 0, 0), ChartUnit::day, 3},
        {"a year ahead", atZone(2027, 12, 16, 0, 0), ChartUnit::month, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsageReport report;
        report.byDay = {day(atZone(2026, 12, 15, 0, 0), Agent::claudeCode, 1), day(c.ahead, Agent::codex, 2)};
        // The chart is extended to the later of today and the newest spend: 15 to 17 December
        // gives 3 daily bars, and December 2026 to December 2027 gives 13 monthly ones.
        const auto data = SpendRules::chartData(UsageRange::all, report, now, cal);
        EXPECT_EQ(data.unit, c.unit);
        ASSERT_EQ(int(data.days.size()), c.bars);
        ASSERT_EQ(data.series.size(), 2u);
        EXPECT_EQ(data.series[0].values.front(), 1);
        EXPECT_EQ(data.series[1].values.back(), 2);
        // Both cases count 15 and 16 December and stop there. Days ahead of the clock would lower
        // the average although they have not happened yet.
        EXPECT_EQ(SpendRules::dayCount(UsageRange::all, report, now, cal), 2);
    }
}

TEST(SpendScreen, TilesBreakdownsAndChart) {
    SpendFixture f;
    auto report = weekReport();
    // Fourteen extra projects bring the list to 17, more than the 12 rows the breakdown shows.
    for (int i = 0; i < 14; ++i) report.byProject.push_back(row("p" + std::to_string(i), 0.1));
    // Two model ids that read the same on screen must remain two rows, so the display name cannot
    // serve as the identity of a row.
    report.byModel.push_back(row("claude-opus-4.5", 0));  // same display name as claude-opus-4-5
    f.model.setReport(report);
    f.model.setTodayTotal(16);
    f.model.setDailyBudget(20);
    auto screen = f.screen();

    const auto& stats = screen->stats();
    EXPECT_EQ(stats[0]->title(), "LAST 7 DAYS");
    EXPECT_EQ(stats[0]->value(), "$23.50");
    EXPECT_EQ(stats[0]->sub(), "37 requests");
    EXPECT_EQ(stats[1]->sub(), "80% of $20.00");
    EXPECT_EQ(stats[1]->valueColor(), Ink::warn());
    EXPECT_EQ(stats[2]->value(), "4.5k");
    EXPECT_EQ(stats[2]->sub(), "75% read from cache");
    // 23.50 spread over 7 days is 3.357, shown as $3.36.
    EXPECT_EQ(stats[3]->value(), "$3.36");
    EXPECT_EQ(stats[3]->sub(), "average over 7 days");
    EXPECT_EQ(stats[3]->valueColor(), Ink::primary());

    EXPECT_EQ(screen->byProject()->rows().size(), 12u);
    ASSERT_EQ(screen->byModel()->rows().size(), 4u);
    EXPECT_EQ(screen->byModel()->rows()[0].key, "Opus 4.5");
    EXPECT_EQ(screen->byModel()->rows()[3].key, "Opus 4.5");

    QChart* chart = screen->chart();
    ASSERT_TRUE(chart);
    auto* series = qobject_cast<QStackedBarSeries*>(chart->series().value(0));
    ASSERT_TRUE(series);
    // Two agents give two bar sets stacked in one series, in the order of the chart data: Claude
    // Code first, Codex second.
    ASSERT_EQ(series->count(), 2);
    EXPECT_EQ(series->barSets()[0]->label(), "Claude Code");
    EXPECT_EQ(series->barSets()[1]->color(), Theme::codex());
    auto* x = qobject_cast<QBarCategoryAxis*>(chart->axes(Qt::Horizontal).value(0));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->count(), 7);

    // The figures are those of the report's range: a new range shows in the
    // picker at once, in the figures when its report arrives.
    f.model.setRange(UsageRange::today);
    drainMain();
    EXPECT_EQ(screen->rangePicker()->value(), UsageRange::today);
    EXPECT_EQ(stats[0]->title(), "LAST 7 DAYS");
    // The very same report is set again, which shows that its arrival, and not a change in its
    // numbers, makes the figures take on the new range.
    f.model.setReport(report);
    drainMain();
    EXPECT_EQ(stats[0]->title(), "TODAY");
    EXPECT_EQ(stats[1]->title(), "TODAY");
    EXPECT_EQ(stats[3]->sub(), "average over 1 day");
    // The click point comes from the picker's own geometry, so the test also covers the mapping
    // from a position to its segment.
    QTest::mouseClick(screen->rangePicker(), Qt::LeftButton, {},
                      screen->rangePicker()->segmentRect(UsageRange::month).center());
    EXPECT_EQ(f.model.range(), UsageRange::month);
}

TEST(SpendScreen, EmptyReportAndBreakdownBarsKeepTheirMinimum) {
    SpendFixture f;
    auto screen = f.screen();
    EXPECT_EQ(screen->chart(), nullptr);
    // The screen has not been shown yet, so isVisible() would be false for its children in any
    // case. isHidden() tells whether the label itself was hidden.
    EXPECT_FALSE(screen->emptyChartLabel()->isHidden());
    EXPECT_EQ(screen->stats()[0]->value(), "$0");
    EXPECT_EQ(screen->stats()[1]->sub(), "No budget set");
    EXPECT_TRUE(screen->byAgent()->rows().empty());
    EXPECT_TRUE(AppTestSupport::visibleTexts(screen->byAgent()).contains("—"));
    // Every text whole in the smallest window, the footer's two lines too.
    screen->show();
    for (int height : {600, 1100}) {
        AppTestSupport::save(AppTestSupport::render(screen.get(), QSize(940 - 237, height)),
                             QStringLiteral("spend-empty-703x%1").arg(height));
        const QStringList cut = AppTestSupport::cutTexts(screen.get());
        // The joined list of clipped texts is printed on failure, which names the offending labels
        // at once.
        EXPECT_TRUE(cut.isEmpty()) << cut.join(" | ").toStdString();
    }

    UsageReport zero;
    // One row with zero cost makes the largest value zero too, the case in which the bar falls
    // back to its minimum width.
    zero.byAgent = {row("Codex", 0)};
    f.model.setReport(zero);
    drainMain();
    AppTestSupport::render(screen.get(), QSize(1120, 740));
    ASSERT_EQ(screen->byAgent()->bars().size(), 1u);
    const QImage bar = screen->byAgent()->bars()[0]->grab().toImage();
    // A grabbed image is measured in device pixels, so x = 1 is scaled by the pixel ratio to land
    // within the sliver on dense screens as well.
    EXPECT_GT(qGreen(bar.pixel(int(1 * bar.devicePixelRatio()), bar.height() / 2)), 120) << "a 2-point sliver";
}

TEST(SpendScreen, BudgetPickersOfferThePresets) {
    SpendFixture f;
    f.model.setDailyBudget(0);
    f.model.setWeeklyBudget(75);
    auto screen = f.screen();
    QComboBox* daily = screen->dailyPicker()->combo();
    QComboBox* weekly = screen->weeklyPicker()->combo();
    QStringList dailyItems, weeklyItems;
    for (int i = 0; i < daily->count(); ++i) dailyItems << daily->itemText(i);
    for (int i = 0; i < weekly->count(); ++i) weeklyItems << weekly->itemText(i);
    EXPECT_EQ(dailyItems, (QStringList{"No limit", "$10.00", "$20.00", "$50.00", "$100.00", "$200.00"}));
    EXPECT_EQ(weeklyItems, (QStringList{"No limit", "$50.00", "$100.00", "$250.00", "$500.00", "$1000"}));
    EXPECT_EQ(daily->currentIndex(), 0);
    // A stored budget outside the presets leaves the picker without a selection. Choosing the
    // nearest entry would show a budget the user does not have.
    EXPECT_EQ(weekly->currentIndex(), -1) << "75 is no preset";
    EXPECT_EQ(daily->width(), 120);

    daily->setCurrentIndex(3);
    // Changing the index in code does not emit activated(), which Qt reserves for a choice by the
    // user, so the signal is sent by hand.
    Q_EMIT daily->activated(3);
    EXPECT_EQ(f.model.dailyBudget(), 50);
    // The budget goes to the process-wide defaults, which is why the fixture resets both budgets
    // before and after a test.
    EXPECT_EQ(DefaultsStore::standard().number("dailyBudget"), std::optional<double>(50));
    f.model.setWeeklyBudget(250);
    drainMain();
    // A change made in the model travels back to the picker: 250 is the fourth entry, index 3.
    EXPECT_EQ(weekly->currentIndex(), 3);
}

TEST(SpendScreen, RendersAtWindowSize) {
    SpendFixture f;
    f.model.setReport(weekReport());
    f.model.setTodayTotal(9.75);
    f.model.setDailyBudget(20);
    auto screen = f.screen();
    screen->show();  // laid out as on screen: scroll areas and the chart size themselves on resize
    drainMain();
    const QImage image = AppTestSupport::render(screen.get(), QSize(1120, 740));
    AppTestSupport::save(image, "spend-screen");
    // The taller picture takes in the lower part of the screen, which scrolls out of sight at 740
    // points.
    AppTestSupport::save(AppTestSupport::render(screen.get(), QSize(1120, 1400)), "spend-screen-whole");
    const QString texts = AppTestSupport::visibleTexts(screen.get());
    for (const char* t : {"Spend", "What your agents’ usage would cost at API prices.", "Daily spend by agent",
                          "By agent", "By model", "By project", "Claude Code", "Opus 4.5", "tollbeam"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(8, 8)), Win::canvas());

    AppTestSupport::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    // A fresh screen is built after the locale change, so its texts are formatted under German
    // rules from the start. Its picture is saved for looking at and not compared.
    auto de = f.screen();
    de->show();
    drainMain();
    AppTestSupport::save(AppTestSupport::render(de.get(), QSize(1120, 740)), "spend-screen-de");
}

TEST(SpendScreen, TheRangePickerTakesTheKeyboardSegmentBySegment) {
    SpendFixture f;
    f.model.setRange(UsageRange::week);
    drainMain();
    auto screen = f.screen();
    ASSERT_TRUE(KeyFocusTest::showActive(*screen, {1120, 740}));
    RangePicker* picker = screen->rangePicker();
    screen->setFocus();
    QTest::keyClick(screen.get(), Qt::Key_Tab);
    ASSERT_TRUE(picker->hasFocus()) << "the first stop of the screen";
    // Tab goes from segment to segment; the ring lies round the one the keyboard is on.
    QTest::keyClick(picker, Qt::Key_Tab);
    // Focus enters on the first segment, today, although week is the chosen range. Two more Tabs
    // move over week to month, and the range stays as it was until a key confirms it.
    QTest::keyClick(picker, Qt::Key_Tab);
    const QImage image = AppTestSupport::render(picker, picker->size());
    const QRectF month = picker->segmentRect(UsageRange::month);
    // The sample lies one point below the segment's top edge, where the ring runs. Comparing
    // colour names leaves out differences in how the two colours are stored.
    EXPECT_EQ(AppTestSupport::pixelAt(image, {month.center().x(), month.top() + 1}).name(), Ink::accent().name());
    const QRectF week = picker->segmentRect(UsageRange::week);
    EXPECT_NE(AppTestSupport::pixelAt(image, {week.center().x(), week.top() + 1}).name(), Ink::accent().name());
    QTest::keyClick(picker, Qt::Key_Space);
    EXPECT_EQ(f.model.range(), UsageRange::month);
    // Past the last segment Tab leaves the picker; Shift+Tab comes back to the last one.
    QTest::keyClick(picker, Qt::Key_Tab);
    QTest::keyClick(picker, Qt::Key_Tab);
    // From month, one Tab went to the last segment and the second one left the picker.
    EXPECT_FALSE(picker->hasFocus());
    // The key is sent to whichever widget has the focus now, since the picker no longer does.
    // Coming from behind, the focus lands on the last segment, so Return then picks the "all"
    // range.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(picker->hasFocus());
    QTest::keyClick(picker, Qt::Key_Return);
    EXPECT_EQ(f.model.range(), UsageRange::all);
}

TEST(SpendScreen, TabReachesTheRangesAndBudgetsAndLeavesTheChartAlone) {
    SpendFixture f;
    f.model.setReport(weekReport());
    auto screen = f.screen();
    ASSERT_TRUE(KeyFocusTest::showActive(*screen, {1120, 740}));
    drainMain();
    // The chart must really be on screen here: a hidden one would be skipped by Tab anyway and the
    // test would show nothing.
    ASSERT_TRUE(screen->chartView() && screen->chartView()->isVisible());
    screen->setFocus();
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(*screen));
    screen->setFocus();
    const auto cycle = KeyFocusTest::tabCycle(*screen);
    // The range picker appears once although Tab stops on its segments in turn, because the cycle
    // lists widgets.
    EXPECT_EQ(cycle, (std::vector<QWidget*>{screen->rangePicker(), screen->dailyPicker()->combo(),
                                            screen->weeklyPicker()->combo()}));
    // The chart is a picture: a click gives it no focus, so it is no stop either.
    EXPECT_EQ(screen->chartView()->focusPolicy(), Qt::NoFocus);

    // A budget picker shows the ring from the keyboard and opens on Space.
    QComboBox* daily = screen->dailyPicker()->combo();
    while (QApplication::focusWidget() != daily) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The focus came here by Tab and not by a click, and the ring is meant for the keyboard, so
    // its pixels have to be there.
    EXPECT_GT(KeyFocusTest::ringPixels(daily), 40);
    AppTestSupport::save(AppTestSupport::render(daily->parentWidget()->parentWidget(), daily->parentWidget()->parentWidget()->size()),
                         "spend-budget-focus-ring");
    QTest::keyClick(daily, Qt::Key_Space);
    EXPECT_TRUE(daily->view()->isVisible());
    // Closes the popup, which is a window of its own, before the screen is destroyed.
    daily->hidePopup();
}
