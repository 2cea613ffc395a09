// The screenshot renderer: its demo data, and the real program's rendering
// modes run offscreen over a scratch home.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

#include <QAbstractBarSeries>
#include <QAbstractButton>
#include <QApplication>
#include <QBarSet>
#include <QChart>
#include <QDir>
#include <QImage>
#include <QTimer>
#include <QProcess>

#include "ActionsTestSupport.hpp"
#include "AppModelTestSupport.hpp"
#include "OutputTargetsSupport.hpp"
#include "Model/Brands.hpp"
#include "Model/ChatModel.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Model/Settings.hpp"
#include "Controls/Controls.hpp"
#include "Model/ActionsFeed.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Pricing.hpp"
#include "Snapshot/SiteDemo.hpp"
#include "Snapshot/Snapshot.hpp"
#include "Window/MainWindow.hpp"
#include "Window/Sidebar.hpp"
#include "Window/SpendScreen.hpp"
#include "AppTestSupport.hpp"
#include "Controls/SettingsPanel.hpp"
#include "Controls/Theme.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/IslandFrame.hpp"
#include "Island/IslandPanels.hpp"

using namespace ModelTest;
using namespace Tollbeam;
using RozuVadi::Agent;
using std::chrono::seconds;

namespace {

// Builds a session whose requests r0, r1 and so on lie ten seconds apart and end exactly at
// `last`: three requests sit 20, 10 and 0 seconds before it. With no requests the loop body never
// runs, so the unsigned `requests - 1` is not evaluated at zero.
std::shared_ptr<RozuVadi::SessionData> templateSession(std::size_t requests, Time last) {
    auto t = std::make_shared<RozuVadi::SessionData>();
    t->id = "real";
    t->agent = Agent::claudeCode;
    t->project = "/home/me/real";
    t->title = "Real work";
    for (std::size_t i = 0; i < requests; ++i) {
        RozuVadi::APIRequest r;
        r.id = "r" + std::to_string(i);
        r.sessionId = "real";
        r.model = "claude-sonnet-4-5";
        r.timestamp = last - seconds(10 * (requests - 1 - i));
        t->main.push_back(r);
    }
    // Side requests and cache touches are filled in so that a demo that carried them over would be
    // caught: the first test below expects both to be empty, but the reported cost to be kept.
    t->side = t->main;
    t->cacheTouches = {last};
    t->reportedCostUSD = 1.5;
    return t;
}

// Keeps the order of the list, so comparing the result checks the order of the sessions as well as
// which ones are there.
std::vector<std::string> ids(const RozuVadi::SessionList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->id);
    return out;
}

// A site preview builds its screens over the parts it was given: when those
// go, the sections go back to having no screen.
struct SiteScreensReset {
    // Works from a destructor, so the factories are also cleared when an ASSERT leaves the scope
    // early. Both tests declare it before the view, which therefore goes first, while its
    // factories are still set.
    ~SiteScreensReset() {
        for (auto section : {MainSection::chat, MainSection::actions, MainSection::sessions, MainSection::spend,
                             MainSection::settings})
            MainWindow::setScreenFactory(section, {});
    }
};

}  // namespace

TEST(SiteDemo, SessionsAreTheTemplateRenamedKeepingAtMostFortyRequestsMovedToTheirAge) {
    const Time now = at("2026-05-01T12:00:00Z");
    // Requests given and requests kept. Of 45 the oldest five are dropped, so r5 becomes the first
    // one; 3 stay as they are; 0 checks that an empty template still gives seven sessions.
    const std::pair<std::size_t, std::size_t> cases[] = {{45, 40}, {3, 3}, {0, 0}};
    for (auto [given, kept] : cases) {
        const auto t = templateSession(given, now - std::chrono::hours(30));
        const auto demo = SiteDemo::sessions(*t, now);
        ASSERT_EQ(ids(demo), (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6", "d7"}));
        // Seconds between each session's last request and now, from d1 to d7. The first four lie
        // within 25 minutes; the others are 1.2, 2.4 and 3.1 days old. d2, at 5 seconds, is newer
        // than d1 at 20, which decides the order of the recent list in a later test.
        const double ages[] = {20, 5, 240, 1500, 103680, 207360, 267840};
        for (std::size_t i = 0; i < demo.size(); ++i) {
            const auto& s = *demo[i];
            SCOPED_TRACE(s.id + " from " + std::to_string(given));
            ASSERT_EQ(s.main.size(), kept);
            EXPECT_TRUE(s.side.empty());
            EXPECT_TRUE(s.cacheTouches.empty());
            EXPECT_EQ(s.reportedCostUSD, 1.5);
            EXPECT_TRUE(s.project.starts_with("/Users/me/code/"));
            // front() and back() on an empty vector are undefined, so an empty session is done
            // here.
            if (kept == 0) continue;
            EXPECT_EQ(s.main.back().timestamp, now - std::chrono::microseconds(static_cast<long long>(ages[i] * 1e6)));
            // `given - kept` is the index of the first request kept: 45 - 40 = 5, and 3 - 3 = 0.
            EXPECT_EQ(s.main.front().id, t->main[given - kept].id);
            // The whole run is moved by one amount, so its length stays the same: forty requests
            // still span 39 gaps of ten seconds, 390 in all.
            EXPECT_EQ(s.main.back().timestamp - s.main.front().timestamp,
                      t->main.back().timestamp - t->main[given - kept].timestamp);
            // Codex rows get a model name of their own, while the others keep the template's, the
            // OpenCode row included.
            EXPECT_EQ(s.main.front().model, s.agent == Agent::codex ? "gpt-5.5" : "claude-sonnet-4-5");
            for (const auto& r : s.main) {
                EXPECT_EQ(r.agent, s.agent) << "the report counts it for the row's agent";
                EXPECT_EQ(r.sessionId, s.id);
            }
        }
        EXPECT_EQ(demo[3]->agent, Agent::opencode);
        EXPECT_EQ(demo[0]->project, "/Users/me/code/web-app");
        EXPECT_EQ(demo[0]->title, "Migrate auth to passkeys");
    }
}

// The sample the demo copies is carried in the program, read as a Claude Code
// transcript: one request per reply, the prompts they answer.
TEST(SiteDemo, TheSampleSessionIsAShortClaudeCodeSession) {
    const auto& sample = SiteDemo::sampleSession();
    EXPECT_EQ(sample.agent, Agent::claudeCode);
    EXPECT_EQ(sample.project, "/Users/me/code/web-app");
    // 32 is below the limit of forty, so the demo sessions keep the whole sample. The last check
    // of this test confirms that, and the week's report below counts on it with 7 * 32 requests.
    ASSERT_EQ(sample.main.size(), 32u);
    EXPECT_TRUE(sample.side.empty());
    EXPECT_TRUE(sample.firstPromptText && sample.firstPromptText->starts_with("Migrate the sign-in flow to passkeys"));
    EXPECT_EQ(sample.currentModel(), "claude-opus-4-1");
    int prompted = 0;
    for (std::size_t i = 0; i < sample.main.size(); ++i) {
        const auto& r = sample.main[i];
        EXPECT_EQ(r.sessionId, sample.id);
        EXPECT_GT(r.usage.output, 0) << i;
        if (i > 0) {
            // Strictly later, not just no earlier: two replies with the same time would fail here.
            EXPECT_GT(r.timestamp, sample.main[i - 1].timestamp) << i;
        }
        // Both the prompt and its text are optional, so a request counts only when it has the two.
        // Three of the 32 do; the other 29 are further replies to those prompts.
        if (r.prompt && r.prompt->text) ++prompted;
    }
    EXPECT_EQ(prompted, 3);
    EXPECT_EQ(SiteDemo::sessions(sample, at("2026-05-01T12:00:00Z")).front()->main.size(), 32u);
}

// The demo replaces everything a screen shows, whatever the model held: an
// empty home and a home full of the user's own sessions, prices and budgets
// come out the same.
TEST(SiteDemo, ApplyReplacesTheModelsStateWhateverItHeld) {
    // The time zone decides where a day begins. Noon UTC on this date is 14:00 in Berlin, so
    // sessions up to 25 minutes old fall on the same day, while d5, 28.8 hours back, falls on the
    // day before.
    ScopedTZ tz("Europe/Berlin");
    const Time now = at("2026-05-01T12:00:00Z");
    FixtureEngine fixture;
    MemoryDefaultsStore store;
    AppSettings settings(store);
    AppModel empty(inlineOptions(fixture.engine));
    AppModel full(inlineOptions(fixture.engine));
    // From here to the loop the full model gets a value of its own for things apply() has to
    // replace. A value that apply() left alone would fail the second pass of the loop and not the
    // first, and the trace names the pass.
    full.setSessions({templateSession(3, now - std::chrono::hours(2))});
    full.setTodayTotal(3);
    full.setWeeklyBudget(250);
    full.setPricingError("not a JSON object");
    // An empty price table dated 2020-01-01. With no prices in it the sums below could not come
    // out, and its date differs from the one pricingUpdated() is checked against.
    full.setEstimator(RozuVadi::Estimator{std::make_shared<const RozuVadi::PricingTable>(
                                              std::vector<RozuVadi::ModelPrice>{}, "2020-01-01"),
                                          {}});
    full.setLiveTurns({{"real", RozuVadi::TurnSnapshot{"real", Agent::claudeCode, now, now, 1, 1, 1, true}}});
    for (AppModel* model : {&empty, &full}) {
        SCOPED_TRACE(model == &empty ? "empty" : "full");
        // Switched on again in each pass, because both models share these settings and the first
        // apply() has already switched it off.
        settings.setAwayMode(true);
        SiteDemo::apply(*model, settings, now);
        EXPECT_FALSE(settings.awayMode());
        EXPECT_EQ(model->dailyBudget(), 30);
        EXPECT_EQ(model->weeklyBudget(), 0);
        EXPECT_FALSE(model->loading());
        // Newest first: d2 ended 5 seconds ago and d1 20, so those two change places. The ages
        // rise from d3 on, so the rest keep the order of their ids.
        EXPECT_EQ(ids(model->recentSessions()), (std::vector<std::string>{"d2", "d1", "d3", "d4", "d5", "d6", "d7"}));
        EXPECT_EQ(model->runningSessionIds(), (std::set<std::string>{"d1", "d2", "d3", "d4"}));
        ASSERT_EQ(model->liveTurns().size(), 1u);
        EXPECT_EQ(model->liveTurns().at("d2").agent, Agent::codex);
        EXPECT_EQ(model->liveTurns().at("d2").cost, 0.38);
        EXPECT_TRUE(model->finishedTurns().empty());
        // Every figure is summed from the demo's requests: the four sessions of
        // the last half hour spent all they cost today, the older ones nothing.
        const auto usd = [](double v) { return RozuVadi::Format::usd(v); };
        // Amounts are compared as formatted dollars, so small floating-point differences between
        // two ways of summing do not count. The week is the day's 14.00 plus 9.80 from the three
        // older sessions.
        EXPECT_EQ(usd(model->todayTotal()), "$14.00");
        EXPECT_EQ(usd(model->weekTotal()), "$23.80");
        ASSERT_EQ(model->sessionTotal().size(), 7u);
        std::vector<std::string> spentToday;
        double today = 0;
        for (const auto& [id, spent] : model->sessionToday()) {
            spentToday.push_back(id);
            today += spent;
            EXPECT_EQ(usd(spent), usd(model->sessionTotal().at(id))) << id;
        }
        // The three older sessions must have no entry at all here; an entry of zero would fail
        // too.
        EXPECT_EQ(spentToday, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
        EXPECT_EQ(usd(today), usd(model->todayTotal()));
        EXPECT_EQ(usd(model->sessionTotal().at("d1")), "$4.20");
        EXPECT_EQ(usd(model->sessionTotal().at("d6")), "$1.40") << "a Codex session at Codex prices";
        // The island's agent rows are those sessions, with what they spent today.
        const auto rows = SiteDemo::agentRows(*model, now);
        ASSERT_EQ(rows.size(), 4u);
        for (const auto& row : rows) {
            EXPECT_EQ(row.session, model->sessionById(row.id()));
            EXPECT_EQ(row.today, model->sessionToday().at(row.id()));
        }
        // The week's report of the demo sessions at the built-in prices: it
        // agrees with the sidebar's week.
        ASSERT_TRUE(model->estimator());
        EXPECT_EQ(model->pricingUpdated(), RozuVadi::PricingTable::load(fs::path())->updated());
        EXPECT_FALSE(model->pricingError());
        const auto& report = model->report();
        EXPECT_EQ(model->reportRange(), UsageRange::week);
        // 224 requests: even the oldest session, 3.1 days back, lies within the week's range.
        EXPECT_EQ(report.total.requests, 7 * 32);
        EXPECT_EQ(usd(report.total.cost.total()), usd(model->weekTotal()));
        std::vector<std::string> agents;
        for (const auto& row : report.byAgent) agents.push_back(row.key);
        EXPECT_EQ(agents, (std::vector<std::string>{"Claude Code", "OpenCode", "Codex"}));
        EXPECT_EQ(report.byModel.size(), 2u);
        // Seven sessions but six projects, so two of the sessions share a folder.
        EXPECT_EQ(report.byProject.size(), 6u);
    }
    // A refresh that was still running when the demo came never puts the user's sessions back.
    Transcript{"late", "/tmp/late", {{now - std::chrono::minutes(1)}}}.write(fixture.projects());
    // The transcript is written after apply(), so a refresh that still published its result would
    // bring in "late". Draining the event loop gives such a result the chance to arrive before the
    // checks; without it they could pass too early.
    full.refresh();
    drainMain();
    EXPECT_EQ(full.sessions().size(), 7u);
    EXPECT_FALSE(full.sessionById("late"));
    full.setWeeklyBudget(0);  // budgets are stored: leave none behind
    full.setDailyBudget(0);
    empty.setDailyBudget(0);
}

TEST(SiteDemo, ActionsAndChatDemos) {
    const auto now = RozuVadi::Bridge::currentTime();
    const auto demo = SiteDemo::sessions(*templateSession(2, now), now);
    // The same order apply() gives the recent list, with d2 in front of d1; the calls below depend
    // on it.
    RozuVadi::SessionList recent = {demo[1], demo[0], demo[2], demo[3], demo[4]};
    // With true, d2 is passed over and the next three are taken; with false, the first three as
    // they stand. A list shorter than three comes back whole.
    EXPECT_EQ(ids(SiteDemo::actionsYourTurn(recent, true)), (std::vector<std::string>{"d1", "d3", "d4"}));
    EXPECT_EQ(ids(SiteDemo::actionsYourTurn(recent, false)), (std::vector<std::string>{"d2", "d1", "d3"}));
    EXPECT_EQ(ids(SiteDemo::actionsYourTurn({demo[4]}, false)), (std::vector<std::string>{"d5"}));

    const auto requests = SiteDemo::actionsRequests("/home/x", now);
    ASSERT_EQ(requests.size(), 2u);
    // Both times are derived from the `now` passed in, so a picture drawn at a fixed time does not
    // change from run to run.
    EXPECT_EQ(requests[0].createdAt, now);
    EXPECT_EQ(requests[1].expiresAt, now + seconds(300));
    EXPECT_EQ(requests[0].toolName, "Bash");
    EXPECT_TRUE(requests[0].canAlwaysAllow);
    EXPECT_EQ(requests[0].cwd, "/home/x/code/web-app");
    ASSERT_EQ(requests[1].questions.size(), 1u);
    EXPECT_EQ(requests[1].questions[0].options.size(), 3u);
    EXPECT_NE(requests[0].id, requests[1].id);

    // The flag chooses between a single chat and a list of four. The last of the four has no
    // messages, so an empty chat is covered as well.
    const auto one = SiteDemo::chats("/home/x", false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->messages().size(), 8u);
    EXPECT_EQ(one[0]->cost(), 0.42);
    EXPECT_EQ(one[0]->sessionId(), "3f9c2a71-demo");
    const auto four = SiteDemo::chats("/home/x", true);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0]->title(), "Add a dark mode toggle to settings");
    EXPECT_EQ(four[2]->cost(), 0.21);
    EXPECT_TRUE(four[3]->messages().empty());
}

// A window preview's sidebar is bound as the window's is: the chat rows and the
// selection under Chat, the Actions badge from the feed, the Sessions badge.
TEST(WindowPreview, TheSidebarShowsWhatTheWindowWould) {
    struct Case {
        const char* screen;
        int chatRows;
        bool chatItemSelected;
        // The flag in the badge is true only where requests are pending. On "actions-demo" the
        // badge counts the two requests instead of the three sessions whose turn it is. An empty
        // optional would mean no badge.
        std::optional<SidebarBadge> actions, sessions;
    };
    // The demo's your-turn list ("d1", "d3", "d4") on every screen; its two
    // requests on "actions-demo".
    const Case cases[] = {
        // The demo chat is open, so its row is highlighted and not the Chat item.
        {"chat", 4, false, SidebarBadge{"3", false}, SidebarBadge{"1", false}},
        {"actions-demo", 0, false, SidebarBadge{"2", true}, SidebarBadge{"1", false}},
        {"sessions", 0, false, SidebarBadge{"3", false}, SidebarBadge{"1", false}},
        {"no-such-screen", 0, true, SidebarBadge{"3", false}, SidebarBadge{"1", false}},
    };
    // Each screen gets its own feed, model, settings and chats, since a preview changes what it is
    // given: a demo left over from one screen would otherwise affect the badges and rows of the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        SiteScreensReset reset;
        ActionsTest::FeedFixture feed;
        feed.model.setSessions({templateSession(3, RozuVadi::Bridge::currentTime() - std::chrono::hours(2))});
        MemoryDefaultsStore store;
        AppSettings settings(store);
        ChatStore chats;
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        const Snapshot::PreviewParts parts{nav, feed.model, settings, store, chats, *feed.feed, "/home/x"};
        // The caller owns the view. It is declared after the model, feed, settings and chats it is
        // bound to, so it is destroyed before them.
        std::unique_ptr<MainView> view(Snapshot::windowPreviewView(parts, c.screen, true));
        ASSERT_NE(view, nullptr);
        Sidebar& sidebar = *view->sidebar();
        ASSERT_EQ(int(sidebar.chatRows().size()), c.chatRows);
        if (c.chatRows > 0) {
            EXPECT_TRUE(sidebar.chatRows()[0]->selected());
            EXPECT_EQ(sidebar.chatRows()[0]->chat().title, "Add a dark mode toggle to settings");
        }
        EXPECT_EQ(sidebar.item(MainSection::chat)->selected(), c.chatItemSelected);
        EXPECT_EQ(sidebar.item(MainSection::actions)->badge(), c.actions);
        EXPECT_EQ(sidebar.item(MainSection::sessions)->badge(), c.sessions);
        if (c.actions) {
            // It keeps following the feed, as in the window.
            feed.feed->setPreview({}, {});
            // With both lists of the feed empty the badge disappears; it does not stay behind
            // showing a zero.
            EXPECT_EQ(sidebar.item(MainSection::actions)->badge(), std::nullopt);
        }
        if (c.chatRows > 0) {
            // Without a selected chat there is no row to highlight, so the highlight has to move
            // back to the Chat item.
            chats.setSelectedId(std::nullopt);
            EXPECT_TRUE(sidebar.item(MainSection::chat)->selected()) << "the new-chat form";
        }
    }
}

// The Spend screen's figures and its chart count the same requests: the range
// tile is what all bars add up to, the Today tile what today's bar reaches.
void expectTilesEqualBars(QWidget& view, const AppModel& model) {
    // An ASSERT in this helper only leaves the helper; the render that called it carries on with
    // its own checks.
    auto* spend = view.findChild<SpendScreen*>();
    ASSERT_NE(spend, nullptr);
    ASSERT_NE(spend->chart(), nullptr);
    // The chart is stacked: each bar set holds one value per day for one layer, so a day's bar is
    // the sum of the values at its index over the sets. Sets of {1, 2} and {0.5, 3} give bars of
    // 1.5 and 5.
    std::vector<double> bars;
    for (QAbstractSeries* series : spend->chart()->series())
        if (auto* stacked = qobject_cast<QAbstractBarSeries*>(series))
            for (QBarSet* set : stacked->barSets()) {
                // Grows to the longest set seen so far and fills new places with zero, so sets of
                // different lengths can still be added up by index.
                bars.resize(std::max<std::size_t>(bars.size(), set->count()));
                for (int i = 0; i < set->count(); ++i) bars[i] += set->at(i);
            }
    // Needed before back() below, which is undefined on an empty vector.
    ASSERT_FALSE(bars.empty());
    double all = 0;
    for (double bar : bars) all += bar;
    const auto usd = [](double v) { return QString::fromStdString(RozuVadi::Format::usd(v)); };
    // The tiles hold formatted text, so the sums go through the same dollar format before they are
    // compared.
    EXPECT_EQ(spend->stats()[0]->value(), usd(all));
    EXPECT_EQ(spend->stats()[1]->value(), usd(bars.back())) << "today is the last bar";
    EXPECT_EQ(usd(model.todayTotal()), usd(bars.back()));
    EXPECT_EQ(usd(model.weekTotal()), usd(all)) << "the week is the range drawn";
    // What each session spent today adds up to the day.
    double sessions = 0;
    for (const auto& [id, today] : model.sessionToday()) sessions += today;
    EXPECT_EQ(usd(sessions), usd(bars.back()));
}

// Every site picture is drawn from the demo alone: at one time, a home without
// anything and a home full of the user's own sessions (one of them working,
// others dated ahead of the clock), a pending request, a hook record, a broken
// price file, a weekly budget, settings of their own, Claude Code's settings
// elsewhere with Tollbeam's hooks in them and logos of their own give the same
// pixels, and nothing is written to the user's settings.
TEST(WindowPreview, SitePicturesAreTheSameWhateverTheHomeHolds) {
    ScopedTZ tz("Europe/Berlin");
    // holdStill() changes state of the whole process. The cursor's flash time is remembered here
    // and put back at the end, together with reduced motion, so that later tests do not inherit a
    // still interface.
    const int flashTime = QApplication::cursorFlashTime();
    Snapshot::holdStill();  // as the program does for a site picture
    const Time now = at("2026-05-01T12:00:00Z");
    // The model, the feed and the previews are given this fixed clock, so two renders cannot
    // differ by the time that passes between them.
    const auto clock = [now] { return now; };
    namespace K = DefaultsKeys;
    // Serves twice: showWorking = false proves that the file was read, and after a site picture
    // the file must still hold exactly this text.
    const std::string settingsFile = nlohmann::json{{K::showWorking, false},
                                                    {K::showFinished, false},
                                                    {K::awaySound, "Ping"},
                                                    {K::awayMode, true},
                                                    {K::awayRepeat, false},
                                                    {K::keepAwake, true},
                                                    {K::keepAwakeLidClosed, true},
                                                    {K::dailyBudget, 5},
                                                    {K::weeklyBudget, 50},
                                                    {K::sidebarChatsOpen, false}}
                                         .dump();
    // The home as $HOME may spell it: tidy, with doubled and trailing slashes,
    // with "." and "..".
    enum class Spelt { tidy, slashes, dots };
    // For a home /tmp/a/h, "slashes" gives /tmp/a//h/ and "dots" gives /tmp/a/./h/../h. The
    // spellings name the same folder, so a picture that differs between them has used the raw text
    // of the path.
    const auto spell = [](const fs::path& home, Spelt how) {
        const std::string up = home.parent_path().string(), name = home.filename().string();
        if (how == Spelt::slashes) return up + "//" + name + "/";
        if (how == Spelt::dots) return up + "/./" + name + "/../" + name;
        return home.string();
    };
    // `screen` is a window screen, or "island-settings" or "island-question".
    const auto render = [&](bool full, const std::string& screen, bool site, Spelt spelt = Spelt::tidy) {
        // Each render has a scratch home of its own, and the spelling under test goes both to HOME
        // and to AppPaths, so code that asks either of them sees the same text.
        TestSupport::ScopedHome home;
        const std::string homeAs = spell(home.path(), spelt);
        TestSupport::ScopedEnv homeEnv("HOME", homeAs);
        RozuVadi::AppPaths::setHomeForTesting(fs::path(homeAs));
        // Claude Code's folder where the user's environment says, which the texts would name.
        std::optional<TestSupport::ScopedEnv> claude;
        // Held in an optional because the variable is set for the full home only, yet must stay
        // set until the render ends and not just to the end of the if.
        if (full) claude.emplace("CLAUDE_CONFIG_DIR", (home / "work/claude").string());
        // What the model stores goes nowhere: the user's file is the one to watch.
        DefaultsStore::setStandardForTesting(std::make_shared<MemoryDefaultsStore>());
        // Logos are cached beyond a single render. Without clearing here and at the end, a red
        // logo loaded for the full home could turn up in the next picture of an empty one.
        Brand::clearLogoCacheForTesting();
        const fs::path defaultsFile = DefaultsStore::fileFor(DefaultsStore::standardDomain);
        if (full) {
            const auto projects = home / "work/claude/projects";
            // The last entry is ten seconds old by the fixed clock, which makes this the session
            // that is still working; the check for one live turn below relies on it.
            Transcript{"7c1d2e3f-0000-4000-8000-000000000001", "/home/me/secret-project",
                       {{now - std::chrono::minutes(3)}, {now - seconds(10)}}}
                .write(projects);
            // One hour ahead of the clock, and the next one a year ahead. Neither may add a second
            // live turn, and neither may show in a site picture.
            Transcript{"7c1d2e3f-0000-4000-8000-000000000002", "/home/me/ahead", {{now + std::chrono::hours(1)}}}
                .write(projects);
            Transcript{"7c1d2e3f-0000-4000-8000-000000000003", "/home/me/far", {{now + std::chrono::hours(24 * 365)}}}
                .write(projects);
            Transcript{"7c1d2e3f-0000-4000-8000-000000000004", "/home/me/old", {{now - std::chrono::hours(50)}}}
                .write(projects);
            RozuVadi::Bridge::Request pending(
                "p1", "Claude Code", RozuVadi::Bridge::Kind::permission, "7c1d2e3f-0000-4000-8000-000000000001",
                "/home/me/secret-project", "Run a shell command", "rm -rf build", {}, std::nullopt);
            // Set to the fixed clock's time, so that the request's age is measured against the
            // same clock the feed is given.
            pending.createdAt = now;
            pending.toolName = "Bash";
            // The inbox folder has to exist before the request can be written into it.
            EXPECT_TRUE(RozuVadi::Bridge::ensureDirs());
            EXPECT_TRUE(RozuVadi::Bridge::write(pending, RozuVadi::Bridge::inboxURL() / "p1.json"));
            RozuVadi::Bridge::noteHookEvent("PreToolUse", "Bash", now);
            // An array that is never closed, so reading the user's price file fails and a site
            // picture has to ignore both the file and the error.
            TestSupport::writeFile(RozuVadi::PricingTable::overrideURL(), "[1, 2");
            TestSupport::writeFile(defaultsFile, settingsFile);
            // Has to come after CLAUDE_CONFIG_DIR is set above, since that is the folder the hooks
            // go into.
            EXPECT_TRUE(RozuVadi::ClaudeHookInstaller::install(home / "bin/tollbeam").ok());
            for (const char* id : {"claude", "codex", "opencode"}) {
                const fs::path logo = RozuVadi::AppPaths::support() / "logos" / (std::string(id) + ".png");
                fs::create_directories(logo.parent_path());
                // A plain red square changes the pixels plainly wherever a logo is drawn, so a
                // user's logo in a site picture cannot go unnoticed.
                QImage red(64, 64, QImage::Format_ARGB32);
                red.fill(Qt::red);
                EXPECT_TRUE(red.save(QString::fromStdString(logo.string()), "PNG"));
            }
            // Each of them would show: the fixture is what a user has.
            EXPECT_TRUE(RozuVadi::ClaudeHookInstaller::isInstalled());
            EXPECT_FALSE(Brand::forAgent(Agent::claudeCode).logo().isNull());
        }
        AppModel model(inlineOptions(std::make_shared<RozuVadi::Engine>(), clock));
        model.refresh();
        drainMain();
        // Draining after each tick lets work posted to the main thread finish before the next step
        // looks at the model.
        for (int i = 0; i < 2; ++i) {
            model.liveTick();
            drainMain();
        }
        if (full) {
            EXPECT_EQ(model.sessions().size(), 4u);
            EXPECT_EQ(model.liveTurns().size(), 1u) << "the user's own session is working";
            model.setWeeklyBudget(250);
        }
        ActionsFeed::Options feedOptions;
        feedOptions.model = &model;
        // Without a timer the feed does not look again later, so the pending request must be in
        // the inbox before the feed is made. The count right below shows that it was picked up.
        feedOptions.startTimer = false;
        feedOptions.now = clock;
        ActionsFeed feed(feedOptions);
        EXPECT_EQ(feed.requests().size(), full ? 1u : 0u);
        // The settings as the program has them: the user's file.
        FileDefaultsStore store(defaultsFile);
        AppSettings settings(store);
        // Shows that the store really reads this home's file: the full home's says false, and
        // without a file the default is true.
        EXPECT_EQ(settings.showWorking(), !full);
        ChatStore chats;
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        SiteScreensReset reset;
        const Snapshot::PreviewParts parts{nav, model, settings, store, chats, feed, QDir::homePath().toStdString(),
                                           clock};
        std::unique_ptr<QWidget> view;
        QSize size(1120, 740);
        const NotchGeometry geometry{QRectF(0, 0, kBandWidth, kMinBandHeight), 0, false};
        if (screen == "island-settings") {
            view.reset(Snapshot::settingsPreviewView(model, geometry, false, site, clock));
        } else if (screen == "island-question") {
            view.reset(Snapshot::questionPreviewView(model, geometry, QDir::currentPath().toStdString(), site, clock));
        } else {
            view.reset(Snapshot::windowPreviewView(parts, screen, site));
        }
        // Island previews bring their own size; a window is drawn at 1120 by 740.
        if (screen.starts_with("island-")) size = view->size();
        view->show();
        drainMain();
        const QImage image = AppTestSupport::render(view.get(), size, 1);
        // Has to run while the view exists, because it reads the chart and the tiles from the
        // widgets.
        if (site && screen == "spend") expectTilesEqualBars(*view, model);
        // Destroyed before the flush, so that anything a widget stores while it goes away is
        // covered by the check of the file.
        view.reset();
        // Only site pictures promise to leave the file alone. The flush waits for pending writes,
        // so a late one cannot land after the comparison and be missed.
        if (site) {
            EXPECT_TRUE(store.flush(std::chrono::seconds(5)));
            if (full) {
                EXPECT_EQ(TestSupport::readFile(defaultsFile), settingsFile);
            } else {
                EXPECT_FALSE(fs::exists(defaultsFile));
            }
        }
        // Takes back the store and the logos set for this render, which would otherwise reach into
        // the next one.
        DefaultsStore::setStandardForTesting(nullptr);
        Brand::clearLogoCacheForTesting();
        return image;
    };
    installIslandPanels();
    for (const char* screen : {"sessions", "spend", "settings", "settings-away", "actions", "actions-demo", "chat",
                               "island-settings", "island-question"}) {
        SCOPED_TRACE(screen);
        const QImage empty = render(false, screen, true);
        // The full home is also the one spelt with slashes, so one comparison covers both its
        // contents and its spelling. The dotted spelling uses an empty home, so a difference there
        // comes from the path alone.
        const QImage full = render(true, screen, true, Spelt::slashes);
        const QImage dotted = render(false, screen, true, Spelt::dots);
        AppTestSupport::save(empty, QStringLiteral("site-%1-empty-home").arg(screen));
        AppTestSupport::save(full, QStringLiteral("site-%1-full-home").arg(screen));
        // Two null images compare equal, so without this check the comparisons below could pass
        // with nothing drawn.
        EXPECT_FALSE(empty.isNull());
        EXPECT_TRUE(empty == full);
        EXPECT_TRUE(empty == dotted) << "the home spelt with dots";
    }
    // Without the demo the user's own sessions, settings and folder show: the
    // full home is no empty one.
    for (const char* screen : {"sessions", "settings", "island-settings"}) {
        SCOPED_TRACE(screen);
        EXPECT_FALSE(render(false, screen, false) == render(true, screen, false));
    }
    QApplication::setCursorFlashTime(flashTime);
    Style::setReduceMotion(false);
}

TEST(IslandRenders, EveryRootIsASnapshotRenderOfTheIslandsOwnFrame) {
    installIslandPanels();
    FixtureEngine fx;
    AppModel model(inlineOptions(fx.engine));
    model.setLoading(false);
    model.setPopoverVisible(true);  // as the renders set it: a live island would run its timeline
    const NotchGeometry geometry{QRectF(0, 0, kBandWidth, kMinBandHeight), 0, false};
    const auto question = SiteDemo::questionPreviewRequest("/tmp");
    struct Case {
        const char* name;
        NotchMode mode;
        NotchTab tab;
        std::vector<RozuVadi::Bridge::Request> requests;
        QSize size;
    } cases[] = {
        {"settings preview", NotchMode::expanded, NotchTab::settings, {}, {492, 238}},
        {"question preview", NotchMode::expanded, NotchTab::inbox, {question}, {492, 268}},
        {"now shot", NotchMode::expanded, NotchTab::next, {}, {492, 238}},
        {"compact shot", NotchMode::compact, NotchTab::next, {}, {192, 58}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> root(
            Snapshot::islandRoot(model, c.mode, c.tab, geometry, c.requests, c.size, QColor::fromRgbF(0.5, 0.5, 0.5)));
        root->show();
        ModelTest::drainMain();
        EXPECT_EQ(root->size(), c.size);
        auto* frame = root->findChild<IslandFrame*>();
        ASSERT_NE(frame, nullptr) << "the island's own frame";
        EXPECT_EQ(frame->y(), 0);
        EXPECT_TRUE(Style::isSnapshot(frame));
        // A timeline that kept running would change the figure while the picture is taken, so two
        // renders of the same state could differ.
        for (auto* live : root->findChildren<LiveCost*>()) EXPECT_FALSE(live->timeline()->isActive());
        AppTestSupport::save(AppTestSupport::render(root.get(), c.size),
                             QStringLiteral("island-root-") + QString::fromUtf8(c.name).replace(' ', '-'));
        // The checks from here on concern the header and its menu, which belong to the expanded
        // island; the compact case ends here.
        if (c.mode != NotchMode::expanded) continue;
        // The expanded island's header: the day's spend, the settings and More buttons.
        for (const char* part : {"todaySpend", "settingsButton", "moreButton"})
            EXPECT_NE(root->findChild<QWidget*>(part), nullptr) << part;
        if (c.tab == NotchTab::settings) EXPECT_NE(root->findChild<SettingsPanel*>(), nullptr);
        // Its menus never open in a render.
        bool opened = false;
        // Queued before the click, because a menu that did open could run an event loop of its own
        // inside click() and keep it from returning. The timer would fire in that loop, note the
        // popup and close it. When no menu opens, it fires in drainMain() and finds nothing.
        QTimer::singleShot(0, [&] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                opened = true;
                popup->close();
            }
        });
        root->findChild<QAbstractButton*>("moreButton")->click();
        ModelTest::drainMain();
        // `opened` covers a popup the timer has already closed, the second test one that is open
        // now.
        EXPECT_FALSE(opened || QApplication::activePopupWidget());
    }
}

// A DISPLAY no server answers on, as a closed SSH session or a stopped Xvfb leaves behind.
std::string deadDisplay() {
    // An X server listens on a socket file named after its display number. The search starts at
    // 150 and takes the first number without such a file: with X150 and X151 present the result is
    // ":152".
    int unused = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
    return ":" + std::to_string(unused);
}

// The real program over a scratch home that holds one recent Claude Code
// session, with a DISPLAY that no server answers: the modes never need one.
class RenderModes : public ::testing::Test {
protected:
    void SetUp() override {
        // Only paths are used here; this process keeps its own HOME. The scratch home reaches the
        // program through environment().
        home = dir.path() / "home";
        Transcript{"7c1d2e3f-0000-4000-8000-000000000001", "/tmp/proj",
                   {{RozuVadi::Bridge::currentTime() - std::chrono::minutes(3)},
                    {RozuVadi::Bridge::currentTime() - std::chrono::minutes(2)}}}
            .write(home / ".claude/projects");
        // A stand-in pkexec that leaves a mark: no render may ask for a password.
        fs::create_directories(dir.path() / "bin");
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it is made executable.
        std::ofstream(dir.path() / "bin/pkexec") << "#!/bin/sh\ntouch " << (dir.path() / "pkexec-ran").string() << "\n";
        fs::permissions(dir.path() / "bin/pkexec", fs::perms::owner_all);
    }

    // Built anew from `home` on each call. A test that assigns another folder to `home` therefore
    // sends the next start() there, and the runs already started keep what they were given.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home / ".claude").string()));
        env.insert("CODEX_HOME", QString::fromStdString((home / ".codex").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
        // The scratch folder comes first in PATH, so its pkexec is found ahead of one installed on
        // the system.
        env.insert("PATH", QString::fromStdString((dir.path() / "bin").string()) + ":" + env.value("PATH"));
        env.insert("DISPLAY", QString::fromStdString(deadDisplay()));
        env.remove("WAYLAND_DISPLAY");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        // With no platform named, the program has to decide by itself to render without a display;
        // a value left over from the test run would decide for it.
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    // Returns as soon as the process is launched, so a test can start several and collect them
    // afterwards. The caller owns the process; destroying a QProcess that still runs kills it.
    std::unique_ptr<QProcess> start(const QStringList& args) const {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->start(TOLLBEAM_APP_EXE, args);
        return p;
    }

    // Waits for the process, which says nothing on standard error (no word of
    // the toolkit's either); its standard output, trimmed.
    static QString finish(QProcess& p) {
        // These are EXPECTs because the function returns a value, which an ASSERT does not allow.
        // A run that fails here still hands back its output, so the caller's comparison can report
        // that too.
        EXPECT_TRUE(p.waitForFinished(90'000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardError().toStdString(), "");
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // No value means there is no file. Damaged JSON does not throw, since the last argument turns
    // exceptions off; it gives a discarded value, which still counts as a file being there.
    std::optional<nlohmann::json> defaults() const {
        std::ifstream in(home / ".config/Tollbeam/defaults.json");
        if (!in) return std::nullopt;
        return nlohmann::json::parse(in, nullptr, false);
    }

    // Does not look at the settings file; a test that cares about it asks defaults() or reads the
    // file itself.
    void expectNoSideEffectsBeyondSettings() const {
        EXPECT_FALSE(fs::exists(dir.path() / "pkexec-ran"));
        EXPECT_FALSE(fs::exists(home / ".claude/settings.json")) << "no hooks installed";
        EXPECT_FALSE(fs::exists(home / ".codex/hooks.json"));
    }

    QString path(const std::string& name) const { return QString::fromStdString((dir.path() / name).string()); }

    TestSupport::TempDir dir;
    // Always a folder inside `dir`, which cleans up after the test. One test points it at other
    // homes for a while and then puts it back.
    fs::path home;
};

TEST_F(RenderModes, ShotsWriteTenPngsAtThreeTimesTheirPointsAndTheIndex) {
    // Neither "out" nor "out/shots" exists yet, so the run has to create both.
    auto p = start({"--shots", path("out/shots")});
    EXPECT_EQ(finish(*p), "wrote 10 shots to " + path("out/shots"));
    std::ifstream in(dir.path() / "out/shots/shots.json");
    const auto json = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(json.is_object());
    // A JSON object of this library iterates in the order of its keys, so the list can be compared
    // as sorted text, and an extra key would fail the test.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"notchHeight", "notchWidth", "scale", "sizes"}));
    EXPECT_EQ(json["scale"], 3);
    const double bandWidth = json["notchWidth"], bandHeight = json["notchHeight"];
    EXPECT_EQ(bandWidth, 180);
    EXPECT_EQ(bandHeight, 24);
    const std::map<std::string, std::pair<int, int>> expected = {
        {"compact-prices", {192, 58}}, {"compact-working", {192, 58}}, {"compact-budget", {192, 58}},
        {"compact-done", {192, 58}},   {"now", {492, 238}},            {"agents", {492, 238}},
        {"usage", {492, 238}},         {"approve", {492, 238}},        {"question", {492, 268}},
        {"reply", {492, 238}}};
    // Equal counts here, together with each expected name being found below, leave no room for an
    // unexpected picture in the index.
    ASSERT_EQ(json["sizes"].size(), expected.size());
    for (const auto& [name, size] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(json["sizes"].contains(name));
        EXPECT_EQ(json["sizes"][name][0], size.first);
        EXPECT_EQ(json["sizes"][name][1], size.second);
        const QImage image(path("out/shots/" + name + ".png"));
        // The index gives points and the file has pixels: 192 by 58 points at scale 3 must be 576
        // by 174 pixels, and the taller question shot 1476 by 804.
        EXPECT_EQ(image.size(), QSize(size.first * 3, size.second * 3));
    }
    // The demo budget of 30 is the picture's, not the user's, and the one-time
    // copy of the former settings waits for an ordinary start.
    EXPECT_FALSE(defaults());
    expectNoSideEffectsBeyondSettings();
}

TEST_F(RenderModes, SnapshotWritesTheCompositePage) {
    auto p = start({"--snapshot", path("page.png")});
    EXPECT_EQ(finish(*p), "wrote " + path("page.png"));
    EXPECT_EQ(QImage(path("page.png")).size(), QSize(2336, 2212));
    expectNoSideEffectsBeyondSettings();
}

TEST_F(RenderModes, EveryWindowPreviewIsTheWholeWindow) {
    const QStringList names = {"sessions", "spend",      "settings", "settings-away", "actions",
                               "actions-demo", "extensions", "chat"};
    std::vector<std::unique_ptr<QProcess>> runs;
    // The site demo keeps every picture the same whatever the home holds; two
    // previews run without it, over the scratch home's own session. "--site"
    // stands anywhere on the line.
    for (int i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        const QString png = path(name.toStdString() + ".png");
        const QStringList placed[] = {{"--window-preview", name, png, "--site"},
                                      {"--window-preview", name, "--site", png},
                                      {"--site", "--window-preview", name, png}};
        // Goes through the three places for "--site" in turn: "sessions" has it last, "spend"
        // before the path, "settings" first, and then it starts over.
        runs.push_back(start(placed[i % 3]));
    }
    // The run without "--site". It is added after the named screens, so in the loop below an index
    // past the end of `names` means this one.
    runs.push_back(start({"--window-preview", "sessions", path("own-sessions.png")}));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const QString png = i < static_cast<std::size_t>(names.size()) ? path(names[i].toStdString() + ".png") : path("own-sessions.png");
        SCOPED_TRACE(png.toStdString());
        EXPECT_EQ(finish(*runs[i]), "wrote " + png);
        const QImage image(png);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(1120, 740));
    }
    expectNoSideEffectsBeyondSettings();
}

// A mode without its arguments, or a window preview of a screen it does not
// know, is refused in one line that says what it needs, before anything is
// drawn, moved or written.
TEST_F(RenderModes, AModeItCannotRunIsRefusedInOneLineTouchingNothing) {
    // Two files at the former names, which an ordinary start would move or copy. A refused run
    // must not get that far.
    TestSupport::writeFile(home / ".local/share/Tallowcap/pricing.json", "{}");
    TestSupport::writeFile(home / ".config/dev.tallowcap.Tallowcap/defaults.json", R"({"away.sound":"Ping"})");
    // Taken once the files are in place and before any run starts, so whatever the refused runs
    // changed in the home would show in the comparison at the end.
    const auto before = TestSupport::modesUnder(home);
    const auto unknown = [](const std::string& name) {
        return "Tollbeam: there is no window preview named \"" + name +
               "\"; the screens are sessions, spend, settings, settings-away, actions, actions-demo, extensions, chat.";
    };
    const std::string windowNeeds =
        "Tollbeam: --window-preview needs a screen and a PNG path (--window-preview <screen> <png>).";
    struct Case {
        QStringList args;
        std::string says;
    };
    // Names are matched exactly: a capital, a trailing blank and an empty name are all unknown. An
    // option does not count as the missing path, so "chat --site" and "--question-preview --demo"
    // are still refused.
    const std::vector<Case> cases = {
        {{"--window-preview", "no-such-screen", path("w.png")}, unknown("no-such-screen")},
        {{"--window-preview", "Sessions", path("w.png")}, unknown("Sessions")},
        {{"--window-preview", "chat ", path("w.png")}, unknown("chat ")},
        {{"--window-preview", "", path("w.png")}, unknown("")},
        {{"--window-preview"}, windowNeeds},
        {{"--window-preview", "sessions"}, windowNeeds},
        {{"--window-preview", "chat", "--site"}, windowNeeds},
        {{"--settings-preview"}, "Tollbeam: --settings-preview needs a PNG path (--settings-preview <png>)."},
        {{"--question-preview", "--demo"},
         "Tollbeam: --question-preview needs a PNG path (--question-preview <png> [<offset>])."},
        {{"--shots"}, "Tollbeam: --shots needs a folder (--shots <folder>)."},
        {{"--snapshot"}, "Tollbeam: --snapshot needs a PNG path (--snapshot <png>)."},
    };
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const Case& c : cases) runs.push_back(start(c.args));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        QProcess& p = *runs[i];
        SCOPED_TRACE(cases[i].args.join(' ').toStdString());
        ASSERT_TRUE(p.waitForFinished(30'000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        // Status 2 stands for a command line that cannot be run; a picture that could not be
        // written ends with 1 instead.
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_EQ(p.readAllStandardError().toStdString(), cases[i].says + "\n");
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    }
    EXPECT_FALSE(fs::exists(dir.path() / "w.png"));
    EXPECT_EQ(TestSupport::modesUnder(home), before) << "the home is left as it was";
}

TEST_F(RenderModes, SettingsAwayShowsAwayModeWithoutStoringIt) {
    auto p = start({"--window-preview", "settings-away", path("away.png")});
    finish(*p);
    const auto stored = defaults();
    // Passes when there is no settings file, and when there is one without this key. The key
    // counts whatever its value, so a stored "false" would fail as well.
    EXPECT_FALSE(stored && stored->contains(DefaultsKeys::awayMode));
}

// The user's settings file, healthy, damaged or absent, comes out of every
// render mode (and the probe) exactly as it went in, though the former
// product's settings wait to be copied; the former product's folders stay
// where they are, for an ordinary start to move.
TEST_F(RenderModes, EveryModeLeavesTheSettingsAndTheFormerFoldersAsTheyWere) {
    // Not yet migrated, and in an order a rewrite would not keep.
    const std::string healthy = R"({"notch.showWorking":false,"dailyBudget":5,"away.on":false})";
    // Breaks off inside "false", so it cannot be parsed. The program may neither repair it nor put
    // a fresh file in its place.
    const std::string damaged = R"({"dailyBudget": 5, "away.on": fal)";
    // One home and the runs over it. Empty `contents` means the home has no settings file, and the
    // test then expects none to appear.
    struct Home {
        fs::path path;
        std::optional<std::string> contents;
        std::vector<std::unique_ptr<QProcess>> runs;
    };
    Home homes[] = {{home, healthy, {}}, {dir.path() / "home-damaged", damaged, {}}, {dir.path() / "home-absent", {}, {}}};
    // `home` is pointed at each of the three homes in turn while their runs are started, since
    // start() takes its environment from it. The original is needed again for the last check.
    const fs::path ownHome = home;
    // The copies are made before the next loop writes any settings, so they hold the sessions and
    // nothing of another home's settings.
    for (auto& h : homes)
        if (h.path != home) fs::copy(home, h.path, fs::copy_options::recursive);  // the same sessions
    for (auto& h : homes) {
        TestSupport::writeFile(h.path / ".config/dev.tallowcap.Tallowcap/defaults.json", R"({"away.sound":"Ping"})");
        TestSupport::writeFile(RozuVadi::AppPaths::legacySupportIn(h.path) / "logos/x.svg", "<svg/>");
        TestSupport::writeFile(RozuVadi::AppPaths::legacyCachesIn(h.path) / "calibration.json", "{}");
        // For the home without settings not even the folder is created, so the check afterwards
        // can ask for the folder itself to be missing.
        const fs::path file = h.path / ".config/Tollbeam/defaults.json";
        if (h.contents) TestSupport::writeFile(file, *h.contents);
    }
    for (auto& h : homes) {
        home = h.path;
        // The tag keeps the pictures apart: six runs in each of three homes, eighteen processes
        // started without waiting, write into the same scratch folder.
        const std::string tag = h.path.filename().string();
        h.runs.push_back(start({"--shots", path(tag + "-shots")}));
        h.runs.push_back(start({"--snapshot", path(tag + "-page.png")}));
        h.runs.push_back(start({"--window-preview", "settings-away", path(tag + "-w.png"), "--site"}));
        h.runs.push_back(start({"--settings-preview", path(tag + "-s.png"), "--demo"}));
        h.runs.push_back(start({"--question-preview", path(tag + "-q.png")}));
        h.runs.push_back(start({"--probe"}));
    }
    home = ownHome;
    for (auto& h : homes) {
        SCOPED_TRACE(h.path.filename().string());
        const fs::path file = h.path / ".config/Tollbeam/defaults.json";
        for (auto& p : h.runs) {
            ASSERT_TRUE(p->waitForFinished(150'000));
            EXPECT_EQ(p->exitCode(), 0);
            const QString said = QString::fromUtf8(p->readAllStandardError());
            // Naming the settings file once is allowed, as for a damaged one that is reported;
            // saying it again in the same run is not.
            EXPECT_LE(said.count(QString::fromStdString(file.string())), 1) << said.toStdString();
        }
        if (h.contents) {
            EXPECT_EQ(TestSupport::readFile(file), *h.contents);
        } else {
            EXPECT_FALSE(fs::exists(file.parent_path()));
        }
        EXPECT_EQ(TestSupport::readFile(RozuVadi::AppPaths::legacySupportIn(h.path) / "logos/x.svg"), "<svg/>");
        EXPECT_EQ(TestSupport::readFile(RozuVadi::AppPaths::legacyCachesIn(h.path) / "calibration.json"), "{}");
        EXPECT_FALSE(fs::exists(RozuVadi::AppPaths::supportIn(h.path))) << "the former support folder can still move";
    }
    expectNoSideEffectsBeyondSettings();
}

// A picture that cannot be written is no success: each mode says why and ends with status 1.
TEST_F(RenderModes, AModeThatCannotWriteSaysWhyAndFails) {
    // A regular file where a folder is needed makes opening anything below it fail with "Not a
    // directory". This holds for root too, whom permission bits would not stop.
    const fs::path plain = dir.path() / "plain";
    std::ofstream(plain) << "a file, not a folder";
    struct Case {
        QStringList args;
        std::string target;  // what could not be written
    };
    const QString under = QString::fromStdString(plain.string());
    // "--shots" is expected to name its folder, since that already cannot be made; the other modes
    // name the picture itself.
    const std::vector<Case> cases = {
        {{"--shots", under + "/shots"}, plain.string() + "/shots"},
        {{"--snapshot", under + "/page.png"}, plain.string() + "/page.png"},
        {{"--window-preview", "spend", under + "/w.png"}, plain.string() + "/w.png"},
        {{"--settings-preview", under + "/s.png", "--demo"}, plain.string() + "/s.png"},
        {{"--question-preview", under + "/q.png"}, plain.string() + "/q.png"},
    };
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const Case& c : cases) runs.push_back(start(c.args));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        QProcess& p = *runs[i];
        SCOPED_TRACE(cases[i].args.join(' ').toStdString());
        ASSERT_TRUE(p.waitForFinished(150'000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const std::string out = p.readAllStandardOutput().toStdString();
        const std::string err = p.readAllStandardError().toStdString();
        // Looks for the word anywhere in the output, so a success line printed before the failure
        // is caught as well.
        EXPECT_EQ(out.find("wrote"), std::string::npos) << out;
        EXPECT_EQ(err, "Tollbeam: could not write " + cases[i].target + ": Not a directory\n") << "one line only";
    }
    std::ifstream in(plain);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "a file, not a folder");
    expectNoSideEffectsBeyondSettings();
}

// Under a file-size limit, with the signal's default action as a shell hands it
// over, a render is not killed at its first write: the write fails, the mode
// says why and ends with status 1, and no temporary file is left anywhere.
TEST_F(RenderModes, UnderAFileSizeLimitAWriteFailsAndIsSaid) {
    struct Case {
        QStringList args;
        std::string target;
    };
    const std::vector<Case> cases = {
        {{"--snapshot", path("limited-page.png")}, (dir.path() / "limited-page.png").string()},
        {{"--settings-preview", path("limited-s.png"), "--demo"}, (dir.path() / "limited-s.png").string()},
    };
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const Case& c : cases) {
        // The process is built here and not by start(), because the modifier has to be set before
        // the program is launched.
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        // Runs in the child between fork and exec, so the limit and the signal setting apply to
        // the program alone and not to the test. Only plain system calls belong in it.
        p->setChildProcessModifier([] {
            ::signal(SIGXFSZ, SIG_DFL);
            // With a limit of zero the first byte written to a regular file raises SIGXFSZ, whose
            // default action ends the process. Once the program no longer leaves it at that, the
            // write fails with "File too large" instead. Pipes are not limited, so the message
            // still reaches standard error.
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_FSIZE, &none);
        });
        p->start(TOLLBEAM_APP_EXE, c.args);
        runs.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        QProcess& p = *runs[i];
        SCOPED_TRACE(cases[i].args.join(' ').toStdString());
        ASSERT_TRUE(p.waitForFinished(150'000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "not ended by a signal";
        EXPECT_EQ(p.exitCode(), 1);
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_EQ(err, "Tollbeam: could not write " + cases[i].target + ": File too large\n");
        EXPECT_FALSE(fs::exists(cases[i].target));
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    expectNoSideEffectsBeyondSettings();
}

// What stands at a mode's target and is no regular file is written into (a
// pipe a program reads, a /dev/null) or refused in one line with status 1 (a
// /dev/full, a socket, a folder), in every mode, and stays what it was: nothing
// is ever renamed over it.
TEST_F(RenderModes, ATargetThatIsNoFileIsWrittenIntoOrRefusedNeverReplaced) {
    using namespace OutputTargets;
    // Declared before `kinds`, whose socket row adds to it by reference. The descriptors stay open
    // until the modes have all run; a failed attempt is recorded too, as a negative number that is
    // skipped when closing.
    std::vector<int> sockets;
    struct Kind {
        const char* name;
        // Returns false where the target cannot be made, as with device nodes for a user without
        // the privilege. That kind is then skipped and does not fail the test.
        std::function<bool(const fs::path&)> make;
        mode_t kind;
        std::optional<std::string> refusal;
    };
    const std::vector<Kind> kinds = {
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO, std::nullopt},
        {"null", [](const fs::path& p) { return makeCharDevice(p, 1, 3); }, S_IFCHR, std::nullopt},
        {"full", [](const fs::path& p) { return makeCharDevice(p, 1, 7); }, S_IFCHR, "No space left on device"},
        {"socket", [&](const fs::path& p) { return sockets.emplace_back(makeSocket(p)) >= 0; }, S_IFSOCK,
         "Is a socket"},
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }, S_IFDIR, "Is a directory"},
    };
    struct Mode {
        const char* name;
        // The arguments for a target; with `shots` the target is a file in the folder named.
        std::function<QStringList(const QString&)> args;
        bool shots;
    };
    const std::vector<Mode> modes = {
        {"snapshot", [](const QString& t) { return QStringList{"--snapshot", t}; }, false},
        {"shots", [](const QString& folder) { return QStringList{"--shots", folder}; }, true},
        {"window", [](const QString& t) { return QStringList{"--window-preview", "spend", t}; }, false},
        {"settings", [](const QString& t) { return QStringList{"--settings-preview", t}; }, false},
        {"question", [](const QString& t) { return QStringList{"--question-preview", t}; }, false},
    };
    for (const Mode& mode : modes) {
        struct Run {
            const Kind* kind;
            fs::path target;
            std::string named;  // what the mode was given
            std::unique_ptr<PipeReader> reader;
            std::unique_ptr<QProcess> process;
        };
        std::vector<Run> runs;
        for (const Kind& kind : kinds) {
            const fs::path at = dir.path() / (std::string(mode.name) + "-" + kind.name);
            // "--shots" takes a folder, so the odd target stands inside it under the name of one
            // of the ten pictures, now.png. For the other modes it is the very path they are
            // given.
            const fs::path target = mode.shots ? at / "now.png" : at;
            fs::create_directories(target.parent_path());
            if (!kind.make(target)) {
                std::printf("[ SKIPPED  ] %s: a %s cannot be made here\n", mode.name, kind.name);
                continue;
            }
            Run run{&kind, target, at.string(), nullptr, nullptr};
            // The reader has to be there before the program starts: a pipe that nobody reads is
            // refused, not waited for.
            if (kind.kind == S_IFIFO) run.reader = std::make_unique<PipeReader>(target);
            run.process = start(mode.args(QString::fromStdString(at.string())));
            // The processes of one mode run side by side. `run.kind` is a plain pointer into
            // `kinds`, which is not changed after it is built and outlives the runs.
            runs.push_back(std::move(run));
        }
        for (Run& run : runs) {
            SCOPED_TRACE(std::string(mode.name) + " into a " + run.kind->name);
            QProcess& p = *run.process;
            ASSERT_TRUE(p.waitForFinished(150'000));
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
            const std::string out = p.readAllStandardOutput().toStdString();
            const std::string err = p.readAllStandardError().toStdString();
            if (run.kind->refusal) {
                EXPECT_EQ(p.exitCode(), 1);
                // One refused picture is enough to keep the success line away, also with
                // "--shots", where the other pictures have ordinary targets.
                EXPECT_EQ(out, "");
                EXPECT_EQ(err, "Tollbeam: could not write " + run.target.string() + ": " + *run.kind->refusal + "\n");
            } else {
                EXPECT_EQ(p.exitCode(), 0) << err;
                EXPECT_EQ(err, "");
                // Only the beginning is compared, because the question preview adds a note about
                // its scroll view. For "--shots" the line break is part of the comparison, so
                // nothing may follow the folder's name on that line.
                EXPECT_TRUE(out.starts_with(mode.shots ? "wrote 10 shots to " + run.named + "\n" : "wrote " + run.named))
                    << out;
            }
            EXPECT_EQ(kindAt(run.target), run.kind->kind) << "left what it was";
            if (run.reader) {
                const QByteArray png = run.reader->finish();
                QImage image;
                EXPECT_TRUE(image.loadFromData(png, "PNG")) << "the reader got the picture (" << png.size() << " bytes)";
            }
            if (run.kind->kind == S_IFDIR) {
                // A folder must not be taken as a place to put the picture in, nor keep a
                // temporary file.
                EXPECT_TRUE(fs::is_empty(run.target));
            }
        }
    }
    for (int fd : sockets)
        if (fd >= 0) ::close(fd);
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    expectNoSideEffectsBeyondSettings();
}

// Every mode takes "--site" and draws the demo: each ends with its line.
TEST_F(RenderModes, EveryModeTakesSite) {
    // Each run with the line it must print. A line ending in ": " is only the beginning, since the
    // question preview goes on with true or false.
    std::vector<std::pair<std::unique_ptr<QProcess>, QString>> runs;
    runs.emplace_back(start({"--shots", path("site-shots"), "--site"}), "wrote 10 shots to " + path("site-shots"));
    runs.emplace_back(start({"--site", "--snapshot", path("site-page.png")}), "wrote " + path("site-page.png"));
    // "--site" stands between the mode and its path here, so it must be passed over and not taken
    // for the path.
    runs.emplace_back(start({"--settings-preview", "--site", path("site-s.png"), "--demo", "--bottom"}),
                      "wrote " + path("site-s.png"));
    runs.emplace_back(start({"--question-preview", path("site-q.png"), "--site"}),
                      "wrote " + path("site-q.png") + " (scroll view found: ");
    for (auto& [p, line] : runs) {
        SCOPED_TRACE(line.toStdString());
        const QString said = finish(*p);
        EXPECT_TRUE(said == line || (line.endsWith(": ") && said.startsWith(line))) << said.toStdString();
    }
    EXPECT_EQ(QImage(path("site-page.png")).size(), QSize(2336, 2212));
    EXPECT_EQ(QImage(path("site-s.png")).size(), QSize(492, 238));
    EXPECT_FALSE(defaults()) << "the demo's settings are the picture's";
    expectNoSideEffectsBeyondSettings();
}

TEST(QuestionPreview, TheExpandedIslandAsksTheDemoQuestionOverThePrices) {
    // Looks at the state alone, with a default geometry and no widget or process, so a failure
    // here points at the demo's content and not at the drawing.
    const auto state = Snapshot::questionPreviewState(NotchGeometry{}, "/home/x");
    EXPECT_EQ(state.mode, NotchMode::expanded);
    EXPECT_EQ(state.tab, NotchTab::inbox);
    EXPECT_EQ(state.compact, CompactContent::prices);
    ASSERT_EQ(state.requests.size(), 1u);
    EXPECT_EQ(state.requests[0].questions.size(), 4u);
    EXPECT_EQ(state.requests[0].cwd, "/home/x");
}

TEST_F(RenderModes, QuestionAndSettingsPreviews) {
    // An offset far beyond the picture's 268 points of height: the run must still succeed and give
    // a picture of the usual size.
    auto question = start({"--question-preview", path("q.png"), "10000"});
    auto settings = start({"--settings-preview", path("s.png"), "--demo", "--bottom"});
    const QString line = finish(*question);
    // Either answer is accepted. The test fixes the wording of the line, not whether a scroll view
    // was found.
    EXPECT_TRUE(line == "wrote " + path("q.png") + " (scroll view found: true)" ||
                line == "wrote " + path("q.png") + " (scroll view found: false)")
        << line.toStdString();
    EXPECT_EQ(QImage(path("q.png")).size(), QSize(492, 268));
    EXPECT_EQ(finish(*settings), "wrote " + path("s.png"));
    EXPECT_EQ(QImage(path("s.png")).size(), QSize(492, 238));
    // The keep-awake switches were turned on for the picture only.
    const auto stored = defaults();
    // No file is fine. In one that exists, a missing key reads as false, so only a stored true
    // fails.
    if (stored) {
        EXPECT_NE(stored->value(DefaultsKeys::keepAwake, false), true);
        EXPECT_NE(stored->value(DefaultsKeys::keepAwakeLidClosed, false), true);
    }
    expectNoSideEffectsBeyondSettings();
}
