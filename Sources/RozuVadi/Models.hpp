#pragma once
// The vocabulary of the core: agents, token counts, costs, prompts, requests, sessions.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace RozuVadi {

// A point in time, microsecond precision (covers year 1 to far beyond 9999).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Saturating 64-bit integer arithmetic: counts never wrap around.
std::int64_t satAdd(std::int64_t a, std::int64_t b);
std::int64_t satSub(std::int64_t a, std::int64_t b);
std::int64_t satMul(std::int64_t a, std::int64_t b);
// A double turned into an integer: truncated toward zero, clamped, NaN gives 0.
std::int64_t clampToInt64(double v);

enum class Agent { claudeCode, codex, opencode };

namespace AgentInfo {
inline constexpr Agent allCases[] = {Agent::claudeCode, Agent::codex, Agent::opencode};
}
// String forms of the enumerations; fromString<E> accepts exactly those forms.
template <typename E>
std::optional<E> fromString(std::string_view s);

std::string_view toString(Agent a);
template <>
std::optional<Agent> fromString<Agent>(std::string_view s);
inline std::string_view agentId(Agent a) { return toString(a); }

enum class CacheTTL { short_, long_ };
std::string_view toString(CacheTTL t);
template <>
std::optional<CacheTTL> fromString<CacheTTL>(std::string_view s);

struct TokenUsage {
    std::int64_t uncachedInput = 0;
    std::int64_t cacheWriteShort = 0;
    std::int64_t cacheWriteLong = 0;
    std::int64_t cacheRead = 0;
    std::int64_t output = 0;
    std::int64_t reasoning = 0;

    std::int64_t promptTokens() const;
    std::int64_t cacheWrite() const;
    TokenUsage& operator+=(const TokenUsage& o);
    friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) { return a += b; }
    bool operator==(const TokenUsage&) const = default;
};

struct CostBreakdown {
    double input = 0;
    double cacheWrite = 0;
    double cacheRead = 0;
    double output = 0;
    double unattributed = 0;

    double inputSide() const { return input + cacheWrite + cacheRead; }
    double total() const { return input + cacheWrite + cacheRead + output + unattributed; }
    CostBreakdown& operator+=(const CostBreakdown& o);
    friend CostBreakdown operator+(CostBreakdown a, const CostBreakdown& b) { return a += b; }
    bool operator==(const CostBreakdown&) const = default;
};

struct PromptInfo {
    std::int64_t chars = 0;
    bool hasImage = false;
    bool isCompaction = false;
    std::optional<std::string> text;

    bool operator==(const PromptInfo&) const = default;
};

struct APIRequest {
    std::string id;
    Agent agent = Agent::claudeCode;
    std::string sessionId;
    Time timestamp{};
    std::string model;
    TokenUsage usage;
    bool fast = false;
    bool usResidency = false;
    bool isSidechain = false;
    std::optional<std::string> version;
    std::optional<PromptInfo> prompt;
    std::optional<CacheTTL> writeTTL;
    std::optional<double> reportedCost;
};

// Titles read from logs keep this many characters at most: a title is shown on
// one line, and a log may hold megabytes in one.
inline constexpr std::int64_t titleCharacterLimit = 1000;

struct SessionData {
    std::string id;
    Agent agent = Agent::claudeCode;
    std::string project;
    std::filesystem::path file;
    std::optional<std::string> title;
    std::vector<APIRequest> main;
    std::vector<APIRequest> side;
    std::vector<Time> cacheTouches;
    std::optional<double> reportedCostUSD;
    std::optional<std::int64_t> contextWindow;
    std::optional<std::string> firstPromptText;
    // Its history began in an earlier session (a resumed transcript, a forked
    // rollout, an OpenCode fork) whose copied requests it no longer holds: its
    // first request read that session's cache and says nothing of a cold start.
    bool resumed = false;

    std::vector<APIRequest> allRequests() const;
    std::optional<Time> lastActivity() const;
    std::optional<Time> startedAt() const;
    std::optional<std::string> currentModel() const;
    std::string displayTitle() const;
    std::string projectName() const;
};

// JSON forms. Reading is strict: a missing required key, a wrong kind of value
// or an unknown enumeration string gives no record.
nlohmann::ordered_json toJson(const TokenUsage& u);
nlohmann::ordered_json toJson(const PromptInfo& p);
nlohmann::ordered_json toJson(const APIRequest& r);
std::optional<TokenUsage> tokenUsageFromJson(const nlohmann::ordered_json& j);
std::optional<PromptInfo> promptInfoFromJson(const nlohmann::ordered_json& j);
std::optional<APIRequest> apiRequestFromJson(const nlohmann::ordered_json& j);

// Text measured and cut in user-perceived characters (extended grapheme clusters).
namespace Text {
std::int64_t characterCount(std::string_view utf8);
// The first `n` characters; never splits a character.
std::string prefix(std::string_view utf8, std::int64_t n);
}  // namespace Text

// A fresh random version-4 UUID in upper-case text form.
std::string newUUID();

}  // namespace RozuVadi
