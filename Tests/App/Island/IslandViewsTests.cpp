// The island's views: the outline's frame, the compact band and pills, the
// expanded island's header and body, the live cost feed and the answer routing;
// the settings tab's foot however the tab is reached, and a plan drawn in whole
// lines at both island heights.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <QtMath>

#include <climits>
#include <filesystem>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Island/CompactIsland.hpp"
#include "Island/CompactPills.hpp"
#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Controls/EdgeFade.hpp"
#include "Controls/RequestCards.hpp"
#include "Controls/SettingsPanel.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/InboxPanel.hpp"
#include "Island/IslandFades.hpp"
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

// Drives the island's widgets inside the test process, from a single label side or pill up to a
// NotchController with its own window, and checks their properties as well as the pixels they
// draw. Most tests put a Model on a fixture engine, describe the island in an IslandFrame::State
// or set a mode on the controller, then read the widgets or a render at two pixels a point. Panel
// factories and the More menu are static and outlive a test: NoPanels restores the former, and the
// test that sets the menu clears it. Where a test reads the frame straight after a change, it
// passes false to setState or calls finishAnimation, so that it sees the final outline.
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

// The session id is fixed at "s1", so callers key their turn maps with "s1" and a finished request
// needs that same sessionId to find its cost.
RozuVadi::TurnSnapshot turn(double cost, RozuVadi::Agent agent = RozuVadi::Agent::claudeCode) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = "s1";
    t.agent = agent;
    t.cost = cost;
    return t;
}

// The order of the two members matters: the model's options are built from fixture.engine, so the
// fixture has to be constructed before the model and destroyed after it.
struct Model {
    ModelTest::FixtureEngine fixture;
    AppModel model{ModelTest::inlineOptions(fixture.engine)};
};

// Takes every registered island panel away for one test and puts them back after.
class NoPanels {
public:
    NoPanels() {
        for (auto p : kAll) {
            // The old factory is read before it is cleared, and saved_ fills in the order of kAll,
            // so that the destructor can pair the two by index.
            saved_.push_back(islandPanelFactory(p));
            setIslandPanelFactory(p, {});
        }
    }
    ~NoPanels() {
        // This also drops factories a test set in the meantime, including ones whose lambdas
        // captured that test's locals by reference. A slot that was empty before becomes empty
        // again.
        for (size_t i = 0; i < saved_.size(); ++i) setIslandPanelFactory(kAll[i], saved_[i]);
    }

private:
    // A panel kind left out of this list would be neither cleared nor restored, and could carry
    // over from one test to the next.
    static constexpr IslandPanel kAll[] = {IslandPanel::cost, IslandPanel::agents, IslandPanel::usage,
                                           IslandPanel::inbox, IslandPanel::settings};
    std::vector<IslandPanelFactory> saved_;
};

// The alpha test is needed because a fully transparent pixel also has red, green and blue of 0 and
// would otherwise pass as black.
bool isBlack(const QColor& c) { return c.alpha() > 240 && c.red() < 10 && c.green() < 10 && c.blue() < 10; }

}  // namespace

TEST(IslandFrame, SizesTallRuleAndContentPerMode) {
    Model m;
    IslandFrame::State s;
    s.geometry = band();
    IslandFrame frame(&m.model, s);
    // With no mode set the frame aims for the bare band at opacity 0, so there is a shape to grow
    // from but nothing to see.
    EXPECT_EQ(frame.target().outline(), QSizeF(180, 32));
    EXPECT_EQ(frame.target().opacity, 0);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::none);

    s.mode = NotchMode::compact;
    frame.setState(s, false);
    // 192 is the 180 band plus 6 on each side, and 66 is the band's 32 plus 34 below it.
    EXPECT_EQ(frame.shown().outline(), QSizeF(192, 66));  // the band's compact outline
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);

    // Requests or a working turn that are not there show the price band.
    s.compact = CompactContent::requests;
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);
    s.compact = CompactContent::working;
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::priceBand);
    // No setState follows: the frame still asks for working content, and the turn arriving in the
    // model is enough to change what it shows.
    m.model.setLiveTurns({{"s1", turn(0.2)}});
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::working);
    s.compact = CompactContent::requests;
    s.requests = {request("n", Kind::notice)};
    frame.setState(s, false);
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::alert);

    // Tall only on the inbox tab with a question (or a plan) first.
    s.mode = NotchMode::expanded;
    // The tab is still the default one here, so the question has no effect on the height. The
    // outline's 492 is 480 of content plus 6 on each side.
    s.requests = {request("n", Kind::notice), request("q", Kind::question)};
    frame.setState(s, false);
    // Under the 32 band: 8 more than under the smallest band, so the body keeps its height.
    EXPECT_EQ(frame.shown().outline(), QSizeF(492, 246));
    EXPECT_EQ(frame.contentKind(), IslandFrame::Content::expanded);
    s.tab = NotchTab::inbox;
    frame.setState(s, false);
    // On the inbox tab now, but the notice comes first and the question second, so the island
    // stays at 246.
    EXPECT_EQ(frame.shown().height, 246);
    s.requests = {request("p", Kind::permission, "ExitPlanMode"), request("n", Kind::notice)};
    frame.setState(s, false);
    // With the plan first the island is 30 taller, 276 instead of 246.
    EXPECT_EQ(frame.shown().height, 276);
    s.tab = NotchTab::usage;
    frame.setState(s, false);
    // The plan is still first in the list; leaving the inbox tab alone brings the height back.
    EXPECT_EQ(frame.shown().height, 246);
}

TEST(CompactIsland, ALongLabelIsCutAndNeverRunsIntoTheOtherSide) {
    // The 180-wide band leaves 150 points for both sides.
    CompactIsland island(nullptr, 24);
    // The height is the 24 band plus the 34 that hang below it.
    island.resize(180, 24 + 34);
    auto* left = island.findChild<CompactSide*>("thisChat");
    auto* right = island.findChild<CompactSide*>("newChat");
    ASSERT_TRUE(left && right);
    left->set("This chat · cold", 0.0011, true);
    right->set("New chat", 0.0096, false);
    island.show();
    QCoreApplication::processEvents();
    // label() keeps the full upper-case text, while the child QLabel holds what fits, so the two
    // are checked separately: the label is whole and the drawn text ends in an ellipsis.
    EXPECT_EQ(left->label(), "THIS CHAT · COLD");
    EXPECT_LE(left->geometry().right(), right->geometry().left());
    EXPECT_TRUE(left->findChild<QLabel*>("sideLabel")->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(right->findChild<QLabel*>("sideLabel")->text(), "NEW CHAT");
}

TEST(CompactIsland, BandLabelsAndTheCheaperSide) {
    auto estimate = [](RozuVadi::CacheState cache, std::optional<double> here, std::optional<double> fresh) {
        RozuVadi::Estimate e;
        e.cacheState = cache;
        // The two halves add up to the wanted figure, and the 5 in the fourth field is there to be
        // noticed if it were counted. With 5 and 7 included, the cold case would compare 5.50 with
        // 7.30 and emphasise this chat, where 0.50 against 0.30 must emphasise the new one.
        if (here) e.continueHere.cost = RozuVadi::CostBreakdown{*here / 2, 0, *here / 2, 5, 0};
        if (fresh) {
            RozuVadi::Scenario s;
            s.cost = RozuVadi::CostBreakdown{0, *fresh, 0, 7, 0};
            e.newSession = s;
        }
        return e;
    };
    using CS = RozuVadi::CacheState;
    // Each row gives an estimate, the left label and whether this chat is the emphasised side. The
    // suffix comes from the cache state: 125 seconds left shows as whole minutes, "2m", 45 seconds
    // as "45s", a cold cache as "cold", and a warm one adds nothing. Emphasis follows the lower
    // price.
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
        // band() is static and works from the estimate alone, so the whole table runs without a
        // widget or a model.
        const auto b = CompactIsland::band(c.e);
        EXPECT_EQ(b.left, c.left);
        EXPECT_EQ(b.thisChatEmphasised, c.thisChat) << c.left.toStdString();
    }
    const auto b = CompactIsland::band(estimate(CS::expiring(125), 0.10, 0.30));
    EXPECT_DOUBLE_EQ(*b.here, 0.10);  // the input side only
    EXPECT_DOUBLE_EQ(*b.fresh, 0.30);

    // Drawn upper-case, "—" on both sides without an estimate.
    Model m;
    // The model has no estimate yet, so this chat keeps the emphasis, as in the table's first row.
    CompactIsland island(&m.model, 32);
    EXPECT_EQ(island.left()->label(), "THIS CHAT");
    EXPECT_EQ(island.right()->label(), "NEW CHAT");
    EXPECT_EQ(island.left()->figure()->text(), "—");
    EXPECT_TRUE(island.left()->figure()->emphasis());
    EXPECT_FALSE(island.right()->figure()->emphasis());
    // Feeds the text from band() into the side by hand, which shows that the upper-casing happens
    // in the side: band() returns "2m" and label() gives "2M".
    island.left()->set(CompactIsland::band(estimate(CS::expiring(125), 0.1, 0.3)).left, 0.1, true);
    EXPECT_EQ(island.left()->label(), "THIS CHAT · 2M");
    island.left()->set(CompactIsland::band(estimate(CS::cold(), 0.1, 0.3)).left, 0.1, true);
    EXPECT_EQ(island.left()->label(), "THIS CHAT · COLD");
}

// A permission's title depends on its exact tool name. Known names share a phrase, another plain
// name is quoted as it stands, and an mcp__ name or a missing one becomes "tool". Budget and
// notice requests show their own title, which request() built as "Title of a".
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
    // Each direction control becomes one space, next to the spaces already there: "Deploy ", a
    // space for U+202E, "ved", a space for U+202C and " now" give the doubled gaps expected below.
    notice.title = "Deploy \u202Eved\u202C now";
    Request tool = request("t", Kind::permission, "Fetch\u2067It\u2069");
    Request done = request("d", Kind::finished);
    // The project name is the last component of the path, so the control at its start turns into a
    // second space after the middle dot.
    done.cwd = "/work/\u202Eppa";
    Request hebrew = request("h", Kind::budget);
    // Real Hebrew letters stay as they are and only the mark U+200F is replaced. These letters
    // would be reordered by ordinary bidirectional layout, which makes this the case where drawing
    // order shows most.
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
        // The render has two pixels a point, so the title's position and size are doubled to cut
        // it out of the image.
        const QRect area(title->mapTo(&pill, QPoint(0, 0)) * 2, title->size() * 2);
        // The comparison is exact, so the reference is drawn with the title's own size, font and
        // text colour. Its ground is the colour of the area's top-left pixel, which therefore has
        // to be free of ink.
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
        // The permission is shown although the notice comes first in the list, because it blocks
        // an agent. The trailing figure counts both requests, and the dot takes the warning
        // colour.
        EXPECT_EQ(pill.request().id, "b");
        EXPECT_EQ(pill.title(), "Allow command?");
        EXPECT_EQ(pill.trailing(), "2");
        auto* dot = pill.findChild<PulseDot*>();
        ASSERT_TRUE(dot);
        EXPECT_EQ(dot->color(), Ink::warn());
    }
    {
        CompactAlert pill(&m.model, {notice, request("n2", Kind::notice)}, 32);
        // With nothing blocking, the first request in the list is shown and the dot has the calmer
        // colour.
        EXPECT_EQ(pill.request().id, "n");
        EXPECT_EQ(pill.trailing(), "2");
        EXPECT_EQ(pill.findChild<PulseDot*>()->color(), Ink::thisChat());
    }
    // A single request shows no count.
    EXPECT_EQ(CompactAlert(&m.model, {bash}, 32).trailing(), "");

    Request done = request("d", Kind::finished);
    done.sessionId = "s1";
    done.cwd = "/work/shop/";
    // The trailing slash is deliberate: the last component of "/work/shop/" must come out as
    // "shop", not as an empty name.
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Done · shop");
    done.cwd.reset();
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Finished");
    // The cost is found through the request's sessionId, "s1". It takes the trailing place even
    // though two requests wait, so no "2" is shown, and the title is a bare "Done" since cwd was
    // reset above.
    m.model.setFinishedTurns({{"s1", turn(0.42)}});
    CompactAlert paid(&m.model, {done, notice}, 32);
    EXPECT_EQ(paid.title(), "Done");
    EXPECT_EQ(paid.trailing(), "$0.420");
    // A turn that cost 0 is treated like no turn at all, and the title falls back to "Finished".
    m.model.setFinishedTurns({{"s1", turn(0)}});
    EXPECT_EQ(CompactAlert(&m.model, {done}, 32).title(), "Finished");

    Request over = request("o", Kind::budget);
    // For a budget notice the detail is a keyword that picks the icon, "over" or "near"; the icon
    // widget is found by its object name.
    over.detail = "over";
    EXPECT_TRUE(CompactAlert(&m.model, {over}, 32).findChild<QWidget*>("exclamationmark.circle.fill"));
    over.detail = "near";
    EXPECT_TRUE(CompactAlert(&m.model, {over}, 32).findChild<QWidget*>("gauge.with.dots.needle.67percent"));
}

// The pill's title takes all the room the row leaves it and shrinks to as
// little as 85 % before it is cut. The budget notices' titles are the long ones;
// in a 180-wide band the row is 150 wide, and after the 13-wide icon and the 7
// of spacing the title has 130 (less the count and its spacing when several wait).
TEST(CompactAlert, TitlesShrinkToEightyFivePercentBeforeTheyAreCut) {
    struct Case {
        const char* title;
        const char* detail;  // a budget notice's, or none for a permission
        int waiting;         // requests in the list
        bool whole;          // fits at 85 % or more
    };
    const Case cases[] = {
        {"Allow command?", nullptr, 1, true},                 // 100 %
        {"80% of today's $30.00", "near", 1, true},           // 100 %
        {"80% of today's $1,000.00", "near", 1, true},        // 133.2 wide at 100 %: 97.6 %
        {"80% of this week's $100.00", "near", 1, true},      // 144.2: 90.2 %
        {"Over today's $30.00 budget", "over", 1, true},      // 147.4: 88.2 %
        {"80% of today's $30.00", "near", 2, true},           // beside the count "2"
        {"Over today's $1,000.00 budget", "over", 1, false},  // 162.1: 137.8 at 85 %
        {"Over this week's $100.00 budget", "over", 1, false},  // 173.1: 147.1 at 85 %
    };
    Model m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The permission row takes its title from the tool name Bash, not from r.title, which is
        // set to the same words below. The budget rows do show r.title.
        Request r = c.detail ? request("r", Kind::budget) : request("r", Kind::permission, "Bash");
        r.title = c.title;
        if (c.detail) r.detail = c.detail;
        std::vector<Request> list{r};
        // The extra notice is there only for the count. It goes behind the budget request, because
        // among requests that do not block the first one is shown.
        if (c.waiting > 1) list.push_back(request("other", Kind::notice));
        CompactAlert pill(&m.model, list, 24);
        ASSERT_EQ(pill.title(), c.title);
        const QImage image = AppTestSupport::render(&pill, QSize(180, 24 + 34));
        // c is a reference into the array, so &c - cases is its index and gives each row its own
        // file name. With a copy the subtraction would be meaningless.
        AppTestSupport::save(image, QStringLiteral("pill-title-%1").arg(&c - cases));
        auto* title = pill.findChild<ShrinkingTitle*>("pillTitle");
        ASSERT_TRUE(title);
        const QWidget* row = title->parentWidget();
        EXPECT_EQ(row->width(), 150);
        // The title reaches from the icon to the count, or to the row's end.
        EXPECT_EQ(title->x(), pill.icon()->width() + 7);
        if (auto* count = pill.findChild<QWidget*>("pillTrailing")) {
            // QRect::right() is left + width - 1, so 1 is added to get the true edge before the 7
            // of spacing.
            EXPECT_EQ(title->geometry().right() + 1 + 7, count->x());
            EXPECT_EQ(count->geometry().right() + 1, row->width());
        } else {
            EXPECT_EQ(c.waiting, 1);
            EXPECT_EQ(title->geometry().right() + 1, row->width());
        }

        const qreal full = QFontMetricsF(title->font()).horizontalAdvance(title->text());
        const qreal scale = title->fittedScale();
        EXPECT_GE(scale, ShrinkingTitle::minimumScale);
        EXPECT_LE(scale, 1.0);
        if (c.whole) {
            EXPECT_EQ(title->shownText(), c.title) << "not cut";
            // The scale is exactly the room over the natural width, capped at 1. With 130 of room
            // and a text 144.2 wide it is 0.902; a text narrower than 130 stays at 1.
            EXPECT_DOUBLE_EQ(scale, std::min(1.0, title->width() / full)) << "shrunk no more than it takes";
        } else {
            // The title stops shrinking at the minimum and is cut instead: 162.1 wide at 85 % is
            // 137.8, still more than 130.
            EXPECT_DOUBLE_EQ(scale, ShrinkingTitle::minimumScale);
            EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("\u2026")));
        }
        // What is drawn is the text at that scale: its ink spans about the scaled width.
        const QRect box(title->mapTo(&pill, QPoint(0, 0)), title->size());
        // Finds the leftmost and rightmost ink columns in device pixels, with box.right() * 2 + 1
        // as the last pixel of the last point. A pixel counts as ink when even its darkest channel
        // is above 100, which leaves out the black ground and faint edges.
        int left = INT_MAX, right = INT_MIN;
        for (int x = box.left() * 2; x <= box.right() * 2 + 1; ++x)
            for (int y = box.top() * 2; y <= box.bottom() * 2 + 1; ++y)
                if (std::min({qRed(image.pixel(x, y)), qGreen(image.pixel(x, y)), qBlue(image.pixel(x, y))}) > 100) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        // Without any ink the two bounds would still hold their sentinels and the width below
        // would overflow.
        ASSERT_NE(left, INT_MAX);
        if (c.whole) {
            // Halving turns pixels back into points. The 2 points of slack cover the letters' side
            // bearings and anti-aliasing, which make the ink differ a little from the advance
            // width.
            EXPECT_NEAR((right - left + 1) / 2.0, full * scale, 2.0);
        }
    }
}

TEST(IslandFrame, RendersCompactWorkingAndExpandedLoading) {
    // Factories installed by an earlier test would otherwise still be in place.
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
    // The 520 × 290 points come out at two pixels each, and pixelAt below takes points.
    ASSERT_EQ(image.size(), QSize(1040, 580));
    auto* working = qobject_cast<CompactWorking*>(frame.content());
    ASSERT_TRUE(working);
    // The content is as wide as the band, 180 from x 170, while the black outline is 6 wider on
    // each side and runs from 164 to 356. That is why x 160 is clear and x 172 is black.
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
    // The same widget is read through the pointer taken earlier: a new cost updates the figure in
    // place and does not rebuild the content.
    EXPECT_EQ(working->figure()->value(), 1.5);

    m.model.setLoading(true);
    s.mode = NotchMode::expanded;
    s.tab = NotchTab::settings;
    frame.setState(s, false);
    image = AppTestSupport::render(&frame, QSize(520, 290));
    AppTestSupport::save(image, "island-expanded-loading");
    EXPECT_TRUE(AppTestSupport::visibleTexts(&frame).contains("Reading your agent logs…"));
    // The 480-wide content is centred, (520 - 480) / 2 = 20. The outline reaches 6 further out,
    // from 14 to 506, so x 8 is clear at any height, and y 250 lies below the 246.
    EXPECT_EQ(frame.content()->geometry(), QRect(20, 0, 480, 246));
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {260, 244})));
    EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {21, 1})));
    EXPECT_EQ(AppTestSupport::pixelAt(image, {15, 1}).alpha(), 0);  // under the concave shoulder
    EXPECT_EQ(AppTestSupport::pixelAt(image, {260, 250}).alpha(), 0);
    EXPECT_EQ(AppTestSupport::pixelAt(image, {8, 100}).alpha(), 0);
}

TEST(IslandFrame, APartRepaintedAloneLooksAsInTheWhole) {
    NoPanels noPanels;
    Model m;
    m.model.setLoading(true);
    IslandFrame::State s;
    s.geometry = band();
    s.mode = NotchMode::expanded;
    s.tab = NotchTab::settings;
    IslandFrame frame(&m.model, s);
    Style::setSnapshot(&frame, true);
    // The full render is the reference; the loop below paints single parts into empty images and
    // expects the same pixels.
    const QImage whole = AppTestSupport::render(&frame, QSize(520, 290));
    // Well inside the shape (a clock's digits), on its concave shoulder, across its bottom edge.
    for (const QRect part : {QRect(200, 100, 30, 18), QRect(10, 0, 20, 12), QRect(240, 236, 40, 20)}) {
        SCOPED_TRACE(part.x());
        QImage alone(whole.size(), QImage::Format_ARGB32_Premultiplied);
        alone.setDevicePixelRatio(2);
        // A new QImage holds undefined pixels, so it is cleared first; otherwise a place the frame
        // leaves unpainted would compare against leftovers.
        alone.fill(Qt::transparent);
        QPainter p(&alone);
        // QWidget::render puts the source region's corner at the target offset. Passing the part's
        // own top-left keeps it where it lies in the frame, so the same x and y address the same
        // spot in both images.
        frame.render(&p, part.topLeft(), QRegion(part), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        p.end();
        int differing = 0;
        // Only the part's own pixels are compared, and exactly: a clip that shifted anti-aliasing
        // on the shoulder or the bottom edge would count as a difference.
        for (int y = part.top() * 2; y <= part.bottom() * 2 + 1; ++y)
            for (int x = part.left() * 2; x <= part.right() * 2 + 1; ++x)
                if (alone.pixel(x, y) != whole.pixel(x, y)) ++differing;
        EXPECT_EQ(differing, 0);
    }
}

TEST(ExpandedIsland, HeaderTabsBadgeSettingsAndBodies) {
    NoPanels noPanels;
    Model m;
    m.model.setLoading(false);
    m.model.setTodayTotal(12.5);
    NotchTab picked = NotchTab::next;
    int picks = 0;
    // The callback reports the tab the user asked for. The test then calls setTab itself, as the
    // island's owner would, and the later checks read the island after that call.
    ExpandedIsland island(&m.model, NotchTab::next, 180, 32, {}, {}, [&](NotchTab t) {
        picked = t;
        ++picks;
    });
    island.resize(480, 238);
    // A child of a window that is not shown reports isVisible() as false, so without this the
    // badge checks below would say nothing about the badge.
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
    // With the settings already open, the same gear button asks for the Now tab instead, so it
    // works as a toggle based on the tab last set.
    EXPECT_EQ(picked, NotchTab::next);

    // A registered panel fills its tab; a tab without one shows an empty body.
    setIslandPanelFactory(IslandPanel::usage, [](const IslandPanelInput&, QWidget* parent) {
        // The factory hands the widget to the given parent, which then owns it in the usual Qt
        // way.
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
    // The tab is still inbox. Emptying the list alone replaces the body, with no setTab in
    // between.
    EXPECT_TRUE(qobject_cast<LiveCost*>(island.body()));  // an empty inbox shows the cost panel

    // More opens its menu, but never in a screenshot render.
    int menus = 0;
    ExpandedIsland::setMoreMenu([&](QWidget*) { ++menus; });
    auto* more = island.findChild<QAbstractButton*>("moreButton");
    more->click();
    EXPECT_EQ(menus, 1);
    // Snapshot mode suppresses the menu, so the count stays at 1 after the second click.
    Style::setSnapshot(&island, true);
    more->click();
    EXPECT_EQ(menus, 1);
    // The static callback captured the local counter by reference, so it has to go before the test
    // returns.
    ExpandedIsland::setMoreMenu({});

    // While the first refresh runs every tab shows the loading text.
    m.model.setLoading(true);
    // Loading wins over the tab, and the change in the model is enough to swap the body at once.
    EXPECT_EQ(island.body()->objectName(), "loading");
}

TEST(LiveCost, BuiltOnceAndGivenAnEstimateEverySecondOnlyWhileTheIslandIsOpen) {
    NoPanels noPanels;
    Model m;
    std::vector<bool> estimates;
    // Records one entry per panel built. It captures a local by reference, which is fine because
    // NoPanels, declared first, takes the factory away when the test ends.
    setIslandPanelFactory(IslandPanel::cost, [&](const IslandPanelInput& in, QWidget* parent) {
        estimates.push_back(in.estimate.has_value());
        return new QWidget(parent);
    });
    IslandPanelInput input;
    input.model = &m.model;
    LiveCost live(input);
    QWidget* panel = live.panel();
    // The first estimate is made while the panel is built, before the island is open, and the
    // timer stays idle until the model says the popover is visible.
    EXPECT_EQ(live.estimates(), 1);
    EXPECT_FALSE(live.timeline()->isActive());
    m.model.setPopoverVisible(true);
    EXPECT_TRUE(live.timeline()->isActive());
    EXPECT_EQ(live.timeline()->interval(), 1000);
    // One tick is due after 1000 ms, and the limit of 1500 ms leaves room for it but not for a
    // second one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.estimates() == 2; }, 1500));
    m.model.setPopoverVisible(false);
    EXPECT_FALSE(live.timeline()->isActive());
    // Two estimates were made but the factory ran once.
    EXPECT_EQ(estimates.size(), 1u) << "the panel is built once; later estimates are set on it";
    EXPECT_EQ(live.panel(), panel);
}

TEST(NotchRootView, AnswersRouteByIdAndLocalCardsNeverReachTheBridge) {
    Model m;
    NotchController::Options o;
    // The controller's own timer is off and the process probe, background work and keep-awake are
    // stubs, so the request list changes only through the calls below.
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
    // The connected card is put in both lists, as one of the controller's own cards beside
    // requests from the bridge. Each answer below must remove just what belongs to it.
    notch.setRequests({connected, request("r1", Kind::permission, "Bash"), request("../bad", Kind::permission)});
    const RequestActions actions = NotchRootView::actions(notch);

    actions.respond(answer("tollbeam.connect"));
    // The connect answer is handled inside the app: with no helper at the given path it ends in
    // one alert, and no response file is written.
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connect.json"));
    // Turning the hooks on empties the list so that the next poll publishes it anew.
    EXPECT_TRUE(ids().empty());
    // The lists are filled again because the answer before emptied them.
    notch.localCards = {connected};
    notch.setRequests({connected, request("r1", Kind::permission, "Bash"), request("../bad", Kind::permission)});
    actions.respond(answer("tollbeam.connected"));
    EXPECT_TRUE(notch.localCards.empty());
    // Only the answered card goes, and the other requests keep their order.
    EXPECT_EQ(ids(), (std::vector<std::string>{"r1", "../bad"}));
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connect.json"));
    EXPECT_FALSE(fs::exists(outbox / "tollbeam.connected.json"));

    actions.respond(answer("r1"));
    // A request from the bridge is answered by a file named after its id, "r1" giving r1.json, and
    // then leaves the list. The id "../bad" would name a path outside the outbox, which makes it
    // the answer that is not written.
    EXPECT_TRUE(fs::exists(outbox / "r1.json"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"../bad"}));
    // An answer that cannot be written keeps its card.
    actions.respond(answer("../bad"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"../bad"}));
    // The outbox lies on disk and outlives the test, and a leftover r1.json would satisfy the
    // existence check in a later run.
    fs::remove(outbox / "r1.json");
}

TEST(NotchPanel, AFloatingWindowThatNeverTakesFocusPlacedOnTheBand) {
    Model m;
    AppTestSupport::OneScreen screens;
    NotchController::Options o = PanelTest::quietIsland(&screens);
    NotchController notch(m.model, o);
    auto* panel = qobject_cast<NotchPanel*>(notch.panel());
    ASSERT_TRUE(panel);
    const Qt::WindowFlags flags = panel->windowFlags();
    for (Qt::WindowType f : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                             Qt::WindowDoesNotAcceptFocus, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(f)) << f;
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    // The window is 520 wide and centred on the 1920-wide screen, so x is 960 - 260 = 700. It is
    // larger than the expanded island's outline, 492 × 246 here.
    EXPECT_EQ(panel->geometry(), QRect(700, 0, 520, 290 + 8));  // the 32 band of this screen adds 8
    EXPECT_FALSE(panel->isVisible());  // shown by the first mode change away from hidden

    notch.setMode(NotchMode::compact);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isActiveWindow());
    EXPECT_EQ(panel->root()->frame()->contentKind(), IslandFrame::Content::priceBand);
    notch.setMode(NotchMode::hidden);
    notch.setMode(NotchMode::compact);  // a hide undone within 0.3 s leaves the panel up
    // 400 ms is longer than the 0.3 s delay of the hide, so a hide still pending would have taken
    // effect by the check.
    QTest::qWait(400);
    EXPECT_TRUE(panel->isVisible());
    notch.setMode(NotchMode::hidden);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));

    // Without a compositor the window is cut to the island's outline.
    notch.setMode(NotchMode::expanded);
    // The mask follows the outline, so the morph is ended first; otherwise the points below would
    // be tested against a half-grown island.
    panel->root()->frame()->finishAnimation();
    panel->setShapeMasked(true);
    // In window points the outline spans x 14 to 506 and y 0 to 246: (260, 200) lies inside, (260,
    // 260) below it and (5, 100) to its left.
    EXPECT_TRUE(panel->mask().contains(QPoint(260, 200)));
    EXPECT_FALSE(panel->mask().contains(QPoint(260, 260)));
    EXPECT_FALSE(panel->mask().contains(QPoint(5, 100)));
    panel->setShapeMasked(false);
    // An empty mask in Qt means the window is not cut at all.
    EXPECT_TRUE(panel->mask().isEmpty());
}

TEST(NotchPanel, AsksWhetherACompositorRunsEachTimeTheIslandShows) {
    Model m;
    AppTestSupport::OneScreen screens;
    NotchController::Options o = PanelTest::quietIsland(&screens);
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
    // The check may already have run when it was installed, so the test counts from here and asks
    // only for an increase.
    const int before = asked;
    notch.setMode(NotchMode::expanded);
    panel->root()->frame()->finishAnimation();
    EXPECT_GT(asked, before);
    EXPECT_TRUE(panel->shapeMasked());
    EXPECT_FALSE(panel->mask().isEmpty());
    // One that starts later (an autostart race) gives the translucent island back at the next show.
    notch.setMode(NotchMode::hidden);
    // The panel must really be gone first. A hide undone within 0.3 s leaves the window up, so
    // there would be no new show to ask the compositor at.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));
    running = true;
    notch.setMode(NotchMode::compact);
    EXPECT_FALSE(panel->shapeMasked());
    EXPECT_TRUE(panel->mask().isEmpty());
}

TEST(NotchPanel, TheSettingsTabEndsInTheIslandsBlackHoweverItIsReached) {
    installIslandPanels();
    Model m;
    m.model.setLoading(false);
    AppTestSupport::OneScreen screens;
    NotchController::Options o = PanelTest::quietIsland(&screens);
    o.requests.hooksOffer = false;
    NotchController notch(m.model, o);
    auto* panel = qobject_cast<NotchPanel*>(notch.panel());
    ASSERT_TRUE(panel);
    IslandFrame* frame = panel->root()->frame();

    // Every transition played out: the outline's morph, the content's fade and the body's cross-fade.
    auto settled = [&] {
        return QTest::qWaitFor(
            [&] {
                // A graphics effect on the content means its fade is still running. The body's own
                // cross-fade is checked separately below, and the "panel" widget has a single
                // direct child again once the old body is removed.
                if (frame->animating() || !frame->content() || frame->content()->graphicsEffect()) return false;
                auto* island = qobject_cast<ExpandedIsland*>(frame->content());
                // The body shown before has gone.
                return island && island->body() && !qobject_cast<IslandFades::FadeSlide*>(island->body()->graphicsEffect()) &&
                       island->findChild<QWidget*>("panel")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size() == 1;
            },
            3000);
    };

    // The ways run in array order on one window and each starts from what the one before left. The
    // second and third rely on the settings tab being open already.
    struct Way {
        const char* name;
        std::function<void()> reach;
    };
    const Way ways[] = {
        {"the gear button on the Now tab",
         [&] {
             notch.setTab(NotchTab::next);
             notch.setMode(NotchMode::expanded);
             // The Now tab has to be at rest before the gear is clicked. An ASSERT inside a lambda
             // leaves only the lambda, so the loop checks the tab and the settling again after
             // each reach().
             ASSERT_TRUE(settled());
             frame->findChild<QAbstractButton*>("settingsButton")->click();
         }},
        {"the tab left open, the island collapsed and opened again by hovering",
         [&] {
             notch.setMode(NotchMode::hidden);
             // Waits for the window to be truly hidden, so that the next line is a fresh opening
             // and not a hide undone in time.
             ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 2000));
             notch.setMode(NotchMode::expanded);
         }},
        {"the tab left open and the island drawn anew", [&] { panel->repaint(); }},
    };
    // What the window shows (its backing store) and what drawing it afresh gives, with its alpha.
    struct Look {
        QImage shown, fresh;
    };
    auto look = [&] {
        // Pending paint events are delivered first, so the window's contents are up to date when
        // they are grabbed. Both grabs use the same pixel format so that their pixels can be
        // compared as plain numbers.
        QCoreApplication::processEvents();
        return Look{panel->screen()->grabWindow(panel->winId()).toImage().convertToFormat(QImage::Format_ARGB32),
                    panel->grab().toImage().convertToFormat(QImage::Format_ARGB32)};
    };
    // Inside the island (clear of its anti-aliased edge) every pixel is drawn whole,
    // none letting the desktop through, and the window shows what drawing it afresh
    // shows. Returns where the fresh drawing differs from `other`.
    auto drawnWhole = [&](const Look& l, const std::optional<QImage>& other) {
        QImage outline(l.shown.size(), QImage::Format_ARGB32);
        outline.fill(Qt::transparent);
        {
            QPainter p(&outline);
            // The outline is in the frame's coordinates, so it is moved into the panel's before it
            // is filled.
            p.fillPath(frame->outline().translated(frame->mapTo(panel, QPoint(0, 0))), Qt::black);
        }
        // A pixel counts as inside only if the whole 5 × 5 block around it is covered at full
        // alpha. That keeps two pixels away from the soft edge, and a block reaching past the
        // image counts as outside.
        auto inside = [&](int x, int y) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (!outline.rect().contains(x + dx, y + dy) || qAlpha(outline.pixel(x + dx, y + dy)) < 255)
                        return false;
            return true;
        };
        int clear = 0, stale = 0;
        QRect differ;
        for (int y = 0; y < l.shown.height(); ++y)
            for (int x = 0; x < l.shown.width(); ++x) {
                if (!inside(x, y)) continue;
                clear += qAlpha(l.fresh.pixel(x, y)) < 255;
                stale += l.shown.pixel(x, y) != l.fresh.pixel(x, y);
                // Uniting single-pixel rectangles gives the bounding box of the differences, so a
                // failure says where to look.
                if (other && l.fresh.pixel(x, y) != other->pixel(x, y)) differ |= QRect(x, y, 1, 1);
            }
        EXPECT_EQ(clear, 0) << "pixels inside the island that let the desktop through";
        EXPECT_EQ(stale, 0) << "pixels on screen that a fresh drawing does not show";
        return differ;
    };

    // Holds the fresh drawing from the first way. It is set after the comparison, so the first way
    // is compared with nothing and the later ones with it.
    std::optional<QImage> first;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.reach();
        ASSERT_EQ(notch.tab(), NotchTab::settings);
        ASSERT_TRUE(settled());
        auto* island = qobject_cast<ExpandedIsland*>(frame->content());
        auto* settings = qobject_cast<SettingsPanel*>(island->body());
        ASSERT_TRUE(settings);
        const Look l = look();
        // The pixel loops use one set of coordinates for both images, so the sizes have to agree
        // before they start.
        ASSERT_EQ(l.shown.size(), l.fresh.size());
        const QImage& fresh = l.fresh;
        AppTestSupport::save(fresh, QString("island-settings-way-%1").arg(&way - ways));
        // Whichever way it was reached, the island looks the same.
        const QRect differ = drawnWhole(l, first);
        EXPECT_TRUE(differ.isEmpty()) << "differs from the island reached by the gear within " << differ.x() << ","
                                      << differ.y() << " " << differ.width() << "×" << differ.height();
        if (!first) first = fresh;

        // The list's last 14 rows blend into the black: a row that lies under them
        // shows no brighter than the strip lets it, down to black at the lowest row.
        QWidget* viewport = settings->viewport();
        // The list's visible area in panel coordinates, the same ones the grabbed image uses.
        const QRect list(viewport->mapTo(panel, QPoint(0, 0)), viewport->size());
        ASSERT_GT(settings->verticalScrollBar()->maximum(), 0) << "rows run on under the foot";
        auto brightest = [&](int top, int bottom) {
            int most = 0;
            for (int y = top; y <= bottom; ++y)
                for (int x = list.left(); x <= list.right(); ++x) most = std::max(most, qGray(fresh.pixel(x, y)));
            return most;
        };
        // bottom() is the last row itself, hence the + 1: the rows from top to list.bottom() are
        // exactly fadeHeight in number.
        const int fade = SettingsPanel::fadeHeight, top = list.bottom() - fade + 1;
        // Without something bright under the strip, the upper limits below would pass on an empty
        // foot.
        EXPECT_GT(brightest(top, list.bottom()), 40) << "a row lies under the fade";
        // The limit falls evenly, taken at each row's middle, with 6 levels of slack. For 14 rows
        // it is about 252 at the first (255 × 13.5 / 14 + 6) and about 15 at the last (255 × 0.5 /
        // 14 + 6).
        for (int i = 0; i < fade; ++i)
            EXPECT_LE(brightest(top + i, top + i), 255 * (1 - (i + 0.5) / fade) + 6) << "row " << i << " of the fade";
        EXPECT_EQ(settings->fade()->geometry(), QRect(0, viewport->height() - SettingsPanel::fadeHeight,
                                                      viewport->width(), SettingsPanel::fadeHeight));
    }

    // Scrolled to its end, where the rows dimmed while keep-awake is off lie, the
    // list is still drawn whole.
    auto* settings = qobject_cast<SettingsPanel*>(qobject_cast<ExpandedIsland*>(frame->content())->body());
    ASSERT_TRUE(settings);
    settings->verticalScrollBar()->setValue(settings->verticalScrollBar()->maximum());
    const Look end = look();
    AppTestSupport::save(end.fresh, "island-settings-end");
    // No earlier image is passed, because the scrolled list is meant to look different from the
    // first one.
    drawnWhole(end, std::nullopt);
}

TEST(IslandFrame, APlanOnPageTwoShowsOnlyWholeLinesAtBothHeights) {
    installIslandPanels();
    Model m;
    m.model.setLoading(false);
    // Ten long steps are more than either island height can show, so the text is cut in both
    // cases.
    std::string steps;
    for (int i = 1; i <= 10; ++i)
        steps += std::to_string(i) + ". Move the toll gate's step " + std::to_string(i) +
                 " into its own module and cover it with a test\n";
    auto plan = [&](std::string id) {
        Request r = request(std::move(id), Kind::permission, "ExitPlanMode");
        r.cwd = "/work/tollway";
        r.title = "Approve the plan";
        r.detail = steps;
        r.createdAt = RozuVadi::Bridge::currentTime();
        return r;
    };
    Request command = request("cmd", Kind::permission, "Bash");
    command.cwd = "/work/tollway";
    command.detail = "npm test";
    command.createdAt = RozuVadi::Bridge::currentTime();
    // The plan measured is the second request in both rows. The first one sets the island's
    // height: a command keeps it at 246, which leaves room for 4 lines, and a plan raises it to
    // 276, which leaves room for 5.
    struct Case {
        const char* first;
        std::vector<Request> requests;
        double height;  // of the island
        int lines;      // of the plan shown
    };
    const Case cases[] = {
        {"a command", {command, plan("plan")}, 246, 4},
        {"another plan", {plan("plan0"), plan("plan")}, 276, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        IslandFrame::State s;
        s.geometry = band();
        s.mode = NotchMode::expanded;
        s.tab = NotchTab::inbox;
        s.requests = c.requests;
        IslandFrame frame(&m.model, s);
        Style::setSnapshot(&frame, true);
        EXPECT_EQ(frame.target().height, c.height);
        // The image is dropped; this pass lays the frame out before its pager is used, and the
        // render after the click is the one that is measured.
        AppTestSupport::render(&frame, QSize(520, 290));
        auto* island = qobject_cast<ExpandedIsland*>(frame.content());
        ASSERT_TRUE(island);
        auto* inbox = island->findChild<InboxPanel*>();
        ASSERT_TRUE(inbox && inbox->pager());
        inbox->pager()->nextButton()->click();  // page 2
        const QImage image = AppTestSupport::render(&frame, QSize(520, 290));
        AppTestSupport::save(image, QString("island-plan-page-2-%1").arg(int(c.height)));
        auto* card = qobject_cast<PermissionCard*>(inbox->card());
        ASSERT_TRUE(card);
        // Makes sure the pager moved on: in the second row both cards are plans, and only the id
        // tells them apart.
        ASSERT_EQ(card->request().id, "plan");
        auto* well = card->findChild<DetailWell*>();
        ASSERT_TRUE(well);
        ClampedText* detail = well->label();

        // The lines drawn end on a line boundary: as many whole lines as the box
        // holds, at most five (the sixth says how much is left), the last
        // ending in "…" since the plan runs on.
        QTextLayout one(QStringLiteral("x"), detail->font());
        one.beginLayout();
        QTextLine first = one.createLine();
        first.setLineWidth(100);
        one.endLayout();
        const qreal line = first.height();
        const int shown = detail->shownLines();
        EXPECT_EQ(shown, c.lines);
        // Line heights can be fractional while widget heights are whole, so half a point is
        // allowed.
        EXPECT_LE(shown * line, detail->height() + 0.5);
        // Below the line cap it must be the box that stopped the text, so one more line would not
        // fit. At the cap there may be room to spare, and the check is skipped.
        if (shown < detail->maxLines()) {
            EXPECT_GT((shown + 1) * line, detail->height() + 0.5) << "a whole line more would fit";
        }
        EXPECT_TRUE(detail->truncated());

        // No ink under the last whole line (a line cut through shows its top half
        // there), and the last line is drawn.
        const QPoint at = detail->mapTo(&frame, QPoint(0, 0));
        // Counts light pixels between two heights given in points. Rounding the top up and the
        // bottom down keeps to pixel rows lying wholly in between, so a row shared with the
        // neighbouring line is not counted.
        auto inked = [&](qreal top, qreal bottom) {
            int n = 0;
            for (int y = qCeil(top * 2); y < qFloor(bottom * 2); ++y)
                for (int x = at.x() * 2; x < (at.x() + detail->width()) * 2; ++x) n += qGray(image.pixel(x, y)) > 60;
            return n;
        };
        EXPECT_EQ(inked(at.y() + shown * line, at.y() + detail->height()), 0);
        // The counterpart to the check above: the last line is really there, so a blank box cannot
        // pass.
        EXPECT_GT(inked(at.y() + (shown - 1) * line, at.y() + shown * line), 0);
        // The box around the text still closes below it, above the buttons.
        const QRect wellBox(well->mapTo(&frame, QPoint(0, 0)), well->size());
        // The well must end no lower than the top of the allow button, both measured in the frame.
        EXPECT_LE(wellBox.bottom(), card->findChild<QWidget*>("allow")->mapTo(&frame, QPoint(0, 0)).y());
        // Three points above the island's lower edge, y 243 or 273, the middle is still plain
        // black.
        EXPECT_TRUE(isBlack(AppTestSupport::pixelAt(image, {260, c.height - 3})));
    }
}
