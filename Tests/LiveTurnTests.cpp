#include "RozuVadi/LiveTurn.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/OpenCodeReader.hpp"
#include "RozuVadi/Pricing.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::appendFile;
using TestSupport::writeFile;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kClaudeSession = "7c2e9a41-3b5d-4f6e-8a1c-2d3e4f5a6b7c";
constexpr const char* kCodexSession = "0199e7f0-4a5b-7c6d-8e9f-0a1b2c3d4e5f";
constexpr double kMicro = 0.000001;

Time at(const char* iso) { return *Dates::parse(std::string_view(iso)); }

// Dollars per million tokens: input, output, cache read, short and long writes.
std::shared_ptr<const PricingTable> testPrices() {
    std::vector<ModelPrice> models;
    models.push_back({.id = "claude-sonnet-4-5", .provider = "anthropic", .input = 3, .output = 15, .cacheRead = 0.3,
                      .cacheWriteShort = 3.75, .cacheWriteLong = 6});
    models.push_back({.id = "claude-haiku-4-5", .provider = "anthropic", .input = 1, .output = 5, .cacheRead = 0.1,
                      .cacheWriteShort = 1.25, .cacheWriteLong = 2});
    models.push_back({.id = "gpt-5", .provider = "openai", .input = 1.25, .output = 10, .cacheRead = 0.125});
    models.push_back({.id = "gpt-5-mini", .provider = "openai", .input = 0.25, .output = 2, .cacheRead = 0.025});
    return std::make_shared<const PricingTable>(std::move(models), "test");
}

constexpr const char* kSonnet = "claude-sonnet-4-5-20250929";
constexpr const char* kHaiku = "claude-haiku-4-5-20251001";

std::string line(const json& j) { return j.dump() + "\n"; }

// Claude Code lines in the shapes its transcripts use.
json claudeBase(const char* time, bool sidechain) {
    return json{{"parentUuid", nullptr}, {"isSidechain", sidechain}, {"userType", "external"},
                {"cwd", "/home/dev/shop"}, {"sessionId", kClaudeSession}, {"version", "2.0.14"},
                {"gitBranch", "main"}, {"timestamp", time}};
}

std::string userLine(const char* time, const json& content, bool sidechain = false, bool meta = false) {
    json j = claudeBase(time, sidechain);
    j["type"] = "user";
    if (meta) j["isMeta"] = true;
    j["message"] = {{"role", "user"}, {"content", content}};
    j["uuid"] = newUUID();
    return line(j);
}

struct Usage {
    std::int64_t input = 0, cacheRead = 0, cacheWrite = 0, output = 0;
};

std::string assistantLine(const char* requestId, const char* time, const char* model, Usage u,
                          const char* stopReason, bool sidechain = false, const std::string& text = "Working on it.") {
    json j = claudeBase(time, sidechain);
    json stop = stopReason ? json(stopReason) : json(nullptr);
    j["message"] = {{"model", model},
                    {"id", std::string("msg_") + requestId},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", json::array({{{"type", "text"}, {"text", text}}})},
                    {"stop_reason", stop},
                    {"stop_sequence", nullptr},
                    {"usage",
                     {{"input_tokens", u.input},
                      {"cache_creation_input_tokens", u.cacheWrite},
                      {"cache_read_input_tokens", u.cacheRead},
                      {"output_tokens", u.output},
                      {"service_tier", "standard"}}}};
    j["requestId"] = requestId;
    j["type"] = "assistant";
    j["uuid"] = newUUID();
    return line(j);
}

// Codex rollout lines.
std::string codexLine(const char* time, const char* type, const json& payload) {
    return line(json{{"timestamp", time}, {"type", type}, {"payload", payload}});
}

std::string tokenCount(const char* time, std::int64_t total, std::int64_t input, std::int64_t cached,
                       std::int64_t output) {
    return codexLine(time, "event_msg",
                     {{"type", "token_count"},
                      {"info",
                       {{"total_token_usage", {{"total_tokens", total}}},
                        {"last_token_usage",
                         {{"input_tokens", input},
                          {"cached_input_tokens", cached},
                          {"output_tokens", output},
                          {"reasoning_output_tokens", 0},
                          {"total_tokens", input + output}}},
                        {"model_context_window", 272000}}},
                      {"rate_limits", {{"primary", {{"used_percent", 5.0}}}}}});
}

std::string usageRecord(const char* time, const char* responseId, std::int64_t input, std::int64_t output) {
    return codexLine(time, "token_usage_record",
                     {{"response_id", responseId},
                      {"usage", {{"input_tokens", input}, {"cached_input_tokens", 0}, {"output_tokens", output}}}});
}

void expectTurn(const TurnSnapshot& s, std::int64_t requests, double costMicros, std::int64_t output,
                const char* startedAt, std::optional<bool> working) {
    EXPECT_EQ(s.requests, requests);
    EXPECT_NEAR(s.cost, costMicros * kMicro, 1e-12);
    EXPECT_EQ(s.outputTokens, output);
    EXPECT_EQ(s.startedAt, at(startedAt));
    EXPECT_EQ(s.reportedWorking, working);
}

class LiveTurnTest : public ::testing::Test {
protected:
    TestSupport::ScopedHome home;
    fs::path claudeFile;
    fs::path codexFile;
    Time now = at("2026-03-01T12:00:00Z");

    void SetUp() override {
        const fs::path projects = home / ".claude/projects";
        fs::create_directories(projects);
        fs::copy(TestSupport::fixture("liveturn/claude"), projects, fs::copy_options::recursive);
        claudeFile = projects / "-home-dev-shop" / (std::string(kClaudeSession) + ".jsonl");
        const fs::path sessions = home / ".codex/sessions/2026/03/01";
        fs::create_directories(sessions);
        fs::copy(TestSupport::fixture("liveturn/codex"), sessions, fs::copy_options::recursive);
        codexFile = sessions / (std::string("rollout-2026-03-01T10-00-00-") + kCodexSession + ".jsonl");
    }

    fs::path subagents() const { return claudeFile.parent_path() / kClaudeSession / "subagents"; }

    LiveTurnTracker claudeTracker(std::size_t maxLine = LiveTurnTracker::defaultMaxLineBytes) {
        return LiveTurnTracker(ClaudeCodeReader(std::vector<fs::path>{}).readSession(claudeFile), testPrices(), now,
                               maxLine);
    }
    LiveTurnTracker codexTracker() {
        return LiveTurnTracker(CodexReader(std::vector<fs::path>{}).readSession(codexFile), testPrices(), now);
    }

    // Writes `content` as a new file (another inode) and moves it over `file`.
    static void replace(const fs::path& file, std::string_view content) {
        const fs::path tmp = file.string() + ".new";
        writeFile(tmp, content);
        fs::rename(tmp, file);
    }
};

// The fixture's current turn: B (3330), C (5106, its output the larger of its
// two lines') and the sub-agent's S1 (2000); S0 predates the turn, A belongs to
// the turn before.
constexpr double kClaudeTurn = 3330 + 5106 + 2000;

TEST_F(LiveTurnTest, ClaudeCreationFindsTheCurrentTurn) {
    auto tracker = claudeTracker();
    EXPECT_EQ(tracker.sessionId(), kClaudeSession);
    EXPECT_EQ(tracker.agent(), Agent::claudeCode);
    const TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 3, kClaudeTurn, 200 + 300 + 200, "2026-03-01T10:01:00Z", std::nullopt);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:01:10Z"));
    EXPECT_EQ(s.sessionId, kClaudeSession);
    EXPECT_EQ(tracker.poll(now), s);
}

TEST_F(LiveTurnTest, ClaudeFollowsAppendedLines) {
    auto tracker = claudeTracker();
    double cost = kClaudeTurn;

    // A request line written in two pieces is handled once its line feed is there.
    const std::string d = assistantLine("req_D", "2026-03-01T10:01:20Z", kSonnet, {1, 3000, 0, 50}, "tool_use");
    appendFile(claudeFile, d.substr(0, 150));
    expectTurn(tracker.poll(now), 3, cost, 700, "2026-03-01T10:01:00Z", std::nullopt);
    appendFile(claudeFile, d.substr(150));
    cost += 3 + 900 + 750;
    TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 4, cost, 750, "2026-03-01T10:01:00Z", true);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:01:20Z"));

    // The same request logged again (its next content block) is no new request,
    // but its output has grown; a repeat of a request from before the turn
    // changes nothing.
    appendFile(claudeFile, assistantLine("req_D", "2026-03-01T10:01:21Z", kSonnet, {1, 3000, 0, 80}, "tool_use") +
                               assistantLine("req_011CLiveA0000000000000A", "2026-03-01T10:01:21Z", kSonnet,
                                             {10, 0, 0, 5000}, "tool_use"));
    cost += 30 * 15;
    expectTurn(tracker.poll(now), 4, cost, 780, "2026-03-01T10:01:00Z", true);

    // A sub-agent transcript that appears during the turn is read from its start;
    // its prompt opens no turn and its stop reason leaves the flag alone.
    writeFile(subagents() / "agent-9a8b7c6d.jsonl",
              userLine("2026-03-01T10:01:22Z", "Run the linter", true) +
                  assistantLine("req_E", "2026-03-01T10:01:25Z", kHaiku, {500, 0, 0, 100}, "end_turn", true));
    cost += 500 + 500;
    expectTurn(tracker.poll(now), 5, cost, 880, "2026-03-01T10:01:00Z", true);

    // Tool results, meta lines and side-chain prompts open no turn; a side-chain
    // request counts but its stop reason does not end the turn; the main one does.
    appendFile(claudeFile,
               userLine("2026-03-01T10:01:26Z", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                             {"content", "ok"}}})) +
                   userLine("2026-03-01T10:01:27Z", "<local-command-stdout></local-command-stdout>", false, true) +
                   userLine("2026-03-01T10:01:28Z", "Explore the repo", true) +
                   assistantLine("req_F", "2026-03-01T10:01:30Z", kSonnet, {1, 0, 0, 10}, "end_turn", true));
    cost += 3 + 150;
    expectTurn(tracker.poll(now), 6, cost, 890, "2026-03-01T10:01:00Z", true);
    appendFile(claudeFile, assistantLine("req_G", "2026-03-01T10:01:40Z", kSonnet, {1, 0, 0, 20}, "end_turn"));
    cost += 3 + 300;
    expectTurn(tracker.poll(now), 7, cost, 910, "2026-03-01T10:01:00Z", false);

    // A new prompt opens a new turn.
    appendFile(claudeFile, userLine("2026-03-01T10:02:00Z", json::array({{{"type", "text"}, {"text", "Ship it"}}})));
    s = tracker.poll(now);
    expectTurn(s, 0, 0, 0, "2026-03-01T10:02:00Z", true);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:02:00Z"));
    // An unpriced model still counts, at no cost; a line without a readable time
    // takes `now`.
    appendFile(claudeFile, assistantLine("req_H", "soon", "claude-unknown-9", {100, 0, 0, 40}, nullptr));
    s = tracker.poll(now);
    expectTurn(s, 1, 0, 40, "2026-03-01T10:02:00Z", true);
    EXPECT_EQ(s.lastActivity, now);
}

// A response streams as several lines with one request id; followed line by
// line, the turn comes out as a whole read of the finished logs finds it.
TEST_F(LiveTurnTest, ClaudeStreamedLinesCountAsAWholeReadCountsThem) {
    writeFile(claudeFile, "");
    fs::remove_all(subagents());
    auto tracker = claudeTracker();
    const fs::path sub = subagents() / "agent-7a6b5c4d.jsonl";
    struct Step {
        bool toSubagent;
        std::string line;
    };
    const Step steps[] = {
        {false, userLine("2026-03-01T10:05:00Z", "Now write the tests")},
        {false, assistantLine("req_D", "2026-03-01T10:05:03Z", kSonnet, {3, 12000, 1500, 8}, nullptr)},
        {false, assistantLine("req_D", "2026-03-01T10:05:04Z", kSonnet, {3, 12000, 1500, 8}, nullptr)},
        {false, assistantLine("req_D", "2026-03-01T10:05:07Z", kSonnet, {3, 12000, 1500, 412}, "tool_use")},
        {true, userLine("2026-03-01T10:05:08Z", "Find the test helpers", true)},
        {true, assistantLine("req_S", "2026-03-01T10:05:09Z", kHaiku, {400, 0, 0, 10}, nullptr, true)},
        // A sub-agent line repeating the main request raises it, adds none.
        {true, assistantLine("req_D", "2026-03-01T10:05:09Z", kSonnet, {3, 12000, 1500, 500}, nullptr, true)},
        {true, assistantLine("req_S", "2026-03-01T10:05:10Z", kHaiku, {400, 0, 0, 60}, "end_turn", true)},
        {false, userLine("2026-03-01T10:05:11Z",
                         json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}}))},
        {false, assistantLine("req_E", "2026-03-01T10:05:14Z", kSonnet, {6, 13500, 380, 8}, nullptr)},
        {false, assistantLine("req_E", "2026-03-01T10:05:19Z", kSonnet, {6, 13500, 380, 95}, "end_turn")},
    };
    for (const Step& step : steps) {
        if (step.toSubagent && !fs::exists(sub)) writeFile(sub, step.line);
        else appendFile(step.toSubagent ? sub : claudeFile, step.line);
        tracker.poll(now);
    }
    const TurnSnapshot followed = tracker.poll(now);
    const TurnSnapshot whole = claudeTracker().poll(now);
    EXPECT_EQ(followed.requests, 3);
    EXPECT_EQ(followed.outputTokens, 500 + 60 + 95);
    EXPECT_EQ(followed.requests, whole.requests);
    EXPECT_EQ(followed.outputTokens, whole.outputTokens);
    EXPECT_NEAR(followed.cost, whole.cost, 1e-12);
    EXPECT_EQ(followed.lastActivity, whole.lastActivity);
    EXPECT_EQ(followed.reportedWorking, false);
}

// The user's interrupt (Esc) ends a turn with no stop reason and no Stop hook:
// the interrupted turn, with its requests and cost, is the one that finished,
// and what follows up to the next prompt still belongs to it.
TEST_F(LiveTurnTest, ClaudeInterruptEndsTheTurnItFallsIn) {
    // Lines: 0 noise, 1 an interrupt, 2 prompt, 3 request (Read), 4 its result,
    // 5 request (Edit), 6 its rejection, 7 the interrupt, 8 a response, 9 the
    // next prompt, 10 its response.
    std::vector<std::string> lines;
    {
        const std::string text = TestSupport::readFile(
            TestSupport::fixture("claude/projects/-home-dev-checkout/3f9b2c71-8d4e-4a6f-b0c2-5e7d1a9f4b36.jsonl"));
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at) + 1;
            lines.push_back(text.substr(at, end - at));
            at = end;
        }
    }
    ASSERT_EQ(lines.size(), 11u);
    const auto upTo = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += lines[i];
        return out;
    };
    constexpr double r1 = 9 + 7500 + 3600 + 1200, r2 = 3 + 1125 + 4200 + 2250, r3 = 6 + 375 + 4290 + 300,
                     r4 = 9 + 1500 + 4320 + 900;
    const Time interrupted = at("2026-03-02T09:00:40Z");
    fs::remove_all(subagents());

    // Followed line by line.
    writeFile(claudeFile, upTo(6));
    auto tracker = claudeTracker();
    TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 2, r1 + r2, 230, "2026-03-02T09:00:10Z", std::nullopt);
    EXPECT_EQ(s.interruptedAt, at("2026-03-02T09:00:00Z")) << "the interrupt that opens the log";
    appendFile(claudeFile, lines[6] + lines[7]);
    s = tracker.poll(now);
    expectTurn(s, 2, r1 + r2, 230, "2026-03-02T09:00:10Z", false);
    EXPECT_EQ(s.interruptedAt, interrupted);
    EXPECT_EQ(s.lastActivity, at("2026-03-02T09:00:21Z"));
    appendFile(claudeFile, lines[8]);
    expectTurn(tracker.poll(now), 3, r1 + r2 + r3, 250, "2026-03-02T09:00:10Z", false);
    appendFile(claudeFile, lines[9]);
    s = tracker.poll(now);
    expectTurn(s, 0, 0, 0, "2026-03-02T09:01:30Z", true);
    EXPECT_EQ(s.interruptedAt, interrupted);
    appendFile(claudeFile, lines[10]);
    expectTurn(tracker.poll(now), 1, r4, 60, "2026-03-02T09:01:30Z", false);

    // Made after the interrupt, or after a replaced log is read anew.
    struct Case {
        const char* name;
        std::size_t lines;
        std::int64_t requests;
        double cost;
        const char* startedAt;
        std::optional<bool> working;
    };
    const Case cases[] = {
        {"right after the interrupt", 8, 2, r1 + r2, "2026-03-02T09:00:10Z", false},
        {"after the response that followed it", 9, 3, r1 + r2 + r3, "2026-03-02T09:00:10Z", false},
        {"after the next prompt's response, which ended its turn", 11, 1, r4, "2026-03-02T09:01:30Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(claudeFile, upTo(c.lines));
        auto made = claudeTracker();
        s = made.poll(now);
        expectTurn(s, c.requests, c.cost, s.outputTokens, c.startedAt, c.working);
        EXPECT_EQ(s.interruptedAt, interrupted);
        replace(claudeFile, upTo(8));
        s = made.poll(now);
        expectTurn(s, 2, r1 + r2, 230, "2026-03-02T09:00:10Z", false);
        EXPECT_EQ(s.interruptedAt, interrupted);
    }
}

TEST_F(LiveTurnTest, ClaudeLineCutAtCreation) {
    struct Case {
        const char* name;
        std::string tail;  // appended before the tracker is made
        std::string rest;  // appended afterwards
        std::int64_t requests;
        double cost;
        std::optional<bool> working;
    };
    const std::string d = assistantLine("req_D", "2026-03-01T10:01:20Z", kSonnet, {1, 3000, 0, 50}, "tool_use");
    const std::string prompt = userLine("2026-03-01T10:02:00Z", "Ship it");
    const Case cases[] = {
        {"half a request", d.substr(0, 100), d.substr(100), 4, kClaudeTurn + 1653, true},
        {"request without its line feed", d.substr(0, d.size() - 1), "\n", 4, kClaudeTurn + 1653, true},
        {"prompt without its line feed", prompt.substr(0, prompt.size() - 1), "\n", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = TestSupport::readFile(claudeFile);
        appendFile(claudeFile, c.tail);
        auto tracker = claudeTracker();
        appendFile(claudeFile, c.rest);
        const TurnSnapshot s = tracker.poll(now);
        EXPECT_EQ(s.requests, c.requests);
        EXPECT_NEAR(s.cost, c.cost * kMicro, 1e-12);
        EXPECT_EQ(s.reportedWorking, c.working);
        EXPECT_EQ(tracker.poll(now), s);
        writeFile(claudeFile, original);
    }
}

// A tracker made between the user's prompt and its first reply starts the turn
// at that prompt, with nothing spent yet; the replies that follow are all it
// counts. An interrupt is no prompt: a prompt before it still opens the turn.
TEST_F(LiveTurnTest, CreationStartsAtTheLatestPromptAnsweredOrNot) {
    const json interrupt = json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}});
    const std::string prompt = userLine("2026-03-01T10:05:00Z", "Add tests");
    const std::string claudeReply =
        assistantLine("req_D", "2026-03-01T10:05:03Z", kSonnet, {1, 3000, 0, 50}, "tool_use");
    const std::string userMessage =
        codexLine("2026-03-01T10:05:00Z", "event_msg", {{"type", "task_started"}}) +
        codexLine("2026-03-01T10:05:00.100Z", "response_item",
                  {{"type", "message"}, {"role", "user"},
                   {"content", json::array({{{"type", "input_text"}, {"text", "Add a metrics endpoint"}}})}});
    const std::string codexReply = tokenCount("2026-03-01T10:05:04Z", 3600, 400, 0, 200);
    constexpr double d = 3 + 900 + 750, e = 500 + 2000, codexTurn = 5750;

    struct Case {
        const char* name;
        Agent agent;
        std::string before;  // appended before the tracker is made
        std::string reply;   // appended afterwards
        std::int64_t requests;
        double cost;
        const char* startedAt;
        std::optional<bool> working;
        std::int64_t requestsAfter;
        double costAfter;
        std::optional<bool> workingAfter;
    };
    const Case cases[] = {
        {"prompt with replies", Agent::claudeCode, "", claudeReply, 3, kClaudeTurn, "2026-03-01T10:01:00Z",
         std::nullopt, 4, kClaudeTurn + d, true},
        {"prompt without a reply yet", Agent::claudeCode, prompt, claudeReply, 0, 0, "2026-03-01T10:05:00Z",
         std::nullopt, 1, d, true},
        {"prompt, then an interrupt before any reply", Agent::claudeCode,
         prompt + userLine("2026-03-01T10:05:02Z", interrupt), claudeReply, 0, 0, "2026-03-01T10:05:00Z", false, 1, d,
         false},
        {"replies, then an interrupt", Agent::claudeCode, userLine("2026-03-01T10:01:30Z", interrupt), claudeReply, 3,
         kClaudeTurn, "2026-03-01T10:01:00Z", false, 4, kClaudeTurn + d, false},
        {"prompt line without a readable time", Agent::claudeCode,
         userLine("not a time", "Add tests"), claudeReply, 0, 0, "2026-03-01T12:00:00Z", std::nullopt, 1, d, true},
        {"rollout with token counts after its last user message", Agent::codex, "", codexReply, 1, codexTurn,
         "2026-03-01T10:01:04Z", std::nullopt, 2, codexTurn + e, std::nullopt},
        {"rollout ending in a user message", Agent::codex, userMessage, codexReply, 0, 0, "2026-03-01T10:05:00.100Z",
         std::nullopt, 1, e, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path& file = c.agent == Agent::codex ? codexFile : claudeFile;
        const std::string original = TestSupport::readFile(file);
        appendFile(file, c.before);
        auto tracker = c.agent == Agent::codex ? codexTracker() : claudeTracker();
        TurnSnapshot s = tracker.poll(now);
        expectTurn(s, c.requests, c.cost, s.outputTokens, c.startedAt, c.working);
        EXPECT_GE(s.lastActivity, s.startedAt);
        appendFile(file, c.reply);
        s = tracker.poll(now);
        expectTurn(s, c.requestsAfter, c.costAfter, s.outputTokens, c.startedAt, c.workingAfter);
        writeFile(file, original);
    }
}

TEST_F(LiveTurnTest, ClaudeTruncatedReplacedOrDeletedLog) {
    const std::string fresh = userLine("2026-03-01T11:00:00Z", "Start over") +
                              assistantLine("req_X", "2026-03-01T11:00:03Z", kSonnet, {10, 0, 0, 10}, "end_turn");
    const std::string original = TestSupport::readFile(claudeFile);
    // A half line is pending when the file changes under the tracker: it must not
    // be glued to what the file holds afterwards.
    const std::string half = assistantLine("req_D", "2026-03-01T10:01:20Z", kSonnet, {1, 3000, 0, 50}, "tool_use")
                                 .substr(0, 120);

    {
        SCOPED_TRACE("truncated and rewritten");
        auto tracker = claudeTracker();
        appendFile(claudeFile, half);
        tracker.poll(now);
        writeFile(claudeFile, fresh);
        // What the log holds now also says whether the agent works.
        const TurnSnapshot s = tracker.poll(now);
        expectTurn(s, 1, 30 + 150, 10, "2026-03-01T11:00:00Z", false);
        EXPECT_EQ(tracker.poll(now), s);
        appendFile(claudeFile, assistantLine("req_Y", "2026-03-01T11:00:09Z", kSonnet, {10, 0, 0, 10}, "tool_use"));
        expectTurn(tracker.poll(now), 2, 2 * 180, 20, "2026-03-01T11:00:00Z", true);
    }
    {
        SCOPED_TRACE("replaced by a longer copy");
        writeFile(claudeFile, original);
        auto tracker = claudeTracker();
        appendFile(claudeFile, half);
        tracker.poll(now);
        // Requests already counted are found again in the new file, not dropped
        // and not counted twice.
        replace(claudeFile,
                original + assistantLine("req_Y", "2026-03-01T10:01:30Z", kSonnet, {10, 0, 0, 10}, "end_turn"));
        const TurnSnapshot s = tracker.poll(now);
        expectTurn(s, 4, kClaudeTurn + 180, 710, "2026-03-01T10:01:00Z", false);
        EXPECT_EQ(tracker.poll(now), s);
    }
    {
        SCOPED_TRACE("replaced by a log in which the working turn ended");
        writeFile(claudeFile, original);
        auto tracker = claudeTracker();
        const std::string d = assistantLine("req_D", "2026-03-01T10:01:20Z", kSonnet, {1, 3000, 0, 50}, "tool_use");
        appendFile(claudeFile, d);
        expectTurn(tracker.poll(now), 4, kClaudeTurn + 1653, 750, "2026-03-01T10:01:00Z", true);
        // The new log streams D's last line and then ends the turn.
        replace(claudeFile,
                original + d +
                    assistantLine("req_D", "2026-03-01T10:01:22Z", kSonnet, {1, 3000, 0, 90}, "tool_use") +
                    userLine("2026-03-01T10:01:23Z",
                             json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}})) +
                    assistantLine("req_Y", "2026-03-01T10:01:30Z", kSonnet, {10, 0, 0, 10}, "end_turn"));
        const TurnSnapshot s = tracker.poll(now);
        expectTurn(s, 5, kClaudeTurn + 1653 + 40 * 15 + 180, 800, "2026-03-01T10:01:00Z", false);
        EXPECT_EQ(tracker.poll(now), s);
    }
    {
        SCOPED_TRACE("deleted, then made anew");
        writeFile(claudeFile, original);
        auto tracker = claudeTracker();
        const TurnSnapshot before = tracker.poll(now);
        fs::remove(claudeFile);
        EXPECT_EQ(tracker.poll(now), before);
        writeFile(claudeFile, original + fresh);
        expectTurn(tracker.poll(now), 1, 180, 10, "2026-03-01T11:00:00Z", false);
    }
    {
        SCOPED_TRACE("sub-agent transcript truncated");
        writeFile(claudeFile, original);
        auto tracker = claudeTracker();
        const fs::path sub = subagents() / "agent-5e1f2a3b.jsonl";
        const std::string subOriginal = TestSupport::readFile(sub);
        writeFile(sub, subOriginal.substr(0, subOriginal.find('\n') + 1));
        // S1 is gone from the sub-agent's log, so it no longer counts; the main
        // log's last request stopped for a tool.
        expectTurn(tracker.poll(now), 2, 3330 + 5106, 500, "2026-03-01T10:01:00Z", true);
        appendFile(sub, assistantLine("req_S2", "2026-03-01T10:01:50Z", kHaiku, {1000, 0, 0, 200}, "end_turn", true));
        expectTurn(tracker.poll(now), 3, 3330 + 5106 + 2000, 700, "2026-03-01T10:01:00Z", true);
    }
}

TEST_F(LiveTurnTest, GarbageAndOverlongLines) {
    auto tracker = claudeTracker(512);
    const TurnSnapshot before = tracker.poll(now);
    appendFile(claudeFile,
               "not json\n[1,2]\n\n{\"type\":7}\n{\"type\":\"assistant\"}\n"
               "{\"type\":\"assistant\",\"message\":{\"model\":\"<synthetic>\",\"usage\":{}}}\n"
               "{\"type\":\"user\",\"message\":\"Ship it\"}\n\xff\xfe{\n");
    EXPECT_EQ(tracker.poll(now), before);

    // A line that outgrows the cap while it waits for its line feed is dropped
    // whole; the line after it is read normally.
    const std::string big = assistantLine("req_Big", "2026-03-01T10:01:20Z", kSonnet, {1, 0, 0, 1000}, "tool_use",
                                          false, std::string(2000, 'x'));
    appendFile(claudeFile, big.substr(0, 400));
    EXPECT_EQ(tracker.poll(now), before);
    appendFile(claudeFile, big.substr(400, 400));
    EXPECT_EQ(tracker.poll(now), before);
    appendFile(claudeFile, big.substr(800) +
                               assistantLine("req_Small", "2026-03-01T10:01:30Z", kSonnet, {1, 0, 0, 10}, "end_turn"));
    const TurnSnapshot s = tracker.poll(now);
    EXPECT_EQ(s.requests, before.requests + 1);
    EXPECT_EQ(s.outputTokens, before.outputTokens + 10);
    EXPECT_EQ(s.reportedWorking, false);

    // Counts beyond 64 bits: the request counts, clamped (below zero: zero).
    std::string huge = assistantLine("req_Huge", "2026-03-01T10:01:40Z", kSonnet, {1, 0, 0, 7}, "end_turn");
    huge.replace(huge.find(R"("output_tokens":7)"), 17, R"("output_tokens":18446744073709551616)");
    huge.replace(huge.find(R"("input_tokens":1)"), 16, R"("input_tokens":-9223372036854775809)");
    appendFile(claudeFile, huge);
    const TurnSnapshot h = tracker.poll(now);
    EXPECT_EQ(h.requests, s.requests + 1);
    EXPECT_EQ(h.outputTokens, INT64_MAX);
    EXPECT_GT(h.cost, s.cost);
}

// The fixture's current turn: one token-count request of gpt-5 (5750).
TEST_F(LiveTurnTest, CodexFollowsTokenCountEvents) {
    auto tracker = codexTracker();
    EXPECT_EQ(tracker.sessionId(), kCodexSession);
    TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 1, 5750, 500, "2026-03-01T10:01:04Z", std::nullopt);
    EXPECT_EQ(s.agent, Agent::codex);

    // A repeated running total (a rate-limit update) is no new request.
    appendFile(codexFile, tokenCount("2026-03-01T10:01:05Z", 3000, 1500, 1000, 500));
    EXPECT_EQ(tracker.poll(now), s);
    appendFile(codexFile, tokenCount("2026-03-01T10:01:10Z", 3600, 400, 0, 200));
    double cost = 5750 + 500 + 2000;
    expectTurn(tracker.poll(now), 2, cost, 700, "2026-03-01T10:01:04Z", std::nullopt);

    // A new turn context changes the model the next requests are priced with.
    appendFile(codexFile, codexLine("2026-03-01T10:01:15Z", "turn_context", {{"model", "gpt-5-mini"}}) +
                              tokenCount("2026-03-01T10:01:20Z", 4000, 200, 0, 200));
    cost += 50 + 400;
    expectTurn(tracker.poll(now), 3, cost, 900, "2026-03-01T10:01:04Z", std::nullopt);

    const std::string next = tokenCount("2026-03-01T10:01:25Z", 4500, 300, 0, 200);
    appendFile(codexFile, next.substr(0, 60));
    expectTurn(tracker.poll(now), 3, cost, 900, "2026-03-01T10:01:04Z", std::nullopt);
    appendFile(codexFile, next.substr(60));
    cost += 75 + 400;
    expectTurn(tracker.poll(now), 4, cost, 1100, "2026-03-01T10:01:04Z", std::nullopt);

    appendFile(codexFile, codexLine("2026-03-01T10:01:30Z", "event_msg", {{"type", "task_complete"}}));
    s = tracker.poll(now);
    expectTurn(s, 4, cost, 1100, "2026-03-01T10:01:04Z", false);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:01:30Z"));

    appendFile(codexFile, codexLine("2026-03-01T10:02:00Z", "event_msg", {{"type", "task_started"}}) +
                              tokenCount("2026-03-01T10:02:04Z", 5000, 100, 0, 100));
    expectTurn(tracker.poll(now), 1, 25 + 200, 100, "2026-03-01T10:02:00Z", true);

    // Replaced by another file: the turn is found again in what it holds now.
    replace(codexFile,
            codexLine("2026-03-01T11:00:00Z", "session_meta", {{"id", kCodexSession}, {"cwd", "/srv/api"}}) +
                codexLine("2026-03-01T11:00:00Z", "turn_context", {{"model", "gpt-5"}}) +
                codexLine("2026-03-01T11:00:01Z", "response_item",
                          {{"type", "message"}, {"role", "user"},
                           {"content", json::array({{{"type", "input_text"}, {"text", "Again"}}})}}) +
                tokenCount("2026-03-01T11:00:04Z", 200, 100, 0, 100));
    // The new rollout says nothing of a task started or done; its user message opened its turn.
    expectTurn(tracker.poll(now), 1, 125 + 1000, 100, "2026-03-01T11:00:04Z", true);
    appendFile(codexFile, codexLine("2026-03-01T11:00:05Z", "event_msg", {{"type", "task_complete"}}));
    replace(codexFile, TestSupport::readFile(codexFile));
    expectTurn(tracker.poll(now), 1, 125 + 1000, 100, "2026-03-01T11:00:04Z", false);
}

TEST_F(LiveTurnTest, CodexPerResponseRecordsOutrankTokenCounts) {
    auto tracker = codexTracker();
    appendFile(codexFile, tokenCount("2026-03-01T10:01:10Z", 3600, 400, 0, 200));
    EXPECT_EQ(tracker.poll(now).requests, 2);

    // The first record turns the rollout into one that states usage per response:
    // the token-count requests of the turn are taken back, later events ignored.
    appendFile(codexFile, usageRecord("2026-03-01T10:01:20Z", "resp_1", 1000, 100) +
                              tokenCount("2026-03-01T10:01:21Z", 4700, 1000, 0, 100) +
                              usageRecord("2026-03-01T10:01:22Z", "resp_1", 1000, 100));
    expectTurn(tracker.poll(now), 1, 1250 + 1000, 100, "2026-03-01T10:01:04Z", std::nullopt);
}

TEST_F(LiveTurnTest, CodexRolloutStatingRecordsFromTheStart) {
    writeFile(codexFile,
              codexLine("2026-03-01T10:00:00Z", "session_meta", {{"id", kCodexSession}, {"cwd", "/srv/api"}}) +
                  usageRecord("2026-03-01T10:00:02Z", "resp_0", 100, 10));
    auto tracker = codexTracker();
    // Before any turn context the model is the one of the last request read, here
    // "unknown": no price, but the request counts.
    expectTurn(tracker.poll(now), 1, 0, 10, "2026-03-01T10:00:02Z", std::nullopt);
    appendFile(codexFile, tokenCount("2026-03-01T10:00:03Z", 110, 100, 0, 10) +
                              codexLine("2026-03-01T10:00:04Z", "turn_context", {{"model", "gpt-5"}}) +
                              usageRecord("2026-03-01T10:00:05Z", "resp_1", 1000, 100) +
                              usageRecord("2026-03-01T10:00:06Z", "resp_0", 100, 10));
    expectTurn(tracker.poll(now), 2, 1250 + 1000, 110, "2026-03-01T10:00:02Z", std::nullopt);
}

// A fork's rollout begins with a copy of its parent's history; the tracker
// counts the turn the fork itself is in, read as the store reads it.
TEST_F(LiveTurnTest, CodexForkCountsOnlyItsOwnTurn) {
    const fs::path day = home / ".codex/sessions/2026/01/12";
    fs::copy(TestSupport::fixture("codex/forks"), home / ".codex/sessions", fs::copy_options::recursive);
    const auto rollout = [&](std::string_view id) {
        for (const auto& entry : fs::directory_iterator(day))
            if (entry.path().stem().string().ends_with(id)) return entry.path();
        return fs::path();
    };

    // A sub-agent whose first answer came within a second of its creation: its
    // parent's rollout tells that answer from the copy.
    const fs::path subAgent = rollout("019bb230-3c4d-7e5f-9a0b-1c2d3e4f5a6b");
    LiveTurnTracker spawned(CodexReader().readSession(subAgent), testPrices(), now);
    EXPECT_EQ(spawned.sessionId(), "019bb230-3c4d-7e5f-9a0b-1c2d3e4f5a6b");
    TurnSnapshot s = spawned.poll(now);
    EXPECT_EQ(s.requests, 2);
    EXPECT_EQ(s.outputTokens, 90 + 640);
    EXPECT_EQ(s.startedAt, at("2026-01-12T10:30:13.180Z"));

    // A fork followed from the moment it holds only the copy: what it adds is its own.
    const fs::path fork = rollout("019bb1f4-2d6c-7a90-b3e1-6f7a8b9c0d1e");
    const std::string all = TestSupport::readFile(fork);
    const std::size_t own = all.rfind('\n', all.find("2026-01-12T09:41:02")) + 1;
    writeFile(fork, all.substr(0, own));
    LiveTurnTracker tracker(CodexReader().readSession(fork), testPrices(), now);
    EXPECT_EQ(tracker.sessionId(), "019bb1f4-2d6c-7a90-b3e1-6f7a8b9c0d1e");
    EXPECT_EQ(tracker.poll(now).requests, 0);
    appendFile(fork, all.substr(own));
    s = tracker.poll(now);
    EXPECT_EQ(s.requests, 2);
    EXPECT_EQ(s.outputTokens, 700 + 300);
    EXPECT_EQ(s.startedAt, at("2026-01-12T09:41:02.730Z"));
    EXPECT_EQ(s.reportedWorking, false);
}

// Followed line by line from an empty file, a rollout that states usage only
// through token-count events gives the requests that the reader finds in it.
TEST_F(LiveTurnTest, CodexTokenCountsCountedAsTheReaderCountsThem) {
    writeFile(codexFile, "");
    auto tracker = codexTracker();
    const std::string rollout =
        TestSupport::readFile(TestSupport::fixture("codex/rollout-2025-09-02T08-00-00-counts.jsonl"));
    std::size_t start = 0;
    while (start < rollout.size()) {
        const std::size_t end = rollout.find('\n', start);
        appendFile(codexFile, rollout.substr(start, end - start + 1));
        tracker.poll(now);
        start = end + 1;
    }
    const SessionData session = CodexReader(std::vector<fs::path>{}).readSession(codexFile);
    const auto prices = testPrices();
    double cost = 0;
    std::int64_t output = 0;
    for (const APIRequest& r : session.main) {
        cost += prices->cost(r.usage, r.model, r.fast, r.usResidency)->total();
        output += r.usage.output;
    }
    const TurnSnapshot s = tracker.poll(now);
    ASSERT_EQ(session.main.size(), 2u);
    EXPECT_EQ(s.requests, 2);
    EXPECT_EQ(s.outputTokens, output);
    EXPECT_NEAR(s.cost, cost, 1e-12);
    EXPECT_EQ(s.reportedWorking, false);
}

// A log whose last word ended the turn (no prompt after it) gives a tracker
// that is not working from the start; any other last word leaves the flag to
// the log's next line.
TEST_F(LiveTurnTest, CreationOnAFinishedTurnIsNotWorking) {
    const std::string ended =
        assistantLine("req_D", "2026-03-01T10:01:20Z", kSonnet, {1, 3000, 0, 50}, "end_turn") +
        line(json{{"type", "system"}, {"subtype", "turn_duration"}, {"durationMs", 16000},
                  {"timestamp", "2026-03-01T10:01:21Z"}, {"isSidechain", false}}) +
        line(json{{"type", "file-history-snapshot"}, {"messageId", "m"}, {"snapshot", json::object()}});
    struct Case {
        const char* name;
        Agent agent;
        std::string appended;
        std::optional<bool> working;
    };
    const Case cases[] = {
        {"ended, then bookkeeping lines", Agent::claudeCode, ended, false},
        {"ended, then a line being written", Agent::claudeCode, ended + "{\"type\":\"user\",\"mess", false},
        {"still using tools", Agent::claudeCode, "", std::nullopt},
        {"ended in a side chain only", Agent::claudeCode,
         assistantLine("req_S", "2026-03-01T10:01:20Z", kSonnet, {1, 0, 0, 5}, "end_turn", true), std::nullopt},
        {"ended, then a new prompt", Agent::claudeCode, ended + userLine("2026-03-01T10:02:00Z", "Next"),
         std::nullopt},
        {"rollout whose task completed", Agent::codex,
         codexLine("2026-03-01T10:01:30Z", "event_msg", {{"type", "task_complete"}}), false},
        {"rollout still in its task", Agent::codex, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path& file = c.agent == Agent::codex ? codexFile : claudeFile;
        const std::string original = TestSupport::readFile(file);
        appendFile(file, c.appended);
        auto tracker = c.agent == Agent::codex ? codexTracker() : claudeTracker();
        EXPECT_EQ(tracker.poll(now).reportedWorking, c.working);
        writeFile(file, original);
    }
}

// Rollouts that write no "task_started": the user's message opens the turn, so
// each turn counts only the requests that followed its own message.
TEST_F(LiveTurnTest, CodexUserMessageOpensATurnWithoutTaskEvents) {
    const auto userMessage = [](const char* time, const char* text) {
        return codexLine(time, "response_item",
                         {{"type", "message"}, {"role", "user"},
                          {"content", json::array({{{"type", "input_text"}, {"text", text}}})}});
    };
    writeFile(codexFile,
              codexLine("2026-03-01T10:00:00Z", "session_meta", {{"id", kCodexSession}, {"cwd", "/srv/api"}}) +
                  codexLine("2026-03-01T10:00:00Z", "turn_context", {{"model", "gpt-5"}}) +
                  userMessage("2026-03-01T10:00:01Z", "Turn A") + usageRecord("2026-03-01T10:00:03Z", "resp_a1", 1000, 100) +
                  usageRecord("2026-03-01T10:00:05Z", "resp_a2", 2000, 100));
    auto tracker = codexTracker();
    expectTurn(tracker.poll(now), 2, 1250 + 1000 + 2500 + 1000, 200, "2026-03-01T10:00:03Z", std::nullopt);

    // Turn B: its message, then its one request.
    appendFile(codexFile, userMessage("2026-03-01T10:01:00Z", "Turn B"));
    TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 0, 0, 0, "2026-03-01T10:01:00Z", true);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:01:00Z"));
    appendFile(codexFile, usageRecord("2026-03-01T10:01:02Z", "resp_b1", 4000, 200));
    expectTurn(tracker.poll(now), 1, 5000 + 2000, 200, "2026-03-01T10:01:00Z", true);

    // Turn C, message and requests in one write; a repeat of B's request is no new one.
    appendFile(codexFile, userMessage("2026-03-01T10:02:00Z", "Turn C") +
                              usageRecord("2026-03-01T10:02:02Z", "resp_c1", 1000, 100) +
                              usageRecord("2026-03-01T10:02:03Z", "resp_b1", 4000, 200) +
                              usageRecord("2026-03-01T10:02:04Z", "resp_c2", 1000, 100));
    expectTurn(tracker.poll(now), 2, 2 * (1250 + 1000), 200, "2026-03-01T10:02:00Z", true);

    // The same rollout read whole gives that last turn too.
    const SessionData whole = CodexReader(std::vector<fs::path>{}).readSession(codexFile);
    LiveTurnTracker fresh(whole, testPrices(), now);
    expectTurn(fresh.poll(now), 2, 2 * (1250 + 1000), 200, "2026-03-01T10:02:02Z", std::nullopt);
}

// Stands in for OpenCode: writes its rows into either table generation.
class OpenCodeWriter {
public:
    OpenCodeWriter(const fs::path& file, bool wal, bool newer) : newer_(newer) {
        fs::create_directories(file.parent_path());
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot create " << file;
        exec(wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
        exec(TestSupport::readFile(TestSupport::fixture(newer ? "opencode/schema-v2.sql" : "opencode/schema-v1.sql")));
    }
    ~OpenCodeWriter() { sqlite3_close(db_); }
    OpenCodeWriter(const OpenCodeWriter&) = delete;
    OpenCodeWriter& operator=(const OpenCodeWriter&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err << "\n" << sql;
        sqlite3_free(err);
    }
    void user(const std::string& id, std::int64_t ms) {
        json data{{"id", id}, {"sessionID", session}, {"time", {{"created", ms}}}, {"agent", "build"}};
        if (!newer_) data["role"] = "user";
        insert(id, "user", ms, data);
    }
    // An assistant message as OpenCode first writes it (no tokens yet) or once its step ended.
    void assistant(const std::string& id, std::int64_t ms, std::int64_t input, std::int64_t output, double cost) {
        insert(id, "assistant", ms, assistantData(id, ms, input, output, cost));
    }
    void update(const std::string& id, std::int64_t ms, std::int64_t input, std::int64_t output, double cost) {
        exec(std::string("UPDATE ") + (newer_ ? "session_message" : "message") + " SET data = '" +
             assistantData(id, ms, input, output, cost).dump() + "' WHERE id = '" + id + "';");
    }

    std::string session = "ses_live";

private:
    json assistantData(const std::string& id, std::int64_t ms, std::int64_t input, std::int64_t output,
                       double cost) const {
        json data{{"id", id},
                  {"sessionID", session},
                  {"time", {{"created", ms}}},
                  {"path", {{"cwd", "/home/dev/api"}, {"root", "/home/dev/api"}}},
                  {"cost", cost},
                  {"tokens", {{"input", input}, {"output", output}, {"reasoning", 0}, {"cache", {{"read", 0}, {"write", 0}}}}}};
        if (newer_) {
            data["model"] = {{"id", "mystery-model"}, {"providerID", "x"}};
        } else {
            data["role"] = "assistant";
            data["modelID"] = "mystery-model";
        }
        return data;
    }
    void insert(const std::string& id, const char* role, std::int64_t ms, const json& data) {
        const std::string text = data.dump();
        if (newer_)
            exec("INSERT INTO session_message VALUES ('" + id + "', '" + session + "', '" + role + "', " +
                 std::to_string(++seq_) + ", " + std::to_string(ms) + ", " + std::to_string(ms) + ", '" + text + "');");
        else
            exec("INSERT INTO message VALUES ('" + id + "', '" + session + "', " + std::to_string(ms) + ", " +
                 std::to_string(ms) + ", '" + text + "');");
    }

    sqlite3* db_ = nullptr;
    bool newer_;
    int seq_ = 0;
};

std::int64_t msOf(const char* iso) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at(iso).time_since_epoch()).count();
}

// OpenCode writes a database, not a log: the tracker follows the session's
// rows, so after every write the turn is what the rows written so far say,
// and a writer holding its lock neither ends the turn nor stops it for good.
TEST(LiveTurn, OpenCodeTurnFollowsTheDatabaseAsItIsWritten) {
    struct Case {
        const char* name;
        bool wal, newer;
    };
    for (const Case c : {Case{"rollback journal", false, false}, Case{"write-ahead log", true, false},
                         Case{"newer tables, write-ahead log", true, true}}) {
        SCOPED_TRACE(c.name);
        TestSupport::ScopedHome home;
        const fs::path file = home / ".local/share/opencode/opencode.db";
        OpenCodeWriter w(file, c.wal, c.newer);
        const Time now = at("2026-03-01T12:00:00Z");
        const std::int64_t t0 = msOf("2026-03-01T10:00:00Z");
        w.user("msg_001", t0);
        w.assistant("msg_002", t0 + 1000, 100, 10, 0.5);  // the turn before
        w.user("msg_003", t0 + 60000);
        w.assistant("msg_004", t0 + 61000, 100, 10, 0.01);

        SessionData session;
        for (SessionData& s : OpenCodeReader().readSessions())
            if (s.id == w.session) session = std::move(s);
        ASSERT_EQ(session.main.size(), 2u);
        LiveTurnTracker tracker(session, testPrices(), now);
        double cost = 0.01;
        std::int64_t requests = 1, output = 10;
        TurnSnapshot s = tracker.poll(now);
        EXPECT_EQ(s.sessionId, "ses_live");
        EXPECT_EQ(s.agent, Agent::opencode);
        expectTurn(s, requests, cost / kMicro, output, "2026-03-01T10:01:00Z", std::nullopt);

        // A request every few seconds; each poll sees what has been written.
        std::int64_t t = t0 + 61000;
        for (int k = 5; k < 10; ++k) {
            t += 2500;
            w.assistant("msg_00" + std::to_string(k), t, 100, 10, 0.01 * k);
            cost += 0.01 * k;
            ++requests;
            output += 10;
            s = tracker.poll(now);
            expectTurn(s, requests, cost / kMicro, output, "2026-03-01T10:01:00Z", std::nullopt);
            EXPECT_EQ(s.lastActivity, Time(std::chrono::milliseconds(t)));
        }
        // A step's message is written before its tokens are known, and updated after.
        t += 2500;
        w.assistant("msg_010", t, 0, 0, 0);
        EXPECT_EQ(tracker.poll(now), s);
        w.update("msg_010", t, 200, 20, 0.25);
        cost += 0.25;
        s = tracker.poll(now);
        expectTurn(s, ++requests, cost / kMicro, output += 20, "2026-03-01T10:01:00Z", std::nullopt);
        w.update("msg_010", t, 300, 30, 0.5);
        cost += 0.25;
        s = tracker.poll(now);
        expectTurn(s, requests, cost / kMicro, output += 10, "2026-03-01T10:01:00Z", std::nullopt);

        // The writer holds its lock: the turn stays as it was, still going, and
        // follows again once the lock is let go.
        w.exec("BEGIN EXCLUSIVE;");
        w.assistant("msg_011", t + 2500, 100, 10, 0.125);
        EXPECT_EQ(tracker.poll(now), s);
        EXPECT_EQ(tracker.poll(now), s);
        w.exec("COMMIT;");
        cost += 0.125;
        s = tracker.poll(now);
        expectTurn(s, ++requests, cost / kMicro, output += 10, "2026-03-01T10:01:00Z", std::nullopt);
        EXPECT_EQ(s.lastActivity, Time(std::chrono::milliseconds(t + 2500)));

        // The user's next message opens the next turn, with nothing spent yet.
        w.user("msg_012", t + 10000);
        s = tracker.poll(now);
        expectTurn(s, 0, 0, 0, "2026-03-01T10:01:26Z", std::nullopt);
        EXPECT_EQ(s.lastActivity, s.startedAt);
        w.assistant("msg_013", t + 11000, 100, 10, 0.03);
        expectTurn(tracker.poll(now), 1, 0.03 / kMicro, 10, "2026-03-01T10:01:26Z", std::nullopt);
    }
}

TEST(LiveTurn, OpenCodeSessionWhoseDatabaseCannotBeReadKeepsWhatItHeld) {
    TestSupport::ScopedHome home;
    SessionData session;
    session.id = "ses_open";
    session.agent = Agent::opencode;
    session.file = "/nonexistent/opencode.db";
    const auto request = [](const char* id, const char* time, const char* model, std::optional<PromptInfo> prompt,
                            std::optional<double> reported) {
        APIRequest r;
        r.id = id;
        r.agent = Agent::opencode;
        r.sessionId = "ses_open";
        r.timestamp = at(time);
        r.model = model;
        r.usage.uncachedInput = 1000;
        r.usage.output = 100;
        r.prompt = std::move(prompt);
        r.reportedCost = reported;
        return r;
    };
    session.main = {request("m1", "2026-03-01T09:00:00Z", "gpt-5", PromptInfo{}, 9.0),
                    request("m2", "2026-03-01T10:00:00Z", "gpt-5", PromptInfo{}, 9.0),
                    request("m3", "2026-03-01T10:00:05Z", "mystery-model", std::nullopt, 0.25),
                    request("m4", "2026-03-01T10:00:06Z", "mystery-model", std::nullopt, std::nullopt)};
    const Time now = at("2026-03-01T12:00:00Z");

    LiveTurnTracker tracker(session, testPrices(), now);
    // Priced by the table where it knows the model, else by the reported cost.
    TurnSnapshot s = tracker.poll(now);
    expectTurn(s, 3, 1250 + 1000 + 250000, 300, "2026-03-01T10:00:00Z", std::nullopt);
    EXPECT_EQ(s.lastActivity, at("2026-03-01T10:00:06Z"));
    EXPECT_EQ(tracker.poll(now), s);

    LiveTurnTracker unpriced(session, nullptr, now);
    EXPECT_NEAR(unpriced.poll(now).cost, 9.25, 1e-12);

    session.main.clear();
    LiveTurnTracker empty(session, testPrices(), now);
    expectTurn(empty.poll(now), 0, 0, 0, "2026-03-01T12:00:00Z", std::nullopt);
}

}  // namespace
