#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include "AppModelTestSupport.hpp"
#include "Island/NotchController.hpp"
#include "Island/AgentsPanel.hpp"
#include "Island/PopupMenu.hpp"
#include "KeepAwakeFakes.hpp"
#include "Model/ActionsFeed.hpp"
#include "Platform/ProcessTable.hpp"
#include "RozuVadi/Format.hpp"
#include "Shell/StatusBar.hpp"
#include "Platform/KeyActivity.hpp"
#include "Platform/PointerSource.hpp"
#include "Platform/ScreenInfo.hpp"
#include "Model/Settings.hpp"

using namespace Tollbeam;
using namespace std::chrono;
using ModelTest::FixtureEngine;
using ModelTest::inlineOptions;
using RozuVadi::Time;

namespace {

class FakeScreens final : public ScreenInfo {
public:
    std::vector<ScreenDescription> list;
    int main = 0;
    std::vector<ScreenDescription> screens() const override { return list; }
    int mainScreen() const override { return main < int(list.size()) ? main : -1; }
};

class FakePointer final : public PointerSource {
public:
    std::optional<QPointF> at;
    std::optional<QPointF> position() const override { return at; }
};

class FakeKeys final : public KeyActivity {
public:
    std::optional<double> age;
    bool supported() const override { return true; }
    std::optional<double> secondsSinceLastKeyPress() const override { return age; }
};

// A 1920-wide screen with a 32-high top panel: the band is (870, 0, 180, 32).
struct Rig {
    FakeScreens screens;
    FakePointer pointer;
    FakeKeys keys;
    Time clock = ModelTest::at("2026-03-02T10:00:00Z");
    std::vector<AgentProcess> front;
    int heartbeats = 0;
    std::vector<std::pair<int, Time>> awake;  // keep-awake's working count and the tick's time
    FixtureEngine fixture;
    ModelRules::TurnStates hooks;  // the bridge's turn states the model reads
    AppModel model{[this] {
        auto o = inlineOptions(fixture.engine, [this] { return clock; });
        o.turnStates = [this](const std::vector<std::string>&, Time) { return hooks; };
        return o;
    }()};
    std::unique_ptr<NotchController> notch;

    // `adjust` changes the options before the controller is made.
    explicit Rig(const std::function<void(NotchController::Options&)>& adjust = {}) {
        ScreenDescription d;
        d.frame = QRectF(0, 0, 1920, 1080);
        d.visible = QRectF(0, 32, 1920, 1048);
        screens.list = {d};
        NotchController::Options o;
        o.now = [this] { return clock; };
        o.screens = &screens;
        o.pointer = &pointer;
        o.keys = &keys;
        o.monitor.probe = [] { return std::vector<AgentProcess>{}; };
        o.monitor.background = [](std::function<void()>) {};
        o.frontAgents = [this] { return front; };
        o.heartbeat = [this](Time) { ++heartbeats; };
        o.keepAwake = [this](int working, Time now) { awake.emplace_back(working, now); };
        o.appName = [](std::int32_t pid) { return std::optional<std::string>("App " + std::to_string(pid)); };
        o.startTimer = false;
        if (adjust) adjust(o);
        notch = std::make_unique<NotchController>(model, o);
        AppSettings::shared().setShowWorking(true);
        AppSettings::shared().setShowTypingPrices(true);
    }
    // Advances the clock by `seconds` in 0.2 s ticks (the first tick at once).
    void run(double seconds) {
        const int steps = int(std::lround(seconds / 0.2));
        for (int i = 0; i < steps; ++i) {
            notch->tick();
            clock += milliseconds(200);
        }
    }
    void tickAfter(double seconds) {
        clock += duration_cast<microseconds>(duration<double>(seconds));
        notch->tick();
    }
    void liveTurn() {
        RozuVadi::TurnSnapshot t;
        t.sessionId = "s1";
        t.startedAt = clock;
        t.lastActivity = clock;
        t.cost = 0.42;
        model.setLiveTurns({{"s1", t}});
    }
};

const QPointF onBand(960, 10);
const QPointF faraway(200, 600);

}  // namespace

TEST(NotchController, HoverExpandsOnlyAfterAQuarterSecond) {
    struct Case {
        double rest;
        NotchMode expected;
    };
    for (const Case c : {Case{0.25, NotchMode::hidden}, Case{0.2, NotchMode::hidden}, Case{0.26, NotchMode::expanded}}) {
        Rig rig;
        rig.pointer.at = onBand;
        rig.notch->tick();  // the pointer is first seen on the band
        rig.tickAfter(c.rest);
        EXPECT_EQ(rig.notch->mode(), c.expected) << c.rest;
        EXPECT_EQ(rig.model.popoverVisible(), c.expected == NotchMode::expanded);
    }
    // The hover rectangle reaches 6 pt beside and 2 pt below the band, not further.
    for (const auto& [point, expands] : std::vector<std::pair<QPointF, bool>>{
             {{865, 10}, true}, {{863, 10}, false}, {{960, 33.5}, true}, {{960, 35}, false}}) {
        Rig rig;
        rig.pointer.at = point;
        rig.notch->tick();
        rig.tickAfter(0.3);
        EXPECT_EQ(rig.notch->mode() == NotchMode::expanded, expands) << point.x() << "," << point.y();
    }
}

TEST(NotchController, CollapsesAfterPointerLeavesAndPeekEnds) {
    Rig rig;
    rig.pointer.at = onBand;
    rig.run(0.6);
    ASSERT_EQ(rig.notch->mode(), NotchMode::expanded);
    // Inside the 480-wide expanded island it stays open.
    rig.pointer.at = QPointF(960 + 230, 200);
    rig.run(2);
    EXPECT_EQ(rig.notch->mode(), NotchMode::expanded);

    rig.pointer.at = faraway;
    rig.notch->tick();
    rig.tickAfter(0.45);
    EXPECT_EQ(rig.notch->mode(), NotchMode::expanded);
    rig.tickAfter(0.05);
    EXPECT_EQ(rig.notch->mode(), NotchMode::hidden);
    EXPECT_FALSE(rig.model.popoverVisible());

    // A peek holds the island open wherever the pointer is; once it is over, the
    // time already spent outside counts.
    rig.notch->peek(rig.clock + seconds(3));
    rig.notch->tick();
    rig.tickAfter(2.9);
    EXPECT_EQ(rig.notch->mode(), NotchMode::expanded);
    rig.tickAfter(0.2);
    EXPECT_EQ(rig.notch->mode(), NotchMode::hidden);
}

TEST(NotchController, CompactFollowsLiveTurnsTypingAndSettings) {
    Rig rig;
    rig.pointer.at = faraway;
    rig.notch->tick();
    EXPECT_EQ(rig.notch->mode(), NotchMode::hidden);

    rig.liveTurn();
    rig.notch->tick();
    EXPECT_EQ(rig.notch->mode(), NotchMode::compact);
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::working);

    AppSettings::shared().setShowWorking(false);
    rig.notch->tick();
    EXPECT_EQ(rig.notch->mode(), NotchMode::hidden);
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::prices);
    AppSettings::shared().setShowWorking(true);

    // Key presses count only while an agent runs in the frontmost application.
    rig.model.setLiveTurns({});
    rig.keys.age = 0.1;
    rig.notch->tick();
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::prices);
    rig.front = {AgentProcess{42, RozuVadi::Agent::claudeCode, "/tmp/p", 7}};
    rig.notch->tick();
    rig.liveTurn();
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::prices);  // typing outranks a live turn
    rig.keys.age = 30;
    rig.tickAfter(8);
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::working);

    // Any request wants the band and shows the requests.
    RozuVadi::Bridge::Request r;
    r.id = "r1";
    rig.model.setLiveTurns({});
    rig.notch->setRequests({r});
    rig.notch->tick();
    EXPECT_EQ(rig.notch->mode(), NotchMode::compact);
    EXPECT_EQ(rig.notch->compactContent(), CompactContent::requests);
}

TEST(NotchController, HeartbeatPassThroughMenuPauseAndScreens) {
    Rig rig;
    rig.pointer.at = faraway;
    rig.run(5.2);  // the heartbeat has a timer of its own: ticks leave it alone
    EXPECT_EQ(rig.heartbeats, 0);
    EXPECT_TRUE(rig.notch->ignoresMouse());

    int flips = 0;
    QObject::connect(rig.notch.get(), &NotchController::ignoresMouseChanged, [&](bool) { ++flips; });
    rig.pointer.at = onBand;
    rig.run(0.6);
    EXPECT_EQ(rig.notch->mode(), NotchMode::expanded);
    EXPECT_FALSE(rig.notch->ignoresMouse());
    rig.pointer.at = QPointF(960 + 245, 100);  // beside the island, inside the panel
    rig.notch->tick();
    EXPECT_TRUE(rig.notch->ignoresMouse());
    rig.notch->tick();
    EXPECT_EQ(flips, 2);  // set only when it changes

    // While a menu is open nothing moves.
    rig.notch->setMenuOpen(true);
    const auto count = rig.notch->tickCount();
    rig.pointer.at = faraway;
    rig.run(2);
    EXPECT_EQ(rig.notch->tickCount(), count);
    EXPECT_EQ(rig.notch->mode(), NotchMode::expanded);
    rig.notch->setMenuOpen(false);

    // Screens going away hide the island; a new one re-places it.
    rig.screens.list.clear();
    rig.notch->placePanel();
    rig.notch->tick();
    EXPECT_EQ(rig.notch->mode(), NotchMode::hidden);
    EXPECT_FALSE(rig.notch->hasScreen());
    ScreenDescription wide;
    wide.frame = QRectF(0, 0, 2560, 1440);
    wide.visible = QRectF(0, 27, 2560, 1413);
    rig.screens.list = {wide};
    rig.notch->placePanel();
    EXPECT_EQ(rig.notch->geometry().notch, QRectF(1280 - 90, 0, 180, 27));
    EXPECT_EQ(rig.notch->geometry().panelFrame(), QRectF(1280 - 260, 0, 520, 290 + 3));
}

// A laptop docked to a monitor that is the primary screen, then undocked: the
// island follows the primary screen, and with none left, the first screen.
TEST(NotchController, FollowsThePrimaryScreenAsScreensComeAndGo) {
    Rig rig;
    const auto screen = [](QRectF frame, int panel) {
        ScreenDescription d;
        d.frame = frame;
        d.visible = frame.adjusted(0, panel, 0, 0);
        return d;
    };
    const ScreenDescription laptop = screen(QRectF(0, 0, 1920, 1080), 32);
    const ScreenDescription monitor = screen(QRectF(1920, 0, 2560, 1440), 40);
    rig.screens.list = {laptop, monitor};
    rig.screens.main = 1;
    rig.notch->placePanel();
    EXPECT_EQ(rig.notch->geometry().panelFrame(), QRectF(1920 + 1280 - 260, 0, 520, 290 + 40 - 24)) << "on the primary monitor";
    EXPECT_EQ(rig.notch->geometry().notch, QRectF(1920 + 1280 - 90, 0, 180, 40));

    // The monitor goes; the system names no primary screen for a moment.
    rig.screens.list = {laptop};
    rig.screens.main = -1;
    rig.notch->placePanel();
    EXPECT_EQ(rig.notch->geometry().panelFrame(), QRectF(960 - 260, 0, 520, 290 + 32 - 24)) << "on the first screen";
    rig.screens.main = 0;
    rig.notch->placePanel();
    EXPECT_EQ(rig.notch->geometry().notch, QRectF(960 - 90, 0, 180, 32));
    if (QWidget* panel = rig.notch->panel()) {
        EXPECT_EQ(QRectF(panel->geometry()), rig.notch->geometry().panelFrame());
    }
}

TEST(NotchController, TallOnlyForQuestionFirstOnInbox) {
    Rig rig;
    RozuVadi::Bridge::Request question;
    question.id = "q";
    question.kind = RozuVadi::Bridge::Kind::question;
    RozuVadi::Bridge::Request plan;
    plan.id = "p";
    plan.toolName = "ExitPlanMode";
    RozuVadi::Bridge::Request notice;
    notice.id = "n";
    notice.kind = RozuVadi::Bridge::Kind::notice;
    rig.notch->setRequests({question, notice});
    EXPECT_FALSE(rig.notch->isTall());
    rig.notch->setTab(NotchTab::inbox);
    EXPECT_TRUE(rig.notch->isTall());
    rig.notch->setRequests({plan});
    EXPECT_TRUE(rig.notch->isTall());
    rig.notch->setRequests({notice, question});
    EXPECT_FALSE(rig.notch->isTall());
}

TEST(NotchController, KeepAwakeEveryFifthTickAndTheHostIntoTheModel) {
    Rig rig;
    rig.pointer.at = faraway;
    rig.run(2);  // ticks 1..10
    ASSERT_EQ(rig.awake.size(), 2u);
    EXPECT_EQ(rig.awake[0].first, 0);
    rig.liveTurn();
    rig.run(1);
    ASSERT_EQ(rig.awake.size(), 3u);
    EXPECT_EQ(rig.awake[2].first, 1);
    EXPECT_EQ(rig.awake[2].second, rig.clock - milliseconds(200));

    // The host is the application the first frontmost agent runs under.
    rig.front = {AgentProcess{42, RozuVadi::Agent::claudeCode, "/tmp/p", 7},
                 AgentProcess{43, RozuVadi::Agent::codex, "/tmp/q", 9}};
    rig.notch->updateDetection();
    EXPECT_EQ(rig.model.detectedHost(), std::optional<std::string>("App 7"));
    rig.front = {AgentProcess{44, RozuVadi::Agent::claudeCode, "/tmp/p", std::nullopt}};
    rig.notch->updateDetection();
    EXPECT_EQ(rig.model.detectedHost(), std::nullopt);
}

// An agent is usually started before it writes its log: the process list does
// not change when the log appears, yet its session is matched to the process
// once a refresh finds it, and the session shows as the user's turn.
TEST(NotchController, ASessionWhoseLogAppearsAfterItsProcessIsMatched) {
    const AgentProcess claude{4242, RozuVadi::Agent::claudeCode, "/work/newproj", 7};
    Rig rig([&](NotchController::Options& o) {
        o.monitor.probe = [claude] { return std::vector<AgentProcess>{claude}; };
        o.monitor.background = [](std::function<void()> job) { job(); };
    });
    ActionsFeed::Options feedOptions;
    feedOptions.model = &rig.model;
    feedOptions.pending = [](Time) { return std::vector<RozuVadi::Bridge::Request>{}; };
    feedOptions.hookEventSeen = [] { return true; };
    feedOptions.now = [&rig] { return rig.clock; };
    feedOptions.startTimer = false;
    ActionsFeed feed(feedOptions);

    rig.model.refresh();
    ModelTest::drainMain();
    ASSERT_EQ(rig.notch->monitor().hosted(), std::vector<AgentProcess>{claude});
    EXPECT_TRUE(rig.model.recentSessions().empty());
    EXPECT_TRUE(rig.model.runningSessionIds().empty());

    // One refresh later the agent has answered its first prompt and waits.
    ModelTest::Transcript{"fresh", "/work/newproj", {{rig.clock - seconds(20)}}}.write(rig.fixture.projects());
    rig.model.refresh();
    ModelTest::drainMain();
    EXPECT_EQ(rig.model.runningSessionIds(), std::set<std::string>{"fresh"});
    feed.refresh();
    ASSERT_EQ(feed.yourTurn().size(), 1u);
    EXPECT_EQ(feed.yourTurn()[0]->id, "fresh");

    // The same sessions again: nothing to match anew.
    rig.model.setRunningSessionIds({});
    rig.model.refresh();
    ModelTest::drainMain();
    EXPECT_TRUE(rig.model.runningSessionIds().empty());
}

TEST(NotchController, TheHeartbeatStaysFreshWhileAMenuIsOpen) {
    // The island's clock runs twenty times faster than the wall's, so a menu
    // held open for 20 s of it takes one real second.
    QTemporaryDir home;
    const std::filesystem::path bridge = std::filesystem::path(home.path().toStdString()) / "bridge";
    QElapsedTimer wall;
    wall.start();
    const Time start = ModelTest::at("2026-03-02T10:00:00Z");
    auto now = [&] { return start + microseconds(wall.nsecsElapsed() / 50); };
    Rig rig([&](NotchController::Options& o) {
        o.now = now;
        o.startTimer = true;
        o.heartbeatEvery = milliseconds(250);  // 5 s of the island's clock
        o.heartbeat = [&](Time at) { RozuVadi::Bridge::touchHeartbeat(at, bridge); };
    });
    rig.pointer.at = faraway;
    ASSERT_TRUE(RozuVadi::Bridge::appIsRunning(now(), bridge)) << "touched at once";

    std::int64_t ticksBefore = -1, ticksAfter = -1;
    double staleSeconds = 0;  // the oldest the heartbeat got while the menu was open
    PopupMenu::setRunnerForTesting([&](QMenu&) {
        EXPECT_TRUE(rig.notch->menuOpen());
        ticksBefore = rig.notch->tickCount();
        const Time until = now() + seconds(20);
        while (now() < until) {
            QTest::qWait(20);
            struct stat st{};
            ASSERT_EQ(::stat((bridge / "app.alive").c_str(), &st), 0);
            const Time touched = Time(seconds(st.st_mtim.tv_sec)) + microseconds(st.st_mtim.tv_nsec / 1000);
            staleSeconds = std::max(staleSeconds, duration<double>(now() - touched).count());
            EXPECT_TRUE(RozuVadi::Bridge::appIsRunning(now(), bridge));
        }
        ticksAfter = rig.notch->tickCount();
    });
    QMenu menu;
    PopupMenu::show(menu);
    PopupMenu::setRunnerForTesting({});
    EXPECT_EQ(ticksAfter, ticksBefore) << "the tick stands still while the menu is open";
    EXPECT_LT(staleSeconds, 10) << "touched about every 5 s, far from the hooks' 15 s";
    EXPECT_FALSE(rig.notch->menuOpen());
}

// Claude Code killed in the middle of a turn sends no Stop: the hook's working
// mark from its prompt holds only while a Claude Code process runs in the
// session's folder. While it runs, two silent minutes read Working; once the
// scans have found none there for 30 s, the log decides (its last line is long
// past): Done, the tray back on today's total, keep-awake let go two minutes on.
TEST(NotchController, AHooksWorkingMarkHoldsOnlyWhileItsAgentRuns) {
    ModelTest::ScopedTZ tz("UTC");
    TestSupport::TempDir scratch;
    const std::filesystem::path folder = scratch.path() / "work/app";
    std::filesystem::create_directories(folder);
    const std::string cwd = std::filesystem::canonical(folder).string();
    // A /proc-shaped tree holding one stand-in named claude, working in that folder.
    const std::filesystem::path proc = scratch.path() / "proc";
    const auto start = [&](pid_t pid, const char* name) {
        const auto d = proc / std::to_string(pid);
        std::filesystem::create_directories(d);
        std::ofstream(d / "comm") << name << "\n";
        std::ofstream(d / "stat") << pid << " (" << name << ") S 1 " << pid << " 0 0 -1 4194560\n";
        std::filesystem::create_symlink(cwd, d / "cwd");
    };
    start(4242, "claude");
    start(4243, "bash");

    // Keep-awake as the app feeds it, on the island's clock.
    KeepAwakeTest::Rig awakeRig;
    awakeRig.settings.setKeepAwake(true);
    KeepAwake& awake = awakeRig.make();
    Rig rig([&](NotchController::Options& o) {
        o.monitor.probe = [proc] { return ActivityProbe::agentProcesses(ProcFsTable(proc), {}); };
        o.monitor.background = [](std::function<void()> job) { job(); };
        o.keepAwake = [&awake, &awakeRig](int working, Time now) {
            awakeRig.now = now;
            if (working > 0) awake.lastWorking = now;
            awake.working = working;
            awake.reevaluate();
        };
    });
    rig.pointer.at = faraway;

    // Earlier today the session cost something; its last turn began with a
    // prompt the hook marked, and its one reply started a tool that says nothing.
    const std::string id = "killed";
    const Time prompt = rig.clock;
    ModelTest::Transcript{id, cwd, {{prompt - minutes(30)}, {prompt - minutes(25)}}}.write(rig.fixture.projects());
    const auto log = rig.fixture.projects() / "-proj" / (id + ".jsonl");
    const auto line = [&](const char* type, Time t, const std::string& message) {
        return std::string(R"({"type":")") + type + R"(","isSidechain":false,"sessionId":")" + id + R"(","cwd":")" +
               cwd + R"(","version":"2.0.14","message":)" + message + R"(,"uuid":"u-)" + type +
               R"(","timestamp":")" + RozuVadi::Dates::iso(t, true) + "\"}\n";
    };
    TestSupport::appendFile(log, line("user", prompt, R"({"role":"user","content":"run the migration"})") +
                                     line("assistant", prompt + seconds(3),
                                          R"({"model":"claude-sonnet-4-5-20250929","id":"msg_run","type":"message","role":"assistant",)"
                                          R"("content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}],"stop_reason":"tool_use",)"
                                          R"("usage":{"input_tokens":10,"cache_creation_input_tokens":2000,"cache_read_input_tokens":9000,"output_tokens":300}})"));
    rig.hooks[id] = RozuVadi::Bridge::TurnState{true, prompt - milliseconds(100)};
    rig.clock = prompt + seconds(4);
    rig.model.refresh();
    ModelTest::drainMain();
    ASSERT_TRUE(rig.model.estimator());

    // One second of the app: five island ticks (scans at most every 5 s,
    // keep-awake every fifth tick), then the live tick.
    const auto second = [&] {
        rig.run(1);
        ModelTest::drainMain();
        rig.model.liveTick();
        ModelTest::drainMain();
    };
    const auto title = [&] {
        return StatusBar::title(rig.model.loading(), rig.model.primaryLiveTurn(), rig.model.todayTotal()).text;
    };
    const auto row = [&] {
        for (const auto& r : AgentsPanel::rows(rig.model, {}, rig.clock))
            if (r.session->id == id) return AgentRow::statusText(r.state, rig.clock);
        return QString();
    };
    const QString todays = StatusBar::title(false, std::nullopt, rig.model.todayTotal()).text;

    for (int s = 0; s < 150; ++s) second();
    ASSERT_EQ(rig.model.liveTurns().count(id), 1u) << "two and a half silent minutes with the agent running";
    const double turnCost = rig.model.liveTurns().at(id).cost;
    ASSERT_GT(turnCost, 0);
    ASSERT_LT(turnCost, rig.model.todayTotal());
    EXPECT_EQ(title(), " " + QString::fromStdString(RozuVadi::Format::usd(turnCost)));
    EXPECT_EQ(row(), "Working \u00b7 1 req");
    EXPECT_EQ(rig.model.runningSessionIds(), std::set<std::string>{id});
    EXPECT_TRUE(awake.status().active);
    EXPECT_TRUE(awake.assertionHeld());

    // The agent is killed: its process goes, its mark stays.
    std::filesystem::remove_all(proc / "4242");
    const Time killed = rig.clock;
    std::optional<double> doneAfter, releasedAfter;
    for (int s = 0; s < 240 && !releasedAfter; ++s) {
        second();
        const double since = duration<double>(rig.clock - killed).count();
        if (!doneAfter && rig.model.liveTurns().empty()) {
            doneAfter = since;
            EXPECT_EQ(title(), todays);
            EXPECT_TRUE(row().startsWith("Done ")) << row().toStdString();
            ASSERT_EQ(rig.model.finishedTurns().count(id), 1u);
            EXPECT_DOUBLE_EQ(rig.model.finishedTurns().at(id).cost, turnCost);
        }
        if (!doneAfter) {
            EXPECT_EQ(row(), "Working \u00b7 1 req") << since << " s after the kill";
            EXPECT_TRUE(awake.status().active);
        }
        if (doneAfter && !awake.status().active) releasedAfter = since;
    }
    ASSERT_TRUE(doneAfter);
    EXPECT_GE(*doneAfter, ModelRules::agentGoneGrace);
    EXPECT_LT(*doneAfter, 60);
    EXPECT_TRUE(rig.model.runningSessionIds().empty());
    ASSERT_TRUE(releasedAfter);
    EXPECT_NEAR(*releasedAfter - *doneAfter, KeepAwake::graceSeconds, 2);
    EXPECT_FALSE(awake.assertionHeld());
}
