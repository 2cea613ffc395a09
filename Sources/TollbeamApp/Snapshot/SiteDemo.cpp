#include "Snapshot/SiteDemo.hpp"

#include <algorithm>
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

Time before(Time now, double secs) {
    return now - std::chrono::duration_cast<microseconds>(std::chrono::duration<double>(secs));
}

struct Row {
    const char* id;
    Agent agent;
    const char* title;
    const char* project;
    double ago;
    double total;
    double today;
};

constexpr Row siteRows[] = {
    {"d1", Agent::claudeCode, "Migrate auth to passkeys", "web-app", 20, 6.42, 4.12},
    {"d2", Agent::codex, "Fix flaky checkout test", "payments-api", 5, 2.67, 2.67},
    {"d3", Agent::claudeCode, "Dark mode for settings screen", "ios-app", 240, 8.10, 6.48},
    {"d4", Agent::opencode, "Write release notes for 2.4", "docs", 1500, 0.73, 0.73},
    {"d5", Agent::claudeCode, "Add rate limiting to the public API", "api", 103680, 11.30, 0},
    {"d6", Agent::codex, "Speed up image uploads", "web-app", 207360, 4.85, 0},
    {"d7", Agent::claudeCode, "Onboarding copy pass", "marketing-site", 267840, 1.96, 0},
};

constexpr std::size_t keptRequests = 40;

std::string demoProject(const char* project) { return std::string("/Users/me/code/") + project; }

RozuVadi::TurnSnapshot turn(std::string id, Agent agent, Time now, double age, std::int64_t requests, double cost,
                            std::int64_t output) {
    return {std::move(id), agent, before(now, age), now, requests, cost, output, true};
}

// The sample transcript, read by the Claude Code reader as if it were the
// file it names.
SessionData readSample() {
    QFile file(QStringLiteral(":/app/demo-session.jsonl"));
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return RozuVadi::ClaudeCodeReader::readLines(
        std::string_view(bytes.constData(), std::size_t(bytes.size())),
        "/Users/me/.claude/projects/-Users-me-code-web-app/5b7e2c4a-91d3-4f6e-a8b0-3c2d1e9f7a64.jsonl");
}

}  // namespace

Inputs::Inputs(QObject* parent)
    : QObject(parent),
      settings_(defaults_),
      awake_(std::make_unique<InertPowerBackend>(), std::make_unique<InertAdminRunner>(), settings_, defaults_,
             RozuVadi::Bridge::currentTime),
      hooks_(
          std::make_shared<InlineExecutor>(), [](const std::filesystem::path&, bool) { return HooksStatus::State{}; },
          QStringLiteral("~/.claude/settings.json")) {}

const SessionData& sampleSession() {
    static const SessionData sample = readSample();
    return sample;
}

SessionList sessions(const SessionData& t, Time now) {
    SessionList out;
    const Time last = t.main.empty() ? now : t.main.back().timestamp;
    const std::size_t n = t.main.size();
    const std::size_t from = n - std::min(keptRequests, n);
    for (const Row& row : siteRows) {
        const auto shift = before(now, row.ago) - last;
        auto s = std::make_shared<SessionData>(t);
        s->id = row.id;
        s->agent = row.agent;
        s->title = row.title;
        s->project = demoProject(row.project);
        s->side.clear();
        s->cacheTouches.clear();
        s->main.assign(t.main.begin() + static_cast<std::ptrdiff_t>(from), t.main.end());
        // The report counts each request for its own agent and session.
        for (auto& r : s->main) {
            r.timestamp += shift;
            r.agent = row.agent;
            r.sessionId = row.id;
            if (row.agent == Agent::codex) r.model = "gpt-5.5";
        }
        out.push_back(std::move(s));
    }
    return out;
}

void apply(AppModel& model, AppSettings& settings, Time now) {
    settings.setAwayMode(false);
    model.setDailyBudget(30);
    model.setWeeklyBudget(0);
    SessionList demo = sessions(sampleSession(), now);
    // The built-in prices: a price file of the user's changes nothing drawn.
    const auto pricing = RozuVadi::PricingTable::load(std::filesystem::path());
    const UsageRange range = model.range();
    auto report = RozuVadi::UsageReport::build(demo, *pricing, start(range, now), rangeEnd(range, now));
    std::map<std::string, double> total, today;
    for (const Row& row : siteRows) {
        total[row.id] = row.total;
        today[row.id] = row.today;
    }
    std::map<std::string, RozuVadi::TurnSnapshot> live{{"d2", turn("d2", Agent::codex, now, 70, 9, 0.38, 3100)}};
    model.stopTimers();
    model.setSessions(std::move(demo));
    model.setEstimator(RozuVadi::Estimator{pricing, {}});
    model.setPricingUpdated(pricing->updated());
    model.setPricingError(std::nullopt);
    model.setRefusedFolders({});
    model.setReport(std::move(report));
    model.setLoading(false);
    model.setSessionTotal(std::move(total));
    model.setSessionToday(std::move(today));
    model.setLiveTurns(std::move(live));
    model.setFinishedTurns({});
    model.setTodayTotal(14.0);
    model.setWeekTotal(62.4);
    model.setRunningSessionIds({"d1", "d2", "d3", "d4"});
}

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

RozuVadi::TurnSnapshot shotTurn(Time now) { return turn("s", Agent::claudeCode, now, 95, 12, 0.84, 4200); }

std::vector<AgentsPanel::Row> agentRows(const SessionData& t, Time now) {
    using State = AgentsPanel::State;
    const State states[] = {State::needsYou(), State::working(turn("d2", Agent::codex, now, 70, 9, 0.38, 3100)),
                            State::done(before(now, 240), 1.92), State::done(before(now, 1500), 0.21)};
    std::vector<AgentsPanel::Row> rows;
    for (std::size_t i = 0; i < 4; ++i) {
        const Row& row = siteRows[i];
        auto s = std::make_shared<SessionData>(t);
        s->id = row.id;
        s->agent = row.agent;
        s->title = row.title;
        s->project = demoProject(row.project);
        rows.push_back({std::move(s), states[i], row.today});
    }
    return rows;
}

std::vector<Request> actionsRequests(const std::string& home, Time now) {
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
    first.createdAt = second.createdAt = now;
    return {std::move(first), std::move(second)};
}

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
            auto t = std::make_shared<ChatThread>(e.agent, std::filesystem::path("/Users/me/code/web-app"), e.title,
                                                  std::nullopt, PermissionMode::ask);
            t->setMessages({});
            t->setCost(e.cost);
            out.push_back(std::move(t));
        }
    }
    return out;
}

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
