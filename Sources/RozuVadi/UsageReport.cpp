#include "RozuVadi/UsageReport.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace RozuVadi {

namespace {

std::int64_t floorSeconds(Time t) {
    std::int64_t us = t.time_since_epoch().count();
    std::int64_t s = us / 1'000'000;
    if (us % 1'000'000 < 0) --s;
    return s;
}

// Saturating: the local midnight before the earliest time can lie beyond the range.
Time fromSeconds(std::int64_t s) { return Time(std::chrono::microseconds(satMul(s, 1'000'000))); }

// Start of the local day that holds `secs`, and the start of the next one.
std::pair<std::int64_t, std::int64_t> localDay(std::int64_t secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm {};
    if (!::localtime_r(&tt, &tm)) {
        // Beyond what the C library can convert: fall back to the UTC day.
        std::int64_t start = secs - ((secs % 86400) + 86400) % 86400;
        return {start, start + 86400};
    }
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::tm next = tm;
    std::int64_t start = static_cast<std::int64_t>(std::mktime(&tm));
    next.tm_mday += 1;
    std::int64_t end = static_cast<std::int64_t>(std::mktime(&next));
    if (start > secs || end <= secs) {
        // A zone whose rules make midnight odd around this instant: trust the
        // start when it is sane, never cache a span that does not hold `secs`.
        if (start > secs) start = secs - ((secs % 86400) + 86400) % 86400;
        end = secs + 1;
    }
    return {start, end};
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using RowIndex = std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>;

UsageRow& rowFor(std::vector<UsageRow>& rows, RowIndex& index, std::string_view key) {
    auto it = index.find(key);
    if (it != index.end()) return rows[it->second];
    index.emplace(std::string(key), rows.size());
    rows.push_back(UsageRow{.key = std::string(key)});
    return rows.back();
}

void sortByCost(std::vector<UsageRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UsageRow& a, const UsageRow& b) { return a.cost.total() > b.cost.total(); });
}

class Builder {
public:
    Builder(const PricingTable& pricing, Time from, Time to) : pricing_(pricing), from_(from), to_(to) {
        // Take up a change of the user's time zone since the last report.
        ::tzset();
    }

    void addSession(const SessionData& s) {
        UsageRow* project = nullptr;
        auto each = [&](const APIRequest& r) {
            if (r.timestamp < from_ || !(r.timestamp < to_)) return;
            // Looked up once per session, and only when it has a request in range.
            if (!project) project = &rowFor(projects_, projectIndex_, s.projectName());
            addRequest(r, *project);
        };
        for (const auto& r : s.main) each(r);
        for (const auto& r : s.side) each(r);
    }

    UsageReport finish() {
        UsageReport report;
        report.total = std::move(total_);
        report.byAgent = std::move(agents_);
        sortByCost(report.byAgent);
        report.byModel = std::move(models_);
        sortByCost(report.byModel);
        report.byProject = std::move(projects_);
        sortByCost(report.byProject);
        report.byDay.reserve(days_.size());
        for (const auto& [key, cost] : days_)
            report.byDay.push_back({fromSeconds(key.first), static_cast<Agent>(key.second), cost});
        // The map already runs by day (then agent); keep that order explicit.
        std::stable_sort(report.byDay.begin(), report.byDay.end(),
                         [](const UsageReport::DayCost& a, const UsageReport::DayCost& b) { return a.day < b.day; });
        return report;
    }

private:
    std::optional<CostBreakdown> costOf(const APIRequest& r) {
        const ModelPrice* price;
        auto it = prices_.find(r.model);
        if (it != prices_.end()) {
            price = it->second;
        } else {
            price = pricing_.price(r.model);
            prices_.emplace(r.model, price);
        }
        if (price)
            return PricingTable::breakdown(r.usage, price->rates(r.usage.promptTokens(), r.fast, r.usResidency));
        if (r.reportedCost) return CostBreakdown{.unattributed = *r.reportedCost};
        return std::nullopt;
    }

    void addRequest(const APIRequest& r, UsageRow& project) {
        std::optional<CostBreakdown> cost = costOf(r);
        total_.add(r.usage, cost);
        int a = static_cast<int>(r.agent);
        if (a < 0 || a > 2) a = 0;
        if (agentIndex_[a] < 0) {
            agentIndex_[a] = static_cast<int>(agents_.size());
            agents_.push_back(UsageRow{.key = std::string(toString(r.agent))});
        }
        agents_[static_cast<std::size_t>(agentIndex_[a])].add(r.usage, cost);
        rowFor(models_, modelIndex_, r.model).add(r.usage, cost);
        project.add(r.usage, cost);

        std::int64_t secs = floorSeconds(r.timestamp);
        if (!(secs >= dayStart_ && secs < dayEnd_)) {
            auto [start, end] = localDay(secs);
            dayStart_ = start;
            dayEnd_ = end;
        }
        days_[{dayStart_, a}] += cost ? cost->total() : 0.0;
    }

    const PricingTable& pricing_;
    Time from_, to_;
    UsageRow total_{.key = "total"};
    int agentIndex_[3] = {-1, -1, -1};
    std::vector<UsageRow> agents_, models_, projects_;
    RowIndex modelIndex_, projectIndex_;
    // Views into the sessions' model texts, which outlive the build.
    std::unordered_map<std::string_view, const ModelPrice*> prices_;
    std::map<std::pair<std::int64_t, int>, double> days_;
    std::int64_t dayStart_ = 1, dayEnd_ = 0;  // an empty span: nothing cached yet
};

}  // namespace

void UsageRow::add(const TokenUsage& usage, const std::optional<CostBreakdown>& requestCost) {
    tokens += usage;
    requests = satAdd(requests, 1);
    if (requestCost) cost += *requestCost;
    else unpricedRequests = satAdd(unpricedRequests, 1);
}

UsageReport UsageReport::build(std::span<const std::shared_ptr<const SessionData>> sessions,
                               const PricingTable& pricing, Time from, Time to) {
    Builder b(pricing, from, to);
    for (const auto& s : sessions)
        if (s) b.addSession(*s);
    return b.finish();
}

UsageReport UsageReport::build(std::span<const SessionData> sessions, const PricingTable& pricing, Time from,
                               Time to) {
    Builder b(pricing, from, to);
    for (const auto& s : sessions) b.addSession(s);
    return b.finish();
}

Time localDayStart(Time t) {
    ::tzset();
    return fromSeconds(localDay(floorSeconds(t)).first);
}

}  // namespace RozuVadi
