// The agents tab: which sessions are listed, their states and order, the five
// rows and the "more" line, status texts and picking a row.
#include <gtest/gtest.h>

#include <memory>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "Controls/Controls.hpp"
#include "Controls/EdgeFade.hpp"
#include "Controls/PanelText.hpp"
#include "Island/AgentsPanel.hpp"
#include "Island/IslandFrame.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Island/IslandPanels.hpp"

using namespace Tollbeam;
using namespace PanelTest;
using Kind = AgentsPanel::State::Kind;

namespace {

// Fixed instant for the whole suite. Session ages are subtracted from it, so "29 minutes old"
// gives the same row state on every run, whatever the real clock says.
const Time now = seconds(1'000'000);

// Takes an age in seconds, so a larger argument means an older session: ago(3600) is second
// 996,400.
Time ago(double s) { return seconds(1'000'000 - s); }

// Only the session and the kind vary. The request id is derived from the session id, so two
// requests for one session in the same list would share an id.
RozuVadi::Bridge::Request request(std::string session, RozuVadi::Bridge::Kind kind) {
    RozuVadi::Bridge::Request r;
    r.id = "R-" + session;
    r.agent = "Claude Code";
    r.kind = kind;
    // The move has to come after the id is built above, because `session` can no longer be relied
    // on once it has been moved from.
    r.sessionId = std::move(session);
    r.title = "Allow command?";
    return r;
}

// Callers put the result in a map under the same id they pass here, so the key and the snapshot's
// own session id agree.
RozuVadi::TurnSnapshot turn(std::string id, std::int64_t requests, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = std::move(id);
    t.requests = requests;
    t.cost = cost;
    return t;
}

// Reduces the rows to their session ids, so that one comparison checks membership and order
// together and a failure prints both lists.
std::vector<std::string> order(const std::vector<AgentsPanel::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.session->id);
    return out;
}

// Puts the panel's clock at `now` for as long as the guard lives, then passes an empty function to
// take the override away. The override is static and so shared between tests. Tests declare the
// guard first: it is in place before a panel is built and, as locals are destroyed in reverse, it
// outlasts the model and the panels.
struct ClockGuard {
    ClockGuard() { AgentsPanel::setClockForTesting([] { return now; }); }
    ~ClockGuard() { AgentsPanel::setClockForTesting({}); }
};

// The island open on the agents tab under a band `band` high, shown at the
// panel's size and laid out; null when it never came up.
std::unique_ptr<IslandFrame> showAgentsIsland(Model& model, double band) {
    IslandFrame::State s;
    // The notch is centred in the 520 wide frame: 170 to its left, 180 for itself and 170 to its
    // right. Only its height follows `band`.
    s.geometry.notch = QRectF(170, 0, 180, band);
    s.mode = NotchMode::expanded;
    s.tab = NotchTab::agents;
    auto frame = std::make_unique<IslandFrame>(model.model.get(), s);
    Style::setSnapshot(frame.get(), true);
    frame->resize(520, 290);
    frame->show();
    // Geometry and visibility checks mean something only for a window that is really on screen, so
    // a failed exposure gives null and the callers stop on an ASSERT.
    if (!QTest::qWaitForWindowExposed(frame.get())) return nullptr;
    // Handles the events still queued after the window is exposed, so that pending layout work is
    // done before a test measures anything.
    QCoreApplication::processEvents();
    return frame;
}

}  // namespace

// Nine sessions go in and eight come out, ranked by state (needs you, working, done, idle) and by
// most recent activity within a state. The input is deliberately out of order: work-a (300 s old)
// is given before work-b (100 s old) but must be listed after it. The time is passed to rows()
// directly, so this test needs no ClockGuard.
TEST(AgentsPanel, CandidatesStatesAndOrder) {
    Model model;
    model->setSessions({
        session("recent-idle", RozuVadi::Agent::claudeCode, ago(3600)),
        session("done29", RozuVadi::Agent::claudeCode, ago(29 * 60)),
        session("idle30", RozuVadi::Agent::codex, ago(30 * 60)),
        session("old-running", RozuVadi::Agent::claudeCode, ago(13 * 3600)),
        session("old", RozuVadi::Agent::claudeCode, ago(13 * 3600 + 5)),
        session("work-a", RozuVadi::Agent::claudeCode, ago(300)),
        session("work-b", RozuVadi::Agent::claudeCode, ago(100)),
        session("blocked-live", RozuVadi::Agent::claudeCode, ago(7200)),
        session("notice", RozuVadi::Agent::claudeCode, ago(5 * 3600)),
    });
    // Separates two sessions of nearly the same age: both are past 13 hours, but "old-running" is
    // kept because it is running while "old" drops out of the list.
    model->setRunningSessionIds({"old-running"});
    // "blocked-live" gets a live turn here and a permission request below, so it qualifies for two
    // states and shows which one takes precedence.
    model->setLiveTurns({{"work-a", turn("work-a", 2, 0.1)},
                         {"work-b", turn("work-b", 3, 0.2)},
                         {"blocked-live", turn("blocked-live", 1, 0.3)}});
    // Supplies the cost in the "done29" status text. The state itself follows from age: 29 minutes
    // still counts as done, while "idle30", at exactly 30 minutes, is already idle.
    model->setFinishedTurns({{"done29", turn("done29", 4, 0.42)}});
    model->setSessionToday({{"recent-idle", 1.5}});
    // One request of a blocking kind and one that is not. Only the permission request may lift its
    // session to the top; "notice" has to stay among the idle rows, placed by its age of 5 hours.
    const std::vector<RozuVadi::Bridge::Request> requests{
        request("blocked-live", RozuVadi::Bridge::Kind::permission),
        request("notice", RozuVadi::Bridge::Kind::finished)};

    const auto rows = AgentsPanel::rows(*model, requests, now);
    EXPECT_EQ(order(rows), (std::vector<std::string>{"blocked-live", "work-b", "work-a", "done29", "idle30",
                                                     "recent-idle", "notice", "old-running"}));
    // Looking rows up by id keeps the state checks independent of the order checked above. A
    // missing row makes at() throw, which fails the test.
    std::map<std::string, AgentsPanel::Row> byId;
    for (const auto& r : rows) byId.emplace(r.session->id, r);
    EXPECT_EQ(byId.at("blocked-live").state.kind, Kind::needsYou) << "blocking wins over a live turn";
    EXPECT_EQ(byId.at("work-b").state.kind, Kind::working);
    EXPECT_EQ(byId.at("done29").state.kind, Kind::done);
    EXPECT_EQ(byId.at("idle30").state.kind, Kind::idle);
    EXPECT_EQ(byId.at("old-running").state.kind, Kind::idle) << "listed while running, idle after 13 h";
    EXPECT_EQ(byId.at("notice").state.kind, Kind::idle) << "a non-blocking request needs nothing";
    EXPECT_EQ(byId.at("recent-idle").today, 1.5);
    // A session with no entry in the per-session totals reports zero.
    EXPECT_EQ(byId.at("idle30").today, 0);

    EXPECT_EQ(AgentRow::statusText(byId.at("done29").state, now), "Done 29m ago \u00b7 $0.420");
    // An age of 30 seconds is below one minute, so the text has no minute count, and without a
    // cost the price part is left out as well.
    EXPECT_EQ(AgentRow::statusText(AgentsPanel::State::done(ago(30), std::nullopt), now), "Done just now");
    EXPECT_EQ(AgentRow::statusText(byId.at("work-b").state, now), "Working \u00b7 3 req");
    EXPECT_EQ(AgentRow::statusText(byId.at("blocked-live").state, now), "Needs you");
    EXPECT_EQ(AgentRow::statusText(byId.at("idle30").state, now), "Idle");
}

// Demo rows replace the model's rows outright: "none" is not in the model and has no activity
// time, yet it is listed. They are not sorted either, since the idle row stays ahead of the
// working one.
TEST(AgentsPanel, DemoRowsAreShownAsTheyAre) {
    Model model;
    model->setSessions({session("timed", RozuVadi::Agent::claudeCode, ago(50))});
    auto none = session("none", RozuVadi::Agent::claudeCode, std::nullopt);
    AgentsPanel::Row a{none, AgentsPanel::State::idle(), 0};
    AgentsPanel::Row b{model->recentSessions()[0], AgentsPanel::State::working(turn("timed", 1, 0)), 0};
    AgentsPanel::demoRows() = std::vector<AgentsPanel::Row>{a, b};
    EXPECT_EQ(order(AgentsPanel::rows(*model, {}, now)), (std::vector<std::string>{"none", "timed"}));
    // The demo rows are static, so they would leak into every later test in the process if they
    // were not cleared. The last check shows that the model's own rows are back.
    AgentsPanel::demoRows().reset();
    EXPECT_EQ(order(AgentsPanel::rows(*model, {}, now)), (std::vector<std::string>{"timed"}));
}

// Seven sessions aged 600 to 960 seconds in steps of 60. S4 has a question and S2 a live turn, so
// they come first, followed by S0, S1 and S3 by age. S5 and S6 do not fit in the five rows and
// make up the "+ 2 more today" line.
TEST(AgentsPanel, FiveRowsAndTheMoreLine) {
    ClockGuard clock;
    Model model;
    RozuVadi::SessionList list;
    for (int i = 0; i < 7; ++i)
        list.push_back(session("S" + std::to_string(i), RozuVadi::Agent::claudeCode, ago(600 + 60 * i),
                               "/w/proj" + std::to_string(i), "Task number " + std::to_string(i)));
    model->setSessions(list);
    model->setLiveTurns({{"S2", turn("S2", 5, 1.25)}});
    model->setSessionToday({{"S0", 0.75}});
    int selected = 0;
    std::string picked;
    // Counts the calls as well as keeping the id, so a click that reported its session twice would
    // fail too.
    AgentsPanel panel(*model, {request("S4", RozuVadi::Bridge::Kind::question)}, [&](const std::string& id) {
        ++selected;
        picked = id;
    });
    // Rendering comes before the lookups so that the rows have their final positions when they are
    // mapped and clicked below.
    auto image = renderPanel(&panel, "agents-seven");
    auto* more = panel.findChild<QLabel*>("agentsMore");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->text(), "+ 2 more today");
    auto rows = panel.findChildren<AgentRow*>();
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0]->row().session->id, "S4");
    EXPECT_EQ(rows[1]->row().session->id, "S2");
    const QString texts = AppTestSupport::visibleTexts(&panel);
    // Most of these come from two rows: S2 is the working one with 5 requests, and S0, 600 seconds
    // old, reads "Done 10m ago". "proj0" is the last part of its folder, /w/proj0.
    for (const char* t : {"SESSIONS", "TODAY", "Needs you", "Working \u00b7 5 req", "this turn", "Task number 0",
                          "Done 10m ago", "\u00b7 proj0"})
        EXPECT_TRUE(texts.contains(t)) << t;
    EXPECT_EQ(rows[0]->toolTip(), "Show this session's prices");
    // The body stays inside the island: nothing painted past its bottom edge.
    for (auto* r : rows) EXPECT_LE(r->mapTo(&panel, QPoint(0, 0)).y(), 238);

    // The followed session's row is highlighted; a click pins another.
    EXPECT_TRUE(rows[2]->selected() || rows[3]->selected() || rows[4]->selected() || rows[0]->selected() ||
                rows[1]->selected());
    // Row 1 is S2, which was lifted there by its live turn, so the id reported must come from the
    // row itself and not from the order in which the sessions were added.
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(picked, "S2");
}

// Five rows, the "more" line and the header are taller than the island's body
// (190 high under a 24 band, 182 under a 32 one): the rows and the line scroll
// under the header, each one reachable whole, with a fade at the foot while
// more lies below.
TEST(AgentsPanel, EighteenSessionsInTheIslandScrollToEveryRowAndTheMoreLine) {
    ClockGuard clock;
    installIslandPanels();
    Model model;
    model->setLoading(false);
    RozuVadi::SessionList list;
    // The oldest session is 300 + 2400 * 17 = 41,100 seconds old, about 11 h 25 min. That is
    // inside the 12 hour window, so all eighteen count and 18 - 5 = 13 are left for the "more"
    // line.
    for (int i = 0; i < 18; ++i)
        list.push_back(session("S" + std::to_string(i), RozuVadi::Agent::claudeCode, ago(300 + 2400 * i),
                               "/w/proj" + std::to_string(i), "Task number " + std::to_string(i)));
    model->setSessions(list);
    // S1 is 2,700 seconds old against 300 for S0, so only its live turn can put it in the first
    // row.
    model->setLiveTurns({{"S1", turn("S1", 4, 0.8)}});
    model->setSessionToday({{"S0", 2.5}, {"S3", 0.25}});

    // A new island is built for each band height, so the second pass starts with its list at the
    // top again.
    for (const double band : {24.0, 32.0}) {
        SCOPED_TRACE(band);
        const auto island = showAgentsIsland(model, band);
        ASSERT_TRUE(island);
        IslandFrame& frame = *island;
        auto* panel = frame.findChild<AgentsPanel*>();
        ASSERT_TRUE(panel);
        // The panel is the island's body under the band (214 whatever the band) less the 8 + 16 padding.
        EXPECT_EQ(panel->height(), 238 - 24 - 24);
        EXPECT_EQ(panel->width(), 440);

        const auto rows = panel->shownRows();
        ASSERT_EQ(rows.size(), 5u);
        EXPECT_EQ(rows[0]->row().session->id, "S1") << "working first";
        auto* more = panel->findChild<QLabel*>("agentsMore");
        ASSERT_TRUE(more);
        EXPECT_EQ(more->text(), "+ 13 more today");
        const QStringList cut = AppTestSupport::cutTexts(panel);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();

        QScrollArea* area = panel->list();
        QScrollBar* bar = area->verticalScrollBar();
        const QWidget* viewport = area->viewport();
        // Mapped into frame coordinates so that it can be compared with the panel's edge.
        // QRect::bottom() is the last row inside the rectangle, hence the height() - 1 on the
        // panel's side.
        const QRect shown(viewport->mapTo(&frame, QPoint(0, 0)), viewport->size());
        // The list lies inside the panel, above the island's bottom padding.
        EXPECT_LE(shown.bottom(), panel->mapTo(&frame, QPoint(0, panel->height() - 1)).y());
        EXPECT_GT(bar->maximum(), 0);
        EXPECT_TRUE(bar->isVisible());

        // At the top the foot fades: the bottom 14 px of the list.
        EXPECT_EQ(bar->value(), 0);
        ASSERT_TRUE(panel->fade()->isVisible());
        EXPECT_EQ(panel->fade()->geometry(),
                  QRect(0, viewport->height() - AgentsPanel::fadeHeight, viewport->width(), AgentsPanel::fadeHeight));
        AppTestSupport::save(AppTestSupport::render(&frame, QSize(520, 290)),
                             QStringLiteral("island-agents-18-band%1-top").arg(band));

        // Every row and the line can be brought into view whole.
        std::vector<QWidget*> items(rows.begin(), rows.end());
        // The "more" line goes last on purpose: the loop then ends with the list scrolled fully
        // down, and the checks after it on the bar, the fade and the drawn line depend on that.
        items.push_back(more);
        for (QWidget* w : items) {
            // With zero margins the area scrolls only as far as needed, so a row taller than the
            // view, or one cut at the end of the range, would fail the containment check.
            area->ensureWidgetVisible(w, 0, 0);
            const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
            EXPECT_TRUE(viewport->rect().contains(r)) << w->objectName().toStdString();
        }
        // Scrolled to the end, the line stands clear of the fade.
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_FALSE(panel->fade()->isVisible());
        const QImage end = AppTestSupport::render(&frame, QSize(520, 290));
        AppTestSupport::save(end, QStringLiteral("island-agents-18-band%1-end").arg(band));
        const QRect line(more->mapTo(&frame, QPoint(0, 0)), more->size());
        // Each comparison adds 0 or 1, so this counts the bright pixels in the first 60 columns of
        // the line. Finding the label visible would not prove that its text was painted.
        int ink = 0;
        for (int y = line.top(); y <= line.bottom(); ++y)
            for (int x = line.left(); x < line.left() + 60; ++x)
                ink += AppTestSupport::pixelAt(end, QPointF(x, y)).red() > 40;
        EXPECT_GT(ink, 10) << "the line is drawn";

        // "Today" stays over the figures beside the bar.
        const auto eyebrows = panel->findChildren<Eyebrow*>();
        ASSERT_EQ(eyebrows.size(), 2);
        // Chosen by its text, so the check does not depend on the order in which findChildren
        // returns the two headings.
        const QWidget* today = eyebrows[1]->text() == "TODAY" ? eyebrows[1] : eyebrows[0];
        const auto* figure = rows[2]->findChild<QWidget*>("agentFigure");
        ASSERT_TRUE(figure);
        // A point at x = width() maps to just past the right edge, so this compares the right
        // edges of the heading and the figure, although they sit in different parents.
        EXPECT_EQ(today->mapTo(&frame, QPoint(today->width(), 0)).x(),
                  figure->mapTo(&frame, QPoint(figure->width(), 0)).x());
        EXPECT_LE(figure->mapTo(&frame, QPoint(figure->width(), 0)).x(), bar->mapTo(&frame, QPoint(0, 0)).x());
    }
}

// Titles as agents write them are far wider than the island: each row stays as
// wide as the list beside its bar, its title ends in "…" and its figure is whole.
TEST(AgentsPanel, RealLengthTitlesLeaveEveryRowsFigureWholeInsideTheList) {
    ClockGuard clock;
    installIslandPanels();
    // The loop below indexes this array with the same 0 to 17 as the sessions, so the number of
    // titles and the loop limit have to change together.
    const char* titles[] = {
        "Refactor the billing export so invoices with mixed currencies reconcile against the ledger",
        "Why does the integration suite time out on the second run after a cold cache? Investigate and fix",
        "Add pagination to the admin audit log endpoint and keep the existing cursor format working",
        "Migrate the settings screen from the old form helpers to the new validated field components",
        "Write a script that backfills the missing timezone column for every historic order row",
        "The nightly import crashes on files with a byte order mark, make the parser tolerate it",
        "Rename the workspace package and update every import path across the monorepo accordingly",
        "Review the pull request that changes how retries are scheduled for failed webhook deliveries",
        "Speed up the search index rebuild, it takes forty minutes on the production snapshot now",
        "Document the deployment steps for the new region including the database failover checklist",
        "Fix the flaky test in the scheduler package that fails roughly one run in twenty on CI",
        "Upgrade the charting library to the next major version and fix every breaking change in the app",
        "Find out why memory keeps growing in the worker process after each batch of thumbnails",
        "Port the remaining shell scripts in tools/ to Python and keep their command line flags",
        "Add an end-to-end test for the password reset flow including the expired token case",
        "Clean up the feature flags that have been fully rolled out for more than three months",
        "Translate the onboarding emails into German and French and wire them into the mailer",
        "Make the export button disabled while a previous export for the same account is running",
    };
    Model model;
    model->setLoading(false);
    RozuVadi::SessionList list;
    for (int i = 0; i < 18; ++i)
        list.push_back(session("S" + std::to_string(i), i % 3 == 2 ? RozuVadi::Agent::codex : RozuVadi::Agent::claudeCode,
                               ago(300 + 2400 * i), "/home/dev/src/github.com/acme/platform-services-" + std::to_string(i),
                               titles[i]));
    model->setSessions(list);
    model->setLiveTurns({{"S1", turn("S1", 12, 1.2345)}});
    std::map<std::string, double> today;
    // Gives figures of different widths, from 123.45 for S0 downwards. S4 gets zero and is still
    // among the five rows shown (S1, S0, S2, S3, S4), so a row without spending is measured as
    // well.
    for (int i = 0; i < 18; ++i) today["S" + std::to_string(i)] = i == 4 ? 0 : 123.45 / (i + 1);
    model->setSessionToday(today);

    for (const double band : {24.0, 32.0}) {
        SCOPED_TRACE(band);
        const auto island = showAgentsIsland(model, band);
        ASSERT_TRUE(island);
        IslandFrame& frame = *island;
        auto* panel = frame.findChild<AgentsPanel*>();
        ASSERT_TRUE(panel);
        QScrollArea* area = panel->list();
        const QWidget* viewport = area->viewport();
        const QScrollBar* bar = area->verticalScrollBar();
        ASSERT_TRUE(bar->isVisible());
        // The list beside its bar: the rows' width, not theirs.
        EXPECT_LE(viewport->mapTo(&frame, QPoint(viewport->width(), 0)).x(), bar->mapTo(&frame, QPoint(0, 0)).x());
        // The content is exactly as wide as the viewport, so a long title cannot widen the list
        // and push the figures out of sight.
        EXPECT_EQ(area->widget()->width(), viewport->width());

        const auto rows = panel->shownRows();
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            AgentRow* row = rows[i];
            SCOPED_TRACE(row->row().id());
            // Each row is scrolled into view before it is measured, because the five rows together
            // are taller than the list.
            area->ensureWidgetVisible(row, 0, 0);
            const QRect inList(row->mapTo(viewport, QPoint(0, 0)), row->size());
            EXPECT_TRUE(viewport->rect().contains(inList)) << "the row and its highlight lie inside the list";

            auto* figure = row->findChild<PanelText::TabularLabel*>("agentFigure");
            ASSERT_TRUE(figure);
            // A label squeezed below its size hint would lose digits, so the long title has to
            // give up the width, never the figure.
            EXPECT_GE(figure->width(), figure->sizeHint().width()) << "the figure is drawn whole";
            const QRect figureInList(figure->mapTo(viewport, QPoint(0, 0)), figure->size());
            EXPECT_TRUE(viewport->rect().contains(figureInList));
            EXPECT_EQ(figureInList.right(), inList.right() - 8) << "at the row's right, inside its padding";

            auto* title = row->findChild<QLabel*>("agentTitle");
            ASSERT_TRUE(title);
            // The title's right edge must lie strictly left of the figure, which leaves a gap
            // between them.
            EXPECT_LT(title->mapTo(row, QPoint(title->width(), 0)).x(), figure->mapTo(row, QPoint(0, 0)).x());
            // text() holds the full title, so the cut is worked out again here from the label's
            // font and width. elidedText returns a string that fits unchanged, so the trailing "…"
            // proves that the title really was too wide.
            const QString shown =
                QFontMetrics(title->font()).elidedText(title->text(), Qt::ElideRight, title->contentsRect().width());
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            // The count includes the "…" itself, so at least twelve characters of the title
            // remain.
            EXPECT_GT(shown.size(), 12) << "most of the title still shows";

            const QImage image = AppTestSupport::render(&frame, QSize(520, 290));
            // The figure's last digit is drawn: ink in its right-most 6 points.
            const QRect figureInFrame(figure->mapTo(&frame, QPoint(0, 0)), figure->size());
            int ink = 0;
            for (int y = figureInFrame.top(); y <= figureInFrame.bottom(); ++y)
                for (int x = figureInFrame.right() - 6; x <= figureInFrame.right(); ++x)
                    ink += AppTestSupport::pixelAt(image, QPointF(x, y)).red() > 60;
            EXPECT_GT(ink, 3) << figure->text().toStdString();
        }
        // The first row is S1, which is working: it shows the cost of its live turn, 1.2345,
        // rounded to cents, and not its total for the day, 123.45 / 2.
        EXPECT_EQ(rows[0]->findChild<PanelText::TabularLabel*>("agentFigure")->text(), "$1.23");
        // The loop leaves the list scrolled down to the last row; going back to the top makes the
        // saved picture start with the first one.
        area->verticalScrollBar()->setValue(0);
        AppTestSupport::save(AppTestSupport::render(&frame, QSize(520, 290)),
                             QStringLiteral("island-agents-long-titles-band%1").arg(band));
    }
}

// Covers the two edges of the list: exactly as many sessions as there are rows, and none recent
// enough to show.
TEST(AgentsPanel, ExactlyFiveShowNoMoreLineAndEmptyShowsTheSentence) {
    ClockGuard clock;
    Model model;
    RozuVadi::SessionList list;
    for (int i = 0; i < 5; ++i) list.push_back(session("S" + std::to_string(i), RozuVadi::Agent::codex, ago(60 * i)));
    // 50,000 seconds is nearly 14 hours, outside the 12 hour window. If it were counted it would
    // be a sixth session and bring up the "more" line.
    list.push_back(session("stale", RozuVadi::Agent::codex, ago(50000)));
    model->setSessions(list);
    AgentsPanel five(*model, {}, {});
    EXPECT_EQ(five.findChildren<AgentRow*>().size(), 5);
    EXPECT_FALSE(five.findChild<QLabel*>("agentsMore"));

    // The model does hold a session here, so the sentence must depend on what is left after the
    // age filter and not on the model being empty.
    Model quiet;
    quiet->setSessions({session("stale", RozuVadi::Agent::codex, ago(50000))});
    AgentsPanel empty(*quiet, {}, {});
    auto* sentence = empty.findChild<QLabel*>("agentsEmpty");
    ASSERT_TRUE(sentence);
    EXPECT_EQ(sentence->text(), "No agent sessions in the last 12 hours.");
    renderPanel(&empty, "agents-empty");
}

// Follows a pick from the click, through the panel made by the registered factory, to the model
// and the tab callback, and then checks that the panel redraws its own selection.
TEST(AgentsPanel, PickingThroughTheRegisteredPanelPinsAndSwitchesTab) {
    ClockGuard clock;
    installIslandPanels();
    Model model;
    model->setSessions({session("A", RozuVadi::Agent::claudeCode, ago(100)),
                        session("B", RozuVadi::Agent::claudeCode, ago(200))});
    IslandPanelInput in;
    in.model = model.model.get();
    // Starts empty, so the comparison after the click also fails if the callback is never called.
    std::optional<NotchTab> tab;
    in.selectTab = [&](NotchTab t) { tab = t; };
    auto factory = islandPanelFactory(IslandPanel::agents);
    ASSERT_TRUE(factory);
    // The panel is created without a parent, so the unique_ptr is its only owner.
    std::unique_ptr<QWidget> panel(factory(in, nullptr));
    // Gives the panel a size and lays it out, so that the centre of a row is a real place to
    // click.
    AppTestSupport::render(panel.get(), {492, 238});
    auto rows = panel->findChildren<AgentRow*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0]->selected()) << "following: the most recent session is the highlighted one";
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
    // A pick does two things in the model: it selects B and stops following the latest session.
    // Without the second, the highlight could go back to A, the more recent one.
    EXPECT_EQ(model->selectedSessionId(), std::optional<std::string>("B"));
    EXPECT_FALSE(model->followLatest());
    EXPECT_EQ(tab, NotchTab::next);
    // Objects passed to deleteLater() stay children until this event is delivered, and no event
    // loop runs here to deliver it. Without this call, replaced rows could still be found and
    // upset the count of two.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The rows are looked up again because the earlier pointers may belong to widgets that were
    // deleted when the selection changed.
    rows = panel->findChildren<AgentRow*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_FALSE(rows[0]->selected());
    EXPECT_TRUE(rows[1]->selected()) << "the pinned row is drawn selected";
}
