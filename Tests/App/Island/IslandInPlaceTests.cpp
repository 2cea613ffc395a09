// The island keeps its views while what they show changes: the inbox keeps its
// page and a half-answered question through list changes, the panels and the
// compact pill take new figures on the same widgets, one-line labels stay one
// line whatever a title holds, and the header keeps the notch clear.
#include <memory>
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/RequestCards.hpp"
#include "Island/AgentsPanel.hpp"
#include "Island/CompactIsland.hpp"
#include "Island/CompactPills.hpp"
#include "Island/CostPanel.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/InboxPanel.hpp"
#include "Island/IslandFrame.hpp"
#include "Island/IslandPanels.hpp"
#include "Island/NotchPanel.hpp"
#include "Island/SessionMenu.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Platform/ScreenInfo.hpp"
#include "RozuVadi/Format.hpp"

using namespace Tollbeam;
using namespace PanelTest;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Question;
using RozuVadi::Bridge::Request;

namespace {

using AppTestSupport::OneScreen;

// Builds a request with fixed texts, so that a test names just what it is about: id, kind, session
// and, for a question card, the questions. Tests that need another folder or title overwrite those
// fields afterwards.
Request make(std::string id, Kind kind, std::string session, std::vector<Question> questions = {}) {
    Request r;
    r.id = std::move(id);
    r.agent = "Claude Code";
    r.kind = kind;
    r.sessionId = std::move(session);
    r.cwd = "/work/tollway";
    r.title = "Run the tests";
    // A permission request carries the tool it asks for; for the other kinds the field stays empty
    // rather than holding an empty name.
    r.toolName = kind == Kind::permission ? std::optional<std::string>("Bash") : std::nullopt;
    r.questions = std::move(questions);
    return r;
}

// A turn with its session, request count and cost set and the rest left at its defaults. The cost
// is what the tests look for again in the drawn figures.
RozuVadi::TurnSnapshot turn(std::string id, std::int64_t requests, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = std::move(id);
    t.requests = requests;
    t.cost = cost;
    return t;
}

}  // namespace

// Runs one inbox through six list changes in a row. Each case starts from the page and card the
// case before it left, so the cases depend on their order and cannot be shuffled or run alone.
TEST(IslandInPlace, InboxKeepsItsPageCardAndPicksThroughListChanges) {
    installIslandPanels();
    Model m;
    m->setLoading(false);
    OneScreen screens;
    // The options hold the address of `screens`, so it is declared before the controller: locals
    // are destroyed in reverse order, and the screens thus outlive the controller that uses them.
    NotchController::Options o = quietIsland(&screens);
    o.requests.hooksOffer = false;
    NotchController notch(*m, o);
    auto* panel = qobject_cast<NotchPanel*>(notch.panel());
    ASSERT_TRUE(panel);

    // Two questions, so that one pick leaves the card half answered: a count of 1 shows that the
    // state was kept, where a card built anew would count 0.
    const std::vector<Question> two = {Question("Which suite?", std::nullopt, {"unit", "e2e"}, false),
                                       Question("Then?", std::nullopt, {"ship", "wait"}, false)};
    const Request a = make("A", Kind::permission, "s1");
    const Request q1 = make("Q1", Kind::question, "s1", two);
    const Request q2 = make("Q2", Kind::question, "s2", two);
    const Request d = make("D", Kind::permission, "s9");  // another session's request

    notch.setRequests({a, q1, q2});
    notch.setTab(NotchTab::inbox);
    notch.setMode(NotchMode::expanded);
    // Ends the opening animation at once, so the content is looked up in the settled frame and not
    // while it is still opening.
    panel->root()->frame()->finishAnimation();
    // Looks the inbox up from the frame downwards on each call instead of remembering it. If the
    // island or its body had been replaced, this would return the new panel, or null for another
    // type, and the comparison with `box` below would fail.
    auto inbox = [&]() -> InboxPanel* {
        auto* island = qobject_cast<ExpandedIsland*>(panel->root()->frame()->content());
        return island ? qobject_cast<InboxPanel*>(island->body()) : nullptr;
    };
    // A QPointer turns null when its widget is destroyed, so a rebuilt panel shows up as a failed
    // check and not as a read through a dangling pointer.
    QPointer<InboxPanel> box = inbox();
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->pager());
    box->pager()->nextButton()->click();  // page 2
    auto* first = qobject_cast<QuestionCard*>(box->card());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->request().id, "Q1");
    // The pick goes straight to the card, without a click; what matters here is that the answer
    // survives, not how it was entered.
    first->toggle(two[0], "e2e");  // half answered
    ASSERT_EQ(first->answered(), 1);
    QPointer<QWidget> shownCard = first;

    // One list handed to the controller and what the inbox must show right after it.
    struct Case {
        const char* change;
        std::vector<Request> list;
        int page;           // the page shown, counted from 0
        const char* card;   // the request on it
        bool sameCard;      // the very card that was shown before
        int answered;       // its picks
    };
    // The page follows the request, not the number: with "D" put in front, "Q1" moves from index 1
    // to 2, and back to 1 when "A" leaves. When "Q1" itself goes, index 1 is kept and now holds
    // "Q2". When one request remains, index 1 no longer exists and the page falls back to 0.
    const Case cases[] = {
        {"another session's request arrives at the end", {a, q1, q2, d}, 1, "Q1", true, 1},
        {"a request after the shown one leaves", {a, q1, q2}, 1, "Q1", true, 1},
        {"a request arrives before the shown one", {d, a, q1, q2}, 2, "Q1", true, 1},
        {"a request before the shown one leaves", {d, q1, q2}, 1, "Q1", true, 1},
        {"the shown card's request leaves", {d, q2}, 1, "Q2", false, 0},
        {"the list shrinks under the shown page", {a}, 0, "A", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        notch.setRequests(c.list);
        // Widgets given up with deleteLater() would otherwise live on, as no event loop runs here.
        // Destroying them now clears the QPointers to them, so a replaced card or panel cannot
        // pass as the old one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(inbox(), box.data()) << "the inbox panel is never built anew for a list change";
        EXPECT_EQ(box->index(), c.page) << "the page follows the card";
        EXPECT_EQ(box->shownPage(), c.page);
        ASSERT_TRUE(box->card());
        QWidget* card = box->card();
        // Both card types are tried. A card of neither type leaves the id empty, which fails the
        // check below, and a permission card has no picks, so its count stays 0.
        std::string id;
        int answered = 0;
        if (auto* q = qobject_cast<QuestionCard*>(card)) {
            id = q->request().id;
            answered = q->answered();
        } else if (auto* p = qobject_cast<PermissionCard*>(card)) {
            id = p->request().id;
        }
        EXPECT_EQ(id, c.card);
        // If the old card was destroyed, `shownCard` is null and the result is false, even if a
        // new card should happen to get the same address.
        EXPECT_EQ(card == shownCard.data(), c.sameCard);
        EXPECT_EQ(answered, c.answered);
        // The next case compares with the card shown now, not with the very first one.
        shownCard = card;
    }
}

// Each view is built once, before the loop, and held by QPointers while four ticks change the
// model, the estimate and the frame's state. A tick must both leave the widgets alive and bring
// its new figures to them, so neither a rebuild nor a stale label passes.
TEST(IslandInPlace, PanelsAndThePillKeepTheirWidgetsAcrossLiveTicks) {
    Model m;
    m->setLoading(false);
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    m->setSessions({session("S1", RozuVadi::Agent::claudeCode, now - std::chrono::minutes(2), "/w/tollway",
                            "Fix the toll gate"),
                    session("S2", RozuVadi::Agent::codex, now - std::chrono::minutes(20), "/w/ledger", "Ledger")});
    m->setEstimator(estimator());

    // The cost panel: a new estimate and a new turn every tick, on the same views.
    CostPanel cost(*m, estimate("S1"));
    cost.resize(440, 182);
    cost.show();
    QPointer<QWidget> header = cost.findChild<SessionHeader*>();
    // Found by object name, as the panel may hold several figures. The loop compares it with the
    // cost of continuing here, so the lookup has to yield that one.
    QPointer<Figure> here = cost.findChild<Figure*>("figure");
    QPointer<QWidget> timer = cost.findChild<CacheTimer*>();
    ASSERT_TRUE(header && here && timer);

    // The agents panel: the working row's cost changes every tick.
    AgentsPanel agents(*m, {}, {});
    agents.resize(440, 182);
    agents.show();

    // The compact request pill, with its pulsing dot.
    IslandFrame::State s;
    // The notch sits centred in the 520-wide frame: 170 to its left, 180 for itself, 170 to its
    // right.
    s.geometry.notch = QRectF(170, 0, 180, 32);
    s.mode = NotchMode::compact;
    s.compact = CompactContent::requests;
    s.requests = {make("P", Kind::permission, "S1")};
    IslandFrame frame(m.model.get(), s);
    frame.resize(520, 290);
    frame.show();
    frame.finishAnimation();
    QPointer<CompactAlert> pill = qobject_cast<CompactAlert*>(frame.content());
    ASSERT_TRUE(pill);
    QPointer<QWidget> dot = pill->icon();
    ASSERT_TRUE(qobject_cast<PulseDot*>(dot.data()));

    // Declared outside the loop and filled on the first tick, when "S1" first has a live turn.
    // From then on the front row must be this same widget.
    QPointer<AgentRow> row;
    for (int tick = 1; tick <= 4; ++tick) {
        SCOPED_TRACE(tick);
        // A different cost on each tick, 0.25, 0.50, 0.75 and 1.00, so a label left over from the
        // tick before cannot match.
        const double spent = 0.25 * tick;
        m->setLiveTurns({{"S1", turn("S1", tick, spent)}});
        m->setFinishedTurns({{"S2", turn("S2", 3, 0.1 * tick)}});
        RozuVadi::Estimate e = estimate("S1");
        // The seconds left run from 239 down to 236, which gives the cache clock a new text each
        // time.
        e.cacheState = RozuVadi::CacheState::warm(240 - tick);
        e.continueHere.cost = input(0.12 + 0.01 * tick);
        cost.setEstimate(e);
        // Carries out pending deletions before the pointers are checked; a widget merely scheduled
        // to go would still look alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        ASSERT_TRUE(header && here && timer) << "the cost panel's widgets live on";
        // An exact comparison of doubles: both sides come from the same expression, so the value
        // must reach the figure unrounded.
        EXPECT_EQ(*here->value(), 0.12 + 0.01 * tick);
        EXPECT_EQ(cost.findChild<PanelText::TabularLabel*>("cacheClock")->text(), CacheTimer::clock(240 - tick));
        EXPECT_TRUE(cost.findChild<QLabel*>("sessionSubtitle")->text().startsWith(
            "Working \u00b7 " + QString::fromStdString(RozuVadi::Format::usd(spent))));

        auto rows = agents.shownRows();
        ASSERT_FALSE(rows.empty());
        if (tick == 1) row = rows.front();
        ASSERT_TRUE(row) << "the agents row lives on";
        EXPECT_EQ(rows.front(), row.data());
        auto* figure = row->findChild<PanelText::TabularLabel*>("agentFigure");
        ASSERT_TRUE(figure);
        EXPECT_EQ(figure->text(), QString::fromStdString(RozuVadi::Format::usd(spent)));

        // A second request joins from another session: the same pill counts it.
        if (tick == 3) frame.setState([&] {
                // Adds to a copy, so `s` keeps its single request. The new state is set on tick 3
                // alone and stays in force on tick 4, which is why the count is expected on both.
                auto next = s;
                next.requests.push_back(make("N", Kind::notice, "S2"));
                return next;
            }(), true);
        ASSERT_TRUE(pill && dot) << "the pill and its pulse live on";
        EXPECT_EQ(frame.content(), pill.data());
        // With one request there is nothing to count and the text is empty; with two it reads "2".
        EXPECT_EQ(pill->trailing(), tick >= 3 ? "2" : "");
    }
}

// Measures the same four labels for each title and compares heights: a break that got through to
// the layout would make a label taller than it is with the plain title.
TEST(IslandInPlace, TitlesWithBreaksAndBidiControlsStayOneLine) {
    Model m;
    m->setEstimator(estimator());
    QString eighty;
    for (int i = 0; i < 80; ++i) eighty += QStringLiteral("line %1 of a long first prompt\n").arg(i);
    const QString titles[] = {
        QStringLiteral("A plain title"),
        eighty,
        QStringLiteral("Windows\r\nline ends"),
        QStringLiteral("tab\tand\vform\ffeed"),
        QStringLiteral("separators\u2028and\u2029paragraphs"),
        QStringLiteral("\u202Eright to left override\u202C and \u2067isolates\u2069"),
    };
    // Height hints of the four places a title is drawn in, taken afresh for each title.
    struct Heights {
        int agentRow = 0;
        int sessionTitle = 0;
        int pillTitle = 0;
        int eyebrow = 0;
    };
    // Empty until the first title has been measured. The plain title must therefore stay first in
    // the list, as it sets the heights the others are held to.
    std::optional<Heights> plain;
    for (const QString& title : titles) {
        SCOPED_TRACE(title.left(30).toStdString());
        const std::string t = title.toStdString();
        // The text serves as both title and folder name, so breaks in a path are covered as well.
        auto s = session("S1", RozuVadi::Agent::claudeCode, seconds(1000), "/w/" + t, t);
        m->setSessions({s});
        Heights h;
        AgentRow row({s, AgentsPanel::State::idle(), 0}, false, {}, seconds(1000));
        h.agentRow = row.sizeHint().height();
        CostPanel cost(*m, estimate("S1"));
        auto* label = cost.findChild<QLabel*>("sessionTitle");
        ASSERT_TRUE(label);
        // Checked apart from the height, so that a newline left in the text is caught whatever
        // height the label reports.
        EXPECT_FALSE(label->text().contains('\n'));
        h.sessionTitle = label->sizeHint().height();
        Request notice = make("N", Kind::budget, "S1");
        notice.title = t;
        CompactAlert pill(m.model.get(), {notice}, 32);
        h.pillTitle = pill.findChild<QLabel*>("pillTitle")->sizeHint().height();
        // The label has no parent, so the unique_ptr owns it and deletes it at the end of the
        // statement, after its height has been read.
        h.eyebrow = std::unique_ptr<QLabel>(PanelText::line(title, 10.5, Ink::tertiary()))->sizeHint().height();
        // The later titles are just compared with this one, so the plain row gets a bound of its
        // own: if it were already too tall, equal heights would prove nothing.
        if (!plain) {
            plain = h;
            EXPECT_LT(h.agentRow, 50);
            continue;
        }
        EXPECT_EQ(h.agentRow, plain->agentRow);
        EXPECT_EQ(h.sessionTitle, plain->sessionTitle);
        EXPECT_EQ(h.pillTitle, plain->pillTitle);
        EXPECT_EQ(h.eyebrow, plain->eyebrow);
    }
}

// Draws the header with a short and a very long figure for today's spend. The tabs, the badge and
// the last button must keep their limits in both; the long figure has to shrink to make that
// possible.
TEST(IslandInPlace, HeaderKeepsTheNotchClearWithALargeFigure) {
    installIslandPanels();
    Model m;
    m->setLoading(false);
    for (double spent : {12.5, 123456789.25}) {
        SCOPED_TRACE(spent);
        m->setTodayTotal(spent);
        // In an island 480 wide, a centred notch of 180 covers 150 to 330, as (480 - 180) / 2 =
        // 150. These are the limits used for the tabs and the badge below.
        ExpandedIsland island(m.model.get(), NotchTab::next, 180, 32,
                              {make("A", Kind::permission, "s1"), make("B", Kind::notice, "s2")}, {}, {});
        Style::setSnapshot(&island, true);
        auto image = AppTestSupport::render(&island, QSize(480, 238));
        AppTestSupport::save(image, spent > 1000 ? "island-header-large-spend" : "island-header");
        const QRect gap = island.gapGeometry();
        // The free band is wider than the notch itself: 180 and at least 10 more.
        EXPECT_GE(gap.width(), 190);
        // Nothing lies in the band: the tabs end before it, the badge starts after it.
        auto* usage = island.findChild<TextTab*>("Usage");
        auto* badge = island.findChild<QAbstractButton*>("inboxBadge");
        ASSERT_TRUE(usage && badge);
        EXPECT_LE(usage->geometry().right(), 150);
        EXPECT_GE(badge->geometry().left(), 330);
        auto* spend = island.findChild<SpendText*>("todaySpend");
        ASSERT_TRUE(spend);
        EXPECT_LE(island.findChild<QWidget*>("moreButton")->geometry().right(), 480 - 12);
        // Checked both ways: the long figure must be scaled down, and the short one must not be,
        // so a header that always shrank its figure would fail.
        if (spent > 1000) EXPECT_LT(spend->fittedScale(), 1.0) << "the figure gives way, not the space";
        else EXPECT_EQ(spend->fittedScale(), 1.0);
    }
}

TEST(IslandInPlace, AFullInboxNeverCutsTheCountTheFigureOrTheKind) {
    // Requests pile up while today's spend is past $100, from a folder named
    // with 120 characters: the tabs and the folder give way, never the count,
    // the figure or what kind of request waits. The notch stays clear.
    installIslandPanels();
    Model m;
    m->setLoading(false);
    const std::string folder = "/work/" + std::string(120, 'q');
    // Each case tightens the header a little: from 9 to 12 requests the badge gains a digit, and
    // from 101.91 to 1234.56 the figure grows longer. Just the last one may draw the figure
    // smaller.
    struct Case {
        int requests;
        double spent;
        bool fullSize;  // the figure at its own size
    } cases[] = {{9, 101.91, true}, {12, 101.91, true}, {12, 1234.56, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.requests) + " at " + std::to_string(c.spent));
        m->setTodayTotal(c.spent);
        std::vector<Request> list;
        for (int i = 0; i < c.requests; ++i) {
            list.push_back(make("R" + std::to_string(i), Kind::permission, "s1"));
            // Replaces the short folder from make() in every request, so whichever card is shown
            // has the long name to fit.
            list.back().cwd = folder;
        }
        ExpandedIsland island(m.model.get(), NotchTab::inbox, 180, 32, list, {}, {});
        Style::setSnapshot(&island, true);
        const auto image = AppTestSupport::render(&island, QSize(480, 238));
        AppTestSupport::save(image, QStringLiteral("island-full-inbox-%1-at-%2").arg(c.requests).arg(c.spent));

        auto* badge = island.findChild<QAbstractButton*>("inboxBadge");
        auto* spend = island.findChild<SpendText*>("todaySpend");
        ASSERT_TRUE(badge && spend);
        EXPECT_EQ(badge->text(), QString::number(c.requests));
        // The right text alone is not enough, as a badge narrower than its hint could still cut
        // the number when drawn.
        EXPECT_GE(badge->width(), badge->sizeHint().width());
        EXPECT_EQ(spend->text(), QString::fromStdString(RozuVadi::Format::usd(c.spent)));
        // The longest figure may shrink to make room, but must stay above four fifths of its size
        // to remain readable.
        if (c.fullSize) EXPECT_EQ(spend->fittedScale(), 1.0);
        else EXPECT_GT(spend->fittedScale(), 0.8);
        for (auto* tab : island.findChildren<TextTab*>())
            EXPECT_GE(tab->width(), tab->sizeHint().width()) << tab->text().toStdString() << ": closer, but whole";
        EXPECT_LE(island.findChild<TextTab*>("Usage")->geometry().right(), 150);
        EXPECT_GE(badge->geometry().left(), 330);
        EXPECT_LE(island.findChild<QWidget*>("moreButton")->geometry().right(), 480 - 12);

        auto* kind = island.findChild<Eyebrow*>("kind");
        auto* project = island.findChild<QLabel*>("project");
        ASSERT_TRUE(kind && project);
        EXPECT_EQ(kind->text(), "NEEDS APPROVAL");
        // The texts that were cut when drawn. The kind must be missing from the list and the
        // folder must be in it; were the folder whole, the row would not be tight and the test
        // would show nothing.
        const QStringList cut = AppTestSupport::cutTexts(&island);
        EXPECT_FALSE(cut.contains("NEEDS APPROVAL")) << cut.join(" | ").toStdString();
        EXPECT_TRUE(cut.contains(project->text())) << "the folder is what gives way";
        EXPECT_GT(project->width(), 100) << "and it still shows a good part of its name";
    }
}

// Gives the cost panel different heights and padding and checks who yields: the rows keep their
// full height in each case, while the hint goes from two lines to one or none.
TEST(IslandInPlace, CostPanelWithAWarmCacheKeepsItsRowsAndCutsTheHint) {
    Model m;
    auto s = session("S1", RozuVadi::Agent::claudeCode, seconds(1'000'000), "/w/tollway", "Fix the toll gate");
    m->setSessions({s});
    m->setEstimator(estimator());
    m->setLiveTurns({{"S1", turn("S1", 2, 0.044)}});
    const auto est = estimator();
    RozuVadi::Estimate e = estimate("S1");
    e.cacheState = RozuVadi::CacheState::warm(263);
    const auto all = est.alternatives(e);
    // Index 1 is read next, so the list must hold at least two alternatives.
    ASSERT_GE(all.size(), 2u);
    // Puts staying here 0.5 above the second alternative's price per message, so that alternative
    // is the cheaper one.
    e.continueHere.cost = input(all[1].perMessage + 0.5);
    // A typical turn over several requests: the two-line advice.
    e.typicalTurnInputCost = 1.234;
    // This number comes back in the hint's text; finding it there shows that the end of the advice
    // was drawn.
    e.typicalTurnRequests = 14;

    // A hint cut after its second line ends in an ellipsis.
    LineLimitedText cut(QStringLiteral("A full turn costs more here than in a new chat, because every step re-reads "
                                       "the whole conversation, cached or not, and this one is long."),
                        Style::font(10.5), Ink::secondary(), CostPanel::hintLines);
    const QStringList cutLines = cut.shownLines(180);
    ASSERT_EQ(cutLines.size(), 2);
    EXPECT_TRUE(cutLines[1].endsWith(QStringLiteral("\u2026"))) << cutLines.join('|').toStdString();
    // The height follows the number of lines asked for, which is what lets the panel weigh one
    // line against two.
    EXPECT_LT(cut.heightFor(180, 1), cut.heightFor(180, 2));

    // Rows must fit in `height`; the hint may also use `room`. The first two cases differ in the
    // room alone: 182 with 16 below gives a reach of 198 and two lines, 182 with none gives one.
    struct Case {
        int height;  // the panel's frame
        int room;    // the host's padding under it
        int hintLines;
    };
    // The panel inside the island (182 with the island's 16 below it), then
    // without the padding, taller and shorter.
    for (const auto c : {Case{182, 16, 2}, Case{182, 0, 1}, Case{230, 0, 2}, Case{160, 0, 0}}) {
        SCOPED_TRACE(c.height);
        SCOPED_TRACE(c.room);
        CostPanel panel(*m, e);
        // The panel is sized to the full reach, so it has to be told how much of that is the
        // host's padding; its rows must not spread into that part.
        panel.setRoomBelow(c.room);
        const int reach = c.height + c.room;
        auto image = renderPanel(&panel, QStringLiteral("cost-warm-hint-%1-%2").arg(c.height).arg(c.room),
                                 QSize(440, reach));
        panel.resize(440, reach);
        EXPECT_EQ(panel.hintLinesShown(), c.hintLines);
        // Every row keeps its natural height, inside the panel's frame.
        for (auto* f : panel.findChildren<Figure*>()) {
            EXPECT_GE(f->height(), f->sizeHint().height());
            // The figure's bottom edge in the panel's coordinates is held to `height`, not to
            // `reach`: the padding is there for the hint, not for rows.
            EXPECT_LE(f->mapTo(&panel, QPoint(0, f->height())).y(), c.height);
        }
        auto* models = panel.findChild<QWidget*>("modelRow");
        ASSERT_TRUE(models);
        EXPECT_LE(models->mapTo(&panel, QPoint(0, models->height())).y(), c.height);
        auto* header = panel.findChild<SessionHeader*>();
        ASSERT_TRUE(header);
        EXPECT_GE(header->height(), header->sizeHint().height());
        if (c.hintLines > 0) {
            auto* hint = panel.findChild<LineLimitedText*>("hintText");
            ASSERT_TRUE(hint);
            const QStringList lines = hint->shownLines(hint->width());
            EXPECT_EQ(lines.size(), c.hintLines);
            // A single line must end in an ellipsis, as the advice does not fit on it; the
            // two-line case is checked more strictly below.
            EXPECT_TRUE(lines.last().endsWith(QStringLiteral("\u2026")) || c.hintLines == 2)
                << lines.join('|').toStdString();
            if (c.hintLines == 2) {
                // Both lines whole: the figures the hint is there for show.
                EXPECT_FALSE(lines.last().endsWith(QStringLiteral("\u2026"))) << lines.join('|').toStdString();
                // The lines are joined with a space so the phrase is found even if it wraps from
                // one line to the next.
                EXPECT_TRUE(lines.join(' ').contains(QStringLiteral("over 14 requests."))) << lines.join('|').toStdString();
            }
            // Unlike the rows, the hint may end anywhere down to the end of the padding.
            EXPECT_LE(hint->mapTo(&panel, QPoint(0, hint->height())).y(), reach);
        }
    }
}

// Opens the whole island on two tabs and compares where their panels end: the cost panel runs to
// the island's bottom edge, the agents panel stops 16 above it.
TEST(IslandInPlace, TheCostPanelReachesIntoTheIslandsBottomPadding) {
    installIslandPanels();
    Model model;
    model->setLoading(false);
    IslandFrame::State s;
    NotchGeometry g;
    g.notch = QRectF(170, 0, 180, 32);
    s.geometry = g;
    s.mode = NotchMode::expanded;
    for (const NotchTab tab : {NotchTab::next, NotchTab::agents}) {
        s.tab = tab;
        IslandFrame frame(model.model.get(), s);
        Style::setSnapshot(&frame, true);
        AppTestSupport::save(AppTestSupport::render(&frame, QSize(520, 290)),
                             tab == NotchTab::next ? "island-now" : "island-agents-padding");
        auto* body = frame.findChild<QWidget*>("panel");
        ASSERT_TRUE(body);
        auto* island = frame.findChild<ExpandedIsland*>();
        ASSERT_TRUE(island);
        ASSERT_EQ(island->height(), 246);  // 238 under a 24 band, and 8 more for the 32 band
        if (tab == NotchTab::next) {
            auto* cost = frame.findChild<CostPanel*>();
            ASSERT_TRUE(cost);
            // 190 for its rows under the band and 8 above, and the 16 below for the hint.
            EXPECT_EQ(cost->height() - cost->roomBelow(), 190);
            // With 16 of room the panel is 206 high, so it starts at 40, under the 32 band and the
            // 8 of padding, and ends at the island's edge.
            EXPECT_EQ(cost->mapTo(island, QPoint(0, cost->height())).y(), 246);
        } else {
            // Other panels keep the padding clear.
            QWidget* panel = body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).value(0);
            // value(0) yields null for an empty list, so a body without a panel fails here and is
            // not dereferenced.
            ASSERT_TRUE(panel);
            EXPECT_EQ(panel->mapTo(island, QPoint(0, panel->height())).y(), 246 - 16);
        }
    }
}

// Changes one property of the model at a time and reads the band straight after, with no event
// loop in between. An update put off to a later event would still show the old price and fail.
TEST(IslandInPlace, ThePriceBandFollowsTheDetectedSessionAndFollowLatestAtOnce) {
    // Two sessions whose next messages cost differently; the band must show
    // the one the model now means, without waiting for another change.
    Model m;
    m->setLoading(false);
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Copies the session before changing its last turn, then hands it on as const. The cached
    // tokens that turn read are what makes the two sessions' next messages differ in price.
    auto withContext = [&](std::string id, std::int64_t tokens, std::chrono::minutes ago) {
        auto s = std::make_shared<RozuVadi::SessionData>(*session(id, RozuVadi::Agent::claudeCode, now - ago));
        s->main.back().usage.cacheRead = tokens;
        s->main.back().model = "claude-fable-5-2";
        return std::shared_ptr<const RozuVadi::SessionData>(s);
    };
    // "S1" is the more recent by a minute, so it is the one shown before any session is detected
    // or chosen.
    m->setSessions({withContext("S1", 84'000, std::chrono::minutes(1)),
                    withContext("S2", 9'000, std::chrono::minutes(2))});
    RozuVadi::Estimator priced = estimator();
    priced.calibration[RozuVadi::Agent::claudeCode] = RozuVadi::Calibration(RozuVadi::Agent::claudeCode);
    m->setEstimator(priced);

    IslandFrame::State s;
    s.geometry.notch = QRectF(170, 0, 180, 32);
    s.mode = NotchMode::compact;
    s.compact = CompactContent::prices;
    IslandFrame frame(m.model.get(), s);
    auto* band = qobject_cast<CompactIsland*>(frame.content());
    ASSERT_TRUE(band);
    auto here = [&] { return band->left()->figure()->value(); };
    // Works out the price from the model at the fixed `now`, and checks that the model means the
    // session named. Without an estimate the id is empty and the check fails, so two missing
    // prices cannot pass as equal.
    auto expected = [&](const char* id) {
        const auto e = m->estimate(now);
        EXPECT_EQ(e ? e->sessionId : std::string(), id);
        return CompactIsland::band(e).here;
    };
    // Kept so that the price after the switch can be shown to differ; if both sessions cost the
    // same, a band that never moved would pass.
    const auto first = here();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, expected("S1"));

    m->setDetectedSessionId(std::string("S2"));
    EXPECT_EQ(here(), expected("S2")) << "on the detected session's change";
    EXPECT_NE(here(), first);

    // The choice alone must not move the band: it still shows "S2" until following the latest is
    // switched off, and then the session chosen here takes over.
    m->setSelectedSessionId(std::string("S1"));  // chosen, but "follow latest" still rules
    EXPECT_EQ(here(), expected("S2"));
    m->setFollowLatest(false);
    EXPECT_EQ(here(), expected("S1")) << "on follow latest's change";
    // Ends any running transition so the saved picture shows the final price.
    frame.finishAnimation();
    AppTestSupport::save(AppTestSupport::render(&frame, QSize(520, 80)), "island-band-follows-session");
}
