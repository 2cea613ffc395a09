#pragma once
// What the agents cost in a time range, and where the money went: one total
// row, rows by agent, model and project, and the cost per local day and agent.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "RozuVadi/Models.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadi {

struct UsageRow {
    std::string key;
    TokenUsage tokens;
    CostBreakdown cost;
    std::int64_t requests = 0;
    std::int64_t unpricedRequests = 0;

    const std::string& id() const { return key; }
    // One request: its tokens always, its cost when it has one (else it is unpriced).
    void add(const TokenUsage& usage, const std::optional<CostBreakdown>& requestCost);
};

struct UsageReport {
    struct DayCost {
        Time day;  // local midnight (start of the day in the user's time zone)
        Agent agent = Agent::claudeCode;
        double cost = 0;
    };

    UsageRow total{.key = "total"};
    std::vector<UsageRow> byAgent;
    std::vector<UsageRow> byModel;
    std::vector<UsageRow> byProject;
    std::vector<DayCost> byDay;

    // Prices every request with `from` <= timestamp < `to`. Rows are sorted by
    // total cost, largest first; rows of equal cost keep the order in which
    // their keys were first met. Day entries run earliest first.
    static UsageReport build(std::span<const std::shared_ptr<const SessionData>> sessions,
                             const PricingTable& pricing, Time from, Time to);
    static UsageReport build(std::span<const SessionData> sessions, const PricingTable& pricing, Time from,
                             Time to);
};

// The start of the local calendar day that holds `t`, in the time zone the C
// library currently has (TZ, else the system's zone).
Time localDayStart(Time t);

}  // namespace RozuVadi
