// The "Now" tab: prices here and fresh, the cache timer and line, cheaper
// models, the advice rules in their order, the header and the placeholder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "AppTestSupport.hpp"
#include "Island/CostPanel.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/IslandFrame.hpp"
#include "Island/IslandPanels.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Controls/PanelText.hpp"
#include "RozuVadi/Format.hpp"
#include "Island/SessionMenu.hpp"

using namespace Tollbeam;
using namespace PanelTest;
using RozuVadi::CacheState;
using RozuVadi::Estimate;

namespace {

// The clock is found by object name because its widget may be a TabularLabel or a plain QLabel.
// Without either the result is an empty string.
QString clockText(const QWidget& panel) {
    auto* w = panel.findChild<QWidget*>("cacheClock");
    if (auto* t = dynamic_cast<PanelText::TabularLabel*>(w)) return t->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

// A TabularLabel carries its own colour, while other widgets are read through their palette. A
// missing clock gives an invalid colour, which equals none of the inks.
QColor clockColor(const QWidget& panel) {
    auto* w = panel.findChild<QWidget*>("cacheClock");
    if (auto* t = dynamic_cast<PanelText::TabularLabel*>(w)) return t->color();
    return w ? w->palette().color(QPalette::WindowText) : QColor();
}

// An absent label and an empty one both read as an empty string, so a test for "no hint" accepts
// either.
QString hintText(const QWidget& panel) {
    auto* l = panel.findChild<QLabel*>("hintText");
    return l ? l->text() : QString();
}

// Supplies the session and the estimator, which a panel needs besides its estimate to leave the
// placeholder. The session id matches estimate("S1").
struct Fixture {
    Model model;
    std::shared_ptr<const RozuVadi::SessionData> s =
        session("S1", RozuVadi::Agent::claudeCode, seconds(1'000'000), "/home/dev/tollway", "Fix the toll gate");
    Fixture() {
        model->setSessions({s});
        model->setEstimator(estimator());
    }
};

}  // namespace

TEST(CostPanel, ClockAndCacheLine) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are cut, not rounded: 299.7 becomes 299, which is 4 * 60 + 59. Minutes do not carry
    // into hours, so 3600 reads 60:00.
    for (auto c : {Case{299.7, "4:59"}, Case{3600, "60:00"}, Case{125, "2:05"}, Case{0, "0:00"}, Case{59.99, "0:59"}})
        EXPECT_EQ(CacheTimer::clock(c.seconds), c.text) << c.seconds;

    Estimate e = estimate("S1");
    e.cacheState = CacheState::warm(150);
    e.cacheTTL = 300;
    // 150 s left of a 300 s lifetime.
    EXPECT_DOUBLE_EQ(CacheLine::fraction(e), 0.5);
    e.cacheTTL = 0;  // a lifetime of 0 divides by 1 and the share never exceeds 1
    // 150 / 1 would be 150, so this also proves the cap at 1.
    EXPECT_DOUBLE_EQ(CacheLine::fraction(e), 1.0);
    e.cacheTTL = 1;
    e.cacheState = CacheState::expiring(0.25);
    // An expiring cache is measured the same way as a warm one: 0.25 / 1.
    EXPECT_DOUBLE_EQ(CacheLine::fraction(e), 0.25);
    e.cacheState = CacheState::cold();
    EXPECT_DOUBLE_EQ(CacheLine::fraction(e), 0.0);
}

TEST(CostPanel, EmphasisFollowsTheCheaperWay) {
    Estimate e = estimate("S1");
    EXPECT_TRUE(CostPrices::of(e).thisChatEmphasised);  // 0.12 here, 0.30 fresh
    // From here the same estimate is changed step by step, so each check builds on the one before
    // it.
    e.newSession->cost = input(0.12);
    EXPECT_TRUE(CostPrices::of(e).thisChatEmphasised) << "a tie keeps this chat";
    e.newSession->cost = input(0.05);
    EXPECT_FALSE(CostPrices::of(e).thisChatEmphasised);
    e.continueHere.cost.reset();  // unpriced here, known fresh
    // A known price wins over an unknown one, whichever side it is on.
    EXPECT_FALSE(CostPrices::of(e).thisChatEmphasised);
    e.newSession.reset();  // both absent
    EXPECT_TRUE(CostPrices::of(e).thisChatEmphasised);
}

TEST(CostPanel, HintsInOrderOfPrecedence) {
    const auto est = estimator();
    // "(none)" stands for an absent hint, so a mismatch prints as text instead of reading an empty
    // optional.
    auto text = [&](const Estimate& e, double budget = 0, double today = 0) {
        auto h = CostPanel::hint(e, est, budget, today);
        return h ? h->text : std::string("(none)");
    };
    auto symbol = [&](const Estimate& e, double budget = 0, double today = 0) {
        auto h = CostPanel::hint(e, est, budget, today);
        return h ? h->symbol : std::string("(none)");
    };

    // The base for the cases below. Each copy changes what its rule looks at, while the budget
    // arguments often make a later rule apply too, which shows which one wins.
    Estimate e = estimate("S1");
    e.typicalTurnInputCost = 0.60;
    e.typicalTurnRequests = 4;

    // 1: the discount runs out, before any budget.
    Estimate expiring = e;
    expiring.cacheState = CacheState::expiring(125);
    // 45 spent of 30 would trigger the budget hint, so this text proves the expiring discount
    // ranks above it. The 125 s are given in whole minutes, 2m.
    EXPECT_EQ(text(expiring, 30, 45),
              "The discount on this chat ends in 2m. After that your next message costs $0.900.");
    EXPECT_EQ(CostPanel::hint(expiring, est, 0, 0)->tint, Ink::warn());

    // 2: a best-effort cache that is warm, even over budget.
    Estimate codex = e;
    codex.agent = RozuVadi::Agent::codex;
    codex.bestEffortCache = true;
    EXPECT_EQ(text(codex, 30, 45), "If the provider's cache misses, this chat costs $0.900 instead.");
    codex.cacheState = CacheState::cold();
    EXPECT_EQ(symbol(codex, 30, 45), "exclamationmark.circle") << "a cold best-effort cache goes on to the budget";

    // 3 and 4: the daily budget, only with a typical turn.
    EXPECT_EQ(text(e, 30, 30), "You're past today's $30.00 budget.");
    // Spending exactly the budget already counts as past it.
    EXPECT_EQ(CostPanel::hint(e, est, 30, 30)->tint, Ink::over());
    // 30 - 29.5 leaves $0.50, less than the typical $0.60, so one more turn would cross the limit.
    EXPECT_EQ(text(e, 30, 29.5),
              "A typical turn here (~$0.600) would take you past today's budget \u2014 $0.500 left.");
    EXPECT_EQ(symbol(e, 30, 29.4), "arrow.triangle.2.circlepath") << "left equal to typical: no budget hint";
    // Starts from a new estimate rather than a copy of e, since e already has a typical turn.
    Estimate noTypical = estimate("S1");
    EXPECT_EQ(text(noTypical, 30, 45), "(none)") << "without a typical turn the budget plays no part";

    // 6: the typical turn over several requests.
    EXPECT_EQ(text(e), "These prices are for one request. A full reply here has usually cost ~$0.600 over 4 requests.");
    Estimate single = e;
    // For a one-request reply the prices shown already cover the whole reply, so there is nothing
    // to add.
    single.typicalTurnRequests = 1;
    EXPECT_EQ(text(single), "(none)");
}

// A session on a model without a price: both prices read "—", and no line
// quotes what a full reply "has usually cost", since no turn was priced.
TEST(CostPanel, UnpricedTurnsQuoteNoTypicalReply) {
    Model model;
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = "S1";
    s->agent = RozuVadi::Agent::claudeCode;
    s->project = "/home/dev/tollway";
    s->title = "Try the local model";
    const RozuVadi::Time last = seconds(1'000'000);
    // The requests fall 40, 30, 20 and 10 s before last. Only those at i = 0 and i = 2 carry a
    // prompt, which makes two turns of two requests each.
    for (int i = 0; i < 4; ++i) {
        RozuVadi::APIRequest r;
        r.id = "r" + std::to_string(i);
        r.timestamp = last - std::chrono::seconds(40 - 10 * i);
        r.model = "local-llama";
        r.usage.uncachedInput = 200;
        r.usage.cacheRead = 40000;
        r.usage.output = 300;
        if (i % 2 == 0) r.prompt = RozuVadi::PromptInfo{.chars = 40};
        s->main.push_back(r);
    }
    RozuVadi::Estimator est = estimator();
    // Gives Claude Code a newly built calibration in place of any entry the helper's estimator
    // had.
    est.calibration[RozuVadi::Agent::claudeCode] = RozuVadi::Calibration(RozuVadi::Agent::claudeCode);
    model->setSessions({s});
    model->setEstimator(est);
    // Computed from the requests above rather than taken from estimate("S1"), because the typical
    // turn has to come out of unpriced history.
    auto e = est.estimate(*s, {s}, std::nullopt, last + std::chrono::seconds(30), std::nullopt);
    ASSERT_TRUE(e);
    // Requests can be counted without a price, so the count is known while the cost stays empty.
    // The hint needs both.
    EXPECT_EQ(e->typicalTurnRequests, 2);
    EXPECT_FALSE(e->typicalTurnInputCost);
    CostPanel panel(*model, e);
    ASSERT_FALSE(panel.showsPlaceholder());
    EXPECT_FALSE(panel.hint(*e, est));
    EXPECT_EQ(hintText(panel), QString());
    const QString texts = AppTestSupport::visibleTexts(&panel);
    // Exactly two dashes, one for each price. A dash anywhere else in the panel's text would break
    // this count.
    EXPECT_EQ(texts.count("\u2014"), 2) << texts.toStdString();
    EXPECT_FALSE(texts.contains("usually cost")) << texts.toStdString();
    renderPanel(&panel, "cost-unpriced");
}

TEST(CostPanel, FreshChatAdviceNamesCompactForClaudeOnly) {
    const auto est = estimator();
    // A long chat against a small fresh start: 400000 tokens of context here, 1000 uncached input
    // tokens there.
    Estimate e = estimate("S1");
    e.contextTokens = 400000;
    e.typicalTurnInputCost = 3.0;
    e.typicalTurnRequests = 5;
    e.newSession->usage.uncachedInput = 1000;
    e.newSession->cost = input(0.05);
    // Asked for separately so the expected sentence can be built from the same figures the hint
    // uses.
    auto advice = est.freshChatAdvice(e);
    ASSERT_TRUE(advice);
    auto h = CostPanel::hint(e, est, 0, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->symbol, "sparkles");
    EXPECT_EQ(h->text, "This chat is long, so every step re-reads it. A full turn costs ~" +
                           RozuVadi::Format::usd(advice->turnHere) + " here vs ~" +
                           RozuVadi::Format::usd(advice->turnFresh) + " in a new chat (or run /compact).");
    // Only the agent changes, so the different ending depends on it alone.
    e.agent = RozuVadi::Agent::codex;
    EXPECT_TRUE(CostPanel::hint(e, est, 0, 0)->text.ends_with(" in a new chat."));
}

TEST(CostPanel, CheaperModelsStrictlyBelowThisChatAndAtMostTwo) {
    const auto est = estimator();
    Estimate e = estimate("S1");
    // The checks below count on this order: the first entries are the ones shown, and the second
    // costs more than the first.
    const auto all = est.alternatives(e);
    ASSERT_GE(all.size(), 3u);

    // One dollar above the third alternative, so the third is cheaper than this chat as well and
    // only the limit of two keeps it out.
    e.continueHere.cost = input(all[2].perMessage + 1);
    auto shown = CostPanel::shownAlternatives(e, est);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].model, all[0].model);
    EXPECT_EQ(shown[1].model, all[1].model);

    e.continueHere.cost = input(all[1].perMessage);  // priced exactly like this chat: hidden
    shown = CostPanel::shownAlternatives(e, est);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].model, all[0].model);

    // Without a price here nothing can be called cheaper, so the list is empty rather than
    // complete.
    e.continueHere.cost.reset();
    EXPECT_TRUE(CostPanel::shownAlternatives(e, est).empty());

    // The tooltip quotes the last figure, 0.35 for the first message after switching, not the 0.02
    // per message.
    EXPECT_EQ(ModelRow::chipToolTip({"claude-haiku-5-5", "Haiku 5.5", 0.02, 0.35}),
              "Per message once this chat is cached on Haiku 5.5. The first message after switching costs about "
              "$0.350, because each model keeps its own cache.");
}

TEST(CostPanel, PlaceholderWithoutEstimateSessionOrEstimator) {
    Model model;
    // Three panels, each lacking one more thing than it has: first the estimate, then the session,
    // then the estimator.
    CostPanel none(*model, std::nullopt);
    EXPECT_TRUE(none.showsPlaceholder());
    EXPECT_TRUE(AppTestSupport::visibleTexts(&none).contains(CostPanel::placeholderText));

    CostPanel noSession(*model, estimate("S1"));
    EXPECT_TRUE(noSession.showsPlaceholder());

    auto s = session("S1", RozuVadi::Agent::claudeCode, seconds(1000));
    model->setSessions({s});
    CostPanel noEstimator(*model, estimate("S1"));
    EXPECT_TRUE(noEstimator.showsPlaceholder());
    // The existing panel is checked again, not a new one, so the change has to reach it through
    // the model.
    model->setEstimator(estimator());
    EXPECT_FALSE(noEstimator.showsPlaceholder()) << "the panel follows the model";

    auto image = renderPanel(&none, "cost-placeholder");
    EXPECT_FALSE(image.isNull());
}

TEST(CostPanel, ExpiringPanelShowsAmberClockAndDiscountHint) {
    Fixture f;
    Estimate e = estimate("S1");
    e.cacheState = CacheState::expiring(125);
    CostPanel panel(*f.model, e);
    ASSERT_FALSE(panel.showsPlaceholder());
    // The clock keeps the seconds, 125 = 2 * 60 + 5, while the hint below gives only the minutes.
    EXPECT_EQ(clockText(panel), "2:05");
    EXPECT_EQ(clockColor(panel), Ink::warn());
    EXPECT_EQ(hintText(panel), "The discount on this chat ends in 2m. After that your next message costs $0.900.");
    const QString texts = AppTestSupport::visibleTexts(&panel);
    for (const char* t : {"Fix the toll gate", "tollway \u00b7 84k tokens in this chat", "DISCOUNT FOR", "THIS CHAT",
                          "NEW CHAT", "To send your next message here", "Same message, starting fresh"})
        EXPECT_TRUE(texts.contains(t)) << t << "\n" << texts.toStdString();
    auto image = renderPanel(&panel, "cost-expiring");
    // The cache line is drawn amber at its leading end (about 12 px below the header).
    auto* line = panel.findChild<CacheLine*>();
    ASSERT_TRUE(line);
    // The 300 is the cache lifetime that estimate("S1") comes with; changing it in the helper
    // changes this share.
    EXPECT_NEAR(line->fraction(), 125.0 / 300, 1e-9);
}

TEST(CostPanel, ColdPanelReadsExpired) {
    Fixture f;
    Estimate e = estimate("S1");
    e.cacheState = CacheState::cold();
    CostPanel panel(*f.model, e);
    EXPECT_EQ(clockText(panel), "expired");
    EXPECT_EQ(clockColor(panel), Ink::cold());
    // Split at line feeds so that "DISCOUNT" must be a whole line. A plain contains() would also
    // accept "DISCOUNT FOR", the caption used while time remains.
    EXPECT_TRUE(AppTestSupport::visibleTexts(&panel).split(QChar(10)).contains("DISCOUNT"));
    EXPECT_DOUBLE_EQ(panel.findChild<CacheLine*>()->fraction(), 0.0);
    renderPanel(&panel, "cost-cold");
}

TEST(CostPanel, WarmCodexShowsCacheMissEvenOverBudget) {
    Fixture f;
    // 25 spent of 10 would give the over-budget hint if the cache rule did not come first.
    f.model->setDailyBudget(10);
    f.model->setTodayTotal(25);
    Estimate e = estimate("S1");
    e.agent = RozuVadi::Agent::codex;
    e.bestEffortCache = true;
    e.typicalTurnInputCost = 0.5;
    e.typicalTurnRequests = 3;
    CostPanel panel(*f.model, e);
    EXPECT_EQ(hintText(panel), "If the provider's cache misses, this chat costs $0.900 instead.");
    // The helper's estimate starts with 240 s left, and this test does not change that.
    EXPECT_EQ(clockText(panel), "4:00");
    EXPECT_EQ(clockColor(panel), Ink::primary());
    renderPanel(&panel, "cost-codex-warm");
}

TEST(CostPanel, LiveTurnReplacesTheProjectLine) {
    Fixture f;
    struct Case {
        std::int64_t requests;
        const char* text;
    };
    // One request and several, to cover the singular and the plural.
    for (auto c : {Case{1, "Working \u00b7 $0.420 so far \u00b7 1 request"},
                   Case{3, "Working \u00b7 $0.420 so far \u00b7 3 requests"}}) {
        RozuVadi::TurnSnapshot t;
        t.sessionId = "S1";
        t.requests = c.requests;
        t.cost = 0.42;
        // Keyed by session id, which must match the estimate's for the panel to pick up the turn.
        // It is set before the panel is built, and each case builds its own.
        f.model->setLiveTurns({{"S1", t}});
        CostPanel panel(*f.model, estimate("S1"));
        auto* sub = panel.findChild<QLabel*>("sessionSubtitle");
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->text(), c.text);
        EXPECT_TRUE(panel.findChild<PulseDot*>());
    }
}

TEST(CostPanel, CheaperModelChipsAppearInThePanel) {
    Fixture f;
    const auto est = estimator();
    Estimate e = estimate("S1");
    const auto all = est.alternatives(e);
    ASSERT_GE(all.size(), 2u);
    // Half a dollar above the second alternative, so at least the first two count as cheaper and
    // both chips appear.
    e.continueHere.cost = input(all[1].perMessage + 0.5);
    // Gives the panel a hint as well, so the chips and the hint must fit together.
    e.typicalTurnInputCost = 1.2;
    e.typicalTurnRequests = 6;
    CostPanel panel(*f.model, e);
    const QString texts = AppTestSupport::visibleTexts(&panel);
    EXPECT_TRUE(texts.contains("SAME MESSAGE ON"));
    EXPECT_TRUE(texts.contains(QString::fromStdString(all[0].displayName)));
    EXPECT_TRUE(texts.contains(QString::fromStdString(all[1].displayName)));
    EXPECT_EQ(panel.findChildren<QWidget*>("modelChip").size(), 2);
    auto image = renderPanel(&panel, "cost-models");
    // Nothing is drawn below the panel's bottom edge: the hint's last line ends inside.
    auto* hint = panel.findChild<QWidget*>("costHint");
    ASSERT_TRUE(hint);
    // The hint's lower edge in panel coordinates, held to the 238 px height that the repaint test
    // below gives the panel.
    EXPECT_LE(hint->mapTo(&panel, QPoint(0, hint->height())).y(), 238);
}

TEST(CostPanel, CacheLineSlidesToEachNewShare) {
    Estimate e = estimate("slide");
    // The shares of a 300 s lifetime are 240 / 300 = 0.8, then 0.6, then 0.5. The first change
    // happens before the line is shown, the second after.
    e.cacheState = CacheState::warm(240);
    CacheLine line(e);
    e.cacheState = CacheState::warm(180);
    line.set(e);
    EXPECT_DOUBLE_EQ(line.shown(), 0.6) << "off screen the line draws the current share at once";
    line.resize(200, 2);
    line.show();
    e.cacheState = CacheState::warm(150);
    line.set(e);
    // The tolerance allows for an animation that has already moved a little.
    EXPECT_NEAR(line.shown(), 0.6, 0.05) << "on screen it starts where it was";
    // Seeing a value strictly between the two ends proves the line slides rather than jumps.
    EXPECT_TRUE(QTest::qWaitFor([&] { return line.shown() > 0.5 && line.shown() < 0.6; }, 800));
    // Exact equality is intended: the slide must finish on the share itself, not near it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return line.shown() == 0.5; }, 3000));
}


TEST(CostPanel, EachSecondRepaintsOnlyTheDigitsThatRollAndTheLinesEnd) {
    Fixture f;
    Estimate e = estimate("S1");
    // Half seconds keep each reading away from the whole-second edge where the clock's text
    // changes.
    e.cacheState = CacheState::warm(239.5);
    e.cacheTTL = 300;
    QWidget window;
    window.setAttribute(Qt::WA_OpaquePaintEvent);
    auto* panel = new CostPanel(*f.model, e, &window);
    panel->setGeometry(0, 0, 492, 238);
    window.resize(492, 238);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* clock = dynamic_cast<PanelText::TabularLabel*>(panel->findChild<QWidget*>("cacheClock"));
    auto* line = panel->findChild<CacheLine*>();
    ASSERT_TRUE(clock && line);
    // Moves a rectangle from a widget's own coordinates to the window's, where the probe watches
    // the painting.
    const auto at = [&](QWidget* w, const QRect& r) { return r.translated(w->mapTo(&window, QPoint(0, 0))); };

    struct Step {
        double remaining;
        const char* clock;
    };
    // The first two steps change only the last digit. Going from 3:57 to 3:48 changes the last
    // two, so a wider area may roll.
    for (auto step : {Step{238.5, "3:58"}, Step{237.5, "3:57"}, Step{228.5, "3:48"}}) {
        // Whatever else moved at first has come to rest.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (auto* a : window.findChildren<QAbstractAnimation*>())
                if (a->state() == QAbstractAnimation::Running) return false;
            return true;
        }, 3000));
        AppTestSupport::PaintProbe probe(&window);
        // Comes before the new estimate, so painting left over from earlier is not charged to this
        // step.
        probe.settle();
        // The line's end in pixels before the change. It has to be read before setEstimate, which
        // starts the slide.
        const qreal from = line->width() * line->shown();
        e.cacheState = CacheState::warm(step.remaining);
        panel->setEstimate(e);
        EXPECT_EQ(clock->text(), step.clock);
        // Taken right after the text changes, because it describes the roll now under way.
        const QRect digits = at(clock, clock->rollingRect());
        EXPECT_LT(digits.width(), clock->width()) << "only what changes rolls: " << step.clock;
        // The slide's full length and a margin, so the end position read next is the final one.
        QTest::qWait(CacheLine::slideMs + 200);
        const qreal to = line->width() * line->shown();
        // The strip between the old and new ends, with 4 px spare on each side; hence the width of
        // the distance plus 8.
        const QRect end = at(line, QRectF(std::min(from, to) - 4, 0, std::abs(to - from) + 8, line->height())
                                       .toAlignedRect());
        const QRegion allowed = QRegion(digits) + end;
        const QRect outside = probe.outside(allowed).boundingRect();
        EXPECT_TRUE(outside.isEmpty()) << step.clock << ": " << outside.x() << "," << outside.y() << " "
                                       << outside.width() << "×" << outside.height();
        // Without this, a step that painted nothing at all would pass the check above.
        EXPECT_TRUE(probe.painted().intersects(digits));
    }
}

TEST(CostPanel, UnderATallerTopPanelTheIslandGrowsAndTheNowTabKeepsItsLastLine) {
    installIslandPanels();
    Fixture f;
    f.model->setLoading(false);
    // The real panel, given an estimate whose full replies ran over 8 requests.
    Estimate e = estimate("S1");
    e.typicalTurnInputCost = 1.37;
    e.typicalTurnRequests = 8;
    const std::string hint = "These prices are for one request. A full reply here has usually cost ~" +
                             RozuVadi::Format::usd(1.37) + " over 8 requests.";
    // The factory is shared by the whole process, so the earlier one is kept here and put back at
    // the end.
    const IslandPanelFactory saved = islandPanelFactory(IslandPanel::cost);
    // The lambda holds e by reference, so e must outlive each frame built from it. The frames end
    // with their loop pass.
    setIslandPanelFactory(IslandPanel::cost,
                          [&](const IslandPanelInput& in, QWidget* parent) { return new CostPanel(*in.model, e, parent); });

    // Empty until the first band has been measured; that height then becomes the reference for the
    // others.
    std::optional<int> bodyHeight;
    for (const double band : {24.0, 32.0, 48.0}) {
        SCOPED_TRACE(band);
        IslandFrame::State s;
        s.geometry.notch = QRectF(170, 0, 180, band);
        s.mode = NotchMode::expanded;
        // The tab whose body comes from the IslandPanel::cost factory replaced above.
        s.tab = NotchTab::next;
        IslandFrame frame(f.model.model.get(), s);
        Style::setSnapshot(&frame, true);
        const QSize panel = s.geometry.panelFrame().size().toSize();
        // Each pixel of band above 24 is added to the height: a band of 48 gives 290 + 48 - 24 =
        // 314, and the island itself 238 + 24 = 262.
        EXPECT_EQ(panel, QSize(520, 290 + int(band) - 24)) << "the panel makes room for the taller island";
        EXPECT_EQ(frame.target().height, 238 + band - 24);
        frame.resize(panel);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        QCoreApplication::processEvents();
        const QImage image = AppTestSupport::render(&frame, panel);
        AppTestSupport::save(image, QString("island-now-band-%1").arg(int(band)));

        auto* island = qobject_cast<ExpandedIsland*>(frame.content());
        ASSERT_TRUE(island);
        QWidget* body = island->findChild<QWidget*>("panel");
        ASSERT_TRUE(body);
        EXPECT_EQ(body->mapTo(&frame, QPoint(0, 0)).y(), int(band)) << "the body starts under the band";
        if (!bodyHeight) bodyHeight = body->height();
        EXPECT_EQ(body->height(), *bodyHeight) << "the body below the band keeps its height";

        auto* text = island->findChild<LineLimitedText*>("hintText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text().toStdString(), hint);
        EXPECT_TRUE(text->isVisible());
        // Drawn whole: both its lines, inside the island's outline, above its rounded foot.
        const QStringList lines = text->shownLines(text->width());
        EXPECT_EQ(lines.size(), 2);
        EXPECT_EQ(lines.join(' ').simplified().toStdString(), hint);
        EXPECT_GE(text->height(), text->heightFor(text->width(), 2));
        const QRect drawn(text->mapTo(&frame, QPoint(0, 0)), text->size());
        // Keeps at least 8 px between the text and the island's lower edge.
        EXPECT_LE(drawn.bottom(), frame.target().height - 8);
    }
    setIslandPanelFactory(IslandPanel::cost, saved);
}
