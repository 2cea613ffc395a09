/*
 * Checks how UsageReport::build turns sessions of logged requests into totals and into rows by
 * agent, model, project and local day. Small builders make the sessions, so each test states only
 * the model, time and token counts that matter to it. Most tests pass them to build with the price
 * table and a time window, then compare costs worked out by hand from the table's rates. The day
 * tests also set TZ for their scope, because day boundaries depend on the process's time zone.
 */
#include "RozuVadi/UsageReport.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

namespace {

using namespace RozuVadi;
using namespace std::chrono_literals;

Time at(std::string_view iso) { return Dates::parse(iso).value(); }

// Two priced models with round rates (dollars per million tokens).
PricingTable table() {
    // "gamma", used by several tests, has no entry here, which is what makes it the unpriced
    // model. With these rates 1'000'000 input tokens of alpha cost 1 dollar and of beta 3, so
    // expected costs can be read off the token counts.
    return PricingTable({ModelPrice{.id = "alpha", .provider = "x", .input = 1, .output = 10, .cacheRead = 0.1,
                                    .cacheWriteShort = 2},
                         ModelPrice{.id = "beta", .provider = "x", .input = 3, .output = 30, .cacheRead = 0.3,
                                    .fastMultiplier = 2}},
                        "2026-01-01");
}

// Every request gets the same id "r", and tests with several requests still expect each one to be
// counted.
APIRequest req(std::string model, Time t, std::int64_t input, std::int64_t output = 0,
               Agent agent = Agent::claudeCode) {
    return APIRequest{.id = "r", .agent = agent, .timestamp = t, .model = std::move(model),
                      .usage = TokenUsage{.uncachedInput = input, .output = output}};
}

// The session's agent is set apart from the agent of its requests, so a session for another agent
// must name it in both places.
SessionData session(std::string project, std::vector<APIRequest> main, std::vector<APIRequest> side = {},
                    Agent agent = Agent::claudeCode) {
    return SessionData{.id = "s", .agent = agent, .project = std::move(project), .main = std::move(main),
                       .side = std::move(side)};
}

// Keeps the row order, so comparing the result checks the sorting as well as the keys.
std::vector<std::string> keys(const std::vector<UsageRow>& rows) {
    std::vector<std::string> k;
    for (const auto& r : rows) k.push_back(r.key);
    return k;
}

// The shared window is one UTC day; times such as kFrom + 1h lie inside it, while kTo is the first
// instant outside.
const Time kFrom = at("2026-03-01T00:00:00Z");
const Time kTo = at("2026-03-02T00:00:00Z");

TEST(UsageReport, EmptyReport) {
    UsageReport empty;
    EXPECT_EQ(empty.total.key, "total");
    EXPECT_EQ(empty.total.id(), "total");
    EXPECT_EQ(empty.total.requests, 0);

    auto t = table();
    // The second input holds one request exactly at kTo. It must give the same result as no
    // sessions at all: zero totals and no rows for its agent, model or project.
    for (const auto& sessions : {std::vector<SessionData>{},
                                 std::vector<SessionData>{session("/p", {req("alpha", kTo, 5)})}}) {
        auto r = UsageReport::build(sessions, t, kFrom, kTo);
        EXPECT_EQ(r.total.key, "total");
        EXPECT_EQ(r.total.requests, 0);
        EXPECT_EQ(r.total.tokens, TokenUsage{});
        EXPECT_EQ(r.total.cost, CostBreakdown{});
        EXPECT_TRUE(r.byAgent.empty() && r.byModel.empty() && r.byProject.empty() && r.byDay.empty());
    }
}

TEST(UsageReport, RangeIncludesFromAndExcludesTo) {
    auto t = table();
    struct Case {
        Time when;
        bool counted;
    } cases[] = {
        {kFrom, true},
        {kFrom - 1us, false},
        {kTo - 1us, true},
        {kTo, false},
    };
    for (const auto& c : cases) {
        auto r = UsageReport::build(std::vector{session("/p", {req("alpha", c.when, 1)})}, t, kFrom, kTo);
        EXPECT_EQ(r.total.requests, c.counted ? 1 : 0) << Dates::iso(c.when, true);
    }
}

TEST(UsageReport, PricingOfOneRequest) {
    auto t = table();
    const Time when = kFrom + 1h;
    // Each case holds a single request, so the total and the one row in each grouping must show
    // identical figures. In the first, 1'000'000 input tokens at 1 and 100'000 output tokens at 10
    // per million cost 1 dollar each.
    struct Case {
        const char* what;
        APIRequest request;
        CostBreakdown cost;
        std::int64_t unpriced;
    } cases[] = {
        {"priced", req("alpha", when, 1'000'000, 100'000), {.input = 1, .output = 1}, 0},
        {"reported cost ignored when priced",
         [&] {
             auto r = req("alpha", when, 1'000'000);
             r.reportedCost = 7;
             return r;
         }(),
         {.input = 1},
         0},
        {"unpriced with reported cost",
         [&] {
             // Without a price the reported 0.5 cannot be split into input and output, so it lands
             // in unattributed, and the request does not count as unpriced.
             auto r = req("gamma", when, 1'000'000);
             r.reportedCost = 0.5;
             return r;
         }(),
         {.unattributed = 0.5},
         0},
        {"unpriced without reported cost", req("gamma", when, 1'000'000), {}, 1},
        {"fast mode and residency through the rates",
         [&] {
             // 3 is beta's input rate and 2 its fastMultiplier; the remaining 1.1 comes with
             // usResidency and is not set in table(). The factors multiply, giving 6.6 dollars.
             auto r = req("beta", when, 1'000'000);
             r.fast = true;
             r.usResidency = true;
             return r;
         }(),
         {.input = 3 * 2 * 1.1},
         0},
        {"model id as logged, normalised only to price it", req("Alpha-20250101", when, 1'000'000), {.input = 1}, 0},
    };
    for (const auto& c : cases) {
        auto r = UsageReport::build(std::vector{session("/p", {c.request})}, t, kFrom, kTo);
        SCOPED_TRACE(c.what);
        for (const UsageRow* row : {&r.total, &r.byAgent.at(0), &r.byModel.at(0), &r.byProject.at(0)}) {
            EXPECT_DOUBLE_EQ(row->cost.input, c.cost.input);
            EXPECT_DOUBLE_EQ(row->cost.output, c.cost.output);
            EXPECT_DOUBLE_EQ(row->cost.unattributed, c.cost.unattributed);
            EXPECT_EQ(row->requests, 1);
            EXPECT_EQ(row->unpricedRequests, c.unpriced);
            EXPECT_EQ(row->tokens, c.request.usage);
        }
        // Must be an ASSERT: the next line reads byDay[0], which would be out of bounds on an
        // empty list.
        ASSERT_EQ(r.byDay.size(), 1u);  // also for a request without a cost
        EXPECT_DOUBLE_EQ(r.byDay[0].cost, c.cost.total());
        EXPECT_EQ(r.byModel[0].key, c.request.model);
    }
}

TEST(UsageReport, RowsByAgentModelAndProjectSortedByCost) {
    auto t = table();
    const Time when = kFrom + 2h;
    std::vector<SessionData> sessions = {
        // Side-chain requests count like main ones; a trailing slash names the same project.
        session("/work/shop/", {req("alpha", when, 1'000'000)}, {req("alpha-20250101", when, 2'000'000)}),
        session("/other/shop", {req("gamma", when, 5)}),
        session("/work/api", {req("beta", when, 1'000'000, 0, Agent::codex)}, {}, Agent::codex),
        session("/work/free", {req("gamma", when, 9, 0, Agent::opencode)}, {}, Agent::opencode),
    };
    auto r = UsageReport::build(sessions, t, kFrom, kTo);

    // alpha gives 1, alpha-20250101 gives 2 and beta 3, hence 6 dollars. The two gamma requests
    // add no cost but still add their 5 + 9 tokens.
    EXPECT_EQ(r.total.requests, 5);
    EXPECT_EQ(r.total.unpricedRequests, 2);
    EXPECT_DOUBLE_EQ(r.total.cost.total(), 6);
    EXPECT_EQ(r.total.tokens.uncachedInput, 4'000'014);

    // Equal costs (Claude Code and Codex both 3) keep the order first met.
    EXPECT_EQ(keys(r.byAgent), (std::vector<std::string>{"Claude Code", "Codex", "OpenCode"}));
    // The dated id is priced like alpha yet keeps its own row. Costs run 3, 2, 1, 0.
    EXPECT_EQ(keys(r.byModel), (std::vector<std::string>{"beta", "alpha-20250101", "alpha", "gamma"}));
    // Rows are keyed by the last folder name, so /work/shop/ and /other/shop merge into one row
    // with 3 requests. It ties with api at 3 dollars and comes first because it was met first.
    EXPECT_EQ(keys(r.byProject), (std::vector<std::string>{"shop", "api", "free"}));
    EXPECT_EQ(r.byProject[0].requests, 3);
    EXPECT_EQ(r.byProject[0].unpricedRequests, 1);
    EXPECT_EQ(r.byModel[3].requests, 2);
    EXPECT_EQ(r.byModel[3].unpricedRequests, 2);
    EXPECT_EQ(r.byModel[3].tokens.uncachedInput, 14);
    EXPECT_EQ(r.byAgent[2].unpricedRequests, 1);
}

// POSIX TZ offsets count westwards, so the minus sign in "XYZ-2" means ahead of UTC.
TEST(UsageReport, DaysAreLocalCalendarDaysPerAgent) {
    // A fixed zone two hours ahead of UTC, without daylight saving.
    TestSupport::ScopedEnv tz("TZ", "XYZ-2");
    auto t = table();
    std::vector<SessionData> sessions = {
        session("/p", {req("alpha", at("2026-03-01T21:59:00Z"), 1'000'000),   // 23:59 local
                       req("alpha", at("2026-03-01T22:01:00Z"), 2'000'000)}),  // 00:01 local, next day
        session("/q", {req("beta", at("2026-03-01T12:00:00Z"), 1'000'000, 0, Agent::codex),
                       req("gamma", at("2026-03-01T13:00:00Z"), 1, 0, Agent::codex)},
                {}, Agent::codex),
    };
    // The wide window keeps the range filter out of this test, so only the grouping by day decides
    // the result.
    auto r = UsageReport::build(sessions, t, at("2026-01-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
    ASSERT_EQ(r.byDay.size(), 3u);
    // Local midnight on 1 March is 22:00 UTC on 28 February.
    const Time day1 = at("2026-02-28T22:00:00Z"), day2 = at("2026-03-01T22:00:00Z");
    EXPECT_EQ(r.byDay[0].day, day1);
    EXPECT_EQ(r.byDay[1].day, day1);
    EXPECT_EQ(r.byDay[2].day, day2);
    // Same day: one entry per agent, costs summed (the unpriced request adds 0).
    double claude = 0, codex = 0;
    // The order of the two agents within a day is left open, so costs are gathered by agent
    // instead of by index.
    for (int i = 0; i < 2; ++i) (r.byDay[i].agent == Agent::codex ? codex : claude) += r.byDay[i].cost;
    EXPECT_DOUBLE_EQ(claude, 1);
    EXPECT_DOUBLE_EQ(codex, 3);
    EXPECT_EQ(r.byDay[2].agent, Agent::claudeCode);
    EXPECT_DOUBLE_EQ(r.byDay[2].cost, 2);
    // Local midnight itself belongs to the new day; one microsecond earlier still belongs to the
    // old one.
    EXPECT_EQ(localDayStart(at("2026-03-01T22:00:00Z")), day2);
    EXPECT_EQ(localDayStart(at("2026-03-01T21:59:59.999999Z")), day1);
}

TEST(UsageReport, DayStartFollowsDaylightSaving) {
    // Central Europe: the day after the spring change starts at 22:00 UTC, the
    // day of the change still at 23:00 UTC the evening before.
    TestSupport::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // 29 March 2026 is the last Sunday of the month, when clocks move forward after midnight. That
    // day lasts 23 hours, so adding 24 hours to its start would miss the next one by an hour.
    EXPECT_EQ(localDayStart(at("2026-03-29T12:00:00Z")), at("2026-03-28T23:00:00Z"));
    EXPECT_EQ(localDayStart(at("2026-03-30T12:00:00Z")), at("2026-03-29T22:00:00Z"));
    // A request far in the past still gets a day.
    EXPECT_LE(localDayStart(Dates::distantPast() + 1h), Dates::distantPast() + 1h);
}

}  // namespace
