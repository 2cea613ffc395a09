// The island's views: the outline's frame, the compact band and pills, the
// expanded island's header and body, the live cost feed and the answer routing.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Island/CompactIsland.hpp"
#include "Island/CompactPills.hpp"
#include "Controls/Controls.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/IslandFrame.hpp"
#include "Island/IslandPanels.hpp"
#include "Island/NotchPanel.hpp"
#include "Controls/PanelText.hpp"
#include "Platform/ScreenInfo.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;
using namespace std::chrono;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
namespace fs = std::filesystem;

namespace {

Request request(std::string id, Kind kind, std::optional<std::string> tool = std::nullopt) {
    Request r;
    r.id = std::move(id);
    r.kind = kind;
    r.toolName = std::move(tool);
    r.title = "Title of " + r.id;
    return r;
}

// A 1920-wide screen whose band under the top panel is (870, 0, 180, 32).
NotchGeometry band() {
    NotchGeometry g;
    g.notch = QRectF(870, 0, 180, 32);
    return g;
}

RozuVadi::TurnSnapshot turn(double cost, RozuVadi::Agent agent = RozuVadi::Agent::claudeCode) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = "s1";
    t.agent = agent;
    t.cost = cost;
    return t;
}

struct Model {
    ModelTest::FixtureEngine fixture;
    AppModel model{ModelTest::inlineOptions(fixture.engine)};
};

// Takes every registered island panel away for one test and puts them back after.
class NoPanels {
public:
    NoPanels() {
        for (auto p : kAll) {
            saved_.push_back(islandPanelFactory(p));
            setIslandPanelFactory(p, {});
        }
    }
    ~NoPanels() {
        for (size_t i = 0; i < saved_.size(); ++i) setIslandPanelFactory(kAll[i], saved_[i]);
    }

private:
    static constexpr IslandPanel kAll[] = {IslandPanel::cost, IslandPanel::agents, IslandPanel::usage,
                                           IslandPanel::inbox, IslandPanel::settings};
    std::vector<IslandPanelFactory> saved_;
};

bool isBlack(const QColor& c) { return c.alpha() > 240 && c.red() < 10 && c.green() < 10 && c.blue() < 10; }

}  // namespace

TEST(IslandFrame, SizesTallRuleAndContentPerMode) {
    Model m;
    IslandFrame::State s;
    s.geometry = band();
    IslandFrame frame(&m.model, s);
    EXPECT_EQ(frame.target().outline(), QSizeF(180, 32));
    EXPECT_EQ(frame.target().opacity, 0);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::none);

    s.mode = NotchMode::compact;
    frame.setState(s, false);
    EXPECT_EQ(frame.shown().outline(), QSizeF(192, 66));  // the band's compact outline
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);

    // Requests or a working turn that are not there show the price band.
    s.compact = CompactContent::requests;
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);
    s.compact = CompactContent::working;
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);
    m.model.setLiveTurns({{"s1", turn(0.2)}});
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::working);
    s.compact = CompactContent::requests;
    s.requests = {request("n", Kind::notice)};
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::alert);

    // Tall only on the inbox tab with a question (or a plan) first.
    s.mode = NotchMode::expanded;
    s.requests = {request("n", Kind::notice), request("q", Kind::question)};
    frame.setState(s, false);
    EXPECT_EQ(frame.shown().outline(), QSizeF(492, 238));
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::expanded);
    s.tab = NotchTab::inbox;
    frame.setState(s, false);
    EXPECT_EQ(frame.shown().height, 238);
    s.requests = {request("p", Kind::permission, "ExitPlanMode"), request("n", Kind::notice)};
    frame.setState(s, false);
    EXPECT_EQ(frame.shown().height, 268);
    s.tab = NotchTab::usage;
    frame.setState(s, false);
    EXPECT_EQ(frame.shown().height, 238);
}

TEST(CompactIsland, ALongLabelIsCutAndNeverRunsIntoTheOtherSide) {
    // The 180-wide band leaves 150 points for both sides.
    CompactIsland island(nullptr, 24);
    island.resize(180, 24 + 34);
    auto* left = island.findChild<CompactSide*>("thisChat");
    auto* right = island.findChild<CompactSide*>("newChat");
    ASSERT_TRUE(left && right);
    left->set("This chat · cold", 0.0011, true);
    right->set("New chat", 0.0096, false);
    island.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(left->label(), "THIS CHAT · COLD");
    EXPECT_LE(left->geometry().right(), right->geometry().left());
    EXPECT_TRUE(left->findChild<QLabel*>("sideLabel")->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(right->findChild<QLabel*>("sideLabel")->text(), "NEW CHAT");
}

TEST(CompactIsland, BandLabelsAndTheCheaperSide) {
    auto estimate = [](RozuVadi::CacheState cache, std::optional<double> here, std::optional<double> fresh) {
        RozuVadi::Estimate e;
        e.cacheState = cache;
        if (here) e.continueHere.cost = RozuVadi::CostBreakdown{*here / 2, 0, *here / 2, 5, 0};
        if (fresh) {
            RozuVadi::Scenario s;
            s.cost = RozuVadi::CostBreakdown{0, *fresh, 0, 7, 0};
            e.newSession = s;
        }
        return e;
    };
    using CS = RozuVadi::CacheState;
    struct Case {
        std::optional<RozuVadi::Estimate> e;
        QString left;
        bool thisChat;
    } cases[] = {
        {std::nullopt, "This chat", true},
        {estimate(CS::warm(200), 0.10, 0.30), "This chat", true},
        {estimate(CS::expiring(125), 0.10, 0.30), "This chat · 2m", true},
        {estimate(CS::expiring(45), 0.10, 0.30), "This chat · 45s", true},
        {estimate(CS::cold(), 0.50, 0.30), "This chat · cold", false},
        {estimate(CS::warm(200), 0.20, 0.20), "This chat", true},         // a tie goes to this chat
        {estimate(CS::warm(200), std::nullopt, 0.20), "This chat", false},  // unpriced here
    };
    for (const auto& c : cases) {
        const auto b = CompactIsland::band(c.e);
        EXPECT_EQ(b.left, c.left);
        EXPECT_EQ(b.thisChatEmphasised, c.thisChat) << c.left.toStdString();
    }
    const auto b = CompactIsland::band(estimate(CS::expiring(125), 0.10, 0.30));
    EXPECT_DOUBLE_EQ(*b.here, 0.10);  // the input side only
    EXPECT_DOUBLE_EQ(*b.fresh, 0.30);

    // Drawn upper-case, "—" on both sides without an estimate.
    Model m;
    CompactIsland island(&m.model, 32);
    EXPECT_EQ(island.left()->label(), "THIS CHAT");
    EXPECT_EQ(island.right()->label(), "NEW CHAT");
    EXPECT_EQ(island.left()->figure()->text(), "—");
    EXPECT_TRUE(island.left()->figure()->emphasis());
    EXPECT_FALSE(island.right()->figure()->emphasis());
    island.left()->set(CompactIsland::band(estimate(CS::expiring(125), 0.1, 0.3)).left, 0.1, true);
    EXPECT_EQ(island.left()->label(), "THIS CHAT · 2M");
    island.left()->set(CompactIsland::band(estimate(CS::cold(), 0.1, 0.3)).left, 0.1, true);
    EXPECT_EQ(island.left()->label(), "THIS CHAT · COLD");
}

TEST(CompactAlert, ShortTitlesPerTool) {
    struct Case {
        Request r;
        const char* title;
    } cases[] = {
        {request("a", Kind::permission, "ExitPlanMode"), "Approve plan?"},
        {request("a", Kind::permission, "Bash"), "Allow command?"},
        {request("a", Kind::permission, "PowerShell"), "Allow command?"},
        {request("a", Kind::permission, "bash"), "Allow bash?"},  // case counts
        {request("a", Kind::permission, "Edit"), "Allow file edit?"},
        {request("a", Kind::permission, "MultiEdit"), "Allow file edit?"},
        {request("a", Kind::permission, "Write"), "Allow file edit?"},
        {request("a", Kind::permission, "NotebookEdit"), "Allow file edit?"},
        {request("a", Kind::permission, "WebFetch"), "Allow web access?"},
        {request("a", Kind::permission, "WebSearch"), "Allow web access?"},
        {request("a", Kind::permission, "mcp__github__create_issue"), "Allow tool?"},
        {request("a", Kind::permission, "Read"), "Allow Read?"},
        {request("a", Kind::permission), "Allow tool?"},
        {request("a", Kind::question), "Claude asks…"},
        {request("a", Kind::budget), "Title of a"},
        {request("a", Kind::notice), "Title of a"},
    };
    for (const auto& c : cases) EXPECT_EQ(CompactAlert::shortTitle(c.r, std::nullopt), c.title);
}

TEST(CompactAlert, TextsFromTheBridgeAreOneLineInTheOrderTheyWereWritten) {
    Model m;
    Request notice = request("n", Kind::notice);
    notice.title = "Deploy \u202Eved\u202C now";
    Request tool = request("t", Kind::permission, "Fetch\u2067It\u2069");
    Request done = request("d", Kind::finished);
    done.cwd = "/work/\u202Eppa";
    Request hebrew = request("h", Kind::budget);
    hebrew.title = "\u05E9\u05DC\u05D5\u05DD \u200Fover";
    struct Case {
        Request r;
        std::u16string shown;
    } cases[] = {
        {notice, u"Deploy  ved  now"},
        {tool, u"Allow Fetch It ?"},
        {done, u"Done \u00B7  ppa"},
        {hebrew, u"\u05E9\u05DC\u05D5\u05DD  over"},
    };
    for (const Case& c : cases) {
        const QString expected = QString::fromUtf16(c.shown.data(), qsizetype(c.shown.size()));
        CompactAlert pill(&m.model, {c.r}, 32);
        auto* title = pill.findChild<QLabel*>("pillTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), expected);
        // Drawn from the left in the order it was written.
        const QImage image = AppTestSupport::render(&pill, QSize(320, 80));
        AppTestSupport::save(image, QString::fromStdString("pill-agent-text-" + c.r.id));
        const QRect area(title->mapTo(&pill, QPoint(0, 0)) * 2, title->size() * 2);
        EXPECT_EQ(image.copy(area), AppTestSupport::textInLogicalOrder(title->size(), expected, title->font(),
                                                                       title->palette().color(QPalette::WindowText),
                                                                       image.pixelColor(area.topLeft()),
                                                                       Qt::AlignLeft | Qt::AlignVCenter))
            << c.r.id;
    }
}

TEST(CompactAlert, ShownRequestCountAndFinishedTurns) {
    Model m;
    const Request notice = request("n", Kind::notice);
    const Request bash = request("b", Kind::permission, "Bash");
    {
        CompactAlert pill(&m.model, {notice, bash}, 32);
        EXPECT_EQ(pill.request().id, "b");
        EXPECT_EQ(pill.title(), "Allow command?");
        EXPECT_EQ(pill.trailing(), "2");
        auto* dot = pill.findChild<PulseDot*>();
        ASSERT_TRUE(dot);
        EXPECT_EQ(dot->color(), Ink::warn());
    }
    {
        CompactAlert pill(&m.model, {notice, request("n2", Kind::notice)}, 32);
        EXPECT_EQ(pill.request().id, "n");
        EXPECT_EQ(pill.trailing(), "2");
        EXPECT_EQ(pill.findChild<PulseDot*>()->color(), Ink::thisChat());
    }
    EXPECT_EQ(CompactAlert(&m.model, {bash}, 32).trailing(), "");

    Request done = request("d", Kind::finished);
    done.sessionId = "s1";
    done.cwd = "/work/shop/";
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Done · shop");
    done.cwd.reset();
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Finished");
    m.model.setFinishedTurns({{"s1", turn(0.42)}});
    CompactAlert paid(&m.model, {done, notice}, 32);
    EXPECT_EQ(paid.title(), "Done");
    EXPECT_EQ(paid.trailing(), "$0.420");
    m.model.setFinishedTurns({{"s1", turn(0)}});
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Finished");

    Request over = request("o", Kind::budget);
    over.detail = "over";
    EXPECT_TRUE(CompactAlert(&m.model, {over}, 32).findChild<QWidget*>("exclamationmark.circle.fill"));
    over.detail = "near";
    EXPECT_TRUE(CompactAlert(&m.model, {over}, 32).findChild<QWidget*>("gauge.with.dots.needle.67percent"));
}

TEST(IslandFrame, RendersCompactWorkingAndExpandedLoading) {
    NoPanels noPanels;
    Model m;
    m.model.setLiveTurns({{"s1", turn(1.25, RozuVadi::Agent::codex)}});
    IslandFrame::State s;
    s.geometry = band();
    s.mode = NotchMode::compact;
    s.compact = CompactContent::working;
    IslandFrame frame(&m.model, s);
    Style::setSnapshot(&frame, true);
    QImage image = AppTestSupport::render(&frame, QSize(520, 290));
    AppTestSupport::save(image, "island-compact-working");
    ASSERT_EQ(image.size(), QSize(1040, 580));
    auto* working = qobject_cast<CompactWorking*>(frame.content());
    ASSERT_TRUE(working);
    EXPECT_EQ(working->geometry(), QRect(170, 0, 180, 66));
    EXPECT_EQ(working->figure()->text(), "$1.25");
    EXPECT_EQ(working->findChild<BrandMark*>()->brand(), Brand::forAgent(RozuVadi::Agent::codex));
    EXPECT_TRUE(AppTestSupport::visibleTexts(&frame).contains("Working"));
    // Black within the 192-wide outline, clear beyond it and below it.
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {172, 10})));
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {260, 64})));
    EXPECT_EQ(AppTestSupport::pixelAt(image, {160, 40}).alpha(), 0);
    EXPECT_EQ(AppTestSupport::pixelAt(image, {260, 70}).alpha(), 0);
    m.model.setLiveTurns({{"s1", turn(1.5, RozuVadi::Agent::codex)}});
    EXPECT_EQ(working->figure()->value(), 1.5);

    m.model.setLoading(true);
    s.mode = NotchMode::expanded;
    s.tab = NotchTab::settings;
    frame.setState(s, false);
    image = AppTestSupport::render(&frame, QSize(520, 290));
    AppTestSupport::save(image, "island-expanded-loading");
    EXPECT_TRUE(AppTestSupport::visibleTexts(&frame).contains("Reading your agent logs…"));
    EXPECT_EQ(frame.content()->geometry(), QRect(20, 0, 480, 238));
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {260, 236})));
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {21, 1})));
    EXPECT_EQ(AppTestSupport::pixelAt(image, {15, 1}).alpha(), 0);  // under the concave shoulder
    EXPECT_EQ(AppTestSupport::pixelAt(image, {260, 242}).alpha(), 0);
    EXPECT_EQ(AppTestSupport::pixelAt(image, {8, 100}).alpha(), 0);
}

TEST(ExpandedIsland, HeaderTabsBadgeSettingsAndBodies) {
    NoPanels noPanels;
    Model m;
    m.model.setLoading(false);
    m.model.setTodayTotal(12.5);
    NotchTab picked = NotchTab::next;
    int picks = 0;
    ExpandedIsland island(&m.model, NotchTab::next, 180, 32, {}, {}, [&](NotchTab t) {
        picked = t;
        ++picks;
    });
    island.resize(480, 238);
    island.show();
    auto* now = island.findChild<TextTab*>("Now");
    auto* usage = island.findChild<TextTab*>("Usage");
    ASSERT_TRUE(now && usage);
    EXPECT_TRUE(now->on());
    EXPECT_FALSE(usage->on());
    EXPECT_EQ(island.findChild<SpendText*>("todaySpend")->text(), "$12.50");
    auto* badge = island.findChild<QAbstractButton*>("inboxBadge");
    EXPECT_FALSE(badge->isVisible());
    EXPECT_TRUE(qobject_cast<LiveCost*>(island.body()));

    usage->click();
    EXPECT_EQ(picked, NotchTab::usage);
    auto* gear = island.findChild<QAbstractButton*>("settingsButton");
    gear->click();
    EXPECT_EQ(picked, NotchTab::settings);
    island.setTab(NotchTab::settings);
    EXPECT_FALSE(now->on());
    gear->click();
    EXPECT_EQ(picked, NotchTab::next);

    // A registered panel fills its tab; a tab without one shows an empty body.
    setIslandPanelFactory(IslandPanel::usage, [](const IslandPanelInput&, QWidget* parent) {
        auto* w = new QLabel("usage body", parent);
        w->setObjectName("usageBody");
        return w;
    });
    island.setTab(NotchTab::usage);
    EXPECT_EQ(island.body()->objectName(), "usageBody");
    island.setTab(NotchTab::agents);
    EXPECT_EQ(island.body()->objectName(), "emptyPanel");

    // The badge counts the requests; one that blocks makes it amber; it opens the inbox.
    island.setRequests({request("n", Kind::notice), request("b", Kind::permission, "Bash")});
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), "2");
    EXPECT_EQ(badge->toolTip(), "Waiting on you");
    badge->click();
    EXPECT_EQ(picked, NotchTab::inbox);
    island.setTab(NotchTab::inbox);
    EXPECT_EQ(island.body()->objectName(), "emptyPanel");  // no inbox panel registered here
    island.setRequests({});
    EXPECT_TRUE(qobject_cast<LiveCost*>(island.body()));  // an empty inbox shows the cost panel

    // More opens its menu, but never in a screenshot render.
    int menus = 0;
    ExpandedIsland::setMoreMenu([&](QWidget*) { ++menus; });
    auto* more = island.findChild<QAbstractButton*>("moreButton");
    more->click();
    EXPECT_EQ(menus, 1);
    Style::setSnapshot(&island, true);
    more->click();
    EXPECT_EQ(menus, 1);
    ExpandedIsland::setMoreMenu({});

    // While the first refresh runs every tab shows the loading text.
    m.model.setLoading(true);
    EXPECT_EQ(island.body()->objectName(), "loading");
}

TEST(LiveCost, BuiltOnceAndGivenAnEstimateEverySecondOnlyWhileTheIslandIsOpen) {
    NoPanels noPanels;
    Model m;
    std::vector<bool> estimates;
    setIslandPanelFactory(IslandPanel::cost, [&](const IslandPanelInput& in, QWidget* parent) {
        estimates.push_back(in.estimate.has_value());
        return new QWidget(parent);
    });
    IslandPanelInput input;
    input.model = &m.model;
    LiveCost live(input);
    QWidget* panel = live.panel();
    EXPECT_EQ(live.estimates(), 1);
    EXPECT_FALSE(live.timeline()->isActive());
    m.model.setPopoverVisible(true);
    EXPECT_TRUE(live.timeline()->isActive());
    EXPECT_EQ(live.timeline()->interval(), 1000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.estimates() == 2; }, 1500));
    m.model.setPopoverVisible(false);
    EXPECT_FALSE(live.timeline()->isActive());
    EXPECT_EQ(estimates.size(), 1u) << "the panel is built once; later estimates are set on it";
    EXPECT_EQ(live.panel(), panel);
}

TEST(NotchRootView, AnswersRouteByIdAndLocalCardsNeverReachTheBridge) {
    Model m;
    NotchController::Options o;
    o.startTimer = false;
    o.monitor.probe = [] { return std::vector<AgentProcess>{}; };
    o.monitor.background = [](std::function<void()>) {};
    o.keepAwake = [](int, RozuVadi::Time) {};
    // No helper to install: turning the hooks on only tells the user, without a modal box.
    std::vector<QString> alerts;
    o.requests.helper = "/nonexistent/tollbeam";
    o.requests.hooksOffer = false;
    o.requests.alert = [&](const QString& text) { alerts.push_back(text); };
    NotchController notch(m.model, o);
    const fs::path outbox = RozuVadi::AppPaths::support() / "bridge" / "outbox";
    auto answer = [](std::string id) {
        RozuVadi::Bridge::Response r;
        r.id = std::move(id);
        r.decision = RozuVadi::Bridge::Response::Decision::allow;
        return r;
    };
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& r : notch.requests()) out.push_back(r.id);
        return out;
    };
    const Request connected = request("tollbeam.connected", Kind::notice);
    notch.localCards = {connected};
    notch.setRequests({connected, request("r1", Kind::permission, "Bash"), request("../bad", Kind::permission)});
    const RequestActions actions = NotchRootView::actions(notch);

    actions.respond(answer("tollbeam.connect"));
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connect.json"));
    // Turning the hooks on empties the list so that the next poll publishes it anew.
    EXPECT_TRUE(ids().empty());
    notch.localCards = {connected};
    notch.setRequests({connected, request("r1", Kind::permission, "Bash"), request("../bad", Kind::permission)});
    actions.respond(answer("tollbeam.connected"));
    EXPECT_TRUE(notch.localCards.empty());
    EXPECT_EQ(ids(), (std::vector<std::string>{"r1", "../bad"}));
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connect.json"));
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connected.json"));

    actions.respond(answer("r1"));
    EXPECT_TRUE(fs::exists(outbox / "r1.json"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"../bad"}));
    // An answer that cannot be written keeps its card.
    actions.respond(answer("../bad"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"../bad"}));
    fs::remove(outbox / "r1.json");
}

TEST(NotchPanel, AFloatingWindowThatNeverTakesFocusPlacedOnTheBand) {
    Model m;
    AppTestSupport::OneScreen screens;
    NotchController::Options o;
    o.startTimer = false;
    o.screens = &screens;
    o.monitor.probe = [] { return std::vector<AgentProcess>{}; };
    o.monitor.background = [](std::function<void()>) {};
    o.keepAwake = [](int, RozuVadi::Time) {};
    o.makePanel = [](NotchController& c) -> QWidget* { return new NotchPanel(c); };
    NotchController notch(m.model, o);
    auto* panel = qobject_cast<NotchPanel*>(notch.panel());
    ASSERT_TRUE(panel);
    const Qt::WindowFlags flags = panel->windowFlags();
    for (Qt::WindowType f : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                             Qt::WindowDoesNotAcceptFocus, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(f)) << f;
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(panel->geometry(), QRect(700, 0, 520, 290));
    EXPECT_FALSE(panel->isVisible());  // shown by the first mode change away from hidden

    notch.setMode(NotchMode::compact);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isActiveWindow());
    EXPECT_EQ(panel->root()->frame()->contentKind(), IslandFrame::Content::priceBand);
    notch.setMode(NotchMode::hidden);
    notch.setMode(NotchMode::compact);  // a hide undone within 0.3 s leaves the panel up
    QTest::qWait(400);
    EXPECT_TRUE(panel->isVisible());
    notch.setMode(NotchMode::hidden);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));

    // Without a compositor the window is cut to the island's outline.
    notch.setMode(NotchMode::expanded);
    panel->root()->frame()->finishAnimation();
    panel->setShapeMasked(true);
    EXPECT_TRUE(panel->mask().contains(QPoint(260, 200)));
    EXPECT_FALSE(panel->mask().contains(QPoint(260, 260)));
    EXPECT_FALSE(panel->mask().contains(QPoint(5, 100)));
    panel->setShapeMasked(false);
    EXPECT_TRUE(panel->mask().isEmpty());
}

TEST(NotchPanel, AsksWhetherACompositorRunsEachTimeTheIslandShows) {
    Model m;
    AppTestSupport::OneScreen screens;
    NotchController::Options o;
    o.startTimer = false;
    o.screens = &screens;
    o.monitor.probe = [] { return std::vector<AgentProcess>{}; };
    o.monitor.background = [](std::function<void()>) {};
    o.keepAwake = [](int, RozuVadi::Time) {};
    o.makePanel = [](NotchController& c) -> QWidget* { return new NotchPanel(c); };
    NotchController notch(m.model, o);
    auto* panel = qobject_cast<NotchPanel*>(notch.panel());
    ASSERT_TRUE(panel);
    int asked = 0;
    bool running = true;
    panel->setCompositorCheck([&] {
        ++asked;
        return running;
    });
    EXPECT_FALSE(panel->shapeMasked());
    // The compositor stopped while the island was hidden: the next show cuts the window to the outline.
    running = false;
    const int before = asked;
    notch.setMode(NotchMode::expanded);
    panel->root()->frame()->finishAnimation();
    EXPECT_GT(asked, before);
    EXPECT_TRUE(panel->shapeMasked());
    EXPECT_FALSE(panel->mask().isEmpty());
    // One that starts later (an autostart race) gives the translucent island back at the next show.
    notch.setMode(NotchMode::hidden);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));
    running = true;
    notch.setMode(NotchMode::compact);
    EXPECT_FALSE(panel->shapeMasked());
    EXPECT_TRUE(panel->mask().isEmpty());
}
