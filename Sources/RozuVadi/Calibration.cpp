/*
 * Learns, per agent, how its prompt cache behaves and how its prompts grow, from the logged
 * requests of its sessions, and saves the result as JSON. Both learn overloads filter sessions by
 * agent and hand pointers to one routine, which pairs successive requests, sorts the pairs by time
 * and fits each value from a window of the newest ones. The steps run in order because later ones
 * use earlier results: the read deficit needs the cached-output vote, and the prompt growth fit
 * needs the reasoning choice. A value with too few samples keeps its constructor default. Encoding
 * and decoding are all or nothing, so a damaged or partial record gives nothing.
 */
#include "RozuVadi/Calibration.hpp"

#include "RozuVadi/JSONL.hpp"

#include <algorithm>
#include <cmath>

namespace RozuVadi {

namespace {

using Json = nlohmann::ordered_json;

// What the learning counts as enough, and the windows that keep it cheap on a long history.
constexpr double kHitShare = 0.5;                 // a cache read above half the earlier prompt
constexpr std::size_t kHitRateWindow = 1500;
// A gap bucket with fewer pairs than this gets no rate at all, so one or two chance hits never
// read as 0 or 100 percent.
constexpr std::size_t kFewestPerBucket = 5;
constexpr std::size_t kRecentWindow = 150;
constexpr std::size_t kFewestForLifetime = 10;
// Seconds, ascending. The fit replaces its best only on a strictly better score, so this order is
// what makes ties go to the shorter lifetime.
constexpr std::array<double, 9> kLifetimeCandidates = {120, 300, 450, 600, 900, 1200, 1800, 2700, 3600};
constexpr std::size_t kOutputVoteWindow = 60;
constexpr std::int64_t kOutputTolerance = 9;
// Must stay well above the tolerance: with an output of 5, a read that covers only the prompt
// would lie within 9 of prompt plus output and look like a cached reply.
constexpr std::int64_t kSmallestVotingOutput = 21;
constexpr std::size_t kDeficitWindow = 150;
constexpr std::int64_t kLargestDeficit = 1999;
// Residuals must lie strictly between these two bounds to enter the growth fit; a single huge jump
// in prompt size would otherwise distort it.
constexpr double kResidualLow = -50;
constexpr double kResidualHigh = 50000;
constexpr std::int64_t kSmallPromptChars = 120;
constexpr std::int64_t kLargePromptChars = 400;
constexpr std::size_t kFewestFitSamples = 5;
constexpr double kRatioLow = 0.8;
constexpr double kRatioHigh = 8;
// Keeps the ratio's divisor positive when a sample's growth is no larger than the overhead.
constexpr double kSmallestDenominator = 1;
constexpr int kFitRounds = 3;
constexpr std::size_t kColdWindow = 20;
constexpr std::int64_t kWarmMargin = 500;
constexpr std::int64_t kNoPairPromptChars = 300;

std::int64_t promptOf(const TokenUsage& u) { return u.promptTokens(); }  // saturating

// Ticks are taken as microseconds. The subtraction saturates, so extreme timestamps cannot
// overflow.
double secondsBetween(Time from, Time to) {
    return static_cast<double>(satSub(to.time_since_epoch().count(), from.time_since_epoch().count())) / 1e6;
}

// A hit reads more than half of the earlier prompt from the cache: after a prompt of 10000 tokens,
// a read of 5001 is a hit and 5000 is not. The strict comparison also makes a zero read after an
// empty prompt a miss.
bool isHit(const Calibration::Pair& p) {
    return static_cast<double>(p.b->usage.cacheRead) > kHitShare * static_cast<double>(promptOf(p.a->usage));
}

// Tokens of the reply to `a` that are expected to reappear in the next prompt. With an output of
// 900, of which 600 are reasoning, that is 900 when reasoning is carried and 300 when not. Logged
// reasoning larger than the output gives 0 rather than a negative count.
std::int64_t carriedOutput(const APIRequest& a, bool carryReasoning) {
    if (carryReasoning) return a.usage.output;
    return std::max<std::int64_t>(satSub(a.usage.output, a.usage.reasoning), 0);
}

// Prompt growth that the previous reply does not explain, which leaves the new prompt text and the
// per-turn overhead. If the prompt goes from 10000 to 11500 after the reply above (900 output, 600
// reasoning), the residual is 600 with reasoning carried and 1200 without.
std::int64_t residualOf(const Calibration::Pair& p, bool carryReasoning) {
    return satSub(satSub(promptOf(p.b->usage), promptOf(p.a->usage)), carriedOutput(*p.a, carryReasoning));
}

// The result is a view into the vector, so the vector must outlive it and must not be changed
// meanwhile. Asking for more than there is gives everything.
template <typename T>
std::span<const T> newest(const std::vector<T>& sortedAscending, std::size_t n) {
    std::span<const T> all(sortedAscending);
    return all.last(std::min(n, all.size()));
}

// Sessions of one agent, in input order.
using Selected = std::vector<const SessionData*>;

// The pairs hold pointers into the sessions' requests, so the sessions must stay unchanged until
// this returns.
Calibration learnSelected(Agent agent, const Selected& sessions) {
    Calibration c(agent);

    // Pairs: a request and the next one when that one answers a plain text prompt
    // on the same model.
    std::vector<Calibration::Pair> pairs;
    std::vector<std::int64_t> promptChars;
    // Declared outside the loop because `touches` may point into it; it is refilled for each
    // session whose touches are out of order.
    std::vector<Time> touchBuffer;
    for (const SessionData* s : sessions) {
        const auto& main = s->main;
        if (main.size() < 2) continue;
        std::span<const Time> touches(s->cacheTouches);
        // The binary search for the anchor below needs ascending touches; the session itself is
        // const, so a copy is sorted.
        if (!std::is_sorted(touches.begin(), touches.end())) {
            touchBuffer.assign(touches.begin(), touches.end());
            std::sort(touchBuffer.begin(), touchBuffer.end());
            touches = touchBuffer;
        }
        for (std::size_t i = 1; i < main.size(); ++i) {
            const APIRequest& a = main[i - 1];
            const APIRequest& b = main[i];
            // The growth fit relates prompt length in characters to tokens, which an image or a
            // compaction would spoil. This check also guarantees that `b.prompt` is set in every
            // pair; the fit below dereferences it without asking again.
            if (!b.prompt || b.prompt->hasImage || b.prompt->isCompaction) continue;
            if (std::string_view(a.model) != std::string_view(b.model)) continue;
            // The cache was last used at the latest touch strictly between the two.
            Time anchor = a.timestamp;
            // Finds the first touch at or after `b`, so the one before it is the latest strictly
            // earlier. With `a` at 0 s, touches at 40 s and 100 s and `b` at 100 s, the anchor is
            // 40 s and the gap 60 s.
            auto it = std::lower_bound(touches.begin(), touches.end(), b.timestamp);
            if (it != touches.begin() && *std::prev(it) > a.timestamp) anchor = *std::prev(it);
            pairs.push_back({&a, &b, secondsBetween(anchor, b.timestamp)});
            promptChars.push_back(b.prompt->chars);
        }
    }

    // Taken over all pairs, not just a recent window. The list is given away here; it follows
    // session order and would no longer match the pairs once they are sorted.
    c.typicalPromptChars = pairs.empty() ? kNoPairPromptChars : median(std::move(promptChars));
    c.samples = static_cast<std::int64_t>(pairs.size());

    // Pairs were gathered session by session; the windows take the tail of the list, so they hold
    // the newest pairs across all sessions only after this sort.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Calibration::Pair& x, const Calibration::Pair& y) {
                         return x.b->timestamp < y.b->timestamp;
                     });
    const auto recent = newest(pairs, kRecentWindow);

    // Hit rates per gap bucket.
    {
        const auto window = newest(pairs, kHitRateWindow);
        c.hitRates.assign(Calibration::hitBucketEdges.size(), std::nullopt);
        for (std::size_t i = 0; i < Calibration::hitBucketEdges.size(); ++i) {
            const double lower = i == 0 ? 0.0 : Calibration::hitBucketEdges[i - 1];
            const double upper = Calibration::hitBucketEdges[i];
            std::size_t count = 0, hits = 0;
            for (const auto& p : window) {
                // Buckets include their lower edge and exclude the upper one, the same split that
                // hitRate uses to look a gap up. A negative gap is counted in no bucket.
                if (p.gap >= lower && p.gap < upper) {
                    ++count;
                    if (isHit(p)) ++hits;
                }
            }
            if (count >= kFewestPerBucket)
                c.hitRates[i] = static_cast<double>(hits) / static_cast<double>(count);
        }
    }

    // Cache lifetime: Claude Code logs its write classes, the others are fitted.
    if (agent != Agent::claudeCode && pairs.size() >= kFewestForLifetime) {
        // The hit test is done once per pair, so that trying each candidate only compares gaps.
        std::vector<char> hit(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) hit[i] = isHit(pairs[i]);
        // Counts the pairs a lifetime of `t` explains: hits with a shorter gap and misses with an
        // equal or longer one. For gaps of 100 s (hit), 400 s (hit) and 700 s (miss), 300 explains
        // two, while 450 and 600 explain all three, so 450 is kept.
        auto fits = [&](double t) {
            std::size_t n = 0;
            for (std::size_t i = 0; i < pairs.size(); ++i)
                if ((pairs[i].gap < t) == static_cast<bool>(hit[i])) ++n;
            return n;
        };
        double best = kLifetimeCandidates[0];
        std::size_t bestFit = fits(best);
        for (std::size_t k = 1; k < kLifetimeCandidates.size(); ++k) {
            const std::size_t f = fits(kLifetimeCandidates[k]);
            if (f > bestFit) {  // ties stay with the shorter lifetime
                best = kLifetimeCandidates[k];
                bestFit = f;
            }
        }
        // One lifetime is fitted, without telling write classes apart, so both fields get it.
        c.ttlLong = best;
        c.ttlShort = best;
    }

    // Warm reads: what a cache hit covers and what it leaves uncached.
    std::vector<const Calibration::Pair*> hits;
    // These point into `pairs`, which must not be reordered or grown from here on. They stay
    // oldest first, so `last` below picks the newest hits.
    for (const auto& p : recent)
        if (isHit(p)) hits.push_back(&p);
    // Without a hit there is no evidence of cached replies; the tail and the deficit keep their
    // defaults.
    if (hits.empty()) {
        c.cachesPrevOutput = false;
    } else {
        std::vector<std::int64_t> tails;
        tails.reserve(hits.size());
        for (const auto* p : hits) tails.push_back(p->b->usage.uncachedInput);
        c.uncachedTail = median(std::move(tails));

        const std::span<const Calibration::Pair* const> voters =
            std::span<const Calibration::Pair* const>(hits).last(std::min(kOutputVoteWindow, hits.size()));
        std::size_t yes = 0;
        for (const auto* p : voters) {
            const auto& a = p->a->usage;
            if (a.output < kSmallestVotingOutput) continue;
            // Zero when the read covers the earlier prompt and its whole reply. With a prompt of
            // 10000 and an output of 500, a read of 10495 gives -5 and counts as yes, while 10000
            // gives -500 and does not.
            const std::int64_t diff = satSub(p->b->usage.cacheRead, satAdd(promptOf(a), a.output));
            if (diff >= -kOutputTolerance && diff <= kOutputTolerance) ++yes;
        }
        // More than half of the whole window must say yes, the short replies passed over above
        // included: 30 of 60 is not enough, 31 is.
        c.cachesPrevOutput = static_cast<double>(yes) > 0.5 * static_cast<double>(voters.size());

        std::vector<std::int64_t> deficits;
        for (const auto* p : std::span<const Calibration::Pair* const>(hits).last(std::min(kDeficitWindow, hits.size()))) {
            const auto& a = p->a->usage;
            // What the cache should hold under the vote just taken. With replies cached, a prompt
            // of 10000 and an output of 500 cover 10500, so a read of 10450 is a deficit of 50; a
            // read beyond the covered part gives a negative one.
            const std::int64_t covered = satAdd(promptOf(a), c.cachesPrevOutput ? a.output : 0);
            const std::int64_t deficit = satSub(covered, p->b->usage.cacheRead);
            if (deficit >= -kLargestDeficit && deficit <= kLargestDeficit) deficits.push_back(deficit);
        }
        if (!deficits.empty()) c.readDeficit = median(std::move(deficits));
    }

    // Whether the reasoning of a reply stays in the next prompt: only Codex varies.
    if (agent == Agent::codex && !recent.empty()) {
        // The size of the typical unexplained growth under one assumption. Signs are dropped
        // first, so that errors in both directions count alike.
        auto absMedian = [&](bool carry) {
            auto r = Calibration::residuals(recent, carry);
            for (double& x : r) x = std::fabs(x);
            return median(std::move(r));
        };
        // The assumption that leaves less unexplained wins; a tie keeps the reasoning.
        c.carriesReasoning = absMedian(false) >= absMedian(true);
    }

    // Prompt growth: fixed overhead per turn and characters per token of the prompt text.
    {
        // Runs parallel to `recent`, and both are indexed together below. It uses the reasoning
        // choice made just above.
        const auto residuals = Calibration::residuals(recent, c.carriesReasoning);
        struct Sample {
            double residual;
            double chars;
        };
        std::vector<Sample> small, large;
        for (std::size_t i = 0; i < recent.size(); ++i) {
            const double r = residuals[i];
            if (!(r > kResidualLow && r < kResidualHigh)) continue;
            const std::int64_t chars = recent[i].b->prompt->chars;
            // Short prompts mostly show the overhead, long ones mostly the text. Lengths from 120
            // to 399 characters show neither clearly and are left out.
            if (chars < kSmallPromptChars) small.push_back({r, static_cast<double>(chars)});
            else if (chars >= kLargePromptChars) large.push_back({r, static_cast<double>(chars)});
        }
        std::vector<double> values;
        // Each estimate needs the other, so they are refined in turn. Starting at 4 characters per
        // token, short samples of 40 characters and residual 50 give an overhead of 40; long ones
        // of 800 characters and residual 440 then give 800 / 400 = 2. The next round starts from 2
        // and finds an overhead of 30.
        for (int round = 0; round < kFitRounds; ++round) {
            if (small.size() >= kFewestFitSamples) {
                values.clear();
                for (const auto& s : small) values.push_back(s.residual - s.chars / c.charsPerToken);
                c.overheadTokens = std::max<std::int64_t>(clampToInt64(median(values)), 0);
            }
            if (large.size() >= kFewestFitSamples) {
                values.clear();
                for (const auto& s : large) {
                    // A long sample whose growth does not exceed the overhead is divided by 1; its
                    // ratio is then at least 400, and the range check below drops it.
                    const double denominator =
                        std::max(s.residual - static_cast<double>(c.overheadTokens), kSmallestDenominator);
                    const double ratio = s.chars / denominator;
                    if (ratio > kRatioLow && ratio < kRatioHigh) values.push_back(ratio);
                }
                if (values.size() >= kFewestFitSamples) c.charsPerToken = median(values);
            }
        }
    }

    // Cold prefixes: what a session's first request finds in the cache, per version.
    // Only sessions that started afresh count: a resumed or forked one's first
    // request reads the cache its earlier session had just written.
    struct First {
        const SessionData* session;
        const APIRequest* request;
    };
    std::vector<First> firsts;
    for (const SessionData* s : sessions)
        if (!s->main.empty() && !s->resumed) firsts.push_back({s, &s->main.front()});
    // Newest first: the cold window keeps the latest reads of a version, the default comes from
    // the front, and the warm prefixes try the latest request of a project first.
    std::stable_sort(firsts.begin(), firsts.end(), [](const First& x, const First& y) {
        return x.request->timestamp > y.request->timestamp;
    });
    {
        // The keys are views into the sessions' version strings. Requests without a version share
        // one entry.
        std::map<std::string_view, std::vector<std::int64_t>, std::less<>> reads;
        for (const auto& f : firsts) {
            auto& list = reads[f.request->version ? std::string_view(*f.request->version) : std::string_view()];
            if (list.size() < kColdWindow) list.push_back(f.request->usage.cacheRead);
        }
        for (auto& [version, list] : reads) {
            // Zero reads say nothing about the prefix size, though they do use up places in the
            // window. Reads of 0, 14000, 14000 and 15000 give 14000; a version with zero reads
            // alone gets no entry.
            std::erase_if(list, [](std::int64_t r) { return r <= 0; });
            if (auto v = mostCommon(std::move(list))) c.coldPrefixByVersion.emplace(std::string(version), *v);
        }
        // The prefix of the version seen most recently, or 0 when none was learned for it.
        c.coldPrefixDefault = 0;
        if (!firsts.empty()) {
            const auto& v = firsts.front().request->version;
            auto it = c.coldPrefixByVersion.find(v ? std::string_view(*v) : std::string_view());
            if (it != c.coldPrefixByVersion.end()) c.coldPrefixDefault = it->second;
        }
    }

    // Warm project prefixes: the newest first request of a project that clearly found
    // more than its version's cold prefix.
    for (const auto& f : firsts) {
        const std::string& project = f.session->project;
        // The first accepted request is the newest, so later ones must not replace it. An older
        // one is still tried while the newer ones stayed within the margin.
        if (c.warmProjectPrefix.contains(std::string_view(project))) continue;
        const auto& v = f.request->version;
        // Relies on the version map and the default filled in above. With a cold prefix of 14000,
        // a read of 14500 is not yet warm and 14501 is.
        const std::int64_t cold = c.coldPrefix(v ? std::optional<std::string_view>(*v) : std::nullopt);
        if (f.request->usage.cacheRead > satAdd(cold, kWarmMargin))
            c.warmProjectPrefix.emplace(project, f.request->usage.cacheRead);
    }

    c.agent = agent;
    return c;
}

// --- JSON -------------------------------------------------------------------------

std::optional<std::int64_t> readInt(const Json& v) {
    // Must come before the signed test, which in this library also holds for unsigned numbers; a
    // value above the signed maximum would otherwise wrap to a negative one.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Some writers put whole numbers with a fraction ("30.0").
        const double d = v.get<double>();
        // The upper bound is 2^63 and is excluded: the largest 64-bit integer has no exact double,
        // and casting 2^63 itself would be undefined. 30.5 is refused rather than cut to 30.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> readNumber(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// One value that is not a whole number rejects the whole map, and with it the calibration.
std::optional<Calibration::PrefixMap> readPrefixMap(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    Calibration::PrefixMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto n = readInt(it.value());
        if (!n) return std::nullopt;
        out.insert_or_assign(it.key(), *n);
    }
    return out;
}

Json prefixMapJson(const Calibration::PrefixMap& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

// Compact text with every '/' escaped. A '/' byte only ever stands inside a string in
// the writer's output (never inside a multi-byte character or another escape), so
// escaping each one is exact.
std::string dumpEscaped(const Json& j) {
    // Bytes that are not valid UTF-8, possible in project names, are written as the replacement
    // character; the default handler would throw.
    const std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '/')));
    for (char ch : raw) {
        if (ch == '/') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

std::optional<Json> parseJson(std::string_view bytes) {
    try {
        // With exceptions switched off, malformed text comes back as a discarded value.
        Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Takes calibrations or reference wrappers to them, since both bind to the loop's const reference.
// One that cannot be written fails the whole list, so no file lacks an agent unnoticed.
template <typename Range>
std::optional<std::string> encodeAll(const Range& calibrations) {
    Json arr = Json::array();
    for (const Calibration& c : calibrations) {
        auto j = toJson(c);
        if (!j) return std::nullopt;
        arr.push_back(std::move(*j));
    }
    return dumpEscaped(arr);
}

}  // namespace

// Starting values, which hold until learning finds enough samples. Claude Code keeps the initial
// values of the members; the other agents get these, with a single lifetime of ten minutes.
Calibration::Calibration(Agent a) : agent(a) {
    if (a == Agent::claudeCode) return;
    charsPerToken = 4.0;
    overheadTokens = 20;
    uncachedTail = 0;
    readDeficit = 0;
    ttlLong = 600;
    ttlShort = 600;
}

// Rounds to the nearest token, halves away from zero: at 4 characters per token, 10 characters are
// 2.5 and count as 3.
std::int64_t Calibration::promptTokens(std::int64_t chars) const {
    return clampToInt64(std::round(static_cast<double>(chars) / charsPerToken));
}

// An unknown or absent version falls back to the default.
std::int64_t Calibration::coldPrefix(std::optional<std::string_view> version) const {
    if (version) {
        auto it = coldPrefixByVersion.find(*version);
        if (it != coldPrefixByVersion.end()) return it->second;
    }
    return coldPrefixDefault;
}

// For Claude Code, the request's own write class decides, then that of the last request in `run`
// that has one, then the long lifetime. `run` is searched from its end, so it has to be in time
// order for the latest write to win. Other agents have one lifetime.
double Calibration::ttl(const APIRequest& request, std::span<const APIRequest> run) const {
    if (agent != Agent::claudeCode) return ttlLong;
    auto of = [this](CacheTTL t) { return t == CacheTTL::long_ ? ttlLong : ttlShort; };
    if (request.writeTTL) return of(*request.writeTTL);
    for (auto it = run.rbegin(); it != run.rend(); ++it)
        if (it->writeTTL) return of(*it->writeTTL);
    return ttlLong;
}

std::optional<double> Calibration::hitRate(double gap) const {
    for (std::size_t i = 0; i < hitBucketEdges.size(); ++i) {
        // The first edge above the gap names the bucket, so a gap equal to an edge belongs to the
        // next one. No value here means too few samples or a gap past the last edge.
        if (hitBucketEdges[i] > gap) {
            // Decoded rates can have any length, so the index is checked before use.
            if (i < hitRates.size()) return hitRates[i];
            return std::nullopt;
        }
    }
    return std::nullopt;  // infinite or not a number
}

// Null entries are skipped. Only raw pointers are passed on, so the caller's list must keep the
// sessions alive during the call.
Calibration Calibration::learn(Agent agent, const std::vector<std::shared_ptr<const SessionData>>& sessions) {
    Selected selected;
    for (const auto& s : sessions)
        if (s && s->agent == agent) selected.push_back(s.get());
    return learnSelected(agent, selected);
}

Calibration Calibration::learn(Agent agent, const std::vector<SessionData>& sessions) {
    Selected selected;
    for (const auto& s : sessions)
        if (s.agent == agent) selected.push_back(&s);
    return learnSelected(agent, selected);
}

// Gives one value per pair in the same order; learning relies on that to match residuals with
// prompts.
std::vector<double> Calibration::residuals(std::span<const Pair> window, bool carryReasoning) {
    std::vector<double> out;
    out.reserve(window.size());
    for (const auto& p : window) out.push_back(static_cast<double>(residualOf(p, carryReasoning)));
    return out;
}

// JSON has no infinity or not-a-number. The library would write them as null, which the reader
// refuses for these fields, so nothing is written instead.
std::optional<nlohmann::ordered_json> toJson(const Calibration& c) {
    if (!std::isfinite(c.charsPerToken) || !std::isfinite(c.ttlLong) || !std::isfinite(c.ttlShort))
        return std::nullopt;
    Json rates = Json::array();
    for (const auto& r : c.hitRates) {
        if (!r) {
            // Null holds the place of a bucket without a rate; leaving it out would shift the
            // later rates to the wrong gaps.
            rates.push_back(nullptr);
        } else {
            if (!std::isfinite(*r)) return std::nullopt;
            rates.push_back(*r);
        }
    }
    Json j = Json::object();
    j["agent"] = std::string(toString(c.agent));
    j["charsPerToken"] = c.charsPerToken;
    j["overheadTokens"] = c.overheadTokens;
    j["uncachedTail"] = c.uncachedTail;
    j["readDeficit"] = c.readDeficit;
    j["cachesPrevOutput"] = c.cachesPrevOutput;
    j["carriesReasoning"] = c.carriesReasoning;
    j["ttlLong"] = c.ttlLong;
    j["ttlShort"] = c.ttlShort;
    j["typicalPromptChars"] = c.typicalPromptChars;
    j["coldPrefixByVersion"] = prefixMapJson(c.coldPrefixByVersion);
    j["coldPrefixDefault"] = c.coldPrefixDefault;
    j["warmProjectPrefix"] = prefixMapJson(c.warmProjectPrefix);
    j["samples"] = c.samples;
    j["hitRates"] = std::move(rates);
    return j;
}

// Strict: each key that toJson writes must be present with a fitting type, or nothing is returned.
// Other keys are ignored.
std::optional<Calibration> calibrationFromJson(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return std::nullopt;
    auto member = [&j](const char* key) -> const Json* { return jsonMember(j, key); };
    auto num = [&](const char* key) -> std::optional<double> {
        const Json* v = member(key);
        return v ? readNumber(*v) : std::nullopt;
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const Json* v = member(key);
        return v ? readInt(*v) : std::nullopt;
    };
    auto boolean = [&](const char* key) -> std::optional<bool> {
        const Json* v = member(key);
        if (!v || !v->is_boolean()) return std::nullopt;
        return v->get<bool>();
    };
    auto prefixes = [&](const char* key) -> std::optional<Calibration::PrefixMap> {
        const Json* v = member(key);
        return v ? readPrefixMap(*v) : std::nullopt;
    };

    const Json* agentValue = member("agent");
    if (!agentValue || !agentValue->is_string()) return std::nullopt;
    auto agent = fromString<Agent>(agentValue->get_ref<const std::string&>());
    if (!agent) return std::nullopt;

    const Json* ratesValue = member("hitRates");
    if (!ratesValue || !ratesValue->is_array()) return std::nullopt;
    std::vector<std::optional<double>> rates;
    rates.reserve(ratesValue->size());
    for (const auto& r : *ratesValue) {
        // Null is a bucket without a rate and keeps its position; anything else that is not a
        // finite number rejects the record.
        if (r.is_null()) {
            rates.emplace_back();
        } else if (auto d = readNumber(r)) {
            rates.emplace_back(*d);
        } else {
            return std::nullopt;
        }
    }

    auto charsPerToken = num("charsPerToken");
    auto overheadTokens = integer("overheadTokens");
    auto uncachedTail = integer("uncachedTail");
    auto readDeficit = integer("readDeficit");
    auto cachesPrevOutput = boolean("cachesPrevOutput");
    auto carriesReasoning = boolean("carriesReasoning");
    auto ttlLong = num("ttlLong");
    auto ttlShort = num("ttlShort");
    auto typicalPromptChars = integer("typicalPromptChars");
    auto coldPrefixByVersion = prefixes("coldPrefixByVersion");
    auto coldPrefixDefault = integer("coldPrefixDefault");
    auto warmProjectPrefix = prefixes("warmProjectPrefix");
    auto samples = integer("samples");
    // Checked together before anything is built, so defaults never fill in for a missing value.
    if (!charsPerToken || !overheadTokens || !uncachedTail || !readDeficit || !cachesPrevOutput ||
        !carriesReasoning || !ttlLong || !ttlShort || !typicalPromptChars || !coldPrefixByVersion ||
        !coldPrefixDefault || !warmProjectPrefix || !samples)
        return std::nullopt;

    Calibration c(*agent);
    c.charsPerToken = *charsPerToken;
    c.overheadTokens = *overheadTokens;
    c.uncachedTail = *uncachedTail;
    c.readDeficit = *readDeficit;
    c.cachesPrevOutput = *cachesPrevOutput;
    c.carriesReasoning = *carriesReasoning;
    c.ttlLong = *ttlLong;
    c.ttlShort = *ttlShort;
    c.typicalPromptChars = *typicalPromptChars;
    c.coldPrefixByVersion = std::move(*coldPrefixByVersion);
    c.coldPrefixDefault = *coldPrefixDefault;
    c.warmProjectPrefix = std::move(*warmProjectPrefix);
    c.samples = *samples;
    c.hitRates = std::move(rates);
    return c;
}

std::optional<std::string> Calibration::encode() const {
    auto j = toJson(*this);
    if (!j) return std::nullopt;
    return dumpEscaped(*j);
}

std::optional<Calibration> Calibration::decode(std::string_view bytes) {
    auto j = parseJson(bytes);
    if (!j) return std::nullopt;
    return calibrationFromJson(*j);
}

std::optional<std::string> Calibration::encodeFile(std::span<const Calibration> calibrations) {
    return encodeAll(calibrations);
}

// References avoid copying the calibrations. They are written in the order of the map's keys, but
// the keys themselves are not: each record names its agent in its own field.
std::optional<std::string> Calibration::encodeFile(const std::map<Agent, Calibration>& calibrations) {
    std::vector<std::reference_wrapper<const Calibration>> values;
    for (const auto& [agent, c] : calibrations) values.emplace_back(c);
    return encodeAll(values);
}

// One bad element rejects the file. An empty array is valid and gives an empty list, which differs
// from no result.
std::optional<std::vector<Calibration>> Calibration::decodeFile(std::string_view bytes) {
    auto j = parseJson(bytes);
    if (!j || !j->is_array()) return std::nullopt;
    std::vector<Calibration> out;
    out.reserve(j->size());
    for (const auto& element : *j) {
        auto c = calibrationFromJson(element);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
}

// Takes its values by copy because the selection reorders them. For an even count it returns the
// upper of the two middle values, not their mean: 10, 20, 30, 40 gives 30. An empty list gives 0.
std::int64_t median(std::vector<std::int64_t> values) {
    if (values.empty()) return 0;
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    // Not-a-number sorts last, so the order stays a strict weak ordering.
    auto less = [](double x, double y) { return x < y || (std::isnan(y) && !std::isnan(x)); };
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(), less);
    return *mid;
}

// Sorting puts equal values side by side, so each run's length is its count. For 5, 5, 9, 9 the
// later run ties and wins, giving 9.
std::optional<std::int64_t> mostCommon(std::vector<std::int64_t> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    std::int64_t best = values.front();
    std::size_t bestCount = 0;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i;
        while (j < values.size() && values[j] == values[i]) ++j;
        if (j - i >= bestCount) {  // ascending, so a tie goes to the larger value
            best = values[i];
            bestCount = j - i;
        }
        i = j;
    }
    return best;
}

}  // namespace RozuVadi
