#pragma once
// The next-message cost estimator: cache state, next-request prediction,
// scenarios, cheaper models and fresh-chat advice. Prices the input side only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadi {

using SessionList = std::vector<std::shared_ptr<const SessionData>>;

// The prompt cache of a session at one moment.
struct CacheState {
    enum class Kind { warm, expiring, cold };
    Kind kind = Kind::cold;
    double remaining = 0;  // seconds until expiry; 0 when cold

    static CacheState warm(double remaining) { return {Kind::warm, remaining}; }
    static CacheState expiring(double remaining) { return {Kind::expiring, remaining}; }
    static CacheState cold() { return {Kind::cold, 0}; }

    bool isWarm() const { return kind != Kind::cold; }
    bool operator==(const CacheState& o) const {
        return kind == o.kind && (kind == Kind::cold || remaining == o.remaining);
    }
};

// One priced way of sending the next message.
struct Scenario {
    std::string label;
    std::string model;
    TokenUsage usage;
    std::optional<CostBreakdown> cost;
    std::optional<std::string> note;
};

struct Estimate {
    std::string sessionId;
    Agent agent = Agent::claudeCode;
    std::string model;
    std::int64_t contextTokens = 0;
    std::optional<std::int64_t> contextWindow;
    CacheState cacheState;
    std::optional<Time> expiresAt;
    double cacheTTL = 0;
    std::int64_t promptTokens = 0;
    bool promptKnown = false;
    Scenario continueHere;
    Scenario continueCold;
    std::optional<Scenario> newSession;
    std::optional<double> typicalTurnInputCost;
    std::optional<std::int64_t> typicalTurnRequests;
    std::optional<double> historicalHitRate;
    bool bestEffortCache = false;
};

struct ModelAlternative {
    std::string model;
    std::string displayName;
    double perMessage = 0;
    double firstMessage = 0;
};

struct FreshChatAdvice {
    double turnHere = 0;
    double turnFresh = 0;
    double savingPerTurn() const { return turnHere - turnFresh; }
};

struct Estimator {
    inline static const std::string warmLabel = "Continue (cache warm)";
    inline static const std::string coldLabel = "Continue (cache expired)";
    inline static const std::string newSessionLabel = "New session";

    std::shared_ptr<const PricingTable> pricing;
    std::map<Agent, Calibration> calibration;

    // The cache state at `now` after the last request of `run`, and the time the
    // cache expires (or expired); no time for an empty run.
    static std::pair<CacheState, std::optional<Time>> cacheState(const SessionData& session,
                                                                 std::span<const APIRequest> run, Time now,
                                                                 const Calibration& calib);
    // The token mix of the request after `run`; output and reasoning are always 0.
    static TokenUsage predictNext(std::span<const APIRequest> run, std::optional<std::int64_t> promptChars,
                                  bool warm, const Calibration& calib);
    // Whether this session's cache reads cover the previous request's output (a vote).
    static bool sessionCachesPrevOutput(std::span<const APIRequest> run, bool fallback);

    std::optional<Estimate> estimate(const SessionData& session, const SessionList& allSessions,
                                     std::optional<std::int64_t> promptChars, Time now,
                                     std::optional<std::string> newSessionModel = std::nullopt) const;
    std::optional<Scenario> newSession(Agent agent, std::string_view project,
                                       std::optional<std::string_view> excluding, const SessionList& allSessions,
                                       std::optional<std::int64_t> promptChars, std::string_view model,
                                       Time now) const;

    std::vector<ModelAlternative> alternatives(const Estimate& estimate) const;
    std::optional<FreshChatAdvice> freshChatAdvice(const Estimate& estimate) const;
    static std::string displayName(std::string_view modelId);

    // The input side of `usage` on `price` without fast or residency factors.
    static double inputSide(const ModelPrice& price, const TokenUsage& usage);

private:
    const Calibration* calibrationFor(Agent agent) const;
    std::optional<CostBreakdown> cost(const TokenUsage& usage, std::string_view model, bool fast,
                                      bool usResidency) const;
};

}  // namespace RozuVadi
