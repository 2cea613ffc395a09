// The live tick: which sessions are followed, when a turn counts as live,
// finished turns, idle trackers, and the poll that never queues behind itself.
#include <gtest/gtest.h>

#include <mutex>

#include <sqlite3.h>

#include <QTest>
#include <QThread>

#include "Island/AgentsPanel.hpp"
#include "Island/CompactPills.hpp"
#include "Model/ActivityMonitor.hpp"
#include "Model/AppModel.hpp"
#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "RozuVadi/Format.hpp"
#include "Shell/StatusBar.hpp"
#include "Window/SessionViews.hpp"
#include "Window/SessionsScreen.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::Agent;
using RozuVadi::SessionData;
using RozuVadi::TurnSnapshot;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Fixed instant from which the tests of the pure rules measure their ages. Both sides of a limit,
// such as 59 s and 60 s, are then exact and do not depend on when the suite runs.
const Time kNow = at("2026-04-02T12:00:00Z");

// Builds a session whose log holds at most one request, dated at its last activity. With nullopt
// the request list stays empty, which is how the cases express a session with no activity.
std::shared_ptr<const SessionData> session(std::string id, std::optional<Time> last) {
    auto s = std::make_shared<SessionData>();
    s->id = std::move(id);
    if (last) {
        RozuVadi::APIRequest r;
        r.timestamp = *last;
        s->main.push_back(r);
    }
    return s;
}

// Keeps the list's order, so a test can check which session came last as well as which ones were
// picked.
std::vector<std::string> ids(const RozuVadi::SessionList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->id);
    return out;
}

// The optional flag has three meanings for the rules under test: true when the log says the turn
// is running, false when it says the turn stopped, and nullopt when it says neither, so that age
// decides. Cost, agent and previous turn keep their defaults unless a test sets them.
TurnSnapshot snap(std::string id, Time started, Time last, std::int64_t requests, std::optional<bool> reported) {
    TurnSnapshot t;
    t.sessionId = std::move(id);
    t.startedAt = started;
    t.lastActivity = last;
    t.requests = requests;
    t.reportedWorking = reported;
    return t;
}

// Takes the snapshot by value and returns the changed copy, so it can wrap a call to snap inside a
// table of cases.
TurnSnapshot interrupted(TurnSnapshot t, Time when) {
    t.interruptedAt = when;
    return t;
}

}  // namespace

// Pins the limits of the candidate choice. Log activity must be less than 60 s old and not ahead
// of the clock; a followed session is picked whatever its age, even with no activity; a working
// mark picks a session at 2 h old but no longer at 3 h. The hook cases date the log 5 h back, so
// the log cannot be what picks them.
TEST(LiveTurns, CandidatesAtTheirBoundaries) {
    struct Case {
        const char* what;
        std::optional<Time> last;
        std::optional<RozuVadi::Bridge::TurnState> state;
        // The answer of the predicate handed to liveCandidates, standing for a session that
        // already has a tracker.
        bool followed;
        bool expected;
    } cases[] = {
        {"active 59 s ago", kNow - seconds(59), {}, false, true},
        {"active 60 s ago", kNow - seconds(60), {}, false, false},
        {"active 61 s ago", kNow - seconds(61), {}, false, false},
        {"active 61 s ago, followed", kNow - seconds(61), {}, true, true},
        {"active 1 h ahead of the clock", kNow + hours(1), {}, false, false},
        {"active a year ahead of the clock", kNow + hours(24 * 365), {}, false, false},
        {"no activity, followed", std::nullopt, {}, true, true},
        {"hook working 2 h ago", kNow - hours(5), RozuVadi::Bridge::TurnState{true, kNow - hours(2)}, false, true},
        {"hook working 3 h ago", kNow - hours(5), RozuVadi::Bridge::TurnState{true, kNow - hours(3)}, false, false},
        {"hook done 1 s ago", kNow - hours(5), RozuVadi::Bridge::TurnState{false, kNow - seconds(1)}, false, false},
    };
    for (const auto& c : cases) {
        ModelRules::TurnStates states;
        // Without a state the map stays empty. That differs from an entry whose working flag is
        // false, which means the hook reported the turn as done.
        if (c.state) states["s"] = *c.state;
        auto got = ModelRules::liveCandidates({session("s", c.last)}, [&](const std::string&) { return c.followed; },
                                              states, kNow);
        // One session goes in, so the size of the result is a plain yes or no for it.
        EXPECT_EQ(got.size(), c.expected ? 1u : 0u) << c.what;
    }
}

// The sixteen sessions were active 1 to 16 s ago, well within the minute, so age excludes none of
// them and the cut to fifteen is what gets tested.
TEST(LiveTurns, OnlyTheFifteenMostRecentSessionsAreConsidered) {
    RozuVadi::SessionList recent;
    for (int i = 1; i <= 16; ++i) recent.push_back(session("s" + std::to_string(i), kNow - seconds(i)));
    auto none = [](const std::string&) { return false; };
    auto got = ids(ModelRules::liveCandidates(recent, none, {}, kNow));
    ASSERT_EQ(got.size(), 15u);
    // The list is newest first, so the entry left out is s16, the oldest, and the order of the
    // others is kept.
    EXPECT_EQ(got.back(), "s15");
    // Neither a tracker nor a working hook brings the 16th in.
    ModelRules::TurnStates states{{"s16", {true, kNow}}};
    // Here s16 is both followed and marked working right now, either of which would pick it if it
    // stood among the first fifteen. The position limit is therefore applied before those two
    // reasons are looked at.
    got = ids(ModelRules::liveCandidates(recent, [](const std::string& id) { return id == "s16"; }, states, kNow));
    EXPECT_EQ(std::count(got.begin(), got.end(), "s16"), 0);
}

// Runs one pass over a single snapshot. A hook's done mark overrides the log if it is at most 5 s
// older than the turn's start: at 5 s it counts and at 6 s the log decides. A log turn silent for
// 30 s is not live even if it was reported as working, and a tracker is dropped once it has been
// idle for more than 300 s.
TEST(LiveTurns, APassDecidesWorkingFromTheHookOrTheLog) {
    const Time started = kNow - minutes(2);
    struct Case {
        const char* what;
        TurnSnapshot snapshot;
        std::optional<RozuVadi::Bridge::TurnState> state;
        // Puts the same snapshot into the previous pass's live turns. A turn is finished only by
        // leaving that set, so a stopped turn that was not live before yields no finished entry.
        bool wasLive;
        // The three results are separate: a turn can be finished while its tracker is kept, as
        // after 40 s of silence, or finished and dropped in the same pass, as after 301 s.
        bool live, finished, dropped;
    } cases[] = {
        {"log: working, 10 s ago", snap("s", started, kNow - seconds(10), 2, std::nullopt), {}, false, true, false,
         false},
        {"log: said it stopped", snap("s", started, kNow - seconds(1), 2, false), {}, false, false, false, false},
        {"log: silent for 30 s", snap("s", started, kNow - seconds(30), 2, true), {}, false, false, false, false},
        {"log: last active 1 h ahead of the clock", snap("s", started, kNow + hours(1), 2, std::nullopt), {}, true,
         false, true, false},
        {"hook done 2 s before the turn began: counts", snap("s", started, kNow - seconds(1), 2, true),
         RozuVadi::Bridge::TurnState{false, started - seconds(2)}, false, false, false, false},
        {"hook done 5 s before the turn began: counts", snap("s", started, kNow - seconds(1), 2, true),
         RozuVadi::Bridge::TurnState{false, started - seconds(5)}, false, false, false, false},
        {"hook done 6 s before the turn began: log decides", snap("s", started, kNow - seconds(1), 2, true),
         RozuVadi::Bridge::TurnState{false, started - seconds(6)}, false, true, false, false},
        {"hook working though the log is quiet", snap("s", started, kNow - minutes(1), 1, false),
         RozuVadi::Bridge::TurnState{true, started + seconds(1)}, false, true, false, false},
        {"hook working from before the user's interrupt: the log decides",
         interrupted(snap("s", started, kNow - seconds(20), 2, false), kNow - seconds(5)),
         RozuVadi::Bridge::TurnState{true, started}, true, false, true, false},
        {"hook working since the interrupt counts",
         interrupted(snap("s", started, kNow - seconds(20), 2, false), kNow - seconds(5)),
         RozuVadi::Bridge::TurnState{true, kNow - seconds(5)}, false, true, false, false},
        {"hook working without requests", snap("s", started, kNow - seconds(1), 0, true),
         RozuVadi::Bridge::TurnState{true, started}, true, false, true, false},
        {"stopped after being live", snap("s", started, kNow - seconds(40), 3, std::nullopt), {}, true, false, true,
         false},
        {"idle 300 s: kept", snap("s", started, kNow - seconds(300), 1, false), {}, false, false, false, false},
        {"idle 301 s: dropped", snap("s", started, kNow - seconds(301), 1, false), {}, true, false, true, true},
    };
    for (const auto& c : cases) {
        ModelRules::TurnStates states;
        if (c.state) states["s"] = *c.state;
        ModelRules::Snapshots previous;
        // The previous picture is the current snapshot itself, so nothing but the rules for being
        // live can make the turn count as finished.
        if (c.wasLive) previous["s"] = c.snapshot;
        auto pass = ModelRules::livePass({{"s", c.snapshot}}, states, previous, kNow);
        EXPECT_EQ(pass.live.count("s") == 1, c.live) << c.what;
        EXPECT_EQ(pass.finished.count("s") == 1, c.finished) << c.what;
        EXPECT_EQ(!pass.drop.empty(), c.dropped) << c.what;
    }
}

// A killed agent sends no Stop: a hook's working mark holds only while the
// scans find Claude Code in the session's folder, and for 30 s after they
// stop finding it (from the mark when that is later: its hook ran in the agent).
TEST(LiveTurns, AWorkingMarkHoldsOnlyWhileClaudeCodeRunsInItsFolder) {
    // The trailing slash is deliberate test data: the sessions' folder is asked for as /work/app,
    // so the cases that hold because the agent was found pass only if the two spellings match.
    const AgentProcess claude{1, Agent::claudeCode, "/work/app/", std::nullopt};
    // Stands in the very same folder but belongs to another agent, so it must not keep a Claude
    // Code mark alive.
    const AgentProcess codex{2, Agent::codex, "/work/app", std::nullopt};
    using Scans = std::vector<std::pair<Time, std::vector<AgentProcess>>>;
    struct Case {
        const char* what;
        // Scans in the order they happened, oldest first, each with the agents it found. An empty
        // list of agents is a scan that found none, which is different from there being no scan at
        // all.
        Scans scans;
        Time mark;
        bool holds;
    } cases[] = {
        {"no scan yet", {}, kNow - hours(2), true},
        {"running now", {{kNow - hours(1), {claude}}}, kNow - hours(2), true},
        {"gone for 29 s", {{kNow - minutes(5), {claude}}, {kNow - seconds(29), {}}}, kNow - hours(1), true},
        {"gone for 30 s", {{kNow - minutes(5), {claude}}, {kNow - seconds(30), {}}}, kNow - hours(1), false},
        {"gone, and scans since found none", {{kNow - minutes(5), {claude}}, {kNow - seconds(40), {}}, {kNow - seconds(2), {}}},
         kNow - hours(1), false},
        {"back again", {{kNow - minutes(5), {claude}}, {kNow - seconds(40), {}}, {kNow - seconds(2), {claude}}},
         kNow - hours(1), true},
        {"never seen, scanning for 31 s", {{kNow - seconds(31), {}}}, kNow - hours(1), false},
        {"never seen, scanning for 10 s", {{kNow - seconds(10), {}}}, kNow - hours(1), true},
        {"marked 10 s ago, after it was last seen", {{kNow - minutes(5), {claude}}, {kNow - seconds(40), {}}},
         kNow - seconds(10), true},
        {"only Codex there", {{kNow - minutes(5), {codex}}}, kNow - hours(1), false},
    };
    for (const auto& c : cases) {
        ModelRules::AgentSightings sightings;
        // Replays the scans in time order, because the 30 s run from the first scan that missed
        // the agent. With misses 40 s and 2 s ago the mark has already lapsed: the later miss does
        // not restart the count.
        for (const auto& [at, found] : c.scans) sightings.note(found, at);
        // The count starts at the later of that first miss and the mark. With a miss 40 s ago and
        // a mark 10 s ago, just 10 s have passed, so the mark still holds.
        EXPECT_EQ(sightings.holds("/work/app", c.mark, kNow), c.holds) << c.what;
    }

    // Only working marks that no longer hold are left out: the log decides for them.
    ModelRules::AgentSightings sightings;
    // A single empty scan a minute ago: past the 30 s, and later than the marks set 3 minutes ago,
    // so a working mark in this folder has lapsed.
    sightings.note({}, kNow - minutes(1));
    const ModelRules::TurnStates states{{"gone", {true, kNow - minutes(3)}},
                                        {"done", {false, kNow - minutes(3)}},
                                        {"unknown", {true, kNow - minutes(3)}}};
    // A session with no known folder cannot be compared with the scans. Its mark is kept instead
    // of being judged as gone.
    const auto folderOf = [](const std::string& id) -> std::optional<std::string> {
        if (id == "unknown") return std::nullopt;
        return "/work/app";
    };
    // Three outcomes from one call: "gone" loses its lapsed working mark, "done" stays because a
    // done mark needs no running agent, and "unknown" stays for want of a folder.
    const auto held = ModelRules::heldStates(states, sightings, folderOf, kNow);
    EXPECT_EQ(held.count("gone"), 0u);
    EXPECT_EQ(held.count("done"), 1u);
    EXPECT_EQ(held.count("unknown"), 1u);
    // Default sightings have recorded no scan, so the absence of an agent proves nothing yet and
    // the states come back unchanged.
    EXPECT_EQ(ModelRules::heldStates(states, {}, folderOf, kNow), states) << "before the first scan";
}

// The finished turn is the last one that made requests, and it ends at its
// Stop, its interrupt or its last line, whichever is latest.
TEST(LiveTurns, TheFinishedTurnIsTheLastThatMadeRequestsAndEndsAtItsEnd) {
    // Turn A starts at a and turn B at b. The cases differ in how much of A is still known once B
    // has begun.
    const Time a = kNow - minutes(5);
    const Time b = kNow - seconds(5);
    // A's record as carried inside B's snapshot. It differs on purpose from what the last pass
    // saw: 3 requests ending 5 s before b, against 2 requests ending 6 s before b in liveA. The
    // expected numbers thereby show which source was used.
    const RozuVadi::EndedTurn endedA{a, b - seconds(5), 3, 0.032, 900};
    TurnSnapshot liveA = snap("s", a, b - seconds(6), 2, std::nullopt);
    liveA.cost = 0.02;
    // B has its prompt but no request, so it cannot be the finished turn; the record of A that it
    // carries is.
    TurnSnapshot emptyB = snap("s", b, b, 0, true);
    emptyB.previousTurn = endedA;
    // B has already replied when the pass runs. It is live at once, and A must still be reported
    // as finished in that same pass although both share one session id.
    TurnSnapshot repliedB = snap("s", b, kNow - seconds(1), 1, true);
    repliedB.previousTurn = endedA;
    // A's last line is 3 minutes old while its Stop came 1 s ago, so the finished turn has to end
    // at the Stop and not at the line.
    TurnSnapshot silentA = snap("s", a, kNow - minutes(3), 2, true);
    TurnSnapshot quietA = snap("s", a, kNow - seconds(40), 2, std::nullopt);
    // The interrupt came 20 s ago, after the last line at 40 s, so it is the later of the two and
    // sets the end.
    TurnSnapshot stoppedA = interrupted(snap("s", a, kNow - seconds(40), 2, false), kNow - seconds(20));
    // No former turn is recorded here, so the pass has to fall back on what it saw last, which is
    // liveA with its 2 requests.
    TurnSnapshot emptyNoRecord = snap("s", b, b, 0, true);
    struct Case {
        const char* what;
        TurnSnapshot snapshot;
        std::optional<RozuVadi::Bridge::TurnState> state;
        bool live;
        Time start, end;
        std::int64_t requests;
    } cases[] = {
        {"a prompt 5 s after the last reply", emptyB, {}, false, a, endedA.lastActivity, 3},
        {"the new turn replied between passes", repliedB, {}, true, a, endedA.lastActivity, 3},
        {"Stop after a silent tool", silentA, RozuVadi::Bridge::TurnState{false, kNow - seconds(1)}, false, a,
         kNow - seconds(1), 2},
        {"no Stop: its last line", quietA, {}, false, a, kNow - seconds(40), 2},
        {"interrupted", stoppedA, {}, false, a, kNow - seconds(20), 2},
        {"an empty turn, the former one unknown", emptyNoRecord, {}, false, a, liveA.lastActivity, 2},
    };
    for (const auto& c : cases) {
        ModelRules::TurnStates states;
        if (c.state) states["s"] = *c.state;
        // liveA was live in the previous pass in every case, so each case must report a finished
        // turn; what varies is which one and where it ends.
        auto pass = ModelRules::livePass({{"s", c.snapshot}}, states, {{"s", liveA}}, kNow);
        EXPECT_EQ(pass.live.count("s") == 1, c.live) << c.what;
        // Stops the test here if the entry is missing, since the lookup by key below would throw.
        ASSERT_EQ(pass.finished.count("s"), 1u) << c.what;
        const TurnSnapshot& done = pass.finished.at("s");
        EXPECT_EQ(done.startedAt, c.start) << c.what;
        EXPECT_EQ(done.lastActivity, c.end) << c.what;
        EXPECT_EQ(done.requests, c.requests) << c.what;
    }
}

// Walks one session through its tracker's life, from set-up through polling to release. The queue
// is run by hand, so the state between queueing a job and getting its result back can be checked.
TEST(LiveTurns, TickFollowsPollsOnceAtATimeAndDropsIdleTrackers) {
    FixtureEngine fx;
    // The model's clock function shares this value, so writing to it moves the model's time
    // without sleeping.
    auto clock = std::make_shared<Time>(RozuVadi::Bridge::currentTime());
    const Time start = *clock;
    Transcript{"busy", "/work/busy", {{start - minutes(3)}, {start - seconds(10)}}}.write(fx.projects());
    Transcript{"quiet", "/work/quiet", {{start - hours(2)}}}.write(fx.projects());
    auto options = inlineOptions(fx.engine, [clock] { return *clock; });
    // Jobs wait here until runAll, and their results reach the model when the main loop is drained
    // afterwards. Both steps are needed, in that order, before a result can be checked.
    auto live = std::make_shared<ManualExecutor>();
    options.liveQueue = live;
    AppModel model(options);
    model.refresh();
    drainMain();
    ASSERT_TRUE(model.estimator());

    model.liveTick();
    // "busy" was active 10 s ago and qualifies. "quiet" was last active 2 h ago, is not followed
    // and has no working mark, so it is passed over.
    EXPECT_EQ(model.creatingSessionIds(), std::set<std::string>{"busy"});
    model.liveTick();
    // Two ticks have left two jobs: the set-up of the tracker and one pass. A second set-up or a
    // second pass would show up as a third job.
    EXPECT_EQ(live->jobs.size(), 2u) << "a session being set up gets no second tracker, and the first pass runs";
    live->runAll();
    drainMain();
    EXPECT_EQ(model.trackedSessionIds(), std::set<std::string>{"busy"});
    EXPECT_TRUE(model.creatingSessionIds().empty());

    int liveChanges = 0;
    QObject::connect(&model, &AppModel::liveTurnsChanged, [&] { ++liveChanges; });
    model.liveTick();
    model.liveTick();  // the first poll has not come back: this tick skips its own
    EXPECT_EQ(live->jobs.size(), 1u);
    live->runAll();
    drainMain();
    ASSERT_EQ(model.liveTurns().count("busy"), 1u);
    // The log holds two requests, 3 minutes and 10 s old. Only the later one belongs to the
    // current turn, so the count is 1 and not 2.
    EXPECT_EQ(model.liveTurns().at("busy").requests, 1);
    EXPECT_EQ(model.primaryLiveTurn()->sessionId, "busy");
    EXPECT_EQ(liveChanges, 1);

    // The same picture again publishes nothing.
    model.liveTick();
    live->runAll();
    drainMain();
    EXPECT_EQ(liveChanges, 1);

    // Quiet for more than 300 s: the turn is finished and its tracker let go.
    *clock = start + seconds(400);
    // With the clock at start + 400 s the last activity is 410 s old. That is past both the 30 s
    // of silence that ends a turn and the 300 s after which its tracker is released, so one pass
    // does both.
    model.liveTick();
    live->runAll();
    drainMain();
    EXPECT_TRUE(model.liveTurns().empty());
    EXPECT_EQ(model.finishedTurns().count("busy"), 1u);
    EXPECT_TRUE(model.trackedSessionIds().empty());
    EXPECT_FALSE(model.primaryLiveTurn());
}

// A clock set ahead, or logs copied from another machine, date an activity
// after now: the session is done, its spend counts from the day it is dated,
// and a day after today belongs to no range but All.
TEST(LiveTurns, ActivityAheadOfTheClockIsNoLiveTurnAndCountsInAllOnly) {
    // Fixes where the day ends. In UTC the session dated one hour ahead of 23:30 falls at 00:30 on
    // the next day; in another zone it could still count as today.
    ScopedTZ tz("UTC");
    FixtureEngine fx;
    const Time now = at("2026-04-02T23:30:00Z");
    Transcript{"now", "/work/now", {{now - seconds(10)}}}.write(fx.projects());
    Transcript{"hour", "/work/hour", {{now + hours(1)}}}.write(fx.projects());
    Transcript{"year", "/work/year", {{now + hours(24 * 365)}}}.write(fx.projects());
    AppModel model(inlineOptions(fx.engine, [now] { return now; }));
    model.refresh();
    drainMain();
    ASSERT_TRUE(model.estimator());
    // More ticks than a tracker needs to be made and polled, so a session dated ahead would have
    // had time to show up by mistake.
    for (int i = 0; i < 3; ++i) {
        model.liveTick();
        drainMain();
    }
    EXPECT_EQ(model.trackedSessionIds(), std::set<std::string>{"now"});
    // Collects the keys of the live turns, so a failure prints which sessions were wrongly live
    // instead of a bare count.
    EXPECT_EQ(std::vector<std::string>{"now"}, [&] {
        std::vector<std::string> ids;
        for (const auto& [id, turn] : model.liveTurns()) ids.push_back(id);
        return ids;
    }());
    for (const char* id : {"hour", "year"})
        EXPECT_EQ(SessionRules::status(*model.sessionById(id), {}, model.liveTurns(), now), SessionStatus::done) << id;

    // The three sessions are written alike apart from their dates, so the cost of one serves as
    // the unit: a range with n requests must cost n times this.
    const double one = model.sessionTotal().at("now");
    EXPECT_DOUBLE_EQ(model.todayTotal(), one);
    EXPECT_DOUBLE_EQ(model.weekTotal(), one);
    EXPECT_EQ(model.sessionToday(), (std::map<std::string, double>{{"now", one}}));
    // The request at 00:30 on 3 April shares its calendar week and month with now, yet week and
    // month expect 1 request like today does. The range that includes all days finds 3 requests on
    // 3 separate days.
    struct Case {
        UsageRange range;
        std::int64_t requests;
        std::size_t days;
    } cases[] = {{UsageRange::today, 1, 1}, {UsageRange::week, 1, 1}, {UsageRange::month, 1, 1}, {UsageRange::all, 3, 3}};
    for (const auto& c : cases) {
        model.setRange(c.range);
        // The report is rebuilt after the range is set, and the loop is drained before reading it,
        // so each case sees the report for its own range.
        model.rebuildReport();
        drainMain();
        SCOPED_TRACE(toString(c.range));
        EXPECT_EQ(model.report().total.requests, c.requests);
        EXPECT_DOUBLE_EQ(model.report().total.cost.total(), one * double(c.requests));
        EXPECT_EQ(model.report().byDay.size(), c.days);
    }
}

// An interrupt (Esc) sends no Stop hook, so the hook's "working" mark from the
// turn's start stays; the interrupted turn, with its requests and cost, is
// still the one recorded as finished.
TEST(LiveTurns, AnInterruptedTurnFinishesDespiteTheHooksWorkingMark) {
    const std::string id = "3f9b2c71-8d4e-4a6f-b0c2-5e7d1a9f4b36";
    const fs::path fixture = fs::path(TOLLBEAM_FIXTURES) / "claude/projects/-home-dev-checkout" / (id + ".jsonl");
    std::vector<std::string> lines;  // 2 prompt, 3 and 5 requests, 6 rejected tool, 7 interrupt
    {
        const std::string text = TestSupport::readFile(fixture);
        // Each piece keeps its newline, so the pieces can be joined again into exactly the bytes
        // of a log that is still being written.
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t end = text.find('\n', from) + 1;
            lines.push_back(text.substr(from, end - from));
            from = end;
        }
    }
    // The indices used below rely on the fixture's layout; a fixture of another length fails here
    // instead of in a puzzling later check.
    ASSERT_EQ(lines.size(), 11u);
    FixtureEngine fx;
    const fs::path log = fx.projects() / "-home-dev-checkout" / (id + ".jsonl");
    std::string running;
    // Indices 0 to 5 reach through the second request and stop just before the rejected tool call,
    // so the log reads as a turn still under way.
    for (std::size_t i = 0; i < 6; ++i) running += lines[i];
    TestSupport::writeFile(log, running);

    auto clock = std::make_shared<Time>(at("2026-03-02T09:00:30Z"));
    auto options = inlineOptions(fx.engine, [clock] { return *clock; });
    // Returns the same working mark of 09:00:10 on every call, also after the interrupt, as
    // happens when no Stop hook is sent.
    options.turnStates = [id](const std::vector<std::string>&, Time) {
        return ModelRules::TurnStates{{id, RozuVadi::Bridge::TurnState{true, at("2026-03-02T09:00:10Z")}}};
    };
    AppModel model(options);
    model.refresh();
    drainMain();
    for (int tick = 0; tick < 2; ++tick) {  // the tracker is made, then polled
        model.liveTick();
        drainMain();
    }
    ASSERT_EQ(model.liveTurns().count(id), 1u);
    // A copy, because the next tick empties the live turns and these figures are compared with the
    // finished turn afterwards.
    const TurnSnapshot runningTurn = model.liveTurns().at(id);
    EXPECT_EQ(runningTurn.requests, 2);

    TestSupport::appendFile(log, lines[6] + lines[7]);
    *clock = at("2026-03-02T09:00:45Z");
    // The interrupt at 09:00:40 is later than the mark at 09:00:10, so the mark no longer counts
    // and the log's word that the turn stopped decides.
    model.liveTick();
    drainMain();
    EXPECT_TRUE(model.liveTurns().empty());
    ASSERT_EQ(model.finishedTurns().count(id), 1u);
    const TurnSnapshot& done = model.finishedTurns().at(id);
    EXPECT_EQ(done.requests, 2);
    // Exact equality is intended: the appended lines add no request, so the finished turn must
    // carry the very figure that was shown while it ran.
    EXPECT_EQ(done.cost, runningTurn.cost);
    EXPECT_GT(done.cost, 0);
    EXPECT_EQ(done.startedAt, runningTurn.startedAt);
    EXPECT_EQ(done.reportedWorking, false);
    EXPECT_EQ(done.interruptedAt, at("2026-03-02T09:00:40Z"));
}

// The user comes back to a session quiet for 20 minutes: the hook marks it
// working, the prompt line follows, and only then is the tracker made. The
// turn's cost, wherever it shows (the pill and the tray label, the Agents row,
// the Done figure), is the new turn's one request, not the old turn's too.
TEST(LiveTurns, ATurnFollowedFromBeforeItsFirstReplyCountsOnlyItsOwnRequests) {
    FixtureEngine fx;
    const std::string id = "quiet";
    const Time prompt = at("2026-04-02T12:20:00Z");
    // Three earlier requests, the last one 20 minutes before the prompt. If they leaked into the
    // new turn, its count would be 4 instead of 1 and its cost too high.
    const fs::path log =
        Transcript{id, "/work/quiet", {{prompt - minutes(22)}, {prompt - minutes(21)}, {prompt - minutes(20)}}}.write(
            fx.projects());
    auto clock = std::make_shared<Time>(prompt);
    // The mark lies 100 ms before the prompt's own timestamp, so the rules must accept a hook
    // slightly older than the turn it belongs to. It is shared so that the test can later turn it
    // into a Stop.
    auto hook = std::make_shared<RozuVadi::Bridge::TurnState>(RozuVadi::Bridge::TurnState{true, prompt - milliseconds(100)});
    auto options = inlineOptions(fx.engine, [clock] { return *clock; });
    options.turnStates = [id, hook](const std::vector<std::string>&, Time) {
        return ModelRules::TurnStates{{id, *hook}};
    };
    AppModel model(options);
    model.refresh();
    drainMain();
    ASSERT_TRUE(model.estimator());

    // Builds one log line in Claude Code's JSON form, ending in a newline. The timestamp is also
    // used in the uuid, so lines with different times get different ids.
    const auto line = [&](const char* type, const std::string& ts, const std::string& message) {
        return std::string(R"({"type":")") + type + R"(","isSidechain":false,"sessionId":")" + id +
               R"(","cwd":"/work/quiet","version":"2.0.14","message":)" + message + R"(,"uuid":"u-)" + ts +
               R"(","timestamp":")" + ts + "\"}\n";
    };
    const auto iso = [](Time t) { return RozuVadi::Dates::iso(t, true); };
    TestSupport::appendFile(log, line("user", iso(prompt), R"({"role":"user","content":"add a test"})"));
    *clock = prompt + milliseconds(500);
    for (int tick = 0; tick < 3; ++tick) {  // the hook's state is read, the tracker made, then polled
        model.liveTick();
        drainMain();
    }
    ASSERT_EQ(model.trackedSessionIds(), std::set<std::string>{id});
    // The tracker exists and the hook says working, but a turn without a request is not live, so
    // no figure is shown for it yet.
    EXPECT_TRUE(model.liveTurns().empty()) << "no request yet";

    TestSupport::appendFile(
        log, line("assistant", iso(prompt + seconds(3)),
                  R"({"model":"claude-sonnet-4-5-20250929","id":"msg_new","type":"message","role":"assistant",)"
                  R"("content":[{"type":"text","text":"ok"}],"stop_reason":"tool_use",)"
                  R"("usage":{"input_tokens":10,"cache_creation_input_tokens":1000,"cache_read_input_tokens":5000,"output_tokens":200}})"));
    // Repeats the token numbers of the reply just appended, so the expected cost comes from the
    // same price table as the model's. Change the two together.
    RozuVadi::TokenUsage usage;
    usage.uncachedInput = 10;
    usage.cacheWriteShort = 1000;
    usage.cacheRead = 5000;
    usage.output = 200;
    const double one = model.estimator()->pricing->cost(usage, "claude-sonnet-4-5-20250929", false, false)->total();
    *clock = prompt + seconds(4);
    // One tick is enough now: the tracker was made by the earlier ticks, so this pass just reads
    // the appended reply.
    model.liveTick();
    drainMain();
    ASSERT_EQ(model.liveTurns().count(id), 1u);
    const TurnSnapshot running = model.liveTurns().at(id);
    EXPECT_EQ(running.requests, 1);
    EXPECT_DOUBLE_EQ(running.cost, one);
    EXPECT_EQ(running.startedAt, prompt);
    ASSERT_TRUE(model.primaryLiveTurn());
    EXPECT_DOUBLE_EQ(model.primaryLiveTurn()->cost, one);
    const QString amount = QString::fromStdString(RozuVadi::Format::usd(one));
    EXPECT_EQ(StatusBar::title(model.loading(), model.primaryLiveTurn(), model.todayTotal()).text, " " + amount);
    // Gives the Agents row's text for this session, or an empty string if it has no row, which
    // then fails the comparison. It reads the clock on each call, so the same lambda serves before
    // and after the Stop.
    const auto rowOf = [&] {
        for (const auto& row : AgentsPanel::rows(model, {}, *clock))
            if (row.session->id == id) return AgentRow::statusText(row.state, *clock);
        return QString();
    };
    EXPECT_EQ(rowOf(), "Working · 1 req");

    // The Stop hook: the turn is done, and its figure is that one request.
    *hook = {false, prompt + seconds(5)};
    *clock = prompt + seconds(6);
    // The log has not changed since the last poll; what ends the turn is the hook's state, now
    // done at prompt + 5 s and later than the reply at prompt + 3 s.
    model.refresh();
    drainMain();
    model.liveTick();
    drainMain();
    EXPECT_TRUE(model.liveTurns().empty());
    ASSERT_EQ(model.finishedTurns().count(id), 1u);
    EXPECT_DOUBLE_EQ(model.finishedTurns().at(id).cost, one);
    EXPECT_EQ(rowOf(), "Done just now · " + amount);
    // The alert carries the session's id but no cost. The figure has to be looked up through the
    // model, which must give the finished turn's single request.
    const RozuVadi::Bridge::Request done("done-1", "Claude Code", RozuVadi::Bridge::Kind::finished, id,
                                         std::string("/work/quiet"), "Finished", std::nullopt, {}, std::nullopt);
    EXPECT_EQ(CompactAlert::turnCost(&model, done), one);
}

// The hooks mark a turn working at its prompt. However long the first reply
// takes, a tracker made after it starts the turn at that prompt, so the mark
// holds: Working on every surface while a tool runs for minutes without a
// line, until the Stop hook says Done.
TEST(LiveTurns, ATurnReadsWorkingWhileItsHooksSaySoHoweverLateItsFirstReply) {
    ScopedTZ tz("UTC");
    // If the turn were dated from its first reply, the mark would precede it by 2.1, 8.1 or 60.1
    // s. These fall on both sides of the 5 s that the pass cases above allow a done mark, and the
    // last also exceeds the 30 s of silence.
    for (const int replyAfter : {2, 8, 60}) {
        SCOPED_TRACE(std::to_string(replyAfter) + " s to the first reply");
        FixtureEngine fx;
        const std::string id = "slow";
        const Time prompt = at("2026-04-02T12:20:00Z");
        const fs::path log = Transcript{id, "/work/slow", {{prompt - minutes(21)}, {prompt - minutes(20)}}}.write(
            fx.projects());
        const auto line = [&](const char* type, Time t, const std::string& message) {
            return std::string(R"({"type":")") + type + R"(","isSidechain":false,"sessionId":")" + id +
                   R"(","cwd":"/work/slow","version":"2.0.14","message":)" + message + R"(,"uuid":"u-)" + type +
                   R"(","timestamp":")" + RozuVadi::Dates::iso(t, true) + "\"}\n";
        };
        const Time reply = prompt + seconds(replyAfter);
        // Prompt and reply are both in the log before the model exists, so the tracker has to find
        // the turn's start by reading back to the prompt. The reply asks for a tool, which
        // explains why no line follows it.
        TestSupport::appendFile(log, line("user", prompt, R"({"role":"user","content":"run the whole suite"})") +
                                         line("assistant", reply,
                                              R"({"model":"claude-sonnet-4-5-20250929","id":"msg_slow","type":"message","role":"assistant",)"
                                              R"("content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}],"stop_reason":"tool_use",)"
                                              R"("usage":{"input_tokens":10,"output_tokens":20}})"));
        auto clock = std::make_shared<Time>(reply + milliseconds(500));
        auto hook = std::make_shared<RozuVadi::Bridge::TurnState>(
            RozuVadi::Bridge::TurnState{true, prompt - milliseconds(100)});
        auto options = inlineOptions(fx.engine, [clock] { return *clock; });
        options.turnStates = [id, hook](const std::vector<std::string>&, Time) {
            return ModelRules::TurnStates{{id, *hook}};
        };
        AppModel model(options);
        model.refresh();
        drainMain();
        ASSERT_TRUE(model.estimator());
        // Looks the session up anew on each call, because a refresh may have replaced the list.
        // The surfaces below dereference the result, so the session has to be listed by then.
        const auto session = [&] {
            for (const auto& s : model.sessions())
                if (s->id == id) return s;
            return std::shared_ptr<const SessionData>();
        };
        // The status menu's row, the Agents row, the Sessions status and its age.
        const auto surfaces = [&] {
            // Collects what each surface says, in a fixed order that the checks below rely on. The
            // details after the first middle dot are cut off, so that counts and costs do not
            // matter and just the state is compared.
            QStringList out;
            StatusBar::MenuState state;
            state.recentSessions = model.recentSessions();
            state.liveTurns = model.liveTurns();
            state.finishedTurns = model.finishedTurns();
            state.now = *clock;
            // A menu label is the session's title, a separator and then the state. Taking the part
            // from section 1 on drops the title, and the next cut drops the details.
            for (const auto& entry : StatusBar::menu(state, {}))
                if (entry.id == StatusBar::MenuId::firstSession)
                    out << entry.label.section(StatusBar::titleSeparator, 1).section(" · ", 0, 0);
            for (const auto& row : AgentsPanel::rows(model, {}, *clock))
                if (row.session->id == id) out << AgentRow::statusText(row.state, *clock).section(" · ", 0, 0);
            out << label(SessionRules::status(*session(), {}, model.liveTurns(), *clock));
            out << SessionRow::costOrAge(model, *session(), *clock).text;
            return out;
        };

        for (int tick = 0; tick < 3; ++tick) {  // the hook's state is read, the tracker made, then polled
            model.liveTick();
            drainMain();
        }
        ASSERT_EQ(model.trackedSessionIds(), std::set<std::string>{id});
        ASSERT_EQ(model.liveTurns().count(id), 1u);
        // This is the condition the rest depends on: the turn starts at the prompt and not at the
        // first reply, which keeps the hook's mark next to it.
        EXPECT_EQ(model.liveTurns().at(id).startedAt, prompt);
        // Two minutes without a line, a tick every 10 s.
        for (int after = 1; after <= 120; after += 10) {
            *clock = reply + seconds(after);
            // The ticks run from 1 s to 111 s after the reply. By the log alone the turn would end
            // at the tick 31 s on, so from there the mark is what keeps it live.
            model.liveTick();
            drainMain();
            // The first three entries are compared; the fourth, a cost or an age, is left to the
            // checks after the Stop.
            EXPECT_EQ(surfaces().mid(0, 3), (QStringList{"\u25cf Working", "Working", "Working"})) << after << " s on";
        }

        // The Stop comes after the silent minutes: the turn is done from then,
        // at once, not from its last line until the next refresh reads the log.
        *hook = {false, reply + seconds(121)};
        *clock = reply + seconds(122);
        // No refresh is made, so the change to done can come only from this tick and the hook's
        // state.
        model.liveTick();
        drainMain();
        EXPECT_TRUE(model.liveTurns().empty());
        ASSERT_EQ(model.finishedTurns().count(id), 1u);
        // The turn ends at the Stop, 121 s after the reply. Ending it at the reply would make the
        // age shown about two minutes too long.
        EXPECT_EQ(model.finishedTurns().at(id).lastActivity, reply + seconds(121));
        EXPECT_EQ(surfaces(), (QStringList{"Done just now", "Done just now", "Done", "just now"}));
        *clock = reply + seconds(121 + 61);
        // Neither a tick nor a refresh has run; only the clock moved to 61 s after the Stop, and
        // the texts work out their age from it.
        EXPECT_EQ(surfaces().mid(0, 2), (QStringList{"Done 1m ago", "Done 1m ago"}));
    }
}

TEST(LiveTurns, TheConsideredSessionsAreTheFirstFifteenAndTheFollowedOnesOnce) {
    RozuVadi::SessionList recent;
    // The sessions share one timestamp, so the expected order can come only from their place in
    // the list.
    for (int i = 0; i < 17; ++i) recent.push_back(session("s" + std::to_string(i), kNow));
    std::vector<std::string> expected;
    for (int i = 0; i < 15; ++i) expected.push_back("s" + std::to_string(i));
    EXPECT_EQ(ModelRules::liveConsidered(recent, {}), expected);
    // Of the three followed ids, s3 is already among the first fifteen and is not repeated, s16
    // lies beyond them and is added, and the last id is added although it is not in the recent
    // list at all.
    expected.push_back("s16");
    expected.push_back("zz-not-recent");
    EXPECT_EQ(ModelRules::liveConsidered(recent, {"s3", "s16", "zz-not-recent"}), expected);
    EXPECT_TRUE(ModelRules::liveConsidered({}, {}).empty());
}

// The bridge's turn folder can hold any number of files: the main thread never
// reads it. A pass on the live queue reads the states of the sessions the tick
// considers, prunes at most once a minute, and the next tick picks by them.
TEST(LiveTurns, TurnStatesAreReadOnTheLiveQueueOnlyForTheConsideredSessions) {
    FixtureEngine fx;
    auto clock = std::make_shared<Time>(RozuVadi::Bridge::currentTime());
    const Time start = *clock;
    // The ids run from s100, 10 minutes old, to s116, 26 minutes old. None was active within a
    // minute, so only a hook's mark can get one picked. Three-digit ids keep the order by name and
    // by age the same.
    for (int i = 0; i < 17; ++i)
        Transcript{"s" + std::to_string(100 + i), "/work/p", {{start - minutes(10 + i)}}}.write(fx.projects());
    auto options = inlineOptions(fx.engine, [clock] { return *clock; });
    // A real thread in place of the inline queue, because the test is about which thread does the
    // reading.
    options.liveQueue = std::make_shared<ThreadExecutor>("tollbeam.live");
    // Record of the calls, written on the live queue's thread and read by the test, hence the
    // mutex. Both callbacks hold a shared pointer to it, so it lives as long as they do.
    struct Reads {
        std::mutex m;
        std::vector<std::vector<std::string>> ids;
        std::vector<Time> prunes;
        int onMainThread = 0;
    };
    auto reads = std::make_shared<Reads>();
    QThread* mainThread = QThread::currentThread();
    // Reports a single working mark, for s105. It is 5 minutes old, within the hours a mark may
    // last, so it makes s105 a candidate once a pass has brought it back.
    options.turnStates = [reads, mainThread, start](const std::vector<std::string>& ids, Time) {
        std::lock_guard lock(reads->m);
        reads->ids.push_back(ids);
        if (QThread::currentThread() == mainThread) ++reads->onMainThread;
        return ModelRules::TurnStates{{"s105", {true, start - minutes(5)}}};
    };
    options.pruneTurnStates = [reads, mainThread](Time t) {
        std::lock_guard lock(reads->m);
        reads->prunes.push_back(t);
        if (QThread::currentThread() == mainThread) ++reads->onMainThread;
    };
    AppModel model(options);
    model.refresh();
    drainMain();
    ASSERT_TRUE(model.estimator());
    ASSERT_EQ(model.recentSessions().size(), 17u);
    auto passes = [&] {
        std::lock_guard lock(reads->m);
        return reads->ids.size();
    };
    // Ticks until one of them starts a pass (the one before may still be on its way back).
    auto tickAndWait = [&] {
        // Taken before ticking, so the wait ends at the first pass that this call started and not
        // at an earlier one.
        const std::size_t before = passes();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Ticks again only while no new pass has been seen, so each call adds exactly one
                // pass. The count of four below depends on this.
                if (passes() == before) model.liveTick();
                return passes() > before;
            },
            10'000));
    };

    tickAndWait();
    // The first tick had no states to choose by. The pass it started fetches them, and they take
    // effect at a later tick.
    EXPECT_TRUE(model.creatingSessionIds().empty() && model.trackedSessionIds().empty())
        << "no state read yet, no session active within a minute";
    tickAndWait();
    // The tracker is made on the other thread and reported back through the event loop, so the
    // test has to keep the loop running while it waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.trackedSessionIds().count("s105") == 1; }, 10'000))
        << "the hook's working mark of the last pass picks the session";
    *clock = start + seconds(30);
    // At 30 s the states are read again, but the prune of the first pass is less than a minute
    // old, so no second prune may be recorded for this pass.
    tickAndWait();
    *clock = start + seconds(61);
    tickAndWait();
    // A pass prunes after it has read the states: its prune may still be on its way.
    QTest::qWaitFor(
        [&] {
            // The second prune is expected from the pass at 61 s. The result of this wait is not
            // checked here; a missing prune shows in the comparison of the prune times at the end.
            std::lock_guard lock(reads->m);
            return reads->prunes.size() >= 2;
        },
        10'000);

    // Held for the remaining checks so that the record cannot change under them. Being declared
    // after the model, it is released before the model is destroyed.
    std::lock_guard lock(reads->m);
    EXPECT_EQ(reads->onMainThread, 0);
    // The two oldest sessions, s115 and s116, are left out. Following s105 adds nothing, because
    // it is already among the first fifteen, so the four passes ask for the same list.
    std::vector<std::string> firstFifteen;
    for (int i = 0; i < 15; ++i) firstFifteen.push_back("s" + std::to_string(100 + i));
    ASSERT_EQ(reads->ids.size(), 4u);
    for (const auto& ids : reads->ids) EXPECT_EQ(ids, firstFifteen);
    EXPECT_EQ(reads->prunes, (std::vector<Time>{start, start + seconds(61)})) << "at most once a minute";
}

TEST(LiveTurns, PrimaryTurnPrefersTheSelectedSession) {
    AppModel model(inlineOptions(FixtureEngine().engine));
    // Sessions and live turns are set directly, without a refresh or a tick, so the choice of the
    // primary turn is tested alone.
    model.setSessions({session("old", kNow - hours(1)), session("new", kNow)});
    EXPECT_FALSE(model.primaryLiveTurn());
    model.setLiveTurns({{"old", snap("old", kNow, kNow - seconds(20), 1, true)},
                        {"new", snap("new", kNow, kNow - seconds(5), 1, true)},
                        {"other", snap("other", kNow, kNow - seconds(1), 1, true)}});
    // "other" was active 1 s ago but is not in the session list, so it cannot be the selected one.
    // "new" wins with its 5 s because it is the latest listed session.
    EXPECT_EQ(model.primaryLiveTurn()->sessionId, "new") << "the selected (latest) session, though another is busier";
    model.setFollowLatest(false);
    model.setSelectedSessionId("old");
    EXPECT_EQ(model.primaryLiveTurn()->sessionId, "old");
    model.setSessions({});
    // The live turns are untouched, so with the selection gone the latest activity decides: 1 s
    // ago beats 5 s and 20 s.
    EXPECT_EQ(model.primaryLiveTurn()->sessionId, "other") << "no selection: the latest activity";
}

// An OpenCode turn is followed in its database: while the agent writes, the
// live figure is what its messages have cost so far, and the finished turn's
// figure is what they cost in all.
namespace {

// An OpenCode database of the first table generation, kept as OpenCode keeps
// it, whose messages the test writes; the engine reads it and nothing else.
class OpenCodeFixture {
public:
    // Non-fatal checks are used because GoogleTest's fatal ones return from the function and
    // cannot stand in a constructor.
    OpenCodeFixture() {
        EXPECT_EQ(sqlite3_open(file_.c_str(), &db_), SQLITE_OK);
        // In WAL mode the engine can read through its own connection while this one stays open and
        // goes on writing.
        exec("PRAGMA journal_mode=WAL;");
        exec(TestSupport::readFile(TestSupport::fixture("opencode/schema-v1.sql")));
    }
    // Runs before the members are destroyed, so the database is closed before its temporary folder
    // goes away.
    ~OpenCodeFixture() { sqlite3_close(db_); }
    // The class owns a raw database handle, and a copy would close it a second time.
    OpenCodeFixture(const OpenCodeFixture&) = delete;
    OpenCodeFixture& operator=(const OpenCodeFixture&) = delete;

    // One message of `session`, made at `at`; a reply costs `cost`.
    void write(const std::string& session, const char* role, Time at, double cost) {
        // Milliseconds since the epoch, used alike for the time inside the JSON and for both time
        // columns, so the places a reader could take the time from agree.
        const std::string ms = std::to_string(std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count());
        std::string data = std::string(R"({"role":")") + role + R"(","time":{"created":)" + ms + "}";
        // A user's message carries no model, cost or tokens, so the cost argument has no effect
        // for that role. The role is turned into a string first, since comparing the raw pointers
        // would not compare the text.
        if (std::string(role) == "assistant")
            data += R"(,"modelID":"desk-model","cost":)" + std::to_string(cost) +
                    R"(,"tokens":{"input":1000,"output":100,"reasoning":0,"cache":{"read":0,"write":0}})";
        data += "}";
        // The counter gives the ids msg_1, msg_2 and so on, which keeps them unique across the
        // sessions of one fixture.
        exec("INSERT INTO message VALUES ('msg_" + std::to_string(++written_) + "', '" + session + "', " + ms + ", " +
             ms + ", '" + data + "');");
    }

    // The Claude Code and Codex readers are pointed at an empty folder, so whatever sessions turn
    // up come from this database.
    std::shared_ptr<RozuVadi::Engine> engine() const {
        return std::make_shared<RozuVadi::Engine>(RozuVadi::SessionStore::Sources::from(
            RozuVadi::ClaudeCodeReader(std::vector<fs::path>{logs_.path()}),
            RozuVadi::CodexReader(std::vector<fs::path>{logs_.path()}), RozuVadi::OpenCodeReader(file_)));
    }

private:
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err;
        // The message is allocated by SQLite and must be released by it. On success the pointer is
        // still null, which sqlite3_free accepts.
        sqlite3_free(err);
    }

    // Declared before the file path because members are initialised in this order and the path is
    // built from the folder.
    TestSupport::TempDir dir_, logs_;
    fs::path file_ = dir_.path() / "opencode.db";
    sqlite3* db_ = nullptr;
    int written_ = 0;
};

}  // namespace

TEST(LiveTurns, OpenCodeTurnFollowsItsDatabase) {
    TestSupport::ScopedHome home;
    OpenCodeFixture db;
    auto clock = std::make_shared<Time>(RozuVadi::Bridge::currentTime());
    // Dates a message relative to the clock at the moment of the call, so the same lambda works
    // after the clock has moved.
    const auto write = [&](const char* role, std::chrono::seconds before, double cost) {
        db.write("ses_oc", role, *clock - before, cost);
    };
    // Two turns in one session: the first cost 0.25, the second 0.125 so far. The live figure must
    // be 0.125 and not their sum.
    write("user", seconds(20), 0);
    write("assistant", seconds(18), 0.25);
    write("user", seconds(10), 0);
    write("assistant", seconds(8), 0.125);

    AppModel model(inlineOptions(db.engine(), [clock] { return *clock; }));
    model.refresh();
    drainMain();
    const auto tick = [&] {
        model.liveTick();
        drainMain();
    };
    // The first tick makes the tracker and the second polls it.
    tick();
    tick();
    ASSERT_EQ(model.liveTurns().count("ses_oc"), 1u);
    EXPECT_DOUBLE_EQ(model.liveTurns().at("ses_oc").cost, 0.125);

    for (int k = 1; k <= 3; ++k) {
        *clock += seconds(3);
        // Each message is dated 1 s before the advanced clock, so the turn stays far from the 30 s
        // of silence. No user message comes between, so the replies add to one turn: 2, 3 and then
        // 4 requests.
        write("assistant", seconds(1), 0.5 * k);
        tick();
        ASSERT_EQ(model.liveTurns().count("ses_oc"), 1u);
        EXPECT_EQ(model.liveTurns().at("ses_oc").requests, 1 + k);
    }
    EXPECT_DOUBLE_EQ(model.liveTurns().at("ses_oc").cost, 0.125 + 0.5 + 1 + 1.5);

    // Quiet for 30 s: the turn is done, at what its messages cost.
    *clock += seconds(31);
    // The last reply is now 32 s old, 1 s at its writing plus 31. The log ends the turn here, as
    // no hook state says otherwise.
    tick();
    EXPECT_TRUE(model.liveTurns().empty());
    ASSERT_EQ(model.finishedTurns().count("ses_oc"), 1u);
    EXPECT_DOUBLE_EQ(model.finishedTurns().at("ses_oc").cost, 0.125 + 0.5 + 1 + 1.5);
}

namespace {

// A turn of two replies is live; a prompt comes 5 s after the last one (with
// no end of turn written): the finished turn is still the one that replied,
// on the Agents row and on the compact pill.
void expectRepliedTurnFinished(AppModel& model, Time& clock, const std::string& id,
                               const std::function<void()>& nextPrompt) {
    // Relies on the model's clock function reading the very value that this function receives by
    // reference, so that moving it below moves the model's time too.
    const auto tick = [&] {
        model.liveTick();
        drainMain();
    };
    model.refresh();
    drainMain();
    tick();
    tick();
    ASSERT_EQ(model.liveTurns().count(id), 1u);
    // A copy, since the live entry is gone after the next tick while its start and cost are still
    // needed for comparison.
    const TurnSnapshot running = model.liveTurns().at(id);
    // The callers must have written exactly two replies with a cost above zero; otherwise the
    // comparisons below would prove little. A failed check leaves this function but not the
    // calling test.
    ASSERT_EQ(running.requests, 2);
    ASSERT_GT(running.cost, 0);

    clock += seconds(1);
    // The callback reads the clock after the step above. Both callers date the last reply 5 s
    // before the starting time, so the prompt comes 6 s after it and the turn is well inside the
    // 30 s: the prompt ends it, not silence.
    nextPrompt();
    tick();
    EXPECT_TRUE(model.liveTurns().empty()) << "the new turn has made no request yet";
    ASSERT_EQ(model.finishedTurns().count(id), 1u);
    const TurnSnapshot& done = model.finishedTurns().at(id);
    EXPECT_EQ(done.startedAt, running.startedAt);
    EXPECT_EQ(done.requests, 2);
    EXPECT_DOUBLE_EQ(done.cost, running.cost);
    const QString amount = QString::fromStdString(RozuVadi::Format::usd(running.cost));
    QString row;
    // Leaves the row empty if the session has none, so a missing row fails the check below as
    // well.
    for (const auto& r : AgentsPanel::rows(model, {}, clock))
        if (r.session->id == id) row = AgentRow::statusText(r.state, clock);
    EXPECT_EQ(row, "Done just now \u00b7 " + amount);
    const RozuVadi::Bridge::Request finished("local.done", "Codex", RozuVadi::Bridge::Kind::finished, id,
                                             std::string("/work/router"), "Codex finished", std::nullopt, {},
                                             std::nullopt);
    EXPECT_EQ(CompactAlert::turnCost(&model, finished), running.cost);
    // Although the cost is known, the short title is the bare word; the amount stands at the
    // pill's other end, as checked further down.
    EXPECT_EQ(CompactAlert::shortTitle(finished, CompactAlert::turnCost(&model, finished)), "Done");
    const std::string name(RozuVadi::toString(model.finishedTurns().at(id).agent));
    {
        // The override belongs to the panel class and refers to the caller's clock, so it has to
        // be taken back after rendering and before that clock goes away.
        AgentsPanel::setClockForTesting([&clock] { return clock; });
        AgentsPanel panel(model, {}, [](const std::string&) {});
        // The agent's name is part of the file name, so the pictures of the Codex and the OpenCode
        // test do not overwrite each other.
        AppTestSupport::save(AppTestSupport::render(&panel, {492, 238}), QString::fromStdString("agents-done-" + name));
        AgentsPanel::setClockForTesting({});
        CompactAlert pill(&model, {finished}, 32);
        EXPECT_EQ(pill.trailing(), amount);
        AppTestSupport::save(AppTestSupport::render(&pill, {180, 66}), QString::fromStdString("pill-done-" + name));
    }

    // Once the new turn replies it is the live one, and then the finished one.
    EXPECT_EQ(model.trackedSessionIds().count(id), 1u);
}

}  // namespace

TEST(LiveTurns, ACodexPromptSoonAfterTheLastReplyLeavesTheRepliedTurnFinished) {
    TestSupport::ScopedHome home;
    FixtureEngine fx;
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    auto clock = std::make_shared<Time>(RozuVadi::Bridge::currentTime());
    const Time t = *clock;
    const fs::path rollout = fx.dir.path() / "codex/2026/04/02" / ("rollout-2026-04-02T12-00-00-" + id + ".jsonl");
    // Wraps a payload in the envelope that the lines of this rollout share: a timestamp, a type
    // and the payload, with a closing newline.
    const auto line = [](Time at, const char* type, const std::string& payload) {
        return std::string(R"({"timestamp":")") + RozuVadi::Dates::iso(at, true) + R"(","type":")" + type +
               R"(","payload":)" + payload + "}\n";
    };
    const auto prompt = [&](Time at, const char* text) {
        return line(at, "response_item",
                    std::string(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")") +
                        text + R"("}]})");
    };
    // Writes both the running total and the usage of the last request. The caller has to keep them
    // in step: 9800, then 9800 + 12400 = 22200.
    const auto count = [&](Time at, int total, int input, int output) {
        const std::string last = R"({"input_tokens":)" + std::to_string(input) +
                                 R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(output) +
                                 R"(,"reasoning_output_tokens":0,"total_tokens":)" +
                                 std::to_string(input + output) + "}";
        return line(at, "event_msg",
                    R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(total) +
                        R"(,"cached_input_tokens":0,"output_tokens":0,"reasoning_output_tokens":0,"total_tokens":)" +
                        std::to_string(total) + R"(},"last_token_usage":)" + last + "}}");
    };
    // The order matters: session and model come before the prompt, and the prompt before the two
    // token counts, which are the two requests the shared check expects. Nothing in the log says
    // that the turn ended.
    TestSupport::writeFile(
        rollout,
        line(t - seconds(12), "session_meta",
             R"({"id":")" + id + R"(","timestamp":")" + RozuVadi::Dates::iso(t - seconds(12), true) +
                 R"(","cwd":"/work/router","originator":"codex_cli_rs","cli_version":"0.80.0"})") +
            line(t - seconds(11), "turn_context", R"({"cwd":"/work/router","model":"gpt-5.5"})") +
            prompt(t - seconds(10), "Refactor the router") + count(t - seconds(7), 9800, 9800, 310) +
            count(t - seconds(5), 22200, 12400, 520));
    AppModel model(inlineOptions(fx.engine, [clock] { return *clock; }));
    // The pointer is read when the prompt is written, so the line carries the clock as already
    // advanced by the shared check.
    expectRepliedTurnFinished(model, *clock, id,
                              [&] { TestSupport::appendFile(rollout, prompt(*clock, "Now the tests")); });
}

TEST(LiveTurns, AnOpenCodePromptSoonAfterTheLastReplyLeavesTheRepliedTurnFinished) {
    TestSupport::ScopedHome home;
    OpenCodeFixture db;
    auto clock = std::make_shared<Time>(RozuVadi::Bridge::currentTime());
    const auto write = [&](const char* role, Time at, double cost) { db.write("ses_router", role, at, cost); };
    const Time t = *clock;
    // One prompt and two replies at 7 s and 5 s before now, the same spacing as in the Codex log,
    // so both agents go through the same check.
    write("user", t - seconds(10), 0);
    write("assistant", t - seconds(7), 0.0125);
    write("assistant", t - seconds(5), 0.0195);

    AppModel model(inlineOptions(db.engine(), [clock] { return *clock; }));
    expectRepliedTurnFinished(model, *clock, "ses_router", [&] { write("user", *clock, 0); });
    // 0.0125 + 0.0195 = 0.032: the finished turn keeps the cost of both replies, and the new
    // prompt adds nothing to it.
    EXPECT_DOUBLE_EQ(model.finishedTurns().at("ses_router").cost, 0.0125 + 0.0195);
}
