/*
 * Builds the demo content that takes the place of the user's data in rendered pictures. One
 * embedded transcript is parsed once and copied into seven sessions, each shifted in time to sit
 * just before a given moment. The model is then filled with those sessions and with totals,
 * calibration and a report computed from them, so the figures agree with each other. The remaining
 * functions return hand-written requests, chats and agent rows. The ids "d1" to "d7" tie the parts
 * together: the row table, the live turn, the running set, the agent rows and the your-turn list
 * refer to the same sessions by them.
 */
#include "Snapshot/SiteDemo.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <QFile>

#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/UsageReport.hpp"
#include "Model/Settings.hpp"
#include "Platform/AdminRunner.hpp"
#include "Platform/PowerBackend.hpp"
#include "Platform/SerialExecutor.hpp"

namespace Tollbeam::SiteDemo {

using RozuVadi::Agent;
using RozuVadi::SessionData;
using RozuVadi::SessionList;
using RozuVadi::Time;
using RozuVadi::Bridge::Question;
using RozuVadi::Bridge::Request;
namespace Kind = RozuVadi::Bridge;

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Takes fractional seconds and casts to whole microseconds, the unit Time is counted in here;
// anything finer is cut off.
Time before(Time now, double secs) {
    return now - std::chrono::duration_cast<microseconds>(std::chrono::duration<double>(secs));
}

// The demo sessions: what each is, and how long before the picture its last
// request was made. What they spent comes from their requests.
struct Row {
    const char* id;
    Agent agent;
    const char* title;
    const char* project;
    // In seconds: 240 is four minutes, 103680 is 28.8 hours.
    double ago;
};

// Order and ids both matter. The agent rows take the first four entries by index, and their states
// are listed in the same order. Other functions look for "d1" to "d4" by id. Those four lie within
// 25 minutes of the picture, while the last three are more than a day old, so they add to longer
// ranges but not to today.
constexpr Row siteRows[] = {
    {"d1", Agent::claudeCode, "Migrate auth to passkeys", "web-app", 20},
    {"d2", Agent::codex, "Fix flaky checkout test", "payments-api", 5},
    {"d3", Agent::claudeCode, "Dark mode for settings screen", "ios-app", 240},
    {"d4", Agent::opencode, "Write release notes for 2.4", "docs", 1500},
    {"d5", Agent::claudeCode, "Add rate limiting to the public API", "api", 103680},
    {"d6", Agent::codex, "Speed up image uploads", "web-app", 207360},
    {"d7", Agent::claudeCode, "Onboarding copy pass", "marketing-site", 267840},
};

// An upper limit per session: a shorter template is copied whole.
constexpr std::size_t keptRequests = 40;

// For "web-app" this gives "/Users/me/code/web-app".
std::string demoProject(const char* project) { return std::string(demoHome) + "/code/" + project; }

// `age` is how many seconds before `now` the turn began; `now` itself fills the second time. The
// values are matched to the snapshot's fields by position, so a change in their order there must
// be followed here.
RozuVadi::TurnSnapshot turn(std::string id, Agent agent, Time now, double age, std::int64_t requests, double cost,
                            std::int64_t output) {
    return {std::move(id), agent, before(now, age), now, requests, cost, output, true};
}

// The sample transcript, read by the Claude Code reader as if it were the
// file it names.
SessionData readSample() {
    QFile file(QStringLiteral(":/app/demo-session.jsonl"));
    // A resource that cannot be opened gives empty bytes instead of an error, so the reader is
    // handed no text at all.
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return RozuVadi::ClaudeCodeReader::readLines(
        std::string_view(bytes.constData(), std::size_t(bytes.size())),
        "/Users/me/.claude/projects/-Users-me-code-web-app/5b7e2c4a-91d3-4f6e-a8b0-3c2d1e9f7a64.jsonl");
}

}  // namespace

// Members are built in the order the class declares them, not the order written here. `defaults_`
// has to stay declared before `settings_`, and both before `awake_`, because each is handed to the
// ones after it. The hooks check ignores its arguments and returns a default state, so it looks at
// no file.
Inputs::Inputs(QObject* parent)
    : QObject(parent),
      settings_(defaults_),
      awake_(std::make_unique<InertPowerBackend>(), std::make_unique<InertAdminRunner>(), settings_, defaults_,
             RozuVadi::Bridge::currentTime),
      hooks_(
          std::make_shared<InlineExecutor>(), [](const std::filesystem::path&, bool) { return HooksStatus::State{}; },
          QStringLiteral("~/.claude/settings.json")) {}

std::string requestFolder() { return demoProject("web-app"); }

// The resource is read on the first call only. Later calls return the same object, so callers may
// keep the reference but must copy the session before changing it.
const SessionData& sampleSession() {
    static const SessionData sample = readSample();
    return sample;
}

SessionList sessions(const SessionData& t, Time now) {
    SessionList out;
    // The last main request is the anchor for the time shift, which relies on the template's
    // requests being in time order. With no requests, `now` stands in, so back() is not called on
    // an empty list.
    const Time last = t.main.empty() ? now : t.main.back().timestamp;
    const std::size_t n = t.main.size();
    // Index of the first request to keep: 100 requests give 60, and 10 give 0. Taking the smaller
    // count first keeps the unsigned subtraction from wrapping.
    const std::size_t from = n - std::min(keptRequests, n);
    for (const Row& row : siteRows) {
        // One shift for the whole row, so the gaps between requests survive. If the template ended
        // at 12:00 and now is 15:00, the row with 240 seconds gets +2 h 56 min and ends at 14:56.
        const auto shift = before(now, row.ago) - last;
        auto s = std::make_shared<SessionData>(t);
        s->id = row.id;
        s->agent = row.agent;
        s->title = row.title;
        s->project = demoProject(row.project);
        // Only main requests are moved in time and relabelled below. Side requests and cache
        // touches would keep the template's times, so they are dropped.
        s->side.clear();
        s->cacheTouches.clear();
        s->main.assign(t.main.begin() + static_cast<std::ptrdiff_t>(from), t.main.end());
        // The report counts each request for its own agent and session.
        for (auto& r : s->main) {
            r.timestamp += shift;
            r.agent = row.agent;
            r.sessionId = row.id;
            // The template comes from Claude Code, so Codex rows need another model name. The
            // other rows, the opencode one included, keep the template's.
            if (row.agent == Agent::codex) r.model = "gpt-5.5";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Works in two stages: first everything is computed from the local `demo` list, then the results
// are handed to the model. The model may already hold the user's refreshed data, so errors,
// refused folders and finished turns are explicitly emptied too.
void apply(AppModel& model, AppSettings& settings, Time now) {
    settings.setAwayMode(false);
    model.setDailyBudget(30);
    model.setWeeklyBudget(0);
    SessionList demo = sessions(sampleSession(), now);
    // The built-in prices: a price file of the user's changes nothing drawn.
    const auto pricing = RozuVadi::PricingTable::load(std::filesystem::path());
    // Every figure is summed from the demo's own requests, as a refresh sums
    // the user's: the tiles, the bars, the rows and the totals agree.
    const Time today = start(UsageRange::today, now), tomorrow = rangeEnd(UsageRange::today, now);
    // Sums cost from `from` to the end of today, so the day's and the week's totals share one
    // upper bound. It reads `demo` by reference and must be called before the list is moved away.
    const auto spent = [&](Time from) {
        return RozuVadi::UsageReport::build(demo, *pricing, from, tomorrow).total.cost.total();
    };
    const double todayTotal = spent(today), weekTotal = spent(start(UsageRange::week, now));
    auto sums = ModelRules::sessionSums(demo, *pricing, today, tomorrow);
    const UsageRange range = model.range();
    // Covers the range the model has selected at this moment; changing the range later does not
    // rebuild it here.
    auto report = RozuVadi::UsageReport::build(demo, *pricing, start(range, now), rangeEnd(range, now));
    // The next message is estimated as the demo's own history teaches, as the
    // engine learns it from the user's.
    std::map<Agent, RozuVadi::Calibration> calibration;
    for (Agent a : RozuVadi::AgentInfo::allCases) calibration.emplace(a, RozuVadi::Calibration::learn(a, demo));
    // The key must be the id of a demo session. The same figures are repeated in the working state
    // of the agent rows, so change both together.
    std::map<std::string, RozuVadi::TurnSnapshot> live{{"d2", turn("d2", Agent::codex, now, 70, 9, 0.38, 3100)}};
    model.stopTimers();
    // `demo` is moved from here; any new figure summed from it belongs above this line.
    model.setSessions(std::move(demo));
    model.setEstimator(RozuVadi::Estimator{pricing, std::move(calibration)});
    model.setPricingUpdated(pricing->updated());
    model.setPricingError(std::nullopt);
    model.setRefusedFolders({});
    model.setReport(std::move(report));
    model.setLoading(false);
    model.setSessionTotal(std::move(sums.total));
    model.setSessionToday(std::move(sums.today));
    model.setLiveTurns(std::move(live));
    model.setFinishedTurns({});
    model.setTodayTotal(todayTotal);
    model.setWeekTotal(weekTotal);
    model.setRunningSessionIds({"d1", "d2", "d3", "d4"});
}

// The three agent requests get fresh ids on each call, while the budget notice has a fixed one and
// no session or folder. Its text names $30, the daily budget set by `apply`, so the two must
// change together.
ShotRequests shotRequests(const std::string& cwd) {
    ShotRequests r;
    r.permission = Request(RozuVadi::newUUID(), "Claude Code", Kind::Kind::permission, "s", cwd,
                           "Run: Run the unit tests", "swift test --parallel 2>&1 | tail -20", {}, std::nullopt);
    r.permission.toolName = "Bash";
    r.permission.canAlwaysAllow = true;
    r.question = Request(RozuVadi::newUUID(), "Claude Code", Kind::Kind::question, "s", cwd, "Claude has a question",
                         std::nullopt,
                         {Question("Where should the cost island live on screens without a notch?", "Placement",
                                   {"Top centre", "Under the menu-bar icon", "Floating corner"}, false)},
                         std::nullopt);
    r.question.toolName = "AskUserQuestion";
    r.finished = Request(RozuVadi::newUUID(), "Claude Code", Kind::Kind::finished, "s", cwd, "Claude finished",
                         "Added **dark mode** to the settings screen and updated 4 snapshot tests. All 128 tests "
                         "pass. Want me to open a PR?",
                         {}, std::nullopt);
    r.budget = Request("b", "Tollbeam", Kind::Kind::budget, std::nullopt, std::nullopt, "80% of today's $30", "near",
                       {}, std::nullopt);
    return r;
}

// Uses the session id "s", as the shot requests do.
RozuVadi::TurnSnapshot shotTurn(Time now) { return turn("s", Agent::claudeCode, now, 95, 12, 0.84, 4200); }

namespace {

// Must not exceed the number of entries in `siteRows` or in the `states` list below, since both
// are indexed up to it.
constexpr std::size_t agentRowCount = 4;

// The agents tab's rows over the first four demo rows' sessions, with what each spent today.
std::vector<AgentsPanel::Row> agentRows(const std::array<std::shared_ptr<const SessionData>, agentRowCount>& sessions,
                                        const std::array<double, agentRowCount>& today, Time now) {
    using State = AgentsPanel::State;
    // One state per row, in table order: "d1" waits, "d2" works, "d3" and "d4" are done. The 240
    // and 1500 seconds repeat those rows' ages in `siteRows`.
    const State states[] = {State::needsYou(), State::working(turn("d2", Agent::codex, now, 70, 9, 0.38, 3100)),
                            State::done(before(now, 240), 1.92), State::done(before(now, 1500), 0.21)};
    std::vector<AgentsPanel::Row> rows;
    for (std::size_t i = 0; i < agentRowCount; ++i) rows.push_back({sessions[i], states[i], today[i]});
    return rows;
}

}  // namespace

// The copies keep the template's own request times, unlike those of `sessions`, so today's spend
// is passed as fixed amounts in row order.
std::vector<AgentsPanel::Row> agentRows(const SessionData& t, Time now) {
    std::array<std::shared_ptr<const SessionData>, agentRowCount> sessions;
    for (std::size_t i = 0; i < agentRowCount; ++i) {
        const Row& row = siteRows[i];
        auto s = std::make_shared<SessionData>(t);
        s->id = row.id;
        s->agent = row.agent;
        s->title = row.title;
        s->project = demoProject(row.project);
        sessions[i] = std::move(s);
    }
    return agentRows(sessions, {4.12, 2.67, 6.48, 0.73}, now);
}

// All or nothing: a single missing session gives an empty list, not a shorter one. A session with
// no entry for today, for example when its requests fell before midnight, keeps the initial 0.
std::vector<AgentsPanel::Row> agentRows(const AppModel& demo, Time now) {
    std::array<std::shared_ptr<const SessionData>, agentRowCount> sessions;
    std::array<double, agentRowCount> today{};
    for (std::size_t i = 0; i < agentRowCount; ++i) {
        const std::string id = siteRows[i].id;
        sessions[i] = demo.sessionById(id);
        if (!sessions[i]) return {};
        if (auto it = demo.sessionToday().find(id); it != demo.sessionToday().end()) today[i] = it->second;
    }
    return agentRows(sessions, today, now);
}

std::vector<Request> actionsRequests(const std::string& home, Time now) {
    // The forward counterpart of `before`: in(540) is nine minutes after `now`.
    const auto in = [now](double secs) {
        return now + std::chrono::duration_cast<microseconds>(std::chrono::duration<double>(secs));
    };
    Request first(RozuVadi::newUUID(), "Claude Code", Kind::Kind::permission, "demo1", home + "/code/web-app",
                  "Run a shell command", "npm run build && npm test -- --coverage", {}, in(540));
    first.toolName = "Bash";
    first.canAlwaysAllow = true;
    Request second(RozuVadi::newUUID(), "Claude Code", Kind::Kind::question, "demo2", home + "/code/api",
                   "Claude asks", std::nullopt,
                   {Question("Which database should the new service use?", "Database",
                             {"Postgres", "SQLite", "Keep the current one"}, false)},
                   in(300));
    // Both are stamped with the caller's `now`, so a pinned clock gives the same ages in each
    // picture.
    first.createdAt = second.createdAt = now;
    return {std::move(first), std::move(second)};
}

// Keeps the order of `recent` and shares its sessions without copying them. The site branch picks
// by id and leaves out "d2", which `apply` shows with a turn still running. The other branch
// returns fewer than three when `recent` is shorter.
SessionList actionsYourTurn(const SessionList& recent, bool site) {
    SessionList out;
    for (const auto& s : recent) {
        if (site) {
            if (s->id == "d1" || s->id == "d3" || s->id == "d4") out.push_back(s);
        } else if (out.size() < 3) {
            out.push_back(s);
        }
    }
    return out;
}

// The finished chat has to stay first: the window preview selects the front thread. `home` affects
// that chat only; the extra ones use the demo home.
std::vector<std::shared_ptr<ChatThread>> chats(const std::string& home, bool site) {
    std::vector<std::shared_ptr<ChatThread>> out;
    auto demo = std::make_shared<ChatThread>(Agent::claudeCode, std::filesystem::path(home + "/code/web-app"),
                                             "Add a dark mode toggle to settings", std::nullopt, PermissionMode::ask);
    demo->setSessionId("3f9c2a71-demo");
    demo->setMessages({
        ChatMessage(ChatMessage::User{
            "Add a dark mode toggle to the settings screen and make it follow the system by default."}),
        ChatMessage(ChatMessage::Assistant{"I\u2019ll look at how settings are structured first, then add the toggle "
                                           "and wire it to the theme."}),
        ChatMessage(ChatMessage::Tool{"Read", "SettingsView.swift"}),
        ChatMessage(ChatMessage::Tool{"Grep", "colorScheme"}),
        ChatMessage(ChatMessage::Tool{"Edit", "SettingsView.swift"}),
        ChatMessage(ChatMessage::Tool{"Bash", "swift test --parallel"}),
        ChatMessage(ChatMessage::Assistant{"Done. Settings now has an **Appearance** row with *System*, *Light* and "
                                           "*Dark*. It defaults to System and all 128 tests pass."}),
        ChatMessage(ChatMessage::Result{0.42, 6, 38}),
    });
    // Equal to the cost in the closing Result message, so the thread and its transcript show one
    // figure.
    demo->setCost(0.42);
    out.push_back(std::move(demo));
    if (site) {
        struct Extra {
            Agent agent;
            const char* title;
            double cost;
        };
        const Extra extras[] = {{Agent::codex, "Fix flaky checkout test", 2.67},
                                {Agent::claudeCode, "Write release notes for 2.4", 0.21},
                                {Agent::codex, "Speed up image uploads", 1.38}};
        for (const Extra& e : extras) {
            auto t = std::make_shared<ChatThread>(e.agent, std::filesystem::path(demoProject("web-app")), e.title,
                                                  std::nullopt, PermissionMode::ask);
            t->setMessages({});
            t->setCost(e.cost);
            out.push_back(std::move(t));
        }
    }
    return out;
}

// Each question is built with an empty second argument, where the other demo questions pass a
// short label such as "Placement".
Request questionPreviewRequest(const std::string& cwd) {
    const auto q = [](const char* text, std::vector<std::string> options) {
        return Question(text, std::string(), std::move(options), false);
    };
    Request r(RozuVadi::newUUID(), "Claude Code", Kind::Kind::question, "s", cwd, "Claude has a question",
              std::nullopt,
              {q("Which branch should the fix land on?", {"main (Recommended)", "release/2.4", "A new hotfix branch"}),
               q("How many parallel test workers should CI use?", {"2", "4", "8"}),
               q("How should flaky tests be handled?",
                 {"Retry once (Recommended)", "Quarantine them", "Fail the build", "Skip on CI only"}),
               q("Which log level should production use?", {"warning (Recommended)", "info", "error", "debug"})},
              std::nullopt);
    r.toolName = "AskUserQuestion";
    return r;
}

}  // namespace SiteDemo
