/*
 * Pins down how JSON Lines input is read, how typed values are taken from the parsed objects, and
 * how timestamps are parsed and printed. The reading tests write a small file or pass a buffer,
 * let the reader call back for each line that holds an object, and compare what arrived. An
 * optional skip test sees the head of a line first and can drop it before delivery. The accessor
 * and date tests then work on single parsed objects, where unsuitable input must give a default, a
 * clamped number or an empty result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {
// Collects the "n" member of every delivered object.
std::vector<std::int64_t> delivered(const std::filesystem::path& p, const JSONL::SkipTest& skip = {}) {
    std::vector<std::int64_t> out;
    // An object without "n" would add 0 instead of vanishing, so the vector's length is also the
    // number of objects delivered.
    JSONL::forEachObject(p, skip, [&](simdjson::dom::object o) { out.push_back(jsonInt(o, "n")); });
    return out;
}
using V = std::vector<std::int64_t>;
}  // namespace

TEST(JSONL, SplitsLinesAndPassesOverWhatIsNotAnObject) {
    TempDir dir;
    struct Case { const char* name; std::string content; V expected; };
    // Being last without a line feed is no reason to drop a line: the complete {"n":2} is
    // delivered, the half-written one is not. A line with trailing text or invalid UTF-8 is lost
    // whole, even though it starts with a good object, and reading resumes at the next line.
    std::vector<Case> cases = {
        {"empty", "", {}},
        {"no final newline", "{\"n\":1}\n{\"n\":2}", {1, 2}},
        {"final newline", "{\"n\":1}\n", {1}},
        {"blank lines", "\n\n{\"n\":1}\n\n\n{\"n\":2}\n\n", {1, 2}},
        {"crlf", "{\"n\":1}\r\n{\"n\":2}\r\n", {1, 2}},
        {"non-objects", "[1]\n3\n\"s\"\nnull\n{broken\n{\"n\":4}\n", {4}},
        {"half-written last line", "{\"n\":1}\n{\"n\":2,\"x\":", {1}},
        {"trailing garbage", "{\"n\":1} x\n{\"n\":2}\n", {2}},
        {"invalid utf-8 inside", "{\"n\":1,\"s\":\"\xFF\"}\n{\"n\":2}\n", {2}},
    };
    for (const auto& c : cases) {
        // The case's name doubles as its file name, so a new case needs a name of its own without
        // a slash.
        auto p = dir / c.name;
        writeFile(p, c.content);
        EXPECT_EQ(delivered(p), c.expected) << c.name;
    }
}

TEST(JSONL, UnreadableInputsGiveNoCallbackAndSayWhy) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    int calls = 0;
    auto count = [&](simdjson::dom::object) { ++calls; };
    EXPECT_EQ(JSONL::forEachObject(dir / "missing.jsonl", count), JSONL::ReadResult::missing);
    EXPECT_EQ(JSONL::forEachObject(dir / "folder", count), JSONL::ReadResult::failed);
    // Nothing opens the writing end, so an ordinary blocking open for reading would wait forever
    // and hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(JSONL::forEachObject(dir / "fifo", count), JSONL::ReadResult::failed) << "a FIFO must not block";
    // Root may read a file whatever its mode bits say, so this case can only fail as expected for
    // other users.
    if (::geteuid() != 0) {
        writeFile(dir / "locked", "{\"n\":1}\n");
        ::chmod((dir / "locked").c_str(), 0);
        EXPECT_EQ(JSONL::forEachObject(dir / "locked", count), JSONL::ReadResult::failed);
    }
    // One counter serves all the reads above, so a stray callback from any of them shows here.
    EXPECT_EQ(calls, 0);
}

TEST(JSONL, NoiseTestSkipsOnlyTheFourPrefixes) {
    // The test compares raw leading text and parses nothing, which is why the incomplete objects
    // below still match. A space after the brace or another key in front defeats the match, and
    // text shorter than a prefix is not noise.
    EXPECT_TRUE(JSONL::isClaudeNoise(R"({"type":"api-request","x":1})"));
    EXPECT_TRUE(JSONL::isClaudeNoise(R"({"type":"file-history-snapshot","messageId":"m"})"));
    EXPECT_TRUE(JSONL::isClaudeNoise(R"({"type":"queue-operation")"));
    EXPECT_TRUE(JSONL::isClaudeNoise(R"({"type":"attachment)"));
    EXPECT_TRUE(JSONL::isClaudeNoise(R"({"type":"attachments-extra"})")) << "a longer word is noise too";
    EXPECT_FALSE(JSONL::isClaudeNoise(R"({ "type":"attachment"})"));
    EXPECT_FALSE(JSONL::isClaudeNoise(R"({"uuid":"u","type":"attachment"})"));
    EXPECT_FALSE(JSONL::isClaudeNoise(R"({"type":"assistant"})"));
    EXPECT_FALSE(JSONL::isClaudeNoise(R"({"type":")"));

    TempDir dir;
    writeFile(dir / "log",
              "{\"type\":\"attachment\",\"n\":1}\n"
              "{ \"type\":\"attachment\",\"n\":2}\n"
              "{\"n\":3,\"type\":\"attachment\"}\n"
              "{\"type\":\"file-history-snapshot\",\"n\":4, broken\n");
    // Objects 2 and 3 are attachments too, but their lines do not begin with the exact prefix, so
    // they are parsed and delivered.
    EXPECT_EQ(delivered(dir / "log", JSONL::isClaudeNoise), (V{2, 3}));
}

TEST(JSONL, SkipTestSeesAtMost64BytesAsValidText) {
    TempDir dir;
    // The 64th byte falls inside a three-byte character.
    std::string line = "{\"n\":7,\"pad\":\"" + std::string(48, 'a') + "\xE2\x82\xAC\xE2\x82\xAC\"}";
    ASSERT_GT(line.size(), 64u);
    writeFile(dir / "log", line + "\n");
    std::vector<std::string> heads;
    auto v = delivered(dir / "log", [&](std::string_view head) {
        // The head is copied, so the checks after the read do not depend on how long the view
        // stays valid.
        heads.emplace_back(head);
        return false;
    });
    EXPECT_EQ(v, V{7});
    ASSERT_EQ(heads.size(), 1u);
    // The text before the euro sign takes 14 + 48 = 62 bytes, so a cut at 64 leaves two bytes of
    // it. Replacing them with the three-byte U+FFFD gives 65. The most possible is 63 whole bytes
    // plus 3, hence 66.
    EXPECT_LE(heads[0].size(), 66u);
    EXPECT_TRUE(heads[0].ends_with("\xEF\xBF\xBD")) << "the cut character becomes U+FFFD";
    EXPECT_TRUE(simdjson::validate_utf8(heads[0].data(), heads[0].size()));
}

TEST(JSONL, BufferReadsAndLooseParse) {
    std::vector<std::int64_t> seen;
    JSONL::forEachObjectIn("{\"n\":1}\n[]\n{\"n\":2}", {}, [&](simdjson::dom::object o) {
        seen.push_back(jsonInt(o, "n"));
    });
    EXPECT_EQ(seen, (V{1, 2}));
    EXPECT_TRUE(JSONL::parseObject(R"({"a":1})"));
    EXPECT_FALSE(JSONL::parseObject("[1]"));
    EXPECT_FALSE(JSONL::parseObject("{"));
}

// What comes out is strict JSON whenever what went in was, but for the halves.
TEST(JSONL, LoneSurrogatesBecomeReplacementEscapes) {
    struct Case {
        std::string in, out;
        bool parses = true;
    };
    // Pairing goes left to right: of two high halves before a low one, the first is lone and the
    // second pairs. Backslashes are paired first as well, so after two of them "ud83d" is plain
    // text, while a third one starts an escape.
    const std::vector<Case> cases = {
        {R"({"t":"a\ud83d"})", R"({"t":"a\ufffd"})"},  // cut after the first half
        {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},  // a whole pair stays
        {R"({"t":"\uD83D\uDE00\uDE00"})", R"({"t":"\uD83D\uDE00\ufffd"})"},
        {R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"\ufffd\ud83d\ude00"})"},
        {R"({"t":"\udc00x","\ud800":1})", R"({"t":"\ufffdx","\ufffd":1})"},  // keys too
        {R"({"t":"\\ud83d"})", R"({"t":"\\ud83d"})"},  // an escaped backslash, then text
        {R"({"t":"\\\ud83d"})", R"({"t":"\\\ufffd"})"},
        {R"({"t":"\u00e9\n\"\ud83d"})", R"({"t":"\u00e9\n\"\ufffd"})"},
        {R"({"t":"\ud83"})", R"({"t":"\ud83"})", false},  // no escape: left to the parser
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONL::replaceLoneSurrogates(c.in), c.out) << c.in;
        EXPECT_EQ(JSONL::parseObject(c.out).has_value(), c.parses) << c.in;
    }
}

TEST(Accessors, TypedReads) {
    auto o = *JSONL::parseObject(
        R"({"f":3.9,"g":-3.9,"t":true,"s":"12","one":1,"onef":1.0,"two":2,"n":null,"a":[1],"d":{"x":1},)"
        R"("big":18446744073709551615,"neg":-9223372036854775808,"huge":1e300,"str":"x"})");
    EXPECT_EQ(jsonInt(o, "f"), 3);
    // Fractions are cut toward zero; rounding down would give -4.
    EXPECT_EQ(jsonInt(o, "g"), -3);
    EXPECT_EQ(jsonInt(o, "t"), 1);
    EXPECT_EQ(jsonInt(o, "s"), 0);
    EXPECT_EQ(jsonInt(o, "missing"), 0);
    EXPECT_EQ(jsonInt(o, "big"), INT64_MAX);
    EXPECT_EQ(jsonInt(o, "neg"), INT64_MIN);
    // Clamping has to come before the conversion, since casting an out-of-range double to an
    // integer is undefined in C++.
    EXPECT_EQ(jsonInt(o, "huge"), INT64_MAX);
    EXPECT_TRUE(jsonBool(o, "one"));
    EXPECT_TRUE(jsonBool(o, "onef"));
    EXPECT_TRUE(jsonBool(o, "t"));
    EXPECT_FALSE(jsonBool(o, "two"));
    EXPECT_FALSE(jsonBool(o, "s"));
    EXPECT_FALSE(jsonBool(o, "missing"));
    EXPECT_FALSE(jsonStr(o, "one"));
    EXPECT_FALSE(jsonStr(o, "n"));
    EXPECT_EQ(jsonStr(o, "str"), "x");
    EXPECT_FALSE(jsonDict(o, "a"));
    EXPECT_TRUE(jsonDict(o, "d"));

    // Numbers beyond what the parser holds leave the line readable, clamped;
    // the same digits in a string stay as written.
    const std::string_view beyond =
        R"({"over":18446744073709551616,"under":-9223372036854775809,"longer":123456789012345678901234567890,)"
        R"("inf":1e400,"ninf":-1e400,"s":"18446744073709551616","arr":[99999999999999999999],"ok":7})";
    for (const bool wholeFile : {false, true}) {
        SCOPED_TRACE(wholeFile ? "read from a file" : "parsed alone");
        std::optional<simdjson::dom::object> b;
        std::string seen;
        if (wholeFile) {
            JSONL::forEachObjectIn(std::string(beyond) + "\n", {}, [&](simdjson::dom::object line) {
                EXPECT_EQ(jsonInt(line, "over"), INT64_MAX);
                EXPECT_EQ(jsonInt(line, "under"), INT64_MIN);
                // A count cannot be negative, so the value that jsonInt clamps to INT64_MIN
                // becomes 0 here.
                EXPECT_EQ(jsonCount(line, "under"), 0);
                seen = std::string(jsonStr(line, "s").value_or(""));
            });
        } else {
            b = JSONL::parseObject(beyond);
            ASSERT_TRUE(b);
            EXPECT_EQ(jsonInt(*b, "over"), INT64_MAX);
            EXPECT_EQ(jsonInt(*b, "under"), INT64_MIN);
            EXPECT_EQ(jsonInt(*b, "longer"), INT64_MAX);
            EXPECT_EQ(jsonInt(*b, "inf"), INT64_MAX);
            EXPECT_EQ(jsonInt(*b, "ninf"), INT64_MIN);
            EXPECT_EQ(jsonInt(*b, "ok"), 7);
            seen = std::string(jsonStr(*b, "s").value_or(""));
        }
        // This also proves that the callback ran: had the line been rejected, the string would
        // still be empty.
        EXPECT_EQ(seen, "18446744073709551616");
    }
    EXPECT_FALSE(JSONL::parseObject(R"({"a":18446744073709551616,})")) << "still strict JSON";

    // The same accessors must give the same answers on nlohmann values as on simdjson objects.
    auto j = nlohmann::ordered_json::parse(R"({"f":3.9,"t":true,"s":"12","one":1,"two":2,"d":{},"a":[],"str":"x"})");
    EXPECT_EQ(jsonInt(j, "f"), 3);
    EXPECT_EQ(jsonInt(j, "t"), 1);
    EXPECT_EQ(jsonInt(j, "s"), 0);
    EXPECT_TRUE(jsonBool(j, "one"));
    EXPECT_FALSE(jsonBool(j, "two"));
    EXPECT_EQ(jsonStr(j, "str"), "x");
    EXPECT_FALSE(jsonStr(j, "one"));
    EXPECT_TRUE(jsonDict(j, "d"));
    EXPECT_FALSE(jsonDict(j, "a"));
}

TEST(Dates, ParsesRFC3339WithAndWithoutFraction) {
    auto whole = Dates::parse(std::string_view("2026-11-15T08:30:00Z"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(Dates::iso(*whole), "2026-11-15T08:30:00Z");
    auto frac = Dates::parse(std::string_view("2026-11-15T08:30:00.123Z"));
    ASSERT_TRUE(frac);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*frac), std::chrono::floor<std::chrono::seconds>(*whole));
    EXPECT_EQ(Dates::iso(*frac, true), "2026-11-15T08:30:00.123Z");
    EXPECT_EQ(Dates::parse(std::string_view("2026-11-15T10:30:00+02:00")), whole);
    // Digits past the microsecond are dropped, not rounded: .123456789 is 123 ms plus 456 µs, not
    // 457.
    EXPECT_EQ(Dates::parse(std::string_view("2026-11-15T08:30:00.123456789Z")),
              *frac + std::chrono::microseconds(456));

    for (const char* bad : {"2026-11-15T08:30:00", "2026-11-15", "2026-02-30T00:00:00Z", "2026-11-15 08:30:00Z",
                            "2026-11-15T24:00:00Z", "2026-11-15T08:30:00.Z", "2026-11-15T08:30:00Zjunk", "",
                            "0000-01-01T00:00:00Z"})
        EXPECT_FALSE(Dates::parse(std::string_view(bad))) << bad;

    auto o = *JSONL::parseObject(R"({"n":1700000000,"z":null,"s":"2026-01-01T00:00:00Z"})");
    // A bare number is not taken for a Unix time; only a string can give a date.
    EXPECT_FALSE(Dates::parse(o["n"].value_unsafe()));
    EXPECT_FALSE(Dates::parse(o["z"].value_unsafe()));
    EXPECT_TRUE(Dates::parse(o["s"].value_unsafe()));
    EXPECT_FALSE(Dates::parse(std::optional<std::string_view>{}));
    EXPECT_EQ(Dates::iso(Dates::distantPast()), "0001-01-01T00:00:00Z");
}
