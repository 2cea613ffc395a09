// The shared model: calendar ranges, the refresh and its publication, the
// derived accessors, budgets and the status-line snippet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <QCoreApplication>

#include "Model/ActivityMonitor.hpp"
#include "Model/AppModel.hpp"
#include "AppModelTestSupport.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/JSONL.hpp"
#include "Model/Settings.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::Agent;
using RozuVadi::SessionData;
using RozuVadi::Time;
namespace fs = std::filesystem;

namespace {

// Builds a session with at most one request. With no `last` both request lists stay empty.
// `mainRequest` false puts the request into `side` instead of `main`, which lets a test separate a
// session's newest activity from its newest main request.
std::shared_ptr<const SessionData> makeSession(std::string id, Agent agent, std::string project,
                                               std::optional<Time> last, bool mainRequest = true) {
    auto s = std::make_shared<SessionData>();
    s->id = std::move(id);
    s->agent = agent;
    s->project = std::move(project);
    if (last) {
        RozuVadi::APIRequest r;
        r.timestamp = *last;
        r.model = "claude-sonnet-4-5-20250929";
        (mainRequest ? s->main : s->side).push_back(r);
    }
    return s;
}

}  // namespace

// Each label must parse back to the range it came from, so changing a label in one direction only
// breaks the round trip. The list also pins the order of `allUsageRanges`.
TEST(UsageRange, LabelsRoundTripInOrder) {
    std::vector<std::string> labels;
    for (auto r : allUsageRanges) {
        labels.push_back(toString(r));
        EXPECT_EQ(usageRangeFromString(toString(r)), r);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Today", "7 days", "30 days", "All"}));
    // Parsing is an exact match: other capitals, an empty string or a trailing space give no range
    // instead of a near one.
    for (const char* bad : {"today", "7 Days", "", "All "}) EXPECT_FALSE(usageRangeFromString(bad)) << bad;
    // The start of `all` is a fixed far past, not a date counted back from the given time.
    EXPECT_EQ(start(UsageRange::all, at("2026-04-02T13:00:00Z")), RozuVadi::Dates::distantPast());
}

// A range starts at a local midnight found by calendar days, with today as the last day. For 2
// April in Berlin the week goes back 6 dates to 27 March, whose midnight is still in winter time
// (UTC+1), hence 23:00Z on the 26th. The month goes back 29 dates to 4 March. Subtracting
// multiples of 24 hours from today's midnight, 22:00Z, would miss both by an hour.
TEST(UsageRange, StartsAreLocalMidnightsAcrossDaylightSaving) {
    struct Case {
        const char* tz;
        const char* now;
        UsageRange range;
        const char* expected;
    } cases[] = {
        // Spring forward on 29 March inside the week: the span is 6 days and 22 h.
        {"Europe/Berlin", "2026-04-02T13:00:00Z", UsageRange::today, "2026-04-01T22:00:00Z"},
        {"Europe/Berlin", "2026-04-02T13:00:00Z", UsageRange::week, "2026-03-26T23:00:00Z"},
        {"Europe/Berlin", "2026-04-02T13:00:00Z", UsageRange::month, "2026-03-03T23:00:00Z"},
        // Just after local midnight, still counted as that new day.
        {"Europe/Berlin", "2026-04-01T22:00:00Z", UsageRange::week, "2026-03-26T23:00:00Z"},
        // Fall back on 25 October: a 25-hour day inside the week.
        {"Europe/Berlin", "2026-10-28T09:00:00Z", UsageRange::week, "2026-10-21T22:00:00Z"},
        {"America/New_York", "2026-03-10T15:00:00Z", UsageRange::week, "2026-03-04T05:00:00Z"},
        // A day without a midnight (the clock jumped from 00:00 to 01:00): it starts at 01:00.
        {"America/Sao_Paulo", "2018-11-10T14:00:00Z", UsageRange::week, "2018-11-04T03:00:00Z"},
        {"America/Sao_Paulo", "2018-11-06T14:00:00Z", UsageRange::week, "2018-10-31T03:00:00Z"},
    };
    for (const auto& c : cases) {
        // The zone has to be in force while `start` runs, because that call works out local
        // midnight. The comparison itself is on UTC text, so it reads the same in each zone.
        ScopedTZ tz(c.tz);
        EXPECT_EQ(RozuVadi::Dates::iso(start(c.range, at(c.now))), c.expected)
            << c.tz << " " << c.now << " " << toString(c.range);
    }
}

// The end is the first instant of the next local day and is the same for today, week and month;
// only their starts differ. At 21:30Z on 28 March it is 22:30 in Berlin, so the end is 23:00Z,
// before the clocks change later that night.
TEST(UsageRange, EveryRangeButAllEndsAtTheNextLocalMidnight) {
    struct Case {
        const char* tz;
        const char* now;
        const char* expected;
    } cases[] = {
        {"Europe/Berlin", "2026-04-02T13:00:00Z", "2026-04-02T22:00:00Z"},
        // The evening before the clocks spring forward, and before they fall back.
        {"Europe/Berlin", "2026-03-28T21:30:00Z", "2026-03-28T23:00:00Z"},
        {"Europe/Berlin", "2026-10-24T21:30:00Z", "2026-10-24T22:00:00Z"},
        // Just after local midnight the day just begun ends at the next one.
        {"Europe/Berlin", "2026-04-01T22:00:00Z", "2026-04-02T22:00:00Z"},
        // The next day has no midnight: it begins at 01:00.
        {"America/Sao_Paulo", "2018-11-03T14:00:00Z", "2018-11-04T03:00:00Z"},
    };
    for (const auto& c : cases) {
        ScopedTZ tz(c.tz);
        for (auto r : {UsageRange::today, UsageRange::week, UsageRange::month})
            EXPECT_EQ(RozuVadi::Dates::iso(rangeEnd(r, at(c.now))), c.expected) << c.tz << " " << c.now;
        // `all` has no upper bound, so even a request dated ahead of the clock falls inside it.
        EXPECT_EQ(rangeEnd(UsageRange::all, at(c.now)), Time::max());
    }
}

// A new model is loading and holds no estimator, sessions or selection. Callers have to cope with
// these empty results until a refresh has been published.
TEST(AppModel, BeforeTheFirstRefreshNothingIsKnown) {
    FixtureEngine fx;
    AppModel model(inlineOptions(fx.engine));
    EXPECT_TRUE(model.loading());
    EXPECT_FALSE(model.estimator());
    EXPECT_FALSE(model.estimate(at("2026-04-02T13:00:00Z")));
    EXPECT_TRUE(model.recentSessions().empty());
    EXPECT_EQ(model.selectedSession(), nullptr);
    int reports = 0;
    QObject::connect(&model, &AppModel::reportChanged, [&] { ++reports; });
    // Without data there is nothing to build a report from, so the call returns without emitting
    // `reportChanged`; a view never receives an empty report as news.
    model.rebuildReport();
    EXPECT_EQ(reports, 0);
    // A live tick may come before the first refresh. It has to get by without an estimator and
    // leave both id sets empty.
    model.liveTick();
    EXPECT_TRUE(model.trackedSessionIds().empty());
    EXPECT_TRUE(model.creatingSessionIds().empty());
}

// Follows a refresh from the engine's work to its publication. The inline options run the engine
// part within `refresh()`, while the results wait until `drainMain()`, so the test can look at the
// state between the two steps.
TEST(AppModel, RefreshPublishesInOrderAndDropsOverlappingRuns) {
    FixtureEngine fx;
    // The fixtures are dated relative to the current time because the refresh measures its ranges
    // from the clock, not from a time the test passes in.
    const Time now = RozuVadi::Bridge::currentTime();
    Transcript{"s-today", "/work/a", {{now - std::chrono::minutes(5)}, {now - std::chrono::minutes(4)}}}.write(
        fx.projects());
    // Forty days is outside both the 7-day and the 30-day range, so this session can add only to
    // `all` and to the per-session totals.
    Transcript{"s-old", "/work/b", {{now - std::chrono::hours(24 * 40)}}}.write(fx.projects());
    // No price is known for this model and no cost is reported. At three minutes old it is also
    // the newest session, so it must lead the recent list although it adds nothing to the sums.
    Transcript{"s-unpriced", "/work/c", {{now - std::chrono::minutes(3), "no-such-model"}}}.write(fx.projects());

    AppModel model(inlineOptions(fx.engine));
    std::vector<std::string> order;
    // `order` is captured by reference because the slots run later and append to the shared list.
    // `name` is captured by value, since the parameter is gone by then.
    auto record = [&](auto signal, const char* name) { QObject::connect(&model, signal, [&order, name] { order.push_back(name); }); };
    record(&AppModel::sessionsChanged, "sessions");
    record(&AppModel::estimatorChanged, "estimator");
    record(&AppModel::todayTotalChanged, "todayTotal");
    record(&AppModel::weekTotalChanged, "weekTotal");
    record(&AppModel::sessionTodayChanged, "sessionToday");
    record(&AppModel::sessionTotalChanged, "sessionTotal");
    record(&AppModel::reportChanged, "report");
    record(&AppModel::accuracyChanged, "accuracy");
    record(&AppModel::pricingUpdatedChanged, "pricingUpdated");
    record(&AppModel::loadingChanged, "loading");
    record(&AppModel::lastRefreshChanged, "lastRefresh");
    bool refreshingAtLastRefresh = false;
    // The slot runs during the emission, so it sees the flag as a listener would at that moment.
    // Reading it after `drainMain()` would show only the final state.
    QObject::connect(&model, &AppModel::lastRefreshChanged, [&] { refreshingAtLastRefresh = model.refreshing(); });

    model.refresh();
    EXPECT_TRUE(model.refreshing()) << "the results wait for the main thread";
    EXPECT_TRUE(order.empty()) << "nothing is published from the refresh queue";
    model.refresh();  // a tick during the refresh
    model.refresh();
    // The two extra calls came while the first refresh was unpublished, so the engine ran once.
    // The guard therefore lasts until publication, not just until the engine has finished.
    EXPECT_EQ(*fx.refreshes, 1) << "overlapping refreshes are dropped, not queued";
    drainMain();
    // The order is part of the contract: sessions and estimator come before the figures derived
    // from them, and `loading` changes only after the report is in place. A new signal in the
    // publication needs a place in this list.
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "estimator", "todayTotal", "weekTotal", "sessionToday",
                                               "sessionTotal", "report", "accuracy", "pricingUpdated", "loading",
                                               "lastRefresh"}));
    EXPECT_TRUE(refreshingAtLastRefresh) << "the flag is cleared last";
    EXPECT_FALSE(model.refreshing());
    EXPECT_FALSE(model.loading());
    ASSERT_TRUE(model.estimator());
    EXPECT_EQ(model.sessions().size(), 3u);
    EXPECT_GT(model.todayTotal(), 0);
    EXPECT_GT(model.weekTotal(), 0);
    EXPECT_DOUBLE_EQ(model.weekTotal(), model.todayTotal()) << "the 40-day-old session is outside the week";
    EXPECT_TRUE(model.sessionTotal().count("s-old"));
    EXPECT_FALSE(model.sessionToday().count("s-old"));
    EXPECT_FALSE(model.sessionTotal().count("s-unpriced")) << "unpriced without a reported cost counts 0";
    // `s-today` is the only priced session with requests today, so its own sum must equal the
    // overall total.
    EXPECT_DOUBLE_EQ(model.sessionToday().at("s-today"), model.todayTotal());
    EXPECT_DOUBLE_EQ(model.report().total.cost.total(), model.weekTotal()) << "the 7-day range by default";
    ASSERT_FALSE(model.recentSessions().empty());
    EXPECT_EQ(model.recentSessions().front()->id, "s-unpriced");
    // Nothing is pinned or detected here, so the selection falls back to the first recent session.
    EXPECT_EQ(model.selectedSession()->id, "s-unpriced");

    // The next refresh runs without the backtest (done less than 600 s ago).
    order.clear();
    model.refresh();
    drainMain();
    EXPECT_EQ(*fx.refreshes, 2);
    // The accuracy figures come from the backtest, so a refresh that skips it must not announce
    // them again. The other results are still published, with `lastRefresh` at the end.
    EXPECT_EQ(std::count(order.begin(), order.end(), "accuracy"), 0);
    EXPECT_EQ(order.back(), "lastRefresh");

    // The range report is rebuilt on the engine queue for a new range.
    model.setRange(UsageRange::all);
    // Choosing a range and rebuilding are separate calls here; the new report appears after the
    // main thread has been drained.
    model.rebuildReport();
    drainMain();
    // `all` adds the 40-day-old session, so its total must exceed the week's.
    EXPECT_GT(model.report().total.cost.total(), model.weekTotal());
    EXPECT_EQ(model.reportRange(), UsageRange::all);
}

// Holds the engine's jobs in a queue the test runs by hand, so that a refresh for the old range
// and a report for the new one can finish in either order. Whichever comes first, the report for
// the chosen range must be the one left showing.
TEST(AppModel, ARangesReportIsBuiltOffTheMainThreadAndNoOlderReportReplacesIt) {
    FixtureEngine fx;
    const Time now = RozuVadi::Bridge::currentTime();
    Transcript{"s-today", "/work/a", {{now - std::chrono::minutes(5)}}}.write(fx.projects());
    Transcript{"s-old", "/work/b", {{now - std::chrono::hours(24 * 40)}}}.write(fx.projects());

    for (bool rangeFirst : {false, true}) {
        SCOPED_TRACE(rangeFirst ? "the range's build finishes first" : "in queue order");
        auto queue = std::make_shared<ManualExecutor>();
        auto options = inlineOptions(fx.engine);
        // Only the engine queue is replaced. Results still reach the model through the main
        // thread, so each step below needs both `runAll()` and `drainMain()`.
        options.engineQueue = queue;
        AppModel model(options);
        model.refresh();
        queue->runAll();
        drainMain();
        const double week = model.report().total.cost.total();
        ASSERT_GT(week, 0);
        int reports = 0;
        // Connected after the first full refresh, so the count starts from a model that already
        // shows a 7-day report.
        QObject::connect(&model, &AppModel::reportChanged, [&] { ++reports; });

        // A refresh is under way (for 7 days) when the user chooses All.
        model.refresh();
        model.setRange(UsageRange::all);
        model.rebuildReport();
        // The refresh is the first job and the range's report the second. The assertion must stop
        // the test if that fails, because the code below takes the front job to be the refresh.
        ASSERT_EQ(queue->jobs.size(), 2u);
        // No engine job has run yet, so draining the main thread must change nothing: the old
        // report and its range stay together until the new one is ready.
        drainMain();
        EXPECT_EQ(reports, 0) << "nothing was built on the main thread";
        EXPECT_EQ(model.reportRange(), UsageRange::week);

        // The refresh is taken out of the queue so that it can be run before or after the range's
        // job.
        auto refreshJob = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        if (rangeFirst) {
            // The range's job finishes while the refresh is still under way. It can do so because
            // the first refresh already published sessions and an estimator to build from.
            queue->runAll();
            drainMain();
            EXPECT_EQ(model.reportRange(), UsageRange::all);
            EXPECT_GT(model.report().total.cost.total(), week);
        }
        // This refresh began when the range was 7 days. Its sessions may be published, but its
        // report is out of date: run last, it must not replace `all`; run first, it must not count
        // as the answer to the new choice.
        refreshJob();
        drainMain();
        EXPECT_FALSE(model.refreshing());
        EXPECT_EQ(model.reportRange(), rangeFirst ? UsageRange::all : UsageRange::week)
            << "the refresh's 7-day report is not shown";
        // The range's own report follows (built again when the refresh brought newer sessions).
        queue->runAll();
        drainMain();
        EXPECT_EQ(model.reportRange(), UsageRange::all);
        EXPECT_GT(model.report().total.cost.total(), week);

        // Two quick choices: only the last one is built.
        reports = 0;
        // Both choices are made before any job runs. One `reportChanged` shows that the month's
        // report was dropped, not published for a moment before today's.
        model.setRange(UsageRange::month);
        model.rebuildReport();
        model.setRange(UsageRange::today);
        model.rebuildReport();
        queue->runAll();
        drainMain();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(model.reportRange(), UsageRange::today);
        EXPECT_DOUBLE_EQ(model.report().total.cost.total(), model.todayTotal());
        // The next refresh publishes for the range now chosen.
        model.refresh();
        queue->runAll();
        drainMain();
        EXPECT_EQ(model.reportRange(), UsageRange::today);
    }
}

// Today is a half-open span: local midnight belongs to it and the next midnight does not. The
// total ignores dates. Main and side requests count alike in both.
TEST(AppModel, SessionSumsCountTodaysRequestsFromLocalMidnightToTheNext) {
    ScopedTZ tz("Europe/Berlin");
    const Time midnight = at("2026-04-01T22:00:00Z");
    const Time next = at("2026-04-02T22:00:00Z");
    auto pricing = RozuVadi::PricingTable::load();
    auto s = std::make_shared<SessionData>();
    s->id = "s";
    RozuVadi::APIRequest priced;
    priced.model = "claude-sonnet-4-5-20250929";
    priced.usage.output = 1'000'000;
    priced.timestamp = midnight;
    s->main.push_back(priced);
    // `push_back` stores a copy, so changing `priced` afterwards does not move the request already
    // added. One microsecond before midnight must fall to yesterday.
    priced.timestamp = midnight - std::chrono::microseconds(1);
    s->side.push_back(priced);
    RozuVadi::APIRequest reported;
    // A reported cost is used where the model has no price, so this adds exactly 0.5 to both sums.
    reported.model = "unknown";
    reported.reportedCost = 0.5;
    reported.timestamp = midnight;
    s->side.push_back(reported);
    // Dated tomorrow (a clock ahead): spent, but not today.
    priced.timestamp = next;
    s->side.push_back(priced);
    auto sums = ModelRules::sessionSums({s}, *pricing, midnight, next);
    // The expected cost comes from the same pricing table, so a change in prices does not break
    // the test.
    const double output = pricing->cost(priced.usage, priced.model, false, false)->total();
    EXPECT_DOUBLE_EQ(sums.today.at("s"), output + 0.5) << "at midnight exactly counts for today";
    // Three priced requests (at midnight, just before it and at the next midnight) plus the
    // reported 0.5. Today's sum keeps only the one at midnight and the 0.5.
    EXPECT_DOUBLE_EQ(sums.total.at("s"), 3 * output + 0.5);
}

// The newest sample picks the cohort: its version for Claude Code, its model for Codex. With at
// least 20 samples the cohort stands alone; below that the agent's whole list is used.
TEST(AppModel, AccuracyUsesTheNewestCohortOrEverySampleBelowTwenty) {
    auto sample = [](Agent a, std::string version, std::string model, int minute, double predicted) {
        RozuVadi::Backtest::Sample s;
        s.agent = a;
        s.version = std::move(version);
        s.model = std::move(model);
        s.time = at("2026-04-01T10:00:00Z") + std::chrono::minutes(minute);
        s.promptKnown = true;
        s.predicted = predicted;
        s.actual = 1;
        return s;
    };
    struct Case {
        int newest;  // samples of the newest version / model
        int older;
        std::int64_t expectedN;
    } cases[] = {{19, 5, 24}, {20, 5, 20}, {0, 3, 3}};
    for (const auto& c : cases) {
        std::vector<RozuVadi::Backtest::Sample> samples;
        for (int i = 0; i < c.older; ++i) {
            samples.push_back(sample(Agent::claudeCode, "2.0.1", "m", i, 1.5));
            samples.push_back(sample(Agent::codex, "", "gpt-5", i, 1.5));
        }
        for (int i = 0; i < c.newest; ++i) {
            // The offset of 100 minutes puts these after all the older samples. Age is taken from
            // the sample's time, not from comparing version numbers.
            samples.push_back(sample(Agent::claudeCode, "2.0.14", "m", 100 + i, 1.0));
            samples.push_back(sample(Agent::codex, "", "gpt-5-codex", 100 + i, 1.0));
        }
        auto acc = ModelRules::accuracy(samples);
        ASSERT_TRUE(acc.count(Agent::claudeCode));
        EXPECT_EQ(acc.at(Agent::claudeCode).n, c.expectedN) << c.newest;
        // The label names the newest version even when the figures fall back to every sample: with
        // 19 new ones, `n` is 24 but the label is still v2.0.14.
        EXPECT_EQ(acc.at(Agent::claudeCode).label, c.newest ? "v2.0.14" : "v2.0.1");
        EXPECT_EQ(acc.at(Agent::codex).n, c.expectedN);
        EXPECT_EQ(acc.at(Agent::codex).label, c.newest ? "gpt-5-codex" : "gpt-5");
        EXPECT_FALSE(acc.count(Agent::opencode)) << "no samples, no entry";
    }
    // On equal times the earlier sample in the list is the newest.
    auto acc = ModelRules::accuracy({sample(Agent::codex, "", "first", 1, 1), sample(Agent::codex, "", "second", 1, 1)});
    EXPECT_EQ(acc.at(Agent::codex).label, "first");
}

// The order of choice is the pin (unless following the latest), then the detected session, then
// the newest recent one. An id that matches no session is passed over, not returned as null.
TEST(AppModel, SelectedSessionFallsThroughPinnedDetectedAndRecent) {
    AppModel model(inlineOptions(FixtureEngine().engine));
    const Time t = at("2026-04-01T10:00:00Z");
    auto older = makeSession("older", Agent::claudeCode, "/p", t);
    auto newer = makeSession("newer", Agent::claudeCode, "/p", t + std::chrono::seconds(1));
    // The latest activity of all, but only in a side request. It must stay out of the recent list,
    // which goes by main requests.
    auto sideOnly = makeSession("side", Agent::claudeCode, "/p", t + std::chrono::hours(1), false);
    auto tieA = makeSession("tieA", Agent::codex, "/q", t - std::chrono::hours(1));
    auto tieB = makeSession("tieB", Agent::codex, "/q", t - std::chrono::hours(1));
    // Sessions are set directly, without a refresh, and out of time order, so the sorted result
    // below comes from the model. `tieA` precedes `tieB` to show that equal times keep their input
    // order.
    model.setSessions({older, sideOnly, tieA, newer, tieB});
    std::vector<std::string> recent;
    for (const auto& s : model.recentSessions()) recent.push_back(s->id);
    EXPECT_EQ(recent, (std::vector<std::string>{"newer", "older", "tieA", "tieB"}));

    struct Case {
        bool follow;
        std::optional<std::string> pinned, detected;
        std::string expected;
    } cases[] = {
        {true, std::nullopt, std::nullopt, "newer"},
        {false, "older", std::nullopt, "older"},
        {true, "older", std::nullopt, "newer"},         // following ignores the pin
        {false, "gone", "tieB", "tieB"},                // a vanished pin falls through
        {false, "gone", "gone too", "newer"},
        {true, std::nullopt, "side", "side"},           // detection may name any session
    };
    for (const auto& c : cases) {
        // All three settings are written for each case, and an empty optional clears the one
        // before, so no case depends on its predecessor.
        model.setFollowLatest(c.follow);
        model.setSelectedSessionId(c.pinned);
        model.setDetectedSessionId(c.detected);
        ASSERT_TRUE(model.selectedSession());
        EXPECT_EQ(model.selectedSession()->id, c.expected);
    }
}

// Matches running processes to sessions by agent and working folder; among several matches the
// session with the newest activity wins, whatever the order of the processes.
TEST(AppModel, SessionForProcessesTakesTheMostRecentMatch) {
    FixtureEngine fx;
    const Time now = RozuVadi::Bridge::currentTime();
    // The folder and the link really exist on disk, because the two spellings can be recognised as
    // one place only by resolving the link.
    fs::create_directories(fx.dir.path() / "real/app");
    fs::create_directory_symlink(fx.dir.path() / "real", fx.dir.path() / "link");
    const std::string viaLink = (fx.dir.path() / "link/app").string();
    const std::string real = (fx.dir.path() / "real/app").string();
    Transcript{"linked", viaLink, {{now - std::chrono::minutes(30)}}}.write(fx.projects());
    Transcript{"other", "/elsewhere/x", {{now - std::chrono::minutes(10)}}}.write(fx.projects());
    // Shares its folder with `other` but is 40 minutes older, so a lookup that took just any
    // session of that folder could return the wrong one.
    Transcript{"other-old", "/elsewhere/x", {{now - std::chrono::minutes(50)}}}.write(fx.projects());
    AppModel model(inlineOptions(fx.engine));
    model.refresh();
    drainMain();
    ASSERT_EQ(model.recentSessions().size(), 3u);

    auto proc = [](Agent a, std::string cwd) { return AgentProcess{100, a, std::move(cwd), std::nullopt}; };
    struct Case {
        std::vector<AgentProcess> processes;
        // A null pointer means that no session may be found: no process, another agent, or a
        // folder without a session.
        const char* expected;
    } cases[] = {
        {{}, nullptr},
        {{proc(Agent::claudeCode, real)}, "linked"},   // the log names the folder through a link
        {{proc(Agent::codex, real)}, nullptr},          // another agent
        {{proc(Agent::claudeCode, real + "/")}, "linked"},
        {{proc(Agent::claudeCode, real), proc(Agent::claudeCode, "/elsewhere/x")}, "other"},
        {{proc(Agent::claudeCode, "/elsewhere/x"), proc(Agent::claudeCode, real)}, "other"},
        {{proc(Agent::claudeCode, "/nowhere")}, nullptr},
    };
    for (const auto& c : cases) {
        auto found = model.session(c.processes);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr) << c.expected;
            EXPECT_EQ(found->id, c.expected);
        }
    }
}

TEST(AppModel, BudgetsAreStoredAtOnce) {
    auto store = std::make_shared<MemoryDefaultsStore>();
    // The store is swapped before the first model is built, so that the model reads and writes
    // this one and starts with a budget of 0.
    DefaultsStore::setStandardForTesting(store);
    {
        AppModel model(inlineOptions(FixtureEngine().engine));
        EXPECT_EQ(model.dailyBudget(), 0);
        model.setDailyBudget(25);
        model.setWeeklyBudget(120.5);
        // Checked while the model is still alive, which shows that the setter writes the value and
        // does not leave it to the destructor.
        EXPECT_EQ(store->number(DefaultsKeys::dailyBudget), 25);
        EXPECT_EQ(store->number(DefaultsKeys::weeklyBudget), 120.5);
    }
    // The first model is gone by now, so these values can have come only from the store.
    AppModel again(inlineOptions(FixtureEngine().engine));
    EXPECT_EQ(again.dailyBudget(), 25);
    EXPECT_EQ(again.weeklyBudget(), 120.5);
    // The standard store is shared by the whole process; left in place, it would carry these
    // budgets into later tests. The checks above are `EXPECT`, which do not return early, so a
    // failed one still reaches this line.
    DefaultsStore::setStandardForTesting(nullptr);
}

// The path passes through two layers: shell quoting first, then JSON escaping. For `it's` the
// shell form closes the quote, adds an escaped apostrophe and opens it again; JSON then doubles
// that backslash. A double quote needs no shell escape inside single quotes, only the JSON one.
// Doing the steps in the other order would give a command the shell reads differently.
TEST(AppModel, StatuslineSnippetQuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/opt/Tollbeam/tollbeam",
         R"("statusLine": { "type": "command", "command": "/opt/Tollbeam/tollbeam statusline" })"},
        {"/home/al/My Apps/tollbeam",
         R"("statusLine": { "type": "command", "command": "'/home/al/My Apps/tollbeam' statusline" })"},
        {R"(/home/al/say "hi"/tollbeam)",
         R"("statusLine": { "type": "command", "command": "'/home/al/say \"hi\"/tollbeam' statusline" })"},
        {"/home/al/it's/tollbeam",
         R"("statusLine": { "type": "command", "command": "'/home/al/it'\\''s/tollbeam' statusline" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppModel::statuslineSnippet(c.path), c.expected) << c.path;
    // The helper is expected beside the running application, so the result follows the
    // application's folder and not the current directory.
    EXPECT_EQ(AppModel::helperPath(), QCoreApplication::applicationDirPath().toStdString() + "/tollbeam");
    EXPECT_EQ(AppModel::statuslineSnippet(), AppModel::statuslineSnippet(AppModel::helperPath()));
}
