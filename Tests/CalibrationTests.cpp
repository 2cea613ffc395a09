/*
 * Pins down the behaviour of Calibration from three sides: the record's own lookups, its JSON
 * form, and what learn() derives from past sessions. Histories are built from compact Req and
 * PairSpec literals that request(), session(), pairSession() and growthPair() expand into
 * SessionData, with times given as seconds from one fixed base. Learning works on pairs, meaning a
 * request followed in the same session by a text prompt on the same model, so most learning tests
 * generate many one-pair sessions with chosen times, token counts and prompt lengths. Each
 * expected value follows from a sample minimum, a window of newest pairs, or a median. Where too
 * little usable data exists, the expected value is the agent's default.
 */
#include "RozuVadi/Calibration.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace RozuVadi;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;

namespace {

// A fixed base keeps runs repeatable. The tests use offsets from it, some negative, so nothing
// depends on the current clock.
const Time kT0{std::chrono::seconds(1'800'000'000)};

// Rounds to the nearest microsecond rather than truncating, so a fractional offset that a double
// holds slightly too low still lands on the intended tick.
Time at(double seconds) { return kT0 + std::chrono::microseconds(std::llround(seconds * 1e6)); }

// Flat description of one request, meant for designated initializers. Those must name members in
// declaration order, so moving a field here breaks the literals that use it. With no fields set it
// is a continuation request on model "m" with zero usage.
struct Req {
    double t = 0;
    std::int64_t uncached = 0;
    std::int64_t read = 0;
    std::int64_t output = 0;
    std::int64_t reasoning = 0;
    std::optional<std::int64_t> chars;  // a text prompt opens this request's turn
    std::string model = "m";
    std::optional<std::string> version;
    bool image = false;
    bool compaction = false;
    std::optional<CacheTTL> ttl;
};

// Leaves agent and sessionId unset; session() fills them in for main requests. Requests passed
// straight to ttl() or placed in a side list keep whatever APIRequest starts with.
APIRequest request(const Req& r) {
    APIRequest q;
    q.id = newUUID();
    q.timestamp = at(r.t);
    q.model = r.model;
    q.usage.uncachedInput = r.uncached;
    q.usage.cacheRead = r.read;
    q.usage.output = r.output;
    q.usage.reasoning = r.reasoning;
    q.version = r.version;
    q.writeTTL = r.ttl;
    // The image and compaction flags travel inside the prompt, so setting either without chars has
    // no effect on the request.
    if (r.chars) q.prompt = PromptInfo{*r.chars, r.image, r.compaction, std::nullopt};
    return q;
}

// Stamps every main request with the session's agent and id, so both levels agree. Each call draws
// a new id, which keeps the many generated one-pair sessions distinct.
SessionData session(Agent agent, std::vector<Req> main, std::string project = "/p") {
    SessionData s;
    s.id = newUUID();
    s.agent = agent;
    s.project = std::move(project);
    for (auto& r : main) {
        auto q = request(r);
        q.agent = agent;
        q.sessionId = s.id;
        s.main.push_back(std::move(q));
    }
    return s;
}

// One session holding one pair: an earlier request of `aPrompt` uncached tokens and
// `aOutput` output, answered `gap` seconds later by a text prompt of `chars` characters.
struct PairSpec {
    // With the defaults, the second request comes 10 seconds after a 1000-token prompt and reads
    // nothing from the cache, so it counts as a miss. A test sets just the fields that matter to
    // it.
    double start = 0;
    double gap = 10;
    std::int64_t aPrompt = 1000;
    std::int64_t aOutput = 0;
    std::int64_t aReasoning = 0;
    std::int64_t bUncached = 0;
    std::int64_t bRead = 0;
    // 200 characters lies between the short prompts used to fit the overhead and the long ones
    // used to fit characters per token, so a default pair feeds neither fit.
    std::int64_t chars = 200;
};

// The first request sends its whole prompt as uncached input and carries no chars, so it opens the
// pair without closing one. One pairSession therefore adds exactly one sample.
SessionData pairSession(Agent agent, const PairSpec& p) {
    return session(agent, {{.t = p.start, .uncached = p.aPrompt, .output = p.aOutput, .reasoning = p.aReasoning},
                           {.t = p.start + p.gap, .uncached = p.bUncached, .read = p.bRead, .chars = p.chars}});
}

// A pair whose second prompt is `residual` tokens larger than the first (no output).
SessionData growthPair(Agent agent, double start, std::int64_t residual, std::int64_t chars) {
    // Nothing is read from the cache here, so these pairs are misses and leave the tail and
    // deficit defaults alone while the growth fits use them.
    return pairSession(agent, {.start = start, .aPrompt = 1000, .bUncached = 1000 + residual, .chars = chars});
}

// Compares doubles exactly, since a round trip or a second learn over the same data must give the
// same bits. A field added to Calibration has to be added here too, or the round-trip tests will
// not notice it being lost.
void expectSame(const Calibration& x, const Calibration& y) {
    EXPECT_EQ(x.agent, y.agent);
    EXPECT_EQ(x.charsPerToken, y.charsPerToken);
    EXPECT_EQ(x.overheadTokens, y.overheadTokens);
    EXPECT_EQ(x.uncachedTail, y.uncachedTail);
    EXPECT_EQ(x.readDeficit, y.readDeficit);
    EXPECT_EQ(x.cachesPrevOutput, y.cachesPrevOutput);
    EXPECT_EQ(x.carriesReasoning, y.carriesReasoning);
    EXPECT_EQ(x.ttlLong, y.ttlLong);
    EXPECT_EQ(x.ttlShort, y.ttlShort);
    EXPECT_EQ(x.typicalPromptChars, y.typicalPromptChars);
    EXPECT_EQ(x.coldPrefixByVersion, y.coldPrefixByVersion);
    EXPECT_EQ(x.coldPrefixDefault, y.coldPrefixDefault);
    EXPECT_EQ(x.warmProjectPrefix, y.warmProjectPrefix);
    EXPECT_EQ(x.samples, y.samples);
    EXPECT_EQ(x.hitRates, y.hitRates);
}

}  // namespace

// ---- The record ------------------------------------------------------------------

TEST(CalibrationRecord, DefaultsPerAgent) {
    struct Row {
        Agent agent;
        double cpt;
        std::int64_t overhead, tail, deficit;
        double ttlLong, ttlShort;
    };
    // claudeCode is the one agent with two different lifetimes and with a nonzero tail and
    // deficit. The other two share a single 600-second lifetime, which learning may replace.
    for (const Row& r : {Row{Agent::claudeCode, 3.0, 30, 3, 2, 3600, 300}, Row{Agent::codex, 4.0, 20, 0, 0, 600, 600},
                         Row{Agent::opencode, 4.0, 20, 0, 0, 600, 600}}) {
        SCOPED_TRACE(toString(r.agent));
        const Calibration c = Calibration::defaults(r.agent);
        EXPECT_EQ(c.agent, r.agent);
        EXPECT_EQ(c.charsPerToken, r.cpt);
        EXPECT_EQ(c.overheadTokens, r.overhead);
        EXPECT_EQ(c.uncachedTail, r.tail);
        EXPECT_EQ(c.readDeficit, r.deficit);
        EXPECT_FALSE(c.cachesPrevOutput);
        EXPECT_TRUE(c.carriesReasoning);
        EXPECT_EQ(c.ttlLong, r.ttlLong);
        EXPECT_EQ(c.ttlShort, r.ttlShort);
        EXPECT_EQ(c.typicalPromptChars, 300);
        EXPECT_TRUE(c.coldPrefixByVersion.empty());
        EXPECT_EQ(c.coldPrefixDefault, 0);
        EXPECT_TRUE(c.warmProjectPrefix.empty());
        EXPECT_EQ(c.samples, 0);
        EXPECT_TRUE(c.hitRates.empty());
    }
    // A default-constructed record is a claudeCode record, which many tests below rely on when
    // they write plain Calibration.
    expectSame(Calibration{}, Calibration(Agent::claudeCode));
}

TEST(CalibrationRecord, PromptTokensRoundHalfAwayFromZeroAndSaturate) {
    struct Row {
        double cpt;
        std::int64_t chars, tokens;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // At 3 characters per token, 4 characters give 1.33 and round to 1, while 5 give 1.67 and
    // round to 2. Exact halves move away from zero: 2/4 gives 1 and -2/4 gives -1. Dividing the
    // largest int64 by 0.5 doubles it past the range, so the result must be clamped before the
    // conversion back to an integer.
    for (const Row& r : {Row{3.0, 0, 0}, Row{3.0, 4, 1}, Row{3.0, 5, 2}, Row{3.0, 300, 100}, Row{4.0, 2, 1},
                         Row{4.0, 6, 2}, Row{4.0, -2, -1}, Row{0.5, kMax, kMax}}) {
        Calibration c;
        c.charsPerToken = r.cpt;
        EXPECT_EQ(c.promptTokens(r.chars), r.tokens) << r.cpt << " " << r.chars;
    }
    // A calibration read from a damaged file must not make the conversion undefined.
    Calibration zero;
    // With a zero divisor, 10 characters give infinity, which saturates to the maximum, and 0
    // characters give not-a-number, which has to become 0. Casting either one straight to an
    // integer is undefined.
    zero.charsPerToken = 0;
    EXPECT_EQ(zero.promptTokens(10), kMax);
    EXPECT_EQ(zero.promptTokens(0), 0);
}

// The lookup has three outcomes: the entry for a known version, the default for an unknown
// version, and the default when the request has no version at all. The empty string is an ordinary
// key, so it must not stand in for a missing version here.
TEST(CalibrationRecord, ColdPrefixLooksUpOnlyPresentVersions) {
    Calibration c;
    c.coldPrefixDefault = 7;
    EXPECT_EQ(c.coldPrefix("2.0"), 7);  // empty map
    c.coldPrefixByVersion = {{"", 11}, {"2.0", 13}};
    EXPECT_EQ(c.coldPrefix(std::nullopt), 7);  // the "" entry is not the absent version
    EXPECT_EQ(c.coldPrefix(""), 11);
    EXPECT_EQ(c.coldPrefix("2.0"), 13);
    EXPECT_EQ(c.coldPrefix("9.9"), 7);
}

// The lifetime comes from the request's own write class, else from the latest class found in the
// history, else it is the long one. In longThenShort the last two requests have no class, so the
// search has to pass over them to reach the short write and answer 300.
TEST(CalibrationRecord, TtlFollowsTheLatestWriteClass) {
    const auto plain = request({});
    const auto shortWrite = request({.ttl = CacheTTL::short_});
    const auto longWrite = request({.ttl = CacheTTL::long_});
    const std::vector<APIRequest> longThenShort = {longWrite, shortWrite, plain, plain};
    const std::vector<APIRequest> none = {plain, plain};

    const Calibration claude(Agent::claudeCode);
    EXPECT_EQ(claude.ttl(plain, longThenShort), 300);
    EXPECT_EQ(claude.ttl(plain, none), 3600);
    EXPECT_EQ(claude.ttl(longWrite, longThenShort), 3600);  // the request's own class first
    EXPECT_EQ(claude.ttl(shortWrite, {}), 300);
    EXPECT_EQ(claude.ttl(plain, {}), 3600);

    for (Agent other : {Agent::codex, Agent::opencode}) {
        Calibration c(other);
        // A value unlike any default makes a wrong use visible: if the write class were consulted
        // for these agents, the next check would see 5 instead of 600.
        c.ttlShort = 5;  // never consulted for these agents
        EXPECT_EQ(c.ttl(shortWrite, longThenShort), 600);
        EXPECT_EQ(c.ttl(plain, none), 600);
    }
}

// A record that has learned nothing has an empty list, and every gap must then answer "unknown"
// instead of indexing past the end.
TEST(CalibrationRecord, HitRateBuckets) {
    Calibration c;
    for (double gap : {0.0, 100.0, 5000.0}) EXPECT_EQ(c.hitRate(gap), std::nullopt);

    // The known rates all differ, so the returned rate identifies the bucket that was chosen.
    c.hitRates = {0.0, 0.1, 0.2, std::nullopt, 0.4, 0.5};
    struct Row {
        double gap;
        std::optional<double> rate;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Lower bounds belong to their bucket: 59.9 falls in the first and 60 in the second, and
    // likewise at 300 and 3600. The last bucket has no upper end for finite gaps. A negative gap
    // reads the first bucket here, although learning leaves such pairs out of the rates. Infinity
    // and not-a-number have no bucket.
    for (const Row& r : {Row{59.9, 0.0}, Row{60, 0.1}, Row{299.999, 0.1}, Row{300, 0.2}, Row{1000, std::nullopt},
                         Row{3599, 0.4}, Row{3600, 0.5}, Row{10 * 86400, 0.5}, Row{-5, 0.0}, Row{inf, std::nullopt},
                         Row{std::nan(""), std::nullopt}}) {
        EXPECT_EQ(c.hitRate(r.gap), r.rate) << r.gap;
    }
    c.hitRates = {0.25, 0.5};  // shorter list: later buckets unknown
    EXPECT_EQ(c.hitRate(100), 0.5);
    EXPECT_EQ(c.hitRate(400), std::nullopt);
}

// For an even count the median is the element at index n/2 after sorting, not an average: {3, 1,
// 2, 10} sorts to 1, 2, 3, 10 and gives 3. An empty list gives 0. Not-a-number needs a defined
// place in the order, because a plain less-than comparison with it would break the sort's
// requirements.
TEST(CalibrationRecord, MedianAndMostCommon) {
    EXPECT_EQ(median(std::vector<std::int64_t>{3, 1, 2, 10}), 3);  // upper middle
    EXPECT_EQ(median(std::vector<std::int64_t>{5}), 5);
    EXPECT_EQ(median(std::vector<std::int64_t>{}), 0);
    EXPECT_EQ(median(std::vector<std::int64_t>{9, -4, 7}), 7);
    EXPECT_EQ(median(std::vector<double>{0.5, 2.5, 1.5, -1.0}), 1.5);
    EXPECT_EQ(median(std::vector<double>{}), 0.0);
    EXPECT_EQ(median(std::vector<double>{1.0, std::nan(""), 2.0}), 2.0);  // not-a-number sorts last

    // An empty list has no most common value and yields nullopt, unlike median, which yields 0.
    // Ties go to the larger value, which decides the cold prefixes tested further down.
    EXPECT_EQ(mostCommon({}), std::nullopt);
    EXPECT_EQ(mostCommon({5000, 5000, 6000, 6000}), 6000);  // tie to the larger
    EXPECT_EQ(mostCommon({1, 9, 1, 4}), 1);
    EXPECT_EQ(mostCommon({-3}), -3);
}

// ---- JSON form -------------------------------------------------------------------

TEST(CalibrationJson, FreshRecordIsWrittenCompactInFieldOrder) {
    // Compares the entire text, so key order and number form are both fixed. Doubles keep a
    // fraction even when whole, as in 4.0, while integer counts have none. A record that has not
    // been through learn() writes an empty hitRates list.
    EXPECT_EQ(Calibration(Agent::codex).encode(),
              R"({"agent":"Codex","charsPerToken":4.0,"overheadTokens":20,"uncachedTail":0,"readDeficit":0,)"
              R"("cachesPrevOutput":false,"carriesReasoning":true,"ttlLong":600.0,"ttlShort":600.0,)"
              R"("typicalPromptChars":300,"coldPrefixByVersion":{},"coldPrefixDefault":0,"warmProjectPrefix":{},)"
              R"("samples":0,"hitRates":[]})");
}

// Every field gets a value other than its default, so a key that is written or read wrongly shows
// up as a difference instead of being hidden by the default.
TEST(CalibrationJson, RoundTripEscapesEverySlash) {
    Calibration c(Agent::opencode);
    // This value needs all 17 significant digits to come back as the same double, so a shorter
    // number format would fail the exact comparison.
    c.charsPerToken = 3.7142857142857144;
    c.overheadTokens = 41;
    c.uncachedTail = -2;
    c.readDeficit = 1999;
    c.cachesPrevOutput = true;
    c.carriesReasoning = false;
    c.ttlLong = c.ttlShort = 450;
    c.typicalPromptChars = 123;
    c.coldPrefixByVersion = {{"", 4000}, {"1.2/beta", 6000}};
    c.coldPrefixDefault = 6000;
    // The largest int64 cannot be held exactly in a double, so it survives only if integers stay
    // integers all the way through. The second path checks that non-ASCII UTF-8 is kept.
    c.warmProjectPrefix = {{"/home/me/proj", 12000}, {"/srv/ünï", std::numeric_limits<std::int64_t>::max()}};
    c.samples = 77;
    c.hitRates = {1.0, std::nullopt, 0.4, 0.0, std::nullopt, 0.5};

    const auto text = c.encode();
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("\/home\/me\/proj":12000)"));
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("1.2\/beta":6000)"));
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("hitRates":[1.0,null,0.4,0.0,null,0.5])"));
    // Looking at i - 1 is in range because the text begins with a brace, so a slash is never the
    // first character.
    for (std::size_t i = 0; i < text->size(); ++i)
        if ((*text)[i] == '/') {
            EXPECT_EQ((*text)[i - 1], '\\') << "unescaped slash at " << i;
        }
    EXPECT_EQ(text->find('\n'), std::string::npos);

    const auto back = Calibration::decode(*text);
    ASSERT_TRUE(back);
    expectSame(*back, c);
}

// Starts from a valid record and changes one key at a time, so each result depends on that key
// alone.
TEST(CalibrationJson, ReaderRequiresEveryKeyWithItsKind) {
    const std::string good = *Calibration(Agent::claudeCode).encode();
    const auto base = nlohmann::ordered_json::parse(good);
    ASSERT_TRUE(Calibration::decode(good));

    for (const auto& item : base.items()) {
        // Works on a copy, since erasing from base would disturb the loop that is iterating over
        // it.
        auto j = base;
        j.erase(item.key());
        EXPECT_FALSE(calibrationFromJson(j)) << "missing " << item.key();
    }

    struct Row {
        const char* key;
        nlohmann::ordered_json value;
        bool accepted;
    };
    using J = nlohmann::ordered_json;
    // Whole numbers are accepted by value, not by spelling: 30.0 passes as an integer while 1.5
    // does not. The largest uint64 is whole but does not fit in int64, so it is refused rather
    // than wrapped. Null is valid inside hitRates, where it marks an unknown bucket, but not in
    // place of the list.
    const std::vector<Row> rows = {
        {"agent", "codex", false},  // string forms are exact
        {"agent", " Codex", false},
        {"agent", 1, false},
        {"agent", "OpenCode", true},
        {"charsPerToken", "3", false},
        {"charsPerToken", 4, true},  // any JSON number
        {"overheadTokens", 1.5, false},
        {"overheadTokens", 30.0, true},  // a whole number written with a fraction
        {"overheadTokens", "30", false},
        {"overheadTokens", J(std::numeric_limits<std::uint64_t>::max()), false},
        {"cachesPrevOutput", 1, false},
        {"carriesReasoning", nullptr, false},
        {"ttlLong", true, false},
        {"coldPrefixByVersion", J::array(), false},
        {"coldPrefixByVersion", J{{"1.0", "5"}}, false},
        {"coldPrefixByVersion", J{{"1.0", 5}}, true},
        {"warmProjectPrefix", nullptr, false},
        {"samples", 2.5, false},
        {"hitRates", nullptr, false},
        {"hitRates", J::array({0.5, nullptr, "x"}), false},
        {"hitRates", J::array({0.5, nullptr, 1}), true},
        {"unknownKey", "ignored", true},
    };
    for (const Row& r : rows) {
        auto j = base;
        // Replaces the value of an existing key; for "unknownKey" it adds a new one, which the
        // reader must ignore.
        j[r.key] = r.value;
        EXPECT_EQ(calibrationFromJson(j).has_value(), r.accepted) << r.key << " = " << r.value.dump();
    }
    // A wrong top-level type, cut-off text and empty text must all come back as an empty result,
    // not as an exception from the parser.
    EXPECT_FALSE(Calibration::decode("[]"));
    EXPECT_FALSE(Calibration::decode("{\"agent\":"));
    EXPECT_FALSE(Calibration::decode(""));
}

// JSON has no notation for these numbers, and nlohmann::json would write them as null. In hitRates
// that null would read back as an unknown bucket and silently change the meaning, so encoding must
// fail instead.
TEST(CalibrationJson, NonFiniteNumbersFailTheWrite) {
    Calibration a;
    a.charsPerToken = std::numeric_limits<double>::quiet_NaN();
    Calibration b;
    b.ttlShort = std::numeric_limits<double>::infinity();
    Calibration c;
    c.hitRates = {0.5, -std::numeric_limits<double>::infinity()};
    for (const Calibration* x : {&a, &b, &c}) {
        EXPECT_FALSE(x->encode());
        // Placing a good record first shows that one unwritable record fails the whole file, with
        // no partial text returned.
        EXPECT_FALSE(Calibration::encodeFile(std::vector<Calibration>{Calibration(Agent::codex), *x}));
    }
}

// The file is one JSON array holding a record per agent, and it is read all or nothing: a single
// bad record rejects the others with it. An empty array is a valid file with no records, which
// callers can tell apart from a failed read.
TEST(CalibrationJson, FileRoundTripAndWholeFileRejection) {
    std::map<Agent, Calibration> byAgent;
    for (Agent a : AgentInfo::allCases) byAgent.emplace(a, Calibration(a));
    byAgent[Agent::codex].warmProjectPrefix = {{"/w", 9000}};

    const auto text = Calibration::encodeFile(byAgent);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->front(), '[');
    EXPECT_THAT(*text, ::testing::HasSubstr(R"({"\/w":9000})"));
    const auto back = Calibration::decodeFile(*text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    for (const auto& c : *back) expectSame(c, byAgent.at(c.agent));

    EXPECT_THAT(Calibration::decodeFile("[]"), Optional(::testing::IsEmpty()));
    std::string oneBad = *text;
    // Both names have the same length and the text stays valid JSON. The extra key is ignored, but
    // the required "samples" is now missing from one record, and that is enough to reject the
    // file.
    oneBad.replace(oneBad.find("\"samples\""), 9, "\"sampled\"");
    for (const std::string& bad : {oneBad, std::string("{}"), std::string("[1]"), std::string("[{"),
                                   text->substr(0, text->size() / 2), std::string("\xff\xfe")})
        EXPECT_FALSE(Calibration::decodeFile(bad)) << bad;
}

// A path may hold bytes that are not UTF-8, and nlohmann's default dump throws on them. Each bad
// byte is replaced by U+FFFD, written EF BF BD, so the two bytes become two replacement characters
// and the key that comes back is not the original path.
TEST(CalibrationJson, InvalidUtf8PathDoesNotThrow) {
    Calibration c;
    c.warmProjectPrefix = {{"/tmp/\xff\xfe-bad", 1}};
    const auto text = c.encode();
    ASSERT_TRUE(text);
    const auto back = Calibration::decode(*text);
    ASSERT_TRUE(back);
    EXPECT_THAT(back->warmProjectPrefix, ElementsAre(Pair("/tmp/\xEF\xBF\xBD\xEF\xBF\xBD-bad", 1)));
}

// ---- Learning --------------------------------------------------------------------

TEST(CalibrationLearn, WithoutUsableHistoryKeepsDefaults) {
    const std::vector<std::vector<SessionData>> histories = {
        {},
        {session(Agent::codex, {{.t = 0, .uncached = 10}, {.t = 5, .read = 10, .chars = 50}})},  // another agent
        {session(Agent::claudeCode, {})},
        {session(Agent::claudeCode, {{.t = 0, .uncached = 100}})},
        // A continuation, an image, a compaction summary and a model change make no pair.
        {session(Agent::claudeCode, {{.t = 0, .uncached = 100},
                                     {.t = 1, .read = 100},
                                     {.t = 2, .read = 100, .chars = 50, .image = true},
                                     {.t = 3, .read = 100, .chars = 50, .compaction = true},
                                     {.t = 4, .read = 100, .chars = 50, .model = "other"}})},
    };
    for (std::size_t i = 0; i < histories.size(); ++i) {
        SCOPED_TRACE(i);
        const Calibration c = Calibration::learn(Agent::claudeCode, histories[i]);
        Calibration expected(Agent::claudeCode);
        // learn() writes one entry per bucket even when none has enough data, so the expected list
        // holds six unknowns, not the empty list of a fresh record. The two forms answer hitRate()
        // alike but encode differently.
        expected.hitRates.assign(6, std::nullopt);
        expectSame(c, expected);
        EXPECT_EQ(c.encode(), expected.encode());
    }
    EXPECT_THAT(*Calibration::learn(Agent::codex, std::vector<SessionData>{}).encode(),
                ::testing::HasSubstr(R"("hitRates":[null,null,null,null,null,null])"));
}

// A request that closes no pair can still open the next one: the model change at t = 14 is not
// counted, yet the prompt at t = 20 pairs with it. The excluded prompts carry 7000 to 9000
// characters, so counting any of them would show in the sample count and could shift the median.
TEST(CalibrationLearn, PairsNeedATextPromptOnTheSameModel) {
    SessionData side = session(Agent::claudeCode, {{.t = 0, .uncached = 10}});
    for (double t : {1.0, 2.0, 3.0}) side.side.push_back(request({.t = t, .chars = 9000}));  // never counted
    const std::vector<SessionData> sessions = {
        session(Agent::claudeCode, {{.t = 0, .uncached = 100},
                                    {.t = 10, .read = 100, .chars = 100},  // pair
                                    {.t = 11, .read = 100},
                                    {.t = 12, .read = 100, .chars = 7000, .image = true},
                                    {.t = 13, .read = 100, .chars = 7000, .compaction = true},
                                    {.t = 14, .read = 100, .chars = 7000, .model = "n"},
                                    {.t = 20, .read = 100, .chars = 400, .model = "n"},  // pair on model n
                                    {.t = 30, .read = 100, .chars = 250, .model = "n"}}),  // pair
        session(Agent::codex, {{.t = 0}, {.t = 1, .chars = 8000}}),
        side,
    };
    const Calibration c = Calibration::learn(Agent::claudeCode, sessions);
    EXPECT_EQ(c.samples, 3);
    EXPECT_EQ(c.typicalPromptChars, 250);  // median of 100, 400, 250
}

// A bucket gets a rate once it holds five pairs; four are too few even when all of them hit.
// Bucket 1 then gives 2/5 = 0.4 and bucket 3 gives 3/5 = 0.6.
TEST(CalibrationLearn, HitRatesPerGapBucket) {
    std::vector<SessionData> s;
    double start = 0;
    auto add = [&](double gap, std::int64_t read, int n) {
        // Each pair starts 10000 seconds after the one before, with start carried over between
        // calls to add().
        for (int i = 0; i < n; ++i, start += 10000)
            s.push_back(pairSession(Agent::claudeCode, {.start = start, .gap = gap, .bRead = read}));
    };
    add(10, 1000, 4);   // bucket 0: 4 pairs, too few
    add(-5, 1000, 3);   // b logged before a: in no bucket
    add(60, 501, 2);    // bucket 1: a hit needs more than half of the 1000-token prompt
    add(60, 500, 3);
    add(900, 0, 2);     // bucket 3: 2 misses, 3 hits
    add(1799, 1000, 3);
    add(86400, 900, 6); // bucket 5
    const Calibration c = Calibration::learn(Agent::claudeCode, s);
    // All 23 pairs count as samples, including the three with a negative gap. Had those also gone
    // into bucket 0, it would hold seven pairs and show a rate.
    EXPECT_EQ(c.samples, 23);
    EXPECT_THAT(c.hitRates, ElementsAre(std::nullopt, Optional(0.4), std::nullopt, Optional(0.6), std::nullopt,
                                        Optional(1.0)));
}

// Over all 1600 pairs the rate would be 1500/1600, or 0.9375. A rate of exactly 1 shows that the
// oldest 100 were dropped from the rates, while samples still counts every pair.
TEST(CalibrationLearn, HitRatesUseTheNewest1500Pairs) {
    std::vector<SessionData> s;
    for (int i = 0; i < 1600; ++i)  // the oldest 100 are misses
        s.push_back(pairSession(Agent::codex, {.start = i * 100.0, .gap = 10, .bRead = i < 100 ? 0 : 1000}));
    std::reverse(s.begin(), s.end());  // input order does not matter, times do
    const Calibration c = Calibration::learn(Agent::codex, s);
    EXPECT_EQ(c.samples, 1600);
    EXPECT_THAT(c.hitRates[0], Optional(1.0));
}

// The gap runs from the later of the previous request and the last cache touch strictly between
// the two requests. Without touches it is 100 seconds, bucket 1; a touch 50 seconds before the
// prompt makes it 50, bucket 0.
TEST(CalibrationLearn, CacheTouchesShortenTheGap) {
    // Six requests 100 s apart: five pairs, all hits.
    std::vector<Req> reqs;
    // The first request also has a prompt, but nothing precedes it, so six requests give five
    // pairs.
    for (int i = 0; i < 6; ++i) reqs.push_back({.t = i * 100.0, .uncached = 10, .read = 1000, .chars = 50});
    struct Row {
        std::vector<double> touches;
        std::size_t bucket;
    };
    for (const Row& r : {Row{{}, 1},
                         Row{{450, 50, 350, 150, 250}, 0},           // a touch 50 s before each b, unsorted
                         Row{{0, 100, 200, 300, 400, 500}, 1},       // at a's or b's own time: ignored
                         Row{{10, 90, 190, 290, 390, 490, 700}, 0},  // the latest touch in between counts
                         Row{{-100, 600, 900}, 1}}) {                // outside every pair
        SessionData s = session(Agent::claudeCode, reqs);
        for (double t : r.touches) s.cacheTouches.push_back(at(t));
        const Calibration c = Calibration::learn(Agent::claudeCode, std::vector<SessionData>{s});
        // Five pairs are just enough for one rate, so a bucket shows one only if all five pairs
        // land in it. Using the touch at 10 instead of 90 for the first pair would leave four in
        // bucket 0 and no rate anywhere.
        for (std::size_t b = 0; b < 6; ++b)
            EXPECT_EQ(c.hitRates[b].has_value(), b == r.bucket) << "bucket " << b << " touches " << r.touches.size();
    }
}

// A lifetime explains a pair when the gap is within it for a hit or beyond it for a miss, and the
// candidate that explains the most pairs wins. The fit needs ten pairs, so dropping one leaves
// 600. claudeCode never takes the fitted value and keeps its two lifetimes.
TEST(CalibrationLearn, LifetimeFitForAgentsWithoutWriteClasses) {
    // Hits up to 800 s, misses from 1000 s: 900 s explains all ten.
    std::vector<SessionData> tenPairs;
    double start = 0;
    for (double gap : {100, 200, 400, 500, 800})
        tenPairs.push_back(pairSession(Agent::codex, {.start = start += 10000, .gap = gap, .bRead = 1000}));
    for (double gap : {1000, 1500, 2000, 3000, 4000})
        tenPairs.push_back(pairSession(Agent::codex, {.start = start += 10000, .gap = gap, .bRead = 0}));
    std::vector<SessionData> ninePairs(tenPairs.begin(), tenPairs.end() - 1);
    // All misses long after: every candidate fits all, the shortest wins.
    std::vector<SessionData> allMisses;
    for (int i = 0; i < 10; ++i)
        allMisses.push_back(pairSession(Agent::codex, {.start = i * 10000.0, .gap = 5000, .bRead = 0}));

    struct Row {
        Agent agent;
        const std::vector<SessionData>* history;
        double ttlLong, ttlShort;
    };
    for (const Row& r : {Row{Agent::codex, &tenPairs, 900, 900}, Row{Agent::codex, &ninePairs, 600, 600},
                         Row{Agent::codex, &allMisses, 120, 120}, Row{Agent::opencode, &tenPairs, 900, 900},
                         Row{Agent::claudeCode, &tenPairs, 3600, 300}}) {
        std::vector<SessionData> h = *r.history;
        // Changes the session's agent but not the one stamped on its requests. The opencode row
        // still finds its pairs, so the session's agent is what selects the history.
        for (auto& s : h) s.agent = r.agent;
        const Calibration c = Calibration::learn(r.agent, h);
        EXPECT_EQ(c.ttlLong, r.ttlLong) << toString(r.agent) << " " << h.size();
        EXPECT_EQ(c.ttlShort, r.ttlShort) << toString(r.agent) << " " << h.size();
    }
}

// The tail is the median uncached input over hits, and the deficit is the median of expected minus
// actual read. Here the deficits are 10, 5 and 0, giving 5, and the tails 5, 7 and 9 give 7.
// Adding the 100 output tokens to the expected read would raise the deficits to between 100 and
// 110, a worse match, so output is taken as not cached.
TEST(CalibrationLearn, WarmReadTailAndDeficit) {
    // Hits on a 1000-token prompt with 100 output: reads 990, 995, 1000; tails 5, 9, 7.
    std::vector<SessionData> s;
    const std::int64_t reads[] = {990, 995, 1000}, tails[] = {5, 9, 7};
    for (int i = 0; i < 3; ++i)
        s.push_back(pairSession(Agent::claudeCode,
                                {.start = i * 1000.0, .aOutput = 100, .bUncached = tails[i], .bRead = reads[i]}));
    // Were this miss counted, the tails would be 5, 7, 9 and 500, and the upper middle would
    // become 9.
    s.push_back(pairSession(Agent::claudeCode, {.start = 5000, .bUncached = 500, .bRead = 10}));  // a miss
    Calibration c = Calibration::learn(Agent::claudeCode, s);
    EXPECT_EQ(c.uncachedTail, 7);
    EXPECT_EQ(c.readDeficit, 5);
    EXPECT_FALSE(c.cachesPrevOutput);

    // Deficits beyond 1999 tokens are dropped; with none left the default stays.
    for (auto [read, deficit] : {std::pair<std::int64_t, std::int64_t>{8001, 1999}, {8000, 2}}) {
        c = Calibration::learn(Agent::claudeCode, std::vector<SessionData>{pairSession(
                                                      Agent::claudeCode, {.aPrompt = 10000, .bUncached = 4, .bRead = read})});
        EXPECT_EQ(c.uncachedTail, 4);
        EXPECT_EQ(c.readDeficit, deficit) << read;
    }

    // No hit among the newest 150 pairs: the older hits do not count.
    s.clear();
    // Pairs 0 to 49 are the hits and fall outside the newest 150. If they counted, the tail would
    // be 100 and the deficit 0.
    for (int i = 0; i < 200; ++i)
        s.push_back(pairSession(Agent::claudeCode,
                                {.start = i * 100.0, .bUncached = 100, .bRead = i < 50 ? 1000 : 0}));
    c = Calibration::learn(Agent::claudeCode, s);
    EXPECT_EQ(c.uncachedTail, 3);
    EXPECT_EQ(c.readDeficit, 2);
    EXPECT_FALSE(c.cachesPrevOutput);
}

TEST(CalibrationLearn, OutputCachingVote) {
    // Yes voter: 21 output tokens and a read 9 above prompt + output (deficit -9 with output, -30 without).
    // No voter: a read exactly prompt + output, but only 20 output tokens (deficit 0 with, -20 without).
    struct Row {
        int oldYes, yes, no;
        bool caches;
        std::int64_t deficit;
    };
    // The vote needs a strict majority, so 30 to 30 stays false. It looks at the newest 60 pairs,
    // while the deficit median reaches further back. In the last row the ten older yes voters do
    // not change the vote, but they make 40 deficits of -30 against 30 of -20, which moves the
    // median from -20 to -30.
    for (const Row& r : {Row{0, 30, 30, false, -20}, Row{0, 31, 29, true, -9}, Row{10, 30, 30, false, -30}}) {
        std::vector<SessionData> s;
        double t = 0;
        auto add = [&](int n, std::int64_t out, std::int64_t read) {
            // Advancing t inside the initializer makes call order the time order, which decides
            // who falls among the newest 60.
            for (int i = 0; i < n; ++i)
                s.push_back(pairSession(Agent::claudeCode, {.start = t += 100, .aOutput = out, .bRead = read}));
        };
        add(r.oldYes, 21, 1030);
        // Interleave the newest 60 so that neither kind is simply the newest.
        for (int i = 0; i < std::max(r.yes, r.no); ++i) {
            if (i < r.yes) add(1, 21, 1030);
            if (i < r.no) add(1, 20, 1020);
        }
        const Calibration c = Calibration::learn(Agent::claudeCode, s);
        EXPECT_EQ(c.cachesPrevOutput, r.caches) << r.oldYes << "/" << r.yes << "/" << r.no;
        EXPECT_EQ(c.readDeficit, r.deficit) << r.oldYes << "/" << r.yes << "/" << r.no;
    }
}

// The choice is whether the earlier reply's reasoning tokens come back in the next prompt, and the
// assumption that leaves the smaller mismatch wins. For a prompt of 1350 the carried total is 1000
// + 300 with reasoning and 1000 + 100 without. The last two rows use data that favours false, yet
// keep true because those agents are not fitted.
TEST(CalibrationLearn, ReasoningCarryOverIsFittedForCodexOnly) {
    // The earlier reply: 300 output tokens of which 200 reasoning.
    auto history = [](Agent agent, std::int64_t bPrompt, std::int64_t reasoning) {
        std::vector<SessionData> s;
        for (int i = 0; i < 3; ++i)
            s.push_back(pairSession(agent, {.start = i * 100.0, .aOutput = 300, .aReasoning = reasoning,
                                            .bUncached = bPrompt}));
        return s;
    };
    struct Row {
        Agent agent;
        std::int64_t bPrompt, reasoning;
        bool carries;
    };
    for (const Row& r : {Row{Agent::codex, 1350, 200, true},   // residual 50 with, 250 without
                         Row{Agent::codex, 1150, 200, false},  // -150 with, 50 without
                         Row{Agent::codex, 1150, 0, true},     // no reasoning: a tie keeps true
                         Row{Agent::codex, 1000, 900, false},  // reasoning above output: nothing carried, not less
                         Row{Agent::claudeCode, 1150, 200, true}, Row{Agent::opencode, 1150, 200, true}}) {
        const Calibration c = Calibration::learn(r.agent, history(r.agent, r.bPrompt, r.reasoning));
        EXPECT_EQ(c.carriesReasoning, r.carries) << toString(r.agent) << " " << r.bPrompt << " " << r.reasoning;
    }
}

// Overhead is the median of residual minus the prompt's estimated tokens, taken over short prompts
// and never below zero: a residual of 10 leaves -23.3, which becomes 0. Fewer than five kept
// residuals leave the default of 30, so one value at an excluded bound is enough to switch the fit
// off.
TEST(CalibrationLearn, OverheadFit) {
    struct Row {
        std::vector<std::int64_t> residuals;
        std::int64_t overhead;
    };
    // 100 characters are 33.3 tokens: residual 71 leaves 37.67, truncated to 37.
    for (const Row& r : {Row{{60, 71, 90, 80, 71}, 37}, Row{{10, 10, 10, 10, 10}, 0}, Row{{71, 71, 71, 71}, 30},
                         Row{{-50, 71, 71, 71, 71}, 30},  // -50 and 50000 are not kept
                         Row{{50000, 71, 71, 71, 71}, 30}, Row{{-49, 71, 71, 71, 71}, 37}}) {
        std::vector<SessionData> s;
        for (std::size_t i = 0; i < r.residuals.size(); ++i)
            s.push_back(growthPair(Agent::claudeCode, i * 100.0, r.residuals[i], 100));
        // If this pair were treated as short, the four-residual rows would reach five and stop
        // returning the default.
        s.push_back(growthPair(Agent::claudeCode, 9000, 5000, 200));  // neither small nor large
        const Calibration c = Calibration::learn(Agent::claudeCode, s);
        EXPECT_EQ(c.overheadTokens, r.overhead) << ::testing::PrintToString(r.residuals);
        EXPECT_EQ(c.charsPerToken, 3.0);
    }
}

// With no short prompts in these histories the overhead stays at 30, which makes the ratios exact.
// Sorted, the first row's ratios are 2, 3, 4, 4, 6 and the median is 4. Like the overhead fit,
// this one needs five kept values.
TEST(CalibrationLearn, CharsPerTokenFit) {
    struct Row {
        std::vector<std::int64_t> residuals;
        double cpt;
    };
    // 1200 characters over (residual - 30 overhead) tokens.
    for (const Row& r : {Row{{330, 330, 430, 230, 630}, 4.0},  // ratios 4, 4, 3, 6, 2
                         Row{{330, 330, 430, 230, 180}, 3.0},  // 1200 / 150 = 8 is not kept: only 4 left
                         Row{{330, 330, 430, 230, 20}, 3.0},   // a denominator below 1 counts as 1: ratio 1200
                         Row{{330, 330, 430, 230}, 3.0}}) {
        std::vector<SessionData> s;
        for (std::size_t i = 0; i < r.residuals.size(); ++i)
            s.push_back(growthPair(Agent::claudeCode, i * 100.0, r.residuals[i], 1200));
        const Calibration c = Calibration::learn(Agent::claudeCode, s);
        EXPECT_EQ(c.charsPerToken, r.cpt) << ::testing::PrintToString(r.residuals);
        EXPECT_EQ(c.overheadTokens, 30);
    }
}

TEST(CalibrationLearn, OverheadAndCharsPerTokenRefineEachOther) {
    // Small prompts: 60 characters, residual 70. Large: 1200 characters, residual 350.
    // Round 1: overhead 70 - 60/3 = 50; cpt 1200/300 = 4. Round 2: overhead 70 - 15 = 55;
    // cpt 1200/295. Round 3: overhead trunc(70 - 14.75) = 55; cpt unchanged.
    std::vector<SessionData> s;
    // Five of each kind is the minimum that lets both fits run.
    for (int i = 0; i < 5; ++i) {
        s.push_back(growthPair(Agent::claudeCode, i * 100.0, 70, 60));
        s.push_back(growthPair(Agent::claudeCode, i * 100.0 + 50, 350, 1200));
    }
    const Calibration c = Calibration::learn(Agent::claudeCode, s);
    // Stopping after one round would give 50 and 4.0, so these values show that the fits are
    // repeated with each other's results.
    EXPECT_EQ(c.overheadTokens, 55);
    EXPECT_DOUBLE_EQ(c.charsPerToken, 1200.0 / 295.0);
}

// The window counts all pairs before they are sorted by prompt length. The 150 newer pairs of 200
// characters feed neither fit, yet they push the short ones out. If the old ones counted, the
// overhead would be 500 - 60/3 = 480.
TEST(CalibrationLearn, GrowthFitsUseTheNewest150Pairs) {
    std::vector<SessionData> s;
    for (int i = 0; i < 10; ++i)  // old small prompts that would move the overhead
        s.push_back(growthPair(Agent::claudeCode, i, 500, 60));
    for (int i = 0; i < 150; ++i) s.push_back(growthPair(Agent::claudeCode, 1000 + i, 5000, 200));
    const Calibration c = Calibration::learn(Agent::claudeCode, s);
    EXPECT_EQ(c.samples, 160);
    EXPECT_EQ(c.overheadTokens, 30);
}

// Pairs are ordered by the time of the second request, and equal times must keep the order in
// which they were found, which calls for a stable sort. The single hit starts earlier than the
// others, so ordering by the first request would drop it in both halves and the last check would
// fail.
TEST(CalibrationLearn, EqualTimesKeepDiscoveryOrder) {
    // 151 pairs answered at the same moment: the first one found falls out of the window.
    std::vector<SessionData> s;
    s.push_back(pairSession(Agent::claudeCode, {.start = 0, .gap = 100, .bUncached = 77, .bRead = 1000}));
    for (int i = 0; i < 150; ++i)
        s.push_back(pairSession(Agent::claudeCode, {.start = 50, .gap = 50, .bUncached = 1, .bRead = 0}));
    EXPECT_EQ(Calibration::learn(Agent::claudeCode, s).uncachedTail, 3);
    std::rotate(s.begin(), s.begin() + 1, s.end());  // now found last: it stays
    EXPECT_EQ(Calibration::learn(Agent::claudeCode, s).uncachedTail, 77);
}

// A version's cold prefix is the most common nonzero cache read among the first requests of its
// newest 20 sessions. For "2.0" those hold ten reads of 8000 and ten of 7000, and the tie goes to
// the larger; over all 25 sessions, 7000 would win with fifteen.
TEST(CalibrationLearn, ColdPrefixPerVersion) {
    std::vector<SessionData> s;
    double t = 0;
    // Each call moves t forward by 10 seconds, so the order of calls is the order in time.
    auto first = [&](std::optional<std::string> version, std::int64_t read, int n = 1) {
        for (int i = 0; i < n; ++i)
            s.push_back(session(Agent::codex, {{.t = t += 10, .read = read, .version = version}}));
    };
    // Oldest first. "2.0": the five oldest fall outside the newest 20.
    first("2.0", 7000, 5);
    first("2.0", 8000, 10);
    first("2.0", 7000, 10);
    for (std::int64_t read : {0, 0, 5000, 5000, 6000, 6000}) first("1.0", read);
    // Nothing but zero reads, so this version gets no entry at all, not an entry of 0.
    first("3.0", 0, 3);
    first(std::nullopt, 4000);
    s.push_back(session(Agent::codex, {}));  // no first request
    first("1.0", 0);  // newest: zeros are ignored but it names the default's version

    Calibration c = Calibration::learn(Agent::codex, s);
    EXPECT_THAT(c.coldPrefixByVersion, ElementsAre(Pair("", 4000), Pair("1.0", 6000), Pair("2.0", 8000)));
    EXPECT_EQ(c.coldPrefixDefault, 6000);

    // The newest version has no entry: default 0.
    first("3.0", 0);
    EXPECT_EQ(Calibration::learn(Agent::codex, s).coldPrefixDefault, 0);
    // The newest has no version: the "" entry.
    first(std::nullopt, 0);
    EXPECT_EQ(Calibration::learn(Agent::codex, s).coldPrefixDefault, 4000);
    // Two newest at the same time: the one found first decides.
    s.push_back(session(Agent::codex, {{.t = t + 10, .read = 8000, .version = "2.0"}}));
    s.push_back(session(Agent::codex, {{.t = t + 10, .read = 0, .version = "1.0"}}));
    EXPECT_EQ(Calibration::learn(Agent::codex, s).coldPrefixDefault, 8000);
}

// A project counts as warm when a first request read more than 500 tokens above the cold prefix
// that applies to it. For "1.0" that prefix is 2000, its most common read. The later, lower read
// in "/p" does not cancel the earlier 10000.
TEST(CalibrationLearn, WarmProjectPrefix) {
    auto first = [](double t, std::string project, std::optional<std::string> version, std::int64_t read) {
        return session(Agent::claudeCode, {{.t = t, .read = read, .version = version}}, std::move(project));
    };
    const std::vector<SessionData> s = {
        first(100, "/a", "1.0", 2000),
        first(200, "/a", "1.0", 2000),
        first(300, "/a", "1.0", 2000),
        first(400, "/p", "1.0", 10000),  // older, 8000 above the cold prefix
        first(500, "/p", "1.0", 2300),   // newest of /p, only 300 above
        first(50, "/q", std::nullopt, 2501),  // no version: against the default (2000), not the "" entry
        first(60, "/r", "1.0", 2500),         // exactly 500 above is not enough
        first(70, "/s", "9.9", 2600),         // against its own version (2600), not the default
    };
    const Calibration c = Calibration::learn(Agent::claudeCode, s);
    EXPECT_THAT(c.coldPrefixByVersion, ElementsAre(Pair("", 2501), Pair("1.0", 2000), Pair("9.9", 2600)));
    EXPECT_EQ(c.coldPrefixDefault, 2000);
    EXPECT_THAT(c.warmProjectPrefix, ElementsAre(Pair("/p", 10000), Pair("/q", 2501)));
}

// A resumed or forked session's first request reads the cache its earlier
// session wrote: it is no cold start, and no sign of a warm project either.
TEST(CalibrationLearn, ResumedSessionsTeachNoPrefix) {
    for (Agent agent : AgentInfo::allCases) {
        auto first = [&](double t, std::int64_t read, bool resumed) {
            SessionData s = session(agent, {{.t = t, .read = read, .version = "2.0"}}, "/p");
            s.resumed = resumed;
            return s;
        };
        // If the resumed sessions counted, 41857 would outnumber the single cold read and become
        // the prefix. If they were merely left out of the prefix, they would still mark "/p" as
        // warm, being far more than 500 above it.
        const std::vector<SessionData> s = {first(100, 13874, false), first(200, 41857, true),
                                            first(300, 41857, true)};
        const Calibration c = Calibration::learn(agent, s);
        EXPECT_THAT(c.coldPrefixByVersion, ElementsAre(Pair("2.0", 13874))) << toString(agent);
        EXPECT_EQ(c.coldPrefixDefault, 13874) << toString(agent);
        EXPECT_TRUE(c.warmProjectPrefix.empty()) << toString(agent);

        // Only resumed sessions: nothing learned, the defaults stand.
        const Calibration none = Calibration::learn(agent, std::vector<SessionData>(s.begin() + 1, s.end()));
        EXPECT_TRUE(none.coldPrefixByVersion.empty()) << toString(agent);
        EXPECT_EQ(none.coldPrefixDefault, 0) << toString(agent);
        EXPECT_TRUE(none.warmProjectPrefix.empty()) << toString(agent);
    }
}

// learn() accepts sessions by value or through shared pointers and must treat both alike. The
// leading null checks that an empty pointer is passed over rather than dereferenced.
TEST(CalibrationLearn, SharedSessionsGiveTheSameResultAndSkipNull) {
    std::vector<SessionData> values;
    for (int i = 0; i < 12; ++i)
        values.push_back(pairSession(Agent::opencode, {.start = i * 1000.0, .gap = i * 90.0, .aOutput = 50,
                                                       .bUncached = 3, .bRead = i % 3 ? 1000 : 0, .chars = 100 + i}));
    std::vector<std::shared_ptr<const SessionData>> shared = {nullptr};
    for (const auto& s : values) shared.push_back(std::make_shared<const SessionData>(s));
    const Calibration a = Calibration::learn(Agent::opencode, values);
    const Calibration b = Calibration::learn(Agent::opencode, shared);
    expectSame(a, b);
    EXPECT_EQ(a.samples, 12);
}

// Extreme counts reach every sum and difference in the learning code, where plain signed
// arithmetic would overflow, which is undefined. No exact results are expected, only that the
// outcome stays within bounds and can be written.
TEST(CalibrationLearn, HostileCountsAndTimesStayFinite) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t counts[] = {0, 1, -1, 20, 499, 5000, kMax, kMin, kMax / 2};
    std::vector<std::shared_ptr<const SessionData>> sessions;
    std::uint64_t seed = 12345;
    // A linear congruential generator with a fixed start, so every run sees the same data.
    // Unsigned wraparound is well defined, and the shift keeps the high bits because the low bits
    // of such a generator repeat after short periods.
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int n = 0; n < 60; ++n) {
        std::vector<Req> reqs;
        const int len = static_cast<int>(next() % 8);
        for (int i = 0; i < len; ++i) {
            Req r;
            r.t = static_cast<double>(next() % 10000) - 2000;  // out of order, negative gaps
            r.uncached = counts[next() % 9];
            r.read = counts[next() % 9];
            r.output = counts[next() % 9];
            r.reasoning = counts[next() % 9];
            if (next() % 4) r.chars = counts[next() % 9];
            if (next() % 3) r.version = std::to_string(next() % 3);
            r.model = next() % 5 ? "m" : "n";
            reqs.push_back(r);
        }
        SessionData s = session(AgentInfo::allCases[next() % 3], reqs, "/p" + std::to_string(next() % 4));
        // The extreme time points and the unsorted order test the touch search: subtracting
        // Time::min() from a normal time would overflow.
        if (next() % 2) s.cacheTouches = {at(5000), Time{}, at(-100), Time::max(), Time::min()};
        sessions.push_back(std::make_shared<const SessionData>(std::move(s)));
    }
    for (Agent agent : AgentInfo::allCases) {
        const Calibration c = Calibration::learn(agent, sessions);
        EXPECT_GT(c.samples, 0);
        // Encoding fails on any number that is not finite, so success here shows that every double
        // in the record is finite.
        EXPECT_TRUE(c.encode()) << toString(agent);
        // Ratios outside this open range are not kept by the fit, and the defaults of 3 and 4 lie
        // inside it, so the bound holds whether or not anything was learned.
        EXPECT_TRUE(c.charsPerToken > 0.8 && c.charsPerToken < 8);
        EXPECT_GE(c.overheadTokens, 0);
        for (const auto& r : c.hitRates)
            if (r) {
                EXPECT_TRUE(*r >= 0 && *r <= 1);
            }
    }
}
