#pragma once
// Per-agent parameters with which the estimator turns a session's last request
// into a prediction of the next one, learned from the loaded history, and the
// JSON form of the cache file `calibration.json`.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "RozuVadi/Models.hpp"

namespace RozuVadi {

struct Calibration {
    // Keyed by text, looked up by view (versions, project paths).
    using PrefixMap = std::map<std::string, std::int64_t, std::less<>>;

    Agent agent = Agent::claudeCode;
    double charsPerToken = 3.0;
    std::int64_t overheadTokens = 30;
    std::int64_t uncachedTail = 3;
    std::int64_t readDeficit = 2;
    bool cachesPrevOutput = false;
    bool carriesReasoning = true;
    double ttlLong = 3600;   // seconds
    double ttlShort = 300;   // seconds
    std::int64_t typicalPromptChars = 300;
    PrefixMap coldPrefixByVersion;     // "" stands for requests without a version
    std::int64_t coldPrefixDefault = 0;
    PrefixMap warmProjectPrefix;       // by SessionData::project
    std::int64_t samples = 0;
    std::vector<std::optional<double>> hitRates;

    // Claude Code's defaults.
    Calibration() = default;
    // The given agent's defaults.
    explicit Calibration(Agent a);
    static Calibration defaults(Agent a) { return Calibration(a); }

    // Upper edges (seconds) of the gap buckets of `hitRates`.
    static constexpr std::array<double, 6> hitBucketEdges = {
        60, 300, 900, 1800, 3600, std::numeric_limits<double>::infinity()};

    // Characters of prompt text -> tokens, rounded half away from zero; saturates.
    std::int64_t promptTokens(std::int64_t chars) const;
    // What the first request of a session of this version finds in the cache.
    std::int64_t coldPrefix(std::optional<std::string_view> version) const;
    // Lifetime in seconds of the cache that `request` left; `run` is the
    // session's requests up to and including it (searched backwards for a write class).
    double ttl(const APIRequest& request, std::span<const APIRequest> run) const;
    // Share of warm caches seen after a pause of `gap` seconds; absent when unknown.
    std::optional<double> hitRate(double gap) const;

    // Two consecutive main requests of one session, `b` answering a text prompt.
    // Points into the sessions given to `learn`; lives only during it.
    struct Pair {
        const APIRequest* a = nullptr;
        const APIRequest* b = nullptr;
        double gap = 0;  // seconds from the anchor (a, or a later cache touch) to b
    };

    // Fits `agent`'s calibration to its sessions (sessions of other agents are skipped).
    static Calibration learn(Agent agent, const std::vector<std::shared_ptr<const SessionData>>& sessions);
    static Calibration learn(Agent agent, const std::vector<SessionData>& sessions);

    // What each turn of `window` added to the prompt besides the previous prompt
    // and reply, in window order.
    static std::vector<double> residuals(std::span<const Pair> window, bool carryReasoning);

    // One calibration as compact JSON text ('/' written as "\/"); absent when a number
    // is not finite. The reader needs every key with the right kind, ignores others.
    std::optional<std::string> encode() const;
    static std::optional<Calibration> decode(std::string_view bytes);

    // The whole `calibration.json`: an array of calibrations, one per agent.
    static std::optional<std::string> encodeFile(std::span<const Calibration> calibrations);
    static std::optional<std::string> encodeFile(const std::map<Agent, Calibration>& calibrations);
    // Absent when the text is not such an array or any element fails to read.
    static std::optional<std::vector<Calibration>> decodeFile(std::string_view bytes);
};

// The JSON object of one calibration (absent when a number is not finite), and back.
std::optional<nlohmann::ordered_json> toJson(const Calibration& c);
std::optional<Calibration> calibrationFromJson(const nlohmann::ordered_json& j);

// 0 for an empty list, else the element at count / 2 of the ascending sort
// (the upper middle for an even count).
std::int64_t median(std::vector<std::int64_t> values);
double median(std::vector<double> values);

// The most frequent value, ties to the larger; absent for an empty list.
std::optional<std::int64_t> mostCommon(std::vector<std::int64_t> values);

}  // namespace RozuVadi
