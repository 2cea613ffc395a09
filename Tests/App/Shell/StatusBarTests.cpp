// The status item's title and menu: the pure builders and the controller over
// a fake desktop face.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include <QMenu>
#include <QPainter>

#include "Model/AppModel.hpp"
#include "AppTestSupport.hpp"
#include "Shell/StatusNotifier.hpp"
#include "Model/Settings.hpp"
#include "Shell/StatusBar.hpp"
#include "Island/NotchController.hpp"
#include "Model/ActivityMonitor.hpp"
#include "Platform/SerialExecutor.hpp"

using namespace Tollbeam;
using RozuVadi::Time;
using std::chrono::seconds;

namespace {

// A fixed instant, 55 times 365 days after the clock's epoch. Session ages are counted back from
// it and the code under test is handed the same value, so labels such as "Done 6m ago" do not
// depend on when the tests run.
const Time now = Time{} + std::chrono::hours(24 * 365 * 55);

// Builds a session that was last active idleSeconds before now, by giving it one request with that
// timestamp. An empty title becomes "Session " plus the id, which is the text the label tests
// expect.
std::shared_ptr<const RozuVadi::SessionData> session(const std::string& id, std::optional<double> idleSeconds,
                                                     const std::string& title = {},
                                                     RozuVadi::Agent agent = RozuVadi::Agent::claudeCode) {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = id;
    s->agent = agent;
    s->title = title.empty() ? "Session " + id : title;
    RozuVadi::APIRequest r;
    r.id = id + "-r";
    r.sessionId = id;
    // No activity at all: a session without a last-activity time.
    if (idleSeconds) r.timestamp = now - std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::duration<double>(*idleSeconds));
    // The request goes in only together with a timestamp, so nullopt leaves main empty. Ages keep
    // their fractions down to microseconds: 3599.5 seconds stays just under an hour instead of
    // rounding up to it.
    if (idleSeconds) s->main.push_back(r);
    return s;
}

RozuVadi::TurnSnapshot turn(const std::string& id, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = id;
    t.cost = cost;
    t.requests = 1;
    t.lastActivity = now;
    return t;
}

// Pass nullopt as sessionId for a request that belongs to no session.
RozuVadi::Bridge::Request request(const std::string& id, RozuVadi::Bridge::Kind kind,
                                  std::optional<std::string> sessionId) {
    RozuVadi::Bridge::Request r;
    r.id = id;
    r.kind = kind;
    r.sessionId = std::move(sessionId);
    return r;
}

// One line per row: "---" for a separator, "(text)" for a disabled row,
// "[x] " / "[ ] " for a check mark, " [key]" for a shortcut.
std::vector<std::string> describe(const std::vector<StatusMenuEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& e : rows) {
        if (e.type == StatusMenuEntry::Type::separator) {
            out.push_back("---");
            continue;
        }
        std::string line;
        // The optional says whether the row has a check mark at all, and its value whether it is
        // ticked. An optional holding false therefore still prints "[ ] ".
        if (e.checked) line += *e.checked ? "[x] " : "[ ] ";
        // The brackets go round the label alone, so a check mark stays outside them and a shortcut
        // follows them.
        line += e.enabled ? e.label.toStdString() : "(" + e.label.toStdString() + ")";
        if (!e.key.isEmpty()) line += " [" + e.key.toStdString() + "]";
        out.push_back(line);
    }
    return out;
}

// Picks the session rows by their id range, from firstSession up to but not including
// middleSeparator, and returns their labels in menu order. It relies on the ids in that range
// belonging to session rows.
std::vector<std::string> sessionLabels(const std::vector<StatusMenuEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& e : rows)
        if (e.id >= StatusBar::MenuId::firstSession && e.id < StatusBar::MenuId::middleSeparator)
            out.push_back(e.label.toStdString());
    return out;
}

// A face that only remembers what it was given.
class FakeNotifier final : public StatusNotifier {
public:
    void setIcon(const QIcon& i) override { icon = i; }
    void setLabel(const QString& l, const QString& t) override {
        label = l;
        toolTip = t;
        // Counts each call, even one that repeats the same texts, so a test can tell a skipped
        // write from a repeated one.
        ++labelWrites;
    }
    // The builder is kept and not run here. Tests call it themselves when they want rows.
    void setMenuBuilder(MenuBuilder b) override { builder = std::move(b); }
    Face face() const override { return Face::notifierItem; }

    QIcon icon;
    QString label, toolTip;
    int labelWrites = 0;
    MenuBuilder builder;
};

struct Shown {
    std::optional<MainSection> section;
    std::optional<std::string> sessionId;
    bool newChat = false;
    // Lets whole vectors of calls be compared. An absent section or id equals only another absent
    // one, so a missing value is not mistaken for an empty one.
    bool operator==(const Shown&) const = default;
};

// A controller on a quiet model, fake face, memory settings and a recording window.
struct Harness {
    // The order of these members matters. settings is built from defaults, so defaults comes
    // first, and controller comes last so that it is destroyed first, while the model, the
    // settings and the counters its callbacks use still exist.
    MemoryDefaultsStore defaults;
    AppSettings settings{defaults};
    AppModel model{AppModel::Options{.startTimers = false, .refreshAtStart = false}};
    std::vector<RozuVadi::Bridge::Request> pending;
    int pendingReads = 0;
    std::vector<Shown> shown;
    int quits = 0;
    // A borrowed pointer: the notifier itself is handed over to the controller, so this is valid
    // only while controller lives.
    FakeNotifier* face = nullptr;
    std::unique_ptr<StatusBarController> controller;

    explicit Harness(std::optional<std::int64_t> storedPosition = std::nullopt) {
        // Must happen before the controller is built below, because the tests check what
        // construction does with a position that is already stored.
        if (storedPosition) defaults.set(DefaultsKeys::statusItemPosition, *storedPosition);
        auto fake = std::make_unique<FakeNotifier>();
        // Taken before the move into the options, which leaves fake null.
        face = fake.get();
        StatusBarController::Options o;
        o.notifier = std::move(fake);
        o.settings = &settings;
        o.defaults = &defaults;
        o.pending = [this] {
            ++pendingReads;
            return pending;
        };
        o.now = [] { return now; };
        o.showWindow = [this](std::optional<MainSection> s, std::optional<std::string> id, bool chat) {
            shown.push_back({s, std::move(id), chat});
        };
        o.quit = [this] { ++quits; };
        // Codex has a logo (a wide one), the others none.
        o.logo = [](RozuVadi::Agent agent) {
            // A null image stands for an agent without a logo. The other branch returns one twice
            // as wide as high, so the tray test can check that a logo that is not square still
            // ends up in a square icon.
            if (agent != RozuVadi::Agent::codex) return QImage();
            QImage logo(200, 100, QImage::Format_ARGB32);
            logo.fill(QColor(100, 210, 255));
            return logo;
        };
        // Without the timer a test decides when the title is brought up to date, by calling
        // refreshTitle().
        o.startTimer = false;
        controller = std::make_unique<StatusBarController>(model, std::move(o));
    }
};

}  // namespace

// The live turn decides weight and tool tip even while loading, and loading only blanks the
// amount. Once loaded, the live cost replaces today's total. Smaller amounts keep more decimals:
// 4.21 gives $4.21, 0.842 gives $0.842, 0.0042 gives $0.0042, and zero is a bare $0.
TEST(StatusBarTitle, FollowsLoadingTheLiveTurnAndTodaysSpend) {
    const QString spent = "Tollbeam: spent today (API prices)";
    const QString working = "Tollbeam: an agent is working · this turn so far";
    struct Case {
        const char* name;
        bool loading;
        // nullopt means that no turn is live, which is different from a live turn that has cost
        // nothing so far.
        std::optional<double> liveCost;
        double today;
        QString text;
        bool semibold;
        QString toolTip;
    } cases[] = {
        {"loading shows the mark alone", true, std::nullopt, 4.21, "", false, spent},
        {"loading keeps the live weight and tip", true, 0.842, 4.21, "", true, working},
        {"nothing spent", false, std::nullopt, 0, " $0", false, spent},
        {"today's spend", false, std::nullopt, 4.21, " $4.21", false, spent},
        {"a live turn wins over today", false, 0.842, 4.21, " $0.842", true, working},
        {"a cheap live turn", false, 0.0042, 12.5, " $0.0042", true, working},
    };
    for (const auto& c : cases) {
        std::optional<RozuVadi::TurnSnapshot> live;
        if (c.liveCost) live = turn("s", *c.liveCost);
        const auto t = StatusBar::title(c.loading, live, c.today);
        EXPECT_EQ(t.text, c.text) << c.name;
        EXPECT_EQ(t.semibold, c.semibold) << c.name;
        EXPECT_EQ(t.toolTip, c.toolTip) << c.name;
    }
}

TEST(StatusBarController, LabelFollowsTheModelAndAnUnchangedTitleWritesNothing) {
    Harness h;
    // The model starts loading: no amount yet.
    EXPECT_EQ(h.face->label, "");
    EXPECT_EQ(h.face->toolTip, "Tollbeam: spent today (API prices)");

    // Loading has to end first, since no amount is shown while it lasts.
    h.model.setLoading(false);
    h.model.setTodayTotal(4.21);
    h.controller->refreshTitle();
    // The title keeps the leading space from StatusBar::title, while the face receives the same
    // amount without it.
    EXPECT_EQ(h.controller->title().text, " $4.21");
    EXPECT_EQ(h.face->label, "$4.21");  // the desktop draws its own gap beside the icon
    // Remembered so that the second refresh, with the model unchanged, can be shown to add no
    // write.
    const int writes = h.face->labelWrites;
    h.controller->refreshTitle();
    EXPECT_EQ(h.face->labelWrites, writes);

    h.model.setLiveTurns({{"a", turn("a", 0.842)}});
    h.controller->refreshTitle();
    EXPECT_EQ(h.face->label, "$0.842");
    EXPECT_TRUE(h.controller->title().semibold);
    EXPECT_EQ(h.face->toolTip, "Tollbeam: an agent is working · this turn so far");

    // The turn ends: the next refresh shows today again, in the regular weight.
    h.model.setLiveTurns({});
    h.controller->refreshTitle();
    EXPECT_EQ(h.face->label, "$4.21");
    EXPECT_FALSE(h.controller->title().semibold);
    EXPECT_FALSE(h.face->icon.isNull());
}

// Building the controller stores 400 when there is no position yet. A stored 120 has to survive,
// otherwise each start would undo the place the item already had.
TEST(StatusBarController, WritesThePanelPositionOnlyWhenAbsent) {
    Harness fresh;
    EXPECT_EQ(fresh.defaults.integer(DefaultsKeys::statusItemPosition), 400);
    Harness placed(std::int64_t{120});
    EXPECT_EQ(placed.defaults.integer(DefaultsKeys::statusItemPosition), 120);
}

TEST(StatusBarMenu, ElevenRowsInOrderWithTotalsAndPlaceholder) {
    StatusBar::MenuState state;
    state.todayTotal = 4.21;
    state.weekTotal = 38.9;
    state.now = now;
    state.recentSessions = {session("old", 7200)};  // idle for two hours: not listed
    auto rows = StatusBar::menu(state, {});
    EXPECT_EQ(describe(rows), (std::vector<std::string>{
                                  "Open Tollbeam [o]",
                                  "New Chat… [n]",
                                  "---",
                                  "(Today $4.21  ·  7 days $38.90)",
                                  "(No agents active in the last hour)",
                                  "---",
                                  "[ ] Away Mode",
                                  "Spend…",
                                  "Settings… [,]",
                                  "---",
                                  "Quit Tollbeam [q]",
                              }));
    // Row 6 is Away Mode here, counting from zero and including the separators and the
    // placeholder.
    EXPECT_EQ(rows[6].toolTip, "Play a sound when an agent needs you");

    state.awayMode = true;
    state.recentSessions = {session("a", 10), session("b", 20)};
    rows = StatusBar::menu(state, {});
    const auto lines = describe(rows);
    // Two session rows take the place of the single placeholder, so 11 rows become 12 and
    // everything after them moves down by one. The check is an ASSERT because the lines below
    // index into the list.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[4], "Session a  —  Done just now");
    EXPECT_EQ(lines[5], "Session b  —  Done just now");
    EXPECT_EQ(lines[6], "---");
    EXPECT_EQ(lines[7], "[x] Away Mode");
    // Ids are stable and unique, so a host keeps its place across rebuilds.
    std::set<int> ids;
    // insert reports false in second when the id was already there, so a duplicate fails and is
    // named.
    for (const auto& e : rows) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    // Id 0 must not be given to any row, separators included.
    EXPECT_EQ(ids.count(0), 0u);
}

// A session is listed if it needs the user, has a live turn or was active less than an hour ago.
// At 3600 seconds it is out, at 3599.5 it is in and reads 59m, as minutes round down. Needing the
// user wins over working, as live-waiting shows. The menu keeps the order it is given and stops at
// six, so one-too-many is dropped although it is the most recently active.
TEST(StatusBarMenu, ChoosesAndLabelsTheSessions) {
    StatusBar::MenuState state;
    state.now = now;
    state.recentSessions = {
        session("live-waiting", 5), session("waiting-idle", 7200), session("live-old", 5000),
        session("just-now", 59),    session("a-minute", 60),       session("never", std::nullopt),
        session("stale", 3600),     session("hours", 3599.5),      session("one-too-many", 1),
    };
    // Gives live-old its place despite 5000 idle seconds, and supplies the cost in its label: 0.31
    // is written with three decimals as $0.310.
    state.liveTurns = {{"live-waiting", turn("live-waiting", 0.5)}, {"live-old", turn("live-old", 0.31)}};
    state.needsYou = {"live-waiting", "waiting-idle"};
    EXPECT_EQ(sessionLabels(StatusBar::menu(state, {})), (std::vector<std::string>{
                                                             "Session live-waiting  —  ● Needs you",
                                                             "Session waiting-idle  —  ● Needs you",
                                                             "Session live-old  —  ● Working · $0.310",
                                                             "Session just-now  —  Done just now",
                                                             "Session a-minute  —  Done 1m ago",
                                                             "Session hours  —  Done 59m ago",
                                                         }));
}

TEST(StatusBarMenu, ListsTheSixMostRecentOfSevenQualifying) {
    StatusBar::MenuState state;
    state.now = now;
    // Idle times run from 100 to 700 seconds, so all seven qualify by age and only the limit of
    // six removes the last. 100 seconds reads 1m and 600 seconds reads 10m.
    for (int i = 0; i < 7; ++i) state.recentSessions.push_back(session(std::to_string(i), 100.0 * (i + 1)));
    const auto labels = sessionLabels(StatusBar::menu(state, {}));
    ASSERT_EQ(labels.size(), 6u);
    EXPECT_EQ(labels.front(), "Session 0  —  Done 1m ago");
    EXPECT_EQ(labels.back(), "Session 5  —  Done 10m ago");
}

TEST(StatusBarMenu, NeedsYouComesFromBlockingRequestsWithASession) {
    using K = RozuVadi::Bridge::Kind;
    // Only permission and question requests count. Request 3 is a permission but has no session to
    // mark, and requests 4 to 7 have a session but are of other kinds.
    const auto ids = StatusBar::needsYou({
        request("1", K::permission, "p"),
        request("2", K::question, "q"),
        request("3", K::permission, std::nullopt),
        request("4", K::waiting, "w"),
        request("5", K::finished, "f"),
        request("6", K::budget, "b"),
        request("7", K::notice, "n"),
    });
    EXPECT_EQ(ids, (std::set<std::string>{"p", "q"}));
}

// The limit counts characters as a reader sees them, not code points or bytes. A flag is two code
// points and the family emoji five, so a cut by code points could split one and leave a different
// picture. Line breaks, tabs and bidirectional controls each become one space. Neighbouring spaces
// are not merged, which is why the last case has double spaces and one at the end. Left in place,
// the controls could reorder the rest of the row.
TEST(StatusBarMenu, CutsTitlesToThirtyEightWholeCharacters) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string title;
        std::string expected;
    } cases[] = {
        {"short", "Fix the tests", "Fix the tests"},
        {"exactly 38", repeat("x", 38), repeat("x", 38)},
        {"long, no ellipsis", repeat("abcdefghij", 5), repeat("abcdefghij", 3) + "abcdefgh"},
        {"combining marks", repeat("e\u0301\u0323", 40), repeat("e\u0301\u0323", 38)},
        {"family emoji", repeat("👨‍👩‍👧", 40), repeat("👨‍👩‍👧", 38)},
        {"flags", repeat("🇫🇷", 39), repeat("🇫🇷", 38)},
        {"right to left", repeat("שלום ", 10), repeat("שלום ", 7) + "שלו"},
        {"line breaks", "first line\nsecond\tline", "first line second line"},
        {"bidirectional controls", "fix \u202Etxt.exe\u202C and \u2067x\u2069", "fix  txt.exe  and  x "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusBar::cutTitle(c.title).toStdString(), c.expected) << c.name;

    StatusBar::MenuState state;
    state.now = now;
    // The status text is added after the cut, so it does not use up any of the 38 characters.
    state.recentSessions = {session("a", 0, repeat("🇫🇷", 39))};
    EXPECT_EQ(sessionLabels(StatusBar::menu(state, {})).front(), repeat("🇫🇷", 38) + "  —  Done just now");
}

TEST(StatusBarController, MenuCommandsReachTheirTargets) {
    Harness h;
    h.model.setSessions({session("s1", 30)});
    ASSERT_TRUE(h.face->builder);
    // The rows are built once and used for every command below, as with a menu that stays as it
    // was when opened.
    auto rows = h.face->builder();
    auto run = [&](int id) {
        for (const auto& e : rows)
            if (e.id == id) {
                // Calling an empty std::function would throw. ASSERT leaves only this lambda, not
                // the whole test, so the later commands still run after a failure.
                ASSERT_TRUE(e.run) << id;
                e.run();
                return;
            }
        FAIL() << "no row " << id;
    };
    namespace Id = StatusBar::MenuId;
    run(Id::openWindow);
    run(Id::newChat);
    run(Id::firstSession);
    run(Id::spend);
    run(Id::settings);
    EXPECT_EQ(h.shown, (std::vector<Shown>{
                           {std::nullopt, std::nullopt, false},
                           {MainSection::chat, std::nullopt, true},
                           {MainSection::sessions, "s1", false},
                           {MainSection::spend, std::nullopt, false},
                           {MainSection::settings, std::nullopt, false},
                       }));
    run(Id::awayMode);
    EXPECT_TRUE(h.settings.awayMode());
    // The setting must also reach the defaults store, not just the object in memory.
    EXPECT_EQ(h.defaults.boolean(DefaultsKeys::awayMode), true);
    // The same row, built while away mode was off, now has to turn it off again. The command must
    // therefore go by the setting at the time it runs, not by the state it was built from.
    run(Id::awayMode);
    EXPECT_FALSE(h.settings.awayMode());
    run(Id::quit);
    EXPECT_EQ(h.quits, 1);
    for (const auto& e : rows) {
        if (e.id == Id::totals || e.type == StatusMenuEntry::Type::separator) {
            EXPECT_FALSE(e.run) << e.id;
        }
    }
}

TEST(StatusBarController, NeedsYouIsTheIslandsLastPublishedListAndTheBridgeIsNotReadHere) {
    using K = RozuVadi::Bridge::Kind;
    Harness h;
    // s2 is passed second but listed first below: through the model the more recently active
    // session leads, and needing the user does not move s1 up. It does keep s1 in the list after
    // two hours idle.
    h.model.setSessions({session("s1", 7200), session("s2", 30)});
    h.pending = {request("r1", K::permission, "s1")};
    EXPECT_EQ(sessionLabels(h.face->builder()), (std::vector<std::string>{
                                                    "Session s2  —  Done just now",
                                                    "Session s1  —  ● Needs you",
                                                }));

    // By default the list is the island's, as it last published it: a counting
    // bridge behind the island is never read by the status item, however often
    // the title is refreshed and the menu opened.
    MemoryDefaultsStore defaults;
    // Shared, because the callback holding it is moved into the island's options while the test
    // keeps reading the count.
    auto bridgeReads = std::make_shared<std::atomic<int>>(0);
    NotchController::Options island;
    island.startTimer = false;
    island.monitor.probe = [] { return std::vector<AgentProcess>{}; };
    // Runs each job at once on the calling thread, so the monitor's work is not left to finish
    // later.
    island.monitor.background = [](std::function<void()> job) { job(); };
    island.frontAgents = [] { return std::vector<AgentProcess>{}; };
    island.heartbeat = [](Time) {};
    island.requests.queue = std::make_shared<InlineExecutor>();
    island.requests.defaults = &defaults;
    island.requests.hooksOffer = false;
    island.requests.pending = [bridgeReads](Time) {
        ++*bridgeReads;
        return std::vector<RozuVadi::Bridge::Request>{};
    };
    NotchController controller(h.model, std::move(island));
    // Sets the list directly. The bridge callback above returns nothing, so a "Needs you" on s2
    // can come only from here.
    controller.setRequests({request("r2", K::question, "s2")});
    // Taken after the island is set up, because the island may read the bridge itself. Only reads
    // beyond this number would be the status item's.
    const int islandReads = *bridgeReads;

    // pending is left unset here, unlike in Harness, so this controller uses its default source.
    StatusBarController::Options o;
    o.notifier = std::make_unique<FakeNotifier>();
    o.settings = &h.settings;
    o.defaults = &h.defaults;
    o.now = [] { return now; };
    o.startTimer = false;
    StatusBarController item(h.model, std::move(o));
    // The cast holds because the notifier given to this controller a few lines up is a
    // FakeNotifier. The controller still owns it.
    auto* face = static_cast<FakeNotifier*>(&item.notifier());
    for (int i = 0; i < 3; ++i) {
        item.refreshTitle();
        // s1 is gone from the list: it has been idle for two hours, and its request r1 is known
        // only to the harness's own controller.
        EXPECT_EQ(sessionLabels(face->builder()), (std::vector<std::string>{
                                                      "Session s2  —  ● Needs you",
                                                  }));
    }
    EXPECT_EQ(*bridgeReads, islandReads);
}

TEST(StatusBarMark, DecodesInBothInks) {
    for (auto ink : {StatusBarController::MarkInk::dark, StatusBarController::MarkInk::light}) {
        const QImage mark = StatusBarController::markImage(ink, 64);
        ASSERT_FALSE(mark.isNull());
        // The ring is inked, the letter cut out of it is clear, the corners are empty.
        const QColor ring = mark.pixelColor(32, 56);
        EXPECT_EQ(ring.alpha(), 255);
        // One comparison covers both inks: the ring must be lighter than the middle of the 0 to
        // 255 range for light ink, and must not be for dark ink.
        EXPECT_EQ(ring.lightness() > 128, ink == StatusBarController::MarkInk::light);
        EXPECT_EQ(mark.pixelColor(32, 21).alpha(), 0);
        EXPECT_EQ(mark.pixelColor(1, 1).alpha(), 0);
    }
    EXPECT_FALSE(StatusBarController::markIcon().isNull());

    // A picture to look at, with light ink on the dark half and dark ink on the light half. Each
    // mark is 64 wide and centred in a half of 100 by 80, hence the offsets 18 and 8.
    QImage sheet(200, 80, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(40, 40, 40));
    QPainter p(&sheet);
    p.fillRect(100, 0, 100, 80, QColor(235, 235, 235));
    p.drawImage(18, 8, StatusBarController::markImage(StatusBarController::MarkInk::light, 64));
    p.drawImage(118, 8, StatusBarController::markImage(StatusBarController::MarkInk::dark, 64));
    // The painter has to finish before the image is saved.
    p.end();
    AppTestSupport::save(sheet, "status-mark");
}

namespace {
// Relative luminance and contrast ratio of two colours, as accessibility guidelines measure them.
double luminance(const QColor& c) {
    // Turns an sRGB channel from 0 to 1 back into linear light, with a straight line near black
    // and a power curve above it.
    const auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // The larger luminance goes on top, so the order of the arguments does not matter. The 0.05
    // keeps black from dividing by zero: white against black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
}  // namespace

// The panel's mark, drawn as hosts draw it over a light and a dark panel: its
// outline stands out from the panel all the way round, and its letter from the disc.
TEST(StatusBarMark, ReadsOnLightAndDarkPanelsAtEachPanelSize) {
    const QColor light(0xF6, 0xF5, 0xF4), dark(0x35, 0x35, 0x35);
    // Three sizes across and two panels down, in cells of 40 pixels with a margin of 5 all round.
    QImage sheet(3 * 40 + 10, 2 * 40 + 10, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter sp(&sheet);
    int row = 0;
    for (const QColor& panel : {light, dark}) {
        int column = 0;
        for (int side : {16, 22, 24}) {
            const std::string what = panel.name().toStdString() + " at " + std::to_string(side) + " px";
            const QImage mark = StatusBarController::panelMarkImage(side).convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(mark.isNull());
            // Contrast is measured on the mark blended over the panel, since a partly transparent
            // edge pixel has no final colour until then.
            QImage shown(side, side, QImage::Format_ARGB32);
            shown.fill(panel);
            QPainter p(&shown);
            p.drawImage(0, 0, mark);
            // Ends the painting before shown is drawn into the sheet and its pixels are read.
            p.end();
            sp.fillRect(5 + column * 40, 5 + row * 40, 40, 40, panel);
            sp.drawImage(5 + column * 40 + (40 - side) / 2, 5 + row * 40 + (40 - side) / 2, shown);
            ++column;

            // Walking in from outside along rays all round, a pixel that stands out
            // 3:1 from the panel is met within the outer quarter of the disc: the
            // dark edge on a light panel, the white disc inside it on a dark one.
            const double c = side / 2.0, radius = side / 2.0;
            // 48 rays lie 7.5 degrees apart.
            for (int k = 0; k < 48; ++k) {
                const double a = k * 2 * M_PI / 48;
                double best = 0;
                // At 16 pixels the radius is 8, so r goes from 8 down to 6 in quarter steps. The
                // steps are finer than a pixel so that none along the ray is jumped over by much.
                for (double r = radius; r >= radius * 0.75; r -= 0.25) {
                    const int x = int(c + r * std::cos(a)), y = int(c + r * std::sin(a));
                    // At full radius a ray can land just outside, for instance x = 16 in a 16
                    // pixel image, so the bounds come before the pixel is read. Pixels less than
                    // half opaque are left out as not belonging to the mark.
                    if (x < 0 || y < 0 || x >= side || y >= side || qAlpha(mark.pixel(x, y)) < 128) continue;
                    best = std::max(best, contrast(shown.pixelColor(x, y), panel));
                }
                // best stays 0 when no pixel on the ray qualified, so a gap in the outline fails
                // too.
                EXPECT_GE(best, 3.0) << what << ", ray " << k;
            }
            // The letter against the disc beside it: the stem and the bar.
            const auto at = [&](double x16, double y16) { return shown.pixelColor(int(x16 * side / 16), int(y16 * side / 16)); };
            // Points are given on a grid of 16 units and scaled to the size under test: at 24
            // pixels, (4.5, 10) becomes pixel (6, 15).
            EXPECT_GE(contrast(at(8, 10), at(4.5, 10)), 3.0) << what << ": the stem";
            EXPECT_GE(contrast(at(8, 5.4), at(8, 2.9)), 3.0) << what << ": the bar";
        }
        ++row;
    }
    sp.end();
    AppTestSupport::save(sheet, "status-mark-panels");
    EXPECT_FALSE(StatusBarController::markIcon().isNull());
}

TEST(StatusBarTray, MenuShowsTheRowsWithCtrlShortcutsAndTheTitleInTheToolTip) {
    Harness h;
    h.model.setLoading(false);
    h.model.setTodayTotal(4.21);
    h.model.setWeekTotal(38.9);
    h.model.setSessions({session("s1", 30, "Refactor the parser & lexer_v2"),
                         session("s2", 400, "Fix the flaky test in the scheduler module please", RozuVadi::Agent::codex)});
    h.model.setLiveTurns({{"s1", turn("s1", 0.842)}});
    h.controller->refreshTitle();

    // A second face, fed by hand with the harness's builder and texts. The harness's controller
    // keeps its fake face, but the commands in the rows still end up in that controller's
    // callbacks.
    TrayStatusNotifier tray;
    tray.setMenuBuilder(h.face->builder);
    tray.setLabel(h.face->label, h.face->toolTip);
    // The tray has its label and tool tip joined into one text, the amount on the first line.
    EXPECT_EQ(tray.toolTip(), "$0.842\nTollbeam: an agent is working · this turn so far");
    // Fills the menu from the builder, so it has to come before the actions are read.
    tray.rebuildMenu();

    QStringList texts;
    for (QAction* a : tray.menu().actions()) {
        if (a->isSeparator()) {
            texts << "---";
            continue;
        }
        QString t = a->text();
        if (!a->shortcut().isEmpty()) t += " [" + a->shortcut().toString(QKeySequence::NativeText) + "]";
        if (a->isCheckable()) t = (a->isChecked() ? "[x] " : "[ ] ") + t;
        // Here the brackets enclose the check mark and shortcut as well, unlike in describe().
        if (!a->isEnabled()) t = "(" + t + ")";
        texts << t;
    }
    // The ampersand is doubled because Qt takes a single one in an action's text as the mark of a
    // keyboard mnemonic. The second title is cut after 38 characters, in the middle of "module",
    // and 400 seconds reads 6m.
    EXPECT_EQ(texts, (QStringList{
                         "Open Tollbeam [Ctrl+O]",
                         "New Chat… [Ctrl+N]",
                         "---",
                         "(Today $4.21  ·  7 days $38.90)",
                         "Refactor the parser && lexer_v2  —  ● Working · $0.842",
                         "Fix the flaky test in the scheduler mo  —  Done 6m ago",
                         "---",
                         "[ ] Away Mode",
                         "Spend…",
                         "Settings… [Ctrl+,]",
                         "---",
                         "Quit Tollbeam [Ctrl+Q]",
                     }));

    // A logo is copied at 16 × 16 points; a product without one gets no picture.
    EXPECT_TRUE(tray.menu().actions().at(4)->icon().isNull());
    // Actions 4 and 5 are the two sessions, after two commands, a separator and the totals. The
    // first uses the default agent, which has no logo in the harness, and the second is codex.
    ASSERT_FALSE(tray.menu().actions().at(5)->icon().isNull());
    const auto rows = h.face->builder();
    EXPECT_TRUE(rows[4].icon.isNull());
    // 32 pixels at a ratio of 2 make 16 points. The source is 200 by 100, so the size also shows
    // that the result is square.
    EXPECT_EQ(rows[5].icon.size(), QSize(32, 32));
    EXPECT_EQ(rows[5].icon.devicePixelRatio(), 2.0);

    // Choosing a row runs its command.
    tray.menu().actions().at(4)->trigger();
    // Checked with ASSERT because the next line reads the first element.
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0].sessionId, "s1");

    // Renders the menu into a picture without opening it on the screen.
    const QImage image = tray.menu().grab().toImage();
    EXPECT_GT(image.width(), 300);
    AppTestSupport::save(image, "status-menu-tray");
}
