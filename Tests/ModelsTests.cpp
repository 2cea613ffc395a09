/*
 * Fixes the small value types and helpers that the readers build on: agent and cache-lifetime
 * names, token and cost sums, session summaries, character-wise text cutting, JSON forms,
 * saturating integers and ids. Values are built by hand, passed through one operation and compared
 * with exact results. Two helpers make times and requests from literals, so the session and JSON
 * tests share one way to set a timestamp. No test touches a file or depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <set>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

using namespace RozuVadi;

namespace {
// The parse result is dereferenced unchecked, so callers must pass a valid ISO time; a bad literal
// is undefined behaviour, not a failed check.
Time at(const char* iso) { return *Dates::parse(std::string_view(iso)); }

APIRequest request(const char* id, const char* when, const char* model = "m") {
    APIRequest r;
    r.id = id;
    r.timestamp = at(when);
    r.model = model;
    return r;
}
}  // namespace

TEST(Agent, StringFormsAreExact) {
    EXPECT_EQ(toString(Agent::claudeCode), "Claude Code");
    EXPECT_EQ(toString(Agent::codex), "Codex");
    EXPECT_EQ(toString(Agent::opencode), "OpenCode");
    EXPECT_EQ(fromString<Agent>("OpenCode"), Agent::opencode);
    // Matching is exact in case and spacing, so a stored name that differs by one blank gives no
    // agent.
    for (const char* bad : {"opencode", " Codex", "Codex ", "claude code", ""})
        EXPECT_FALSE(fromString<Agent>(bad).has_value()) << bad;
    EXPECT_EQ(fromString<CacheTTL>("short"), CacheTTL::short_);
    EXPECT_EQ(fromString<CacheTTL>("long"), CacheTTL::long_);
    EXPECT_FALSE(fromString<CacheTTL>("Long").has_value());
    ASSERT_EQ(std::size(AgentInfo::allCases), 3u);
    EXPECT_EQ(AgentInfo::allCases[0], Agent::claudeCode);
    EXPECT_EQ(AgentInfo::allCases[2], Agent::opencode);
}

TEST(TokenUsage, DerivedValuesAndSums) {
    TokenUsage onlyOutput{.output = 50, .reasoning = 20};
    EXPECT_EQ(onlyOutput.promptTokens(), 0);
    // The positional order is uncached input, short write, long write, cache read, output,
    // reasoning. The prompt side is 1+2+3+4 = 10 and the writes are 2+3 = 5; output and reasoning
    // stay out of both.
    TokenUsage u{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(u.promptTokens(), 10);
    EXPECT_EQ(u.cacheWrite(), 5);
    EXPECT_EQ(u + u, (TokenUsage{2, 4, 6, 8, 10, 12}));
    TokenUsage huge{.cacheRead = INT64_MAX};
    EXPECT_EQ((huge + huge).cacheRead, INT64_MAX) << "sums saturate";
    // Saturation must also hold inside one value, where the fields are added to each other.
    EXPECT_EQ((TokenUsage{.uncachedInput = INT64_MAX, .cacheRead = 1}).promptTokens(), INT64_MAX);
}

TEST(CostBreakdown, InputSideTotalAndEquality) {
    CostBreakdown c{.output = 2, .unattributed = 3};
    EXPECT_EQ(c.inputSide(), 0);
    EXPECT_EQ(c.total(), 5);
    // The first three costs form the input side, 1+2+3 = 6; output 4 and unattributed 5 bring the
    // total to 15.
    CostBreakdown d{1, 2, 3, 4, 5};
    EXPECT_EQ(d.inputSide(), 6);
    EXPECT_EQ(d.total(), 15);
    EXPECT_EQ(c + d, (CostBreakdown{1, 2, 3, 6, 8}));
    // NaN differs from itself, so a breakdown holding one is unequal even to the same object.
    CostBreakdown nan{.input = std::nan("")};
    EXPECT_FALSE(nan == nan);
}

TEST(SessionData, ActivityStartAndModel) {
    SessionData s;
    s.side.push_back(request("s1", "2026-01-01T10:00:00Z"));
    EXPECT_FALSE(s.lastActivity());
    EXPECT_FALSE(s.currentModel());
    EXPECT_EQ(s.startedAt(), at("2026-01-01T10:00:00Z"));

    s.cacheTouches = {at("2026-01-01T09:00:00Z"), at("2026-01-01T12:00:00Z")};
    EXPECT_EQ(s.lastActivity(), at("2026-01-01T12:00:00Z")) << "touches alone give the latest touch";

    // Out of time order: position decides for main requests.
    s.main.push_back(request("a", "2026-01-01T11:30:00Z", "first"));
    s.main.push_back(request("b", "2026-01-01T11:00:00Z", "last"));
    s.main.push_back(request("c", "2026-01-01T11:10:00Z", "last"));
    s.cacheTouches = {at("2026-01-01T11:05:00Z")};
    // The last main request by position is c at 11:10. It beats the 11:05 touch, and a's later
    // 11:30 is ignored.
    EXPECT_EQ(s.lastActivity(), at("2026-01-01T11:10:00Z"));
    // The start is the first main request by position, although side request s1 is earlier; a side
    // request counts here when main is empty.
    EXPECT_EQ(s.startedAt(), at("2026-01-01T11:30:00Z"));
    EXPECT_EQ(s.currentModel(), "last");
    s.cacheTouches = {at("2026-01-01T13:00:00Z")};
    EXPECT_EQ(s.lastActivity(), at("2026-01-01T13:00:00Z"));
    EXPECT_EQ(s.allRequests().size(), 4u);
    EXPECT_EQ(s.allRequests().back().id, "s1");
}

TEST(SessionData, DisplayTitleAndProjectName) {
    SessionData s;
    s.id = "sess";
    EXPECT_EQ(s.displayTitle(), "sess");
    s.title = "";
    // An empty title counts as no title, so the prompt's first 60 characters are used.
    s.firstPromptText = std::string(100, 'x');
    EXPECT_EQ(s.displayTitle(), std::string(60, 'x'));
    // A family emoji is one character of several code points: never cut.
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string text;
    // Each family is 18 bytes, so 61 of them must be cut to 60 characters, which is 1,080 bytes.
    for (int i = 0; i < 61; ++i) text += family;
    s.firstPromptText = text;
    EXPECT_EQ(Text::characterCount(s.displayTitle()), 60);
    EXPECT_EQ(s.displayTitle().size(), 60 * family.size());
    // Blanks are not trimmed: a title of two spaces is non-empty and wins over the prompt.
    s.title = "  ";
    EXPECT_EQ(s.displayTitle(), "  ");

    struct Case { const char* project; const char* name; };
    for (Case c : {Case{"/Users/me/code/app", "app"}, Case{"/Users/me/code/app/", "app"}, Case{"/", "/"},
                   Case{"", ""}, Case{"unknown", "unknown"}, Case{"a//", "a"}}) {
        s.project = c.project;
        EXPECT_EQ(s.projectName(), c.name) << c.project;
    }
}

TEST(Text, CountsAndCutsWholeCharacters) {
    EXPECT_EQ(Text::characterCount(""), 0);
    EXPECT_EQ(Text::characterCount("abc"), 3);
    EXPECT_EQ(Text::characterCount("e\xCC\x81"), 1) << "e + combining accent";
    EXPECT_EQ(Text::characterCount("\r\n"), 1);
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    EXPECT_EQ(Text::characterCount("a\xFF" "b"), 3) << "an invalid byte counts as one character";
    EXPECT_EQ(Text::prefix("e\xCC\x81" "abc", 1), "e\xCC\x81");
    EXPECT_EQ(Text::prefix("abc", 10), "abc");
    EXPECT_EQ(Text::prefix("abc", 0), "");
}

TEST(JSONForms, RoundTripAndStrictReading) {
    APIRequest r = request("req_1", "2026-03-04T05:06:07.25Z", "claude-opus-4-5");
    r.agent = Agent::codex;
    r.sessionId = "s";
    r.usage = {1, 2, 3, 4, 5, 6};
    r.fast = true;
    r.prompt = PromptInfo{.chars = 12, .hasImage = true};
    r.writeTTL = CacheTTL::long_;
    r.reportedCost = 0.5;
    auto j = toJson(r);
    EXPECT_FALSE(j["prompt"].contains("text")) << "absent text is left out";
    EXPECT_FALSE(j.contains("version"));
    auto back = apiRequestFromJson(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, "req_1");
    EXPECT_EQ(back->agent, Agent::codex);
    EXPECT_EQ(back->timestamp, r.timestamp);
    EXPECT_EQ(back->usage, r.usage);
    EXPECT_TRUE(back->fast);
    EXPECT_EQ(back->prompt, r.prompt);
    EXPECT_EQ(back->writeTTL, CacheTTL::long_);
    EXPECT_FALSE(back->version);
    EXPECT_EQ(back->reportedCost, 0.5);

    // Works on a copy, so each removal starts from the complete object.
    auto without = [&](const char* key) { auto c = j; c.erase(key); return c; };
    EXPECT_FALSE(apiRequestFromJson(without("fast"))) << "flags must be present";
    EXPECT_TRUE(apiRequestFromJson(without("version")));
    auto bad = j;
    bad["writeTTL"] = "medium";
    EXPECT_FALSE(apiRequestFromJson(bad));
    bad = j;
    // The JSON form uses the display name "Codex"; the lower-case spelling makes the whole request
    // unreadable.
    bad["agent"] = "codex";
    EXPECT_FALSE(apiRequestFromJson(bad));
    bad = j;
    bad["usage"]["output"] = "5";
    EXPECT_FALSE(apiRequestFromJson(bad));
    bad = j;
    bad["extra"] = 1;
    EXPECT_TRUE(apiRequestFromJson(bad)) << "unknown keys are ignored";
    EXPECT_FALSE(tokenUsageFromJson(nlohmann::ordered_json::array()));
}

TEST(Integers, SaturateAndClamp) {
    EXPECT_EQ(satAdd(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(satAdd(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(satSub(INT64_MIN, 1), INT64_MIN);
    // The sign of the true product picks the limit, here the lower one.
    EXPECT_EQ(satMul(INT64_MAX, -2), INT64_MIN);
    EXPECT_EQ(clampToInt64(std::nan("")), 0);
    EXPECT_EQ(clampToInt64(1e300), INT64_MAX);
    // Fractions are cut toward zero: flooring would give -4.
    EXPECT_EQ(clampToInt64(-3.9), -3);
}

TEST(UUID, UpperCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto u = newUUID();
        ASSERT_EQ(u.size(), 36u);
        // With hyphens at indexes 8 and 13, index 14 opens the third group, where a UUID keeps its
        // version.
        EXPECT_EQ(u[14], '4');
        for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}
