/*
 * Does the arithmetic on token counts and costs, answers questions about a loaded session, and
 * turns requests into JSON and back. Token sums saturate at the 64-bit limits instead of wrapping,
 * and the JSON reader clamps to the same upper limit. Writing a request nests its usage and prompt
 * objects; reading one goes the same way down and gives nothing as soon as a required key is
 * missing or a value has the wrong kind. The enum names serve as the stored JSON values, so the
 * writer and the reader must agree on them. Text is measured and cut by grapheme cluster through
 * one shared walker, which session titles also rely on.
 */
#include "RozuVadi/Models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <utf8proc.h>
#include <uuid/uuid.h>

#include "RozuVadi/JSONL.hpp"

namespace RozuVadi {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

// The test on b is the reverse of satAdd's, since taking away a negative number can only overflow
// upwards: kMax - (-1) gives kMax.
std::int64_t satSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

// On overflow neither factor is zero, so differing signs mean the true product lies below kMin and
// equal signs mean it lies above kMax.
std::int64_t satMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
    return r;
}

// Casting a double that is NaN or out of range to an integer is undefined behaviour, so those
// cases are settled before the cast. For example 2.9 gives 2, -2.9 gives -2 and 1e30 gives kMax.
std::int64_t clampToInt64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (v >= 9223372036854775808.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);  // truncates toward zero
}

std::string_view toString(Agent a) {
    switch (a) {
        case Agent::claudeCode: return "Claude Code";
        case Agent::codex: return "Codex";
        case Agent::opencode: return "OpenCode";
    }
    // Reached only by a value that matches none of the cases above.
    return "Claude Code";
}

// Compares with toString's own output, so the two stay inverse as long as a new agent is added
// both to the switch and to AgentInfo::allCases. The match is exact, including case and spaces.
template <>
std::optional<Agent> fromString<Agent>(std::string_view s) {
    for (Agent a : AgentInfo::allCases)
        if (toString(a) == s) return a;
    return std::nullopt;
}

std::string_view toString(CacheTTL t) { return t == CacheTTL::short_ ? "short" : "long"; }

template <>
std::optional<CacheTTL> fromString<CacheTTL>(std::string_view s) {
    if (s == "short") return CacheTTL::short_;
    if (s == "long") return CacheTTL::long_;
    return std::nullopt;
}

// Output and reasoning are not part of this sum. With 100 uncached, 20 short writes, 30 long
// writes and 400 read, it gives 550.
std::int64_t TokenUsage::promptTokens() const {
    return satAdd(satAdd(satAdd(uncachedInput, cacheWriteShort), cacheWriteLong), cacheRead);
}

std::int64_t TokenUsage::cacheWrite() const { return satAdd(cacheWriteShort, cacheWriteLong); }

// Each field saturates on its own, so one count at its limit leaves the others exact.
TokenUsage& TokenUsage::operator+=(const TokenUsage& o) {
    uncachedInput = satAdd(uncachedInput, o.uncachedInput);
    cacheWriteShort = satAdd(cacheWriteShort, o.cacheWriteShort);
    cacheWriteLong = satAdd(cacheWriteLong, o.cacheWriteLong);
    cacheRead = satAdd(cacheRead, o.cacheRead);
    output = satAdd(output, o.output);
    reasoning = satAdd(reasoning, o.reasoning);
    return *this;
}

CostBreakdown& CostBreakdown::operator+=(const CostBreakdown& o) {
    input += o.input;
    cacheWrite += o.cacheWrite;
    cacheRead += o.cacheRead;
    output += o.output;
    unattributed += o.unattributed;
    return *this;
}

// Main requests come first and side requests after them, without merging by time, so a caller that
// needs time order must sort the copy.
std::vector<APIRequest> SessionData::allRequests() const {
    std::vector<APIRequest> all;
    all.reserve(main.size() + side.size());
    all.insert(all.end(), main.begin(), main.end());
    all.insert(all.end(), side.begin(), side.end());
    return all;
}

// Takes the last main request as the newest, which holds only while main is in time order; cache
// touches are all scanned and may come in any order. Side requests are not consulted, so a session
// with nothing but those has no last activity here, though startedAt gives a time.
std::optional<Time> SessionData::lastActivity() const {
    std::optional<Time> latest;
    if (!main.empty()) latest = main.back().timestamp;
    for (const Time& t : cacheTouches)
        if (!latest || t > *latest) latest = t;
    return latest;
}

// Side requests count only when main is empty, even if the first of them is earlier than the first
// main request.
std::optional<Time> SessionData::startedAt() const {
    if (!main.empty()) return main.front().timestamp;
    if (!side.empty()) return side.front().timestamp;
    return std::nullopt;
}

std::optional<std::string> SessionData::currentModel() const {
    if (main.empty()) return std::nullopt;
    return main.back().model;
}

// An empty title or prompt is treated like an absent one. Only the prompt is shortened, to 60
// characters as a reader sees them rather than 60 bytes.
std::string SessionData::displayTitle() const {
    if (title && !title->empty()) return *title;
    if (firstPromptText && !firstPromptText->empty()) return Text::prefix(*firstPromptText, 60);
    return id;
}

// Gives the last path component: "/work/app//" first loses its trailing slashes and then yields
// "app". The loop keeps at least one character, so "//" ends as "/" and is returned as such, and a
// path without a slash comes back whole.
std::string SessionData::projectName() const {
    if (project.empty()) return "";
    std::string_view p = project;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// MARK: JSON forms

nlohmann::ordered_json toJson(const TokenUsage& u) {
    return nlohmann::ordered_json{{"uncachedInput", u.uncachedInput}, {"cacheWriteShort", u.cacheWriteShort},
                                  {"cacheWriteLong", u.cacheWriteLong}, {"cacheRead", u.cacheRead},
                                  {"output", u.output},                 {"reasoning", u.reasoning}};
}

nlohmann::ordered_json toJson(const PromptInfo& p) {
    nlohmann::ordered_json j{{"chars", p.chars}, {"hasImage", p.hasImage}, {"isCompaction", p.isCompaction}};
    if (p.text) j["text"] = *p.text;
    return j;
}

// Optional values that are absent get no key at all, which apiRequestFromJson reads back as
// absent.
nlohmann::ordered_json toJson(const APIRequest& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["agent"] = std::string(toString(r.agent));
    j["sessionId"] = r.sessionId;
    j["timestamp"] = Dates::iso(r.timestamp, true);
    j["model"] = r.model;
    j["usage"] = toJson(r.usage);
    j["fast"] = r.fast;
    j["usResidency"] = r.usResidency;
    j["isSidechain"] = r.isSidechain;
    if (r.version) j["version"] = *r.version;
    if (r.prompt) j["prompt"] = toJson(*r.prompt);
    if (r.writeTTL) j["writeTTL"] = std::string(toString(*r.writeTTL));
    if (r.reportedCost) j["reportedCost"] = *r.reportedCost;
    return j;
}

namespace {
using OJ = nlohmann::ordered_json;

const OJ* member(const OJ& j, const char* key) { return jsonMember(j, key); }

// Accepts whole numbers only; 3.0 is stored as a floating-point value and is refused. An unsigned
// value above the signed limit is clamped, so 9223372036854775808 reads as 9223372036854775807
// rather than turning negative.
bool readInt(const OJ& j, const char* key, std::int64_t& out) {
    const OJ* m = member(j, key);
    if (!m) return false;
    if (m->is_number_integer()) {
        if (m->is_number_unsigned()) {
            auto u = m->get<std::uint64_t>();
            out = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        } else {
            out = m->get<std::int64_t>();
        }
        return true;
    }
    return false;
}

bool readBool(const OJ& j, const char* key, bool& out) {
    const OJ* m = member(j, key);
    if (!m || !m->is_boolean()) return false;
    out = m->get<bool>();
    return true;
}

bool readString(const OJ& j, const char* key, std::string& out) {
    const OJ* m = member(j, key);
    if (!m || !m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

// Optional keys: absent is fine, a wrong kind is not.
template <typename T, typename F>
bool readOptional(const OJ& j, const char* key, std::optional<T>& out, F read) {
    const OJ* m = member(j, key);
    if (!m) return true;
    // Read into a local first, so that `out` stays untouched when the value has the wrong kind.
    T v{};
    if (!read(*m, v)) return false;
    out = std::move(v);
    return true;
}
}  // namespace

std::optional<TokenUsage> tokenUsageFromJson(const OJ& j) {
    TokenUsage u;
    if (!readInt(j, "uncachedInput", u.uncachedInput) || !readInt(j, "cacheWriteShort", u.cacheWriteShort) ||
        !readInt(j, "cacheWriteLong", u.cacheWriteLong) || !readInt(j, "cacheRead", u.cacheRead) ||
        !readInt(j, "output", u.output) || !readInt(j, "reasoning", u.reasoning))
        return std::nullopt;
    return u;
}

std::optional<PromptInfo> promptInfoFromJson(const OJ& j) {
    PromptInfo p;
    if (!readInt(j, "chars", p.chars) || !readBool(j, "hasImage", p.hasImage) ||
        !readBool(j, "isCompaction", p.isCompaction))
        return std::nullopt;
    if (!readOptional(j, "text", p.text, [](const OJ& m, std::string& v) {
            if (!m.is_string()) return false;
            v = m.get<std::string>();
            return true;
        }))
        return std::nullopt;
    return p;
}

// A malformed optional key rejects the whole request, just as a missing required one does; nothing
// partly filled is returned.
std::optional<APIRequest> apiRequestFromJson(const OJ& j) {
    APIRequest r;
    std::string agent, timestamp;
    if (!readString(j, "id", r.id) || !readString(j, "agent", agent) || !readString(j, "sessionId", r.sessionId) ||
        !readString(j, "timestamp", timestamp) || !readString(j, "model", r.model) ||
        !readBool(j, "fast", r.fast) || !readBool(j, "usResidency", r.usResidency) ||
        !readBool(j, "isSidechain", r.isSidechain))
        return std::nullopt;
    // The agent must be spelled as toString writes it, "Claude Code" for example.
    auto a = fromString<Agent>(agent);
    auto t = Dates::parse(std::string_view(timestamp));
    const OJ* usage = member(j, "usage");
    if (!a || !t || !usage) return std::nullopt;
    auto u = tokenUsageFromJson(*usage);
    if (!u) return std::nullopt;
    r.agent = *a;
    r.timestamp = *t;
    r.usage = *u;
    bool ok = readOptional(j, "version", r.version,
                           [](const OJ& m, std::string& v) {
                               if (!m.is_string()) return false;
                               v = m.get<std::string>();
                               return true;
                           }) &&
              readOptional(j, "prompt", r.prompt,
                           [](const OJ& m, PromptInfo& v) {
                               auto p = promptInfoFromJson(m);
                               if (!p) return false;
                               v = *p;
                               return true;
                           }) &&
              readOptional(j, "writeTTL", r.writeTTL,
                           [](const OJ& m, CacheTTL& v) {
                               if (!m.is_string()) return false;
                               auto t = fromString<CacheTTL>(m.get<std::string>());
                               if (!t) return false;
                               v = *t;
                               return true;
                           }) &&
              readOptional(j, "reportedCost", r.reportedCost, [](const OJ& m, double& v) {
                  // Unlike the token counts, a cost may be written as an integer too, so 2 reads
                  // as 2.0.
                  if (!m.is_number()) return false;
                  v = m.get<double>();
                  return true;
              });
    if (!ok) return std::nullopt;
    return r;
}

// MARK: Text

namespace {
// Walks `s` one grapheme cluster at a time; invalid bytes count as one
// character each. Calls `f(endOfCluster)`; stops when `f` returns false.
template <typename F>
void forEachCluster(std::string_view s, F f) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
    utf8proc_ssize_t i = 0;
    // -1 means that no cluster is open; `state` carries what the break rules need to remember
    // across several code points, such as pairing regional indicators into flags.
    utf8proc_int32_t prev = -1;
    utf8proc_int32_t state = 0;
    while (i < n) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
        if (len <= 0) {  // invalid sequence: one byte, one character
            // Closes the cluster before the bad byte, then reports the byte itself. For "a", 0xFF,
            // "b" the calls are f(1), f(2) and f(3), which makes three characters.
            if (prev >= 0 && !f(i)) return;
            prev = -1;
            state = 0;
            ++i;
            if (!f(i)) return;
            continue;
        }
        // A break lies before `cp`, so the cluster just finished ends at `i`, which has not moved
        // past `cp` yet.
        if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
            if (!f(i)) return;
        }
        prev = cp;
        i += len;
    }
    // The last cluster has no following code point to close it. Empty input, or input that ends in
    // an invalid byte, leaves nothing open here.
    if (prev >= 0) f(i);
}
}  // namespace

std::int64_t Text::characterCount(std::string_view utf8) {
    std::int64_t count = 0;
    // Fast path: pure ASCII without CR (CR LF is one cluster) counts bytes.
    bool simple = true;
    for (unsigned char c : utf8)
        if (c >= 0x80 || c == '\r') {
            simple = false;
            break;
        }
    if (simple) return static_cast<std::int64_t>(utf8.size());
    // For "a", CR, LF, "b" this counts 3, where the byte count would be 4.
    forEachCluster(utf8, [&](utf8proc_ssize_t) {
        ++count;
        return true;
    });
    return count;
}

std::string Text::prefix(std::string_view utf8, std::int64_t n) {
    // Needed because the callback below records a cluster's end before it compares the count, so a
    // limit of 0 would still let one character through.
    if (n <= 0) return "";
    std::size_t end = 0;
    std::int64_t count = 0;
    forEachCluster(utf8, [&](utf8proc_ssize_t e) {
        end = static_cast<std::size_t>(e);
        // Stops at the n-th cluster: with n = 2 and "abc", `end` goes to 1, then 2, and "ab" is
        // returned. Shorter text runs to its end and is returned whole.
        return ++count < n;
    });
    return std::string(utf8.substr(0, end));
}

std::string newUUID() {
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters of text and the terminating zero that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(u, text);
    return std::string(text);
}

}  // namespace RozuVadi
