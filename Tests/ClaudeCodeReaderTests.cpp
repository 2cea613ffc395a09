/*
 * Tests how ClaudeCodeReader finds Claude Code transcripts on disk and turns their JSON lines into
 * a SessionData. Some tests read fixture sessions whole; others write a few lines to a temporary
 * folder, read them back and compare requests, prompts, title, project and cache touches with
 * tables of expected values. The static helpers readUsage and promptInfo are also called directly
 * on single JSON objects. The last groups cover files that cannot be read, the order and
 * deduplication of listed transcripts, and the default root folders. Reads by path pass an empty
 * root list, so that the machine's own configuration plays no part.
 */
#include "RozuVadi/ClaudeCodeReader.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace RozuVadi;
using TestSupport::appendFile;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

// Both parts of the path matter to the tests: the file's stem is the expected session id, and the
// folder beside it with that stem holds the sub-agent transcript.
const fs::path kShopSession =
    TestSupport::fixture("claude/projects/-home-dev-shop/5d0f6c1e-2a8b-4c3e-9f41-7b2d9e0a1c55.jsonl");
// The folder name has a dash inside "my-site". Since each dash is read as a slash, the project
// falls back to "/home/dev/my/site", which a test below relies on.
const fs::path kSiteSession =
    TestSupport::fixture("claude/projects/-home-dev-my-site/8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f.jsonl");
// Opens with an interrupt line; its first turn ends in a rejected edit and an
// interrupt, after which one more response comes before the next prompt.
const fs::path kCheckoutSession =
    TestSupport::fixture("claude/projects/-home-dev-checkout/3f9b2c71-8d4e-4a6f-b0c2-5e7d1a9f4b36.jsonl");

// Unwraps the parsed time without a check of its own, so pass only times that Dates::parse can
// read.
Time at(std::string_view iso) { return Dates::parse(iso).value(); }

// Keeps the requests' order, so comparing the result checks order and duplicates as well as
// membership.
std::vector<std::string> idsOf(const std::vector<APIRequest>& requests) {
    std::vector<std::string> ids;
    for (const auto& r : requests) ids.push_back(r.id);
    return ids;
}

// Drops the folders, so files of the same name in different folders look alike here. Tests that
// compare with it need distinct file names.
std::vector<std::string> namesOf(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.filename().string());
    return names;
}

// Checks shape only: 36 characters, dashes at 8, 13, 18 and 23, and upper-case hex digits
// elsewhere. Version and variant digits are not looked at.
bool isUpperUUID(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails in both directions: a missing dash at position 8 and a stray dash at position 9
        // are both mismatches.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Real line shapes: "type" is not the first key of user and assistant lines.
std::string userLine(std::string_view content, std::string_view flags = "") {
    // Both arguments are pasted in as raw JSON. A text prompt therefore needs its own quotes, as
    // in R"("hello")", and flags must end with a comma, as in R"("isMeta":true,)". The cwd is "/w"
    // and the time is fixed at 09:00:00, so lines built here differ only by content and flags.
    return std::string(R"({"parentUuid":null,)") + std::string(flags) +
           R"("userType":"external","cwd":"/w","sessionId":"s","version":"2.0.14","gitBranch":"main","type":"user","message":{"role":"user","content":)" +
           std::string(content) + R"(},"uuid":"u1","timestamp":"2025-10-02T09:00:00.000Z"})";
}

// Uses the given id for both the request id and, after "msg_", the message id, so two calls with
// different ids make two separate requests. Flags follow the same rule as in userLine. The time is
// one second after that of userLine.
std::string assistantLine(std::string_view requestId, std::string_view flags = "") {
    return std::string(R"({"parentUuid":"u1",)") + std::string(flags) +
           R"("userType":"external","cwd":"/w","sessionId":"s","version":"2.0.14","message":{"model":"claude-sonnet-4-5-20250929","id":"msg_)" +
           std::string(requestId) +
           R"(","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}},"requestId":")" +
           std::string(requestId) + R"(","type":"assistant","uuid":"a1","timestamp":"2025-10-02T09:00:01.000Z"})";
}

// Writes a transcript of the given lines into a project folder and reads it.
struct Scratch {
    // Must stay declared before the transcript path, whose initializer uses it; members are
    // initialized in order of declaration.
    TempDir dir;
    // The names are part of the tests: "s" becomes the session id, and the folder "-w" reads as
    // the project "/w" when no line supplies a cwd.
    fs::path transcript = dir / "projects" / "-w" / "s.jsonl";

    SessionData read(const std::vector<std::string>& lines) {
        std::string text;
        // Ends each line with a newline, the last one included, so a deliberately broken JSON line
        // in a test is still a complete line of the file.
        for (const auto& l : lines) text += l + "\n";
        writeFile(transcript, text);
        // The transcript is given by path, so the reader needs no roots. The explicit empty vector
        // picks the constructor that takes a list; the default one would read the environment and
        // the home folder.
        return ClaudeCodeReader(std::vector<fs::path>{}).readSession(transcript, true);
    }
};

// Sets a file's modification time to `base` plus some seconds.
void touch(const fs::path& p, fs::file_time_type base, int seconds) {
    fs::last_write_time(p, base + std::chrono::seconds(seconds));
}

// --- A whole session, read from fixtures ------------------------------------------

TEST(ClaudeCodeReader, CountsEachResponseOnceAcrossMainAndSubagentTranscripts) {
    // Starts at the opposite of the expected value, so the check for ok proves that readSession
    // wrote the status.
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession, true, &status);
    EXPECT_EQ(status, JSONL::ReadResult::ok);

    // Three streamed lines of one response count once, with the first line's
    // time and the last line's final output count; the sub-agent line
    // repeating a main request id adds no request.
    EXPECT_EQ(idsOf(s.main), (std::vector<std::string>{"req_011CTfA1kQx3vRz8Ym2NbWc5", "req_011CTfB2pLm4Nn6Oo8Pq0RrS",
                                                        "req_011CTfC3qRr5Ss7Tt9Uu1VvW"}));
    // The fields of TokenUsage are, in order: uncached input, five-minute cache writes, one-hour
    // cache writes, cache reads, output and thinking tokens. Here that is 3 fresh tokens, 1500
    // written for five minutes, 12000 read from the cache and 412 put out.
    EXPECT_EQ(s.main[0].usage, (TokenUsage{3, 1500, 0, 12000, 412, 0}));
    EXPECT_EQ(s.main[0].timestamp, at("2025-10-02T09:14:09.871Z"));
    // The main transcript's side-chain request, then the sub-agent's.
    EXPECT_EQ(idsOf(s.side), (std::vector<std::string>{"req_011CTfS1dEe3Ff5Gg7Hh9Ii1", "req_011CTfD4aAb6Cc8Dd0Ee2Ff4"}));
    EXPECT_EQ(s.side[0].version, "2.0.15");
    EXPECT_FALSE(s.side[0].prompt);
    EXPECT_EQ(s.side[1].version, std::nullopt);
    EXPECT_EQ(s.side[1].usage.output, 75);
    EXPECT_EQ(s.side[1].model, "claude-haiku-4-5-20251001");
    // Covers main and side requests together: the sub-agent's requests carry the id of the main
    // session, not one taken from their own file name.
    for (const auto& r : s.allRequests()) {
        EXPECT_EQ(r.sessionId, "5d0f6c1e-2a8b-4c3e-9f41-7b2d9e0a1c55");
        EXPECT_EQ(r.agent, Agent::claudeCode);
        // The log's cost belongs to the session, as reportedCostUSD, so no single request carries
        // one.
        EXPECT_FALSE(r.reportedCost);
    }
    for (const auto& r : s.main) EXPECT_FALSE(r.isSidechain);
    for (const auto& r : s.side) EXPECT_TRUE(r.isSidechain);

    // With sub-agents left out, the side-chain request written in the main transcript itself
    // remains. The flag governs which files are read, not which requests are kept.
    const SessionData mainOnly = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession, false);
    EXPECT_EQ(idsOf(mainOnly.side), (std::vector<std::string>{"req_011CTfS1dEe3Ff5Gg7Hh9Ii1"}));
}

TEST(ClaudeCodeReader, ReadsCacheWritesFlagsAndVersionsOfRequests) {
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession);
    // Stops the test here when the count is wrong, since the lines below index into the vector.
    ASSERT_EQ(s.main.size(), 3u);

    EXPECT_EQ(s.main[0].writeTTL, CacheTTL::short_);
    EXPECT_EQ(s.main[0].version, "2.0.14");

    // One-hour write with thinking tokens; the sub-agent's repeat of it gives
    // the same total without a split, which is no second write.
    EXPECT_EQ(s.main[1].usage, (TokenUsage{6, 0, 2000, 13500, 230, 40}));
    // One lifetime describes the whole request: it is long as soon as tokens were written for an
    // hour, short when there are only five-minute writes, and empty when nothing was written.
    EXPECT_EQ(s.main[1].writeTTL, CacheTTL::long_);
    EXPECT_FALSE(s.main[1].fast);

    // 300 written, of which the split names 100: the rest counts as short writes.
    const APIRequest& r = s.main[2];
    EXPECT_EQ(r.usage, (TokenUsage{12, 300, 0, 18000, 95, 0}));
    EXPECT_EQ(r.writeTTL, CacheTTL::short_);
    EXPECT_TRUE(r.fast);
    EXPECT_TRUE(r.usResidency);
    EXPECT_EQ(r.model, "claude-opus-4-1-20250805");
    EXPECT_EQ(r.version, "2.0.15");
    EXPECT_EQ(r.timestamp, at("2025-10-02T10:03:08Z"));
}

// The fields of PromptInfo are, in order: length in characters, whether an image or document came
// along, whether it stands for a compaction, and the text. "Add a coupon field to the checkout
// form" has 39 characters, and its image sets the first flag. A request has a prompt only if it is
// the first main request after it; later requests of the same turn have none.
TEST(ClaudeCodeReader, GivesEachTurnsPromptToTheRequestThatAnswersIt) {
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession);
    ASSERT_EQ(s.main.size(), 3u);
    // A slash command was replaced by the prompt after it (text and image).
    EXPECT_EQ(s.main[0].prompt, (PromptInfo{39, true, false, "Add a coupon field to the checkout form"}));
    // After a tool result the turn goes on.
    EXPECT_EQ(s.main[1].prompt, std::nullopt);
    // The compaction summary takes the next prompt's length and stays textless;
    // the meta line and the side-chain request between them change nothing.
    EXPECT_EQ(s.main[2].prompt, (PromptInfo{30, false, true, std::nullopt}));
    // Text beginning with "<" is never the first prompt text.
    EXPECT_EQ(s.firstPromptText, "Add a coupon field to the checkout form");
}

TEST(ClaudeCodeReader, ReadsTitleCostCacheTouchesAndProject) {
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession);
    // The id is the transcript's file name without its extension.
    EXPECT_EQ(s.id, "5d0f6c1e-2a8b-4c3e-9f41-7b2d9e0a1c55");
    EXPECT_EQ(s.agent, Agent::claudeCode);
    EXPECT_EQ(s.file, kShopSession);
    // The custom title wins over summaries before and after it.
    EXPECT_EQ(s.title, "Coupons");
    // The last numeric cost line counts; a cost written as text does not.
    EXPECT_EQ(s.reportedCostUSD, 1.2375);
    // Away summaries of the main conversation only.
    EXPECT_EQ(s.cacheTouches, (std::vector<Time>{at("2025-10-02T09:40:00.250Z")}));
    // The first parsed cwd; the noise line before it is never parsed, the
    // sub-agent's cwd never counts.
    EXPECT_EQ(s.project, "/home/dev/shop");
    EXPECT_EQ(s.contextWindow, std::nullopt);
}

TEST(ClaudeCodeReader, IdentifiesRequestsByRequestIdThenMessageId) {
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(kSiteSession);
    // A synthetic line and one without usage leave their ids free for the real
    // line; an unreadable time takes its id along with it; the message id stands
    // in for a missing request id; with neither, each line is its own request.
    ASSERT_EQ(s.main.size(), 5u);
    EXPECT_EQ(s.main[0].id, "req_011CTg01Retry");
    EXPECT_EQ(s.main[0].usage.uncachedInput, 10);
    EXPECT_EQ(s.main[1].id, "req_011CTg02NoUsage");
    EXPECT_EQ(s.main[1].usage.uncachedInput, 20);
    EXPECT_EQ(s.main[2].id, "msg_01OnlyMessageId4dEfGhIj");
    // With no id in the line the value cannot be known beforehand, so only its shape is checked,
    // and further down that the two such requests got different ones.
    EXPECT_TRUE(isUpperUUID(s.main[3].id)) << s.main[3].id;
    EXPECT_TRUE(isUpperUUID(s.main[4].id)) << s.main[4].id;
    EXPECT_NE(s.main[3].id, s.main[4].id);
    EXPECT_EQ(s.main[0].prompt, (PromptInfo{21, false, false, "Why is the build red?"}));
    EXPECT_TRUE(s.side.empty());
    // No cwd outside noise lines: the folder name, "-" read as "/".
    EXPECT_EQ(s.project, "/home/dev/my/site");
    EXPECT_EQ(s.title, std::nullopt);
}

// --- Line rules ----------------------------------------------------------------

TEST(ClaudeCodeReader, StreamedLinesOfARequestTakeTheLargestOfEachCount) {
    // One line of request "r": its usage object, model, time and side-chain flag.
    auto line = [](std::string_view usage, std::string_view model = "claude-sonnet-4-5-20250929",
                   std::string_view time = "2025-10-02T09:00:01.000Z", bool side = false) {
        // Everything that varies between the lines of a request is a parameter, while the request
        // id stays "r". Lines built here therefore always fall together into one request, whatever
        // their model, time or side-chain flag.
        return std::string(R"({"parentUuid":"u1","isSidechain":)") + (side ? "true" : "false") +
               R"(,"userType":"external","cwd":"/w","sessionId":"s","version":"2.1.3","message":{"model":")" +
               std::string(model) +
               R"(","id":"msg_r","type":"message","role":"assistant","content":[],"stop_reason":null,"usage":)" +
               std::string(usage) + R"(},"requestId":"r","type":"assistant","uuid":"a","timestamp":")" +
               std::string(time) + "\"}";
    };
    // Left open after "output_tokens": so that each use appends the number and the closing brace,
    // as in split5m + "8}".
    const std::string split5m =
        R"({"input_tokens":3,"cache_creation_input_tokens":1500,"cache_read_input_tokens":12000,"cache_creation":{"ephemeral_5m_input_tokens":1500,"ephemeral_1h_input_tokens":0},"output_tokens":)";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        TokenUsage usage;
        std::optional<CacheTTL> ttl;
    };
    // The expected cache writes follow from taking the largest total, five-minute and one-hour
    // count over the lines, and only then dividing the total. An unsplit 2000 followed by a split
    // naming 2000 for the hour gives 0 short and 2000 long; the largest of each finished field
    // would count 4000. A total of 100, all named as five-minute, then a total of 160 leaves 60
    // unnamed, so the short writes become 160.
    const std::vector<Case> cases = {
        {"output grows as the response streams",
         {line(split5m + "8}"), line(split5m + "8}", "claude-opus-4-1-20250805", "2025-10-02T09:00:02.000Z"),
          line(split5m + "412}", "claude-opus-4-1-20250805", "2025-10-02T09:00:05.000Z")},
         {3, 1500, 0, 12000, 412, 0},
         CacheTTL::short_},
        {"a count that shrinks keeps its largest value",
         {line(R"({"input_tokens":9,"output_tokens":50,"output_tokens_details":{"thinking_tokens":30}})"),
          line(R"({"input_tokens":2,"output_tokens":20})")},
         {9, 0, 0, 0, 50, 30},
         std::nullopt},
        {"a later split moves unsplit writes to the hour",
         {line(R"({"cache_creation_input_tokens":2000,"output_tokens":1})"),
          line(R"({"cache_creation_input_tokens":2000,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":2000},"output_tokens":7})")},
         {0, 0, 2000, 0, 7, 0},
         CacheTTL::long_},
        {"a later line without a split keeps the hour's writes",
         {line(R"({"cache_creation_input_tokens":2000,"cache_creation":{"ephemeral_5m_input_tokens":500,"ephemeral_1h_input_tokens":1500}})"),
          line(R"({"cache_creation_input_tokens":2000,"output_tokens":3})")},
         {0, 500, 1500, 0, 3, 0},
         CacheTTL::long_},
        {"a larger total adds unsplit writes",
         {line(R"({"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":0}})"),
          line(R"({"cache_creation_input_tokens":160})")},
         {0, 160, 0, 0, 0, 0},
         CacheTTL::short_},
        {"a synthetic or usage-less line of the request raises nothing",
         {line(R"({"output_tokens":5})"), line(R"({"output_tokens":900})", "<synthetic>"),
          R"({"type":"assistant","requestId":"r","timestamp":"2025-10-02T09:00:03Z","message":{"model":"m","usage":7}})"},
         {0, 0, 0, 0, 5, 0},
         std::nullopt},
        {"a later line without a time still raises",
         {line(R"({"output_tokens":5})"), line(R"({"output_tokens":6})", "claude-sonnet-4-5-20250929", "later")},
         {0, 0, 0, 0, 6, 0},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that no transcript or sub-agent folder of an earlier
        // case can be read again.
        Scratch scratch;
        const SessionData s = scratch.read(c.lines);
        // Merging is what is under test, so one request must come out of all the lines. A failed
        // ASSERT leaves the whole test, so the remaining cases do not run.
        ASSERT_EQ(s.main.size(), 1u);
        EXPECT_TRUE(s.side.empty());
        EXPECT_EQ(s.main[0].usage, c.usage);
        EXPECT_EQ(s.main[0].writeTTL, c.ttl);
        // Everything else is the first line's.
        EXPECT_EQ(s.main[0].model, "claude-sonnet-4-5-20250929");
        EXPECT_EQ(s.main[0].timestamp, at("2025-10-02T09:00:01Z"));
    }

    // A side-chain line of a main request raises it and stays in the main
    // conversation; a line after a first line without a time adds nothing.
    Scratch scratch;
    // Request "r" ends with the larger of 5 and 40. Request "q" is missing altogether because its
    // first line has an unreadable time and still uses up the id. In the table above an unreadable
    // time did no harm, since there it stood in a later line, after the request already existed.
    const SessionData s = scratch.read({line(R"({"output_tokens":5})"),
                                        line(R"({"output_tokens":40})", "m", "2025-10-02T09:00:09Z", true),
                                        R"({"type":"assistant","requestId":"q","timestamp":"soon","message":{"model":"m","usage":{"output_tokens":1}}})",
                                        R"({"type":"assistant","requestId":"q","timestamp":"2025-10-02T09:00:10Z","message":{"model":"m","usage":{"output_tokens":2}}})"});
    ASSERT_EQ(idsOf(s.main), (std::vector<std::string>{"r"}));
    EXPECT_TRUE(s.side.empty());
    EXPECT_EQ(s.main[0].usage.output, 40);
}

TEST(ClaudeCodeReader, UsageSplitsCacheWritesByLifetime) {
    struct Case {
        const char* usage;
        TokenUsage expected;
        std::optional<CacheTTL> ttl;
    };
    // Each row follows the same steps: negative counts become zero, then whatever the split leaves
    // of the total is added to the short writes if it is positive. A total of 300 with -500 and
    // 100 gives 300 - 0 - 100 = 200 short and 100 long. A total of 100 with 80 and 40 leaves -20,
    // which is dropped, so both named counts stand. A fraction loses its decimals (3.9 gives 3),
    // and a number written as text counts as nothing.
    const Case cases[] = {
        {R"({"cache_creation_input_tokens":150,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":0}})",
         {0, 150, 0, 0, 0, 0}, CacheTTL::short_},
        {R"({"cache_creation_input_tokens":200,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":200}})",
         {0, 0, 200, 0, 0, 0}, CacheTTL::long_},
        // The split names more than the total: the negative rest is ignored.
        {R"({"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":80,"ephemeral_1h_input_tokens":40}})",
         {0, 80, 40, 0, 0, 0}, CacheTTL::long_},
        {R"({"cache_creation_input_tokens":0})", {}, std::nullopt},
        {R"({"cache_creation_input_tokens":500})", {0, 500, 0, 0, 0, 0}, CacheTTL::short_},
        {R"({"cache_creation_input_tokens":70,"cache_creation":{}})", {0, 70, 0, 0, 0, 0}, CacheTTL::short_},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":30}})", {0, 30, 0, 0, 0, 0}, CacheTTL::short_},
        {R"({"cache_creation_input_tokens":"12","cache_creation":[1]})", {}, std::nullopt},
        {R"({"input_tokens":3.9,"cache_read_input_tokens":4,"output_tokens":5,"output_tokens_details":{"thinking_tokens":2}})",
         {3, 0, 0, 4, 5, 2}, std::nullopt},
        // A count below zero counts as zero, in every field.
        {R"({"input_tokens":-1000000,"cache_read_input_tokens":-4,"output_tokens":-5,"output_tokens_details":{"thinking_tokens":-2}})",
         {}, std::nullopt},
        {R"({"input_tokens":7,"cache_creation_input_tokens":-150,"cache_creation":{"ephemeral_5m_input_tokens":-100,"ephemeral_1h_input_tokens":-40}})",
         {7, 0, 0, 0, 0, 0}, std::nullopt},
        {R"({"cache_creation_input_tokens":-150,"cache_creation":{"ephemeral_5m_input_tokens":90,"ephemeral_1h_input_tokens":-40}})",
         {0, 90, 0, 0, 0, 0}, CacheTTL::short_},
        {R"({"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":-500,"ephemeral_1h_input_tokens":100}})",
         {0, 200, 100, 0, 0, 0}, CacheTTL::long_},
        // Beyond 64 bits: clamped like 2^63, below zero to zero.
        {R"({"input_tokens":18446744073709551616,"cache_read_input_tokens":-9223372036854775809,"output_tokens":9223372036854775808})",
         {INT64_MAX, 0, 0, 0, INT64_MAX, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        auto obj = JSONL::parseObject(c.usage);
        // A row that is not valid JSON must fail here, before the pointer-like result is
        // dereferenced.
        ASSERT_TRUE(obj);
        const auto info = ClaudeCodeReader::readUsage(*obj);
        EXPECT_EQ(info.usage, c.expected);
        EXPECT_EQ(info.writeTTL, c.ttl);
    }
}

TEST(ClaudeCodeReader, FastAndUSFlagsAreExactWords) {
    struct Case {
        const char* usage;
        bool fast, us;
    };
    // Only the lower-case strings "fast" and "us" set the flags. The second row differs by case
    // alone, and the fourth shows that other JSON types leave both flags off without an error.
    const Case cases[] = {
        {R"({"speed":"fast","inference_geo":"us"})", true, true},
        {R"({"speed":"Fast","inference_geo":"US"})", false, false},
        {R"({"speed":"standard","inference_geo":"global"})", false, false},
        {R"({"speed":true,"inference_geo":1})", false, false},
        {R"({})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        auto obj = JSONL::parseObject(c.usage);
        ASSERT_TRUE(obj);
        const auto info = ClaudeCodeReader::readUsage(*obj);
        EXPECT_EQ(info.fast, c.fast);
        EXPECT_EQ(info.usResidency, c.us);
    }
}

TEST(ClaudeCodeReader, PromptInfoOfUserContent) {
    // Longer than the 200 characters of text that are kept, while the length still reports all
    // 250.
    const std::string x250(250, 'x');
    std::string accented;  // "e" + combining acute: one character, two code points
    // Makes 201 characters of three bytes each. The expected length is 201, although there are 402
    // code points and 603 bytes, and the kept text is 200 characters, which is 600 bytes. Counting
    // or cutting by bytes or code points would fail this row.
    for (int i = 0; i < 201; ++i) accented += "e\xCC\x81";
    struct Case {
        std::string content;  // empty: no "content" key
        std::optional<PromptInfo> expected;
    };
    // The length adds up all text blocks, while the text is that of the first block that isn't
    // empty: "ab" and "cde" give 5 and "ab". One tool result among the blocks, or an element that
    // is not an object, makes the whole content no prompt. An interrupt is recognized only at the
    // start of the first non-empty text: after "stop" it is ordinary text, giving 4 + 29 = 33
    // characters. "[Request interrupted" without the rest stays a prompt.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {R"("hello")", PromptInfo{5, false, false, "hello"}},
        {R"("<b>hi</b>")", PromptInfo{9, false, false, "<b>hi</b>"}},
        // A family emoji is one character.
        {"\"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ok\"",
         PromptInfo{4, false, false, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ok"}},
        {"\"" + x250 + "\"", PromptInfo{250, false, false, std::string(200, 'x')}},
        {"\"" + accented + "\"", PromptInfo{201, false, false, accented.substr(0, 600)}},
        {"[]", PromptInfo{0, false, false, ""}},
        {R"([{"type":"text","text":"ab"},{"type":"text","text":"cde"}])", PromptInfo{5, false, false, "ab"}},
        {R"([{"type":"text","text":""},{"type":"image","source":{}},{"type":"text","text":"xy"}])",
         PromptInfo{2, true, false, "xy"}},
        {R"([{"type":"document","source":{"type":"base64"}}])", PromptInfo{0, true, false, ""}},
        {R"([{"text":"untyped"},{"type":"thinking","thinking":"zz"},{"type":"text","text":7}])",
         PromptInfo{0, false, false, ""}},
        {R"([{"type":"text","text":"see"},{"type":"tool_result","content":"x"}])", std::nullopt},
        // The user's interrupt (Esc) is no prompt: as the text, or as the first text block.
        {R"("[Request interrupted by user]")", std::nullopt},
        {R"([{"type":"text","text":"[Request interrupted by user for tool use]"}])", std::nullopt},
        {R"([{"type":"image","source":{}},{"type":"text","text":""},{"type":"text","text":"[Request interrupted by user]"}])",
         std::nullopt},
        {R"([{"type":"text","text":"Why? [Request interrupted by user]"}])",
         PromptInfo{34, false, false, "Why? [Request interrupted by user]"}},
        {R"([{"type":"text","text":"stop"},{"type":"text","text":"[Request interrupted by user]"}])",
         PromptInfo{33, false, false, "stop"}},
        {R"("[Request interrupted")", PromptInfo{20, false, false, "[Request interrupted"}},
        {R"([{"type":"text","text":"a"},"b"])", std::nullopt},
        {"42", std::nullopt},
        {"null", std::nullopt},
        {R"({"type":"text","text":"a"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // An empty case leaves the key out, so promptInfo is also tried with the result of looking
        // up a member that is absent. This differs from the "null" case, where the key is present.
        const std::string doc = c.content.empty() ? "{}" : R"({"content":)" + c.content + "}";
        auto obj = JSONL::parseObject(doc);
        ASSERT_TRUE(obj);
        EXPECT_EQ(ClaudeCodeReader::promptInfo(jsonMember(*obj, "content")), c.expected);
    }
}

TEST(ClaudeCodeReader, UserLinesSetThePendingPrompt) {
    // The summary's own words never appear in an expected value: a compaction sets a pending
    // prompt of length 0 without text, and only a later prompt gives it a length.
    const std::string compact = userLine(R"("Summary of the earlier conversation")", R"("isCompactSummary":true,)");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<PromptInfo> prompt;
        std::optional<std::string> firstPromptText;
    };
    // Two values are followed here. The pending prompt is replaced by later prompts and handed to
    // the next main request, while the first prompt text is set once and kept. With "first" and
    // then "second", the request gets "second" and the session keeps "first". Once a compaction is
    // pending, later prompts change only its length: an image-only prompt followed by "later" ends
    // at 5, with the image flag still off. A prompt that no request answers can still supply the
    // first prompt text.
    const std::vector<Case> cases = {
        {"two prompts: the later one opens the turn",
         {userLine(R"("first")"), userLine(R"("second")"), assistantLine("r1")},
         PromptInfo{6, false, false, "second"},
         "first"},
        {"a tool result keeps the pending prompt",
         {userLine(R"("run it")"), userLine(R"([{"type":"tool_result","tool_use_id":"t","content":"done"}])"),
          assistantLine("r1")},
         PromptInfo{6, false, false, "run it"},
         "run it"},
        {"compaction takes the next prompt's length only",
         {compact, userLine(R"("hello")"), assistantLine("r1")},
         PromptInfo{5, false, true, std::nullopt},
         "hello"},
        {"compaction keeps its image flag; an image-only prompt sets an empty first text",
         {compact, userLine(R"([{"type":"image","source":{}}])"), userLine(R"("later")"), assistantLine("r1")},
         PromptInfo{5, false, true, std::nullopt},
         ""},
        {"compaction replaces a prompt nobody answered",
         {userLine(R"("hi")"), compact, assistantLine("r1")},
         PromptInfo{0, false, true, std::nullopt},
         "hi"},
        {"meta, side-chain and message-less user lines are ignored",
         {userLine(R"("real")"), userLine(R"("caveat")", R"("isMeta":true,)"),
          userLine(R"("side")", R"("isSidechain":true,)"),
          R"({"isSidechain":false,"type":"user","message":"plain","timestamp":"2025-10-02T09:00:00Z"})",
          assistantLine("r1")},
         PromptInfo{4, false, false, "real"},
         "real"},
        {"a side-chain request leaves the prompt to the main one",
         {userLine(R"("go")"), assistantLine("side", R"("isSidechain":true,)"), assistantLine("r1")},
         PromptInfo{2, false, false, "go"},
         "go"},
        {"a command is a prompt but not the first prompt text",
         {userLine(R"("<command-name>/model</command-name>")"), assistantLine("r0"), userLine(R"("fix it")"),
          assistantLine("r1")},
         PromptInfo{35, false, false, "<command-name>/model</command-name>"},
         "fix it"},
        {"no prompt before the request",
         {assistantLine("r1"), userLine(R"("dropped at the end")")},
         std::nullopt,
         "dropped at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const SessionData s = scratch.read(c.lines);
        ASSERT_FALSE(s.main.empty());
        // Only the first main request is compared. In the command case that is "r0", which takes
        // the 35 characters of the command line as its prompt.
        EXPECT_EQ(s.main[0].prompt, c.prompt);
        EXPECT_EQ(s.firstPromptText, c.firstPromptText);
    }
}

// An interrupt ends the turn it falls in and opens none: no request takes it as
// its prompt, and it never becomes the first prompt text (the session's title).
TEST(ClaudeCodeReader, AnInterruptIsNoPrompt) {
    // Filled by readSession through its last parameter. It holds the time of the transcript's last
    // interrupt and whether that interrupt still ends the last turn.
    ClaudeCodeReader::Interrupts interrupts;
    const SessionData s =
        ClaudeCodeReader(std::vector<fs::path>{}).readSession(kCheckoutSession, true, nullptr, nullptr, &interrupts);
    EXPECT_EQ(s.firstPromptText, "Show the order total with tax on the cart page");
    EXPECT_EQ(s.displayTitle(), "Show the order total with tax on the cart page");
    ASSERT_EQ(s.main.size(), 4u);
    EXPECT_EQ(s.main[0].prompt, (PromptInfo{46, false, false, "Show the order total with tax on the cart page"}));
    EXPECT_FALSE(s.main[1].prompt);
    EXPECT_FALSE(s.main[2].prompt) << "the response after the interrupt belongs to the interrupted turn";
    EXPECT_EQ(s.main[3].prompt, (PromptInfo{33, false, false, "Keep the tax on a line of its own"}));
    // The transcript also opens with an interrupt, so this shows that a later one replaces the
    // time of an earlier one.
    EXPECT_EQ(interrupts.last, at("2026-03-02T09:00:40Z"));
    EXPECT_FALSE(interrupts.endsLastTurn) << "a prompt came after it";

    // Cut after the interrupt: it ends the transcript's last turn.
    TempDir dir;
    const fs::path cut = dir / "-home-dev-checkout" / kCheckoutSession.filename();
    const std::string text = readFile(kCheckoutSession);
    // Finds where the ninth line begins: each round looks for the next newline and steps past it,
    // so after eight rounds the prefix holds exactly eight whole lines. The fixture must keep at
    // least eight lines with the interrupt among them, because a failed find gives npos, and
    // adding 1 wraps it to 0, back to the start of the text.
    std::size_t end = 0;
    for (int line = 0; line < 8; ++line) end = text.find('\n', end) + 1;
    writeFile(cut, text.substr(0, end));
    const SessionData c = ClaudeCodeReader(std::vector<fs::path>{}).readSession(cut, true, nullptr, nullptr, &interrupts);
    // Two of the four requests remain; the response that follows the interrupt in the full file
    // lies beyond the cut.
    EXPECT_EQ(c.main.size(), 2u);
    EXPECT_EQ(interrupts.last, at("2026-03-02T09:00:40Z"));
    EXPECT_TRUE(interrupts.endsLastTurn);
    // A later prompt ends that; a transcript without an interrupt has none.
    appendFile(cut, userLine(R"("Go on")") + "\n");
    ClaudeCodeReader(std::vector<fs::path>{}).readSession(cut, true, nullptr, nullptr, &interrupts);
    // The order in the file decides, not the time: the line appended by userLine is stamped
    // 2025-10-02, months before the interrupt, and still counts as the prompt after it.
    EXPECT_FALSE(interrupts.endsLastTurn);
    // The same object still holds the time from the reads before. The empty value expected below
    // shows that a read resets it even when the transcript has no interrupt.
    ClaudeCodeReader(std::vector<fs::path>{}).readSession(kShopSession, true, nullptr, nullptr, &interrupts);
    EXPECT_EQ(interrupts.last, std::nullopt);
    EXPECT_FALSE(interrupts.endsLastTurn);
}

// A title is shown on one line: a megabyte one is cut to its first 1,000
// characters, never inside one.
TEST(ClaudeCodeReader, TitlesFromTheLogKeepTheirFirstThousandCharacters) {
    std::string accented;  // "e" + combining acute: one character, three bytes
    // Gives 700,000 characters in 2,100,000 bytes, so a cut by bytes would keep only a third of
    // the expected characters and end at byte 1,000, inside one.
    for (int i = 0; i < 700'000; ++i) accented += "e\xCC\x81";
    const std::string plain(2'000'000, 'x');
    std::string firstThousand;
    for (int i = 0; i < 1000; ++i) firstThousand += "e\xCC\x81";
    struct Case {
        const char* name;
        std::string line;
        std::string title;
    };
    // The last row sits exactly on the limit: a title of 1,000 characters, here 3,000 bytes, must
    // come back whole.
    const std::vector<Case> cases = {
        {"custom title", R"({"type":"custom-title","customTitle":")" + accented + R"(","sessionId":"s"})",
         firstThousand},
        {"summary", R"({"type":"summary","summary":")" + plain + R"(","leafUuid":"l"})", std::string(1000, 'x')},
        {"exactly 1,000", R"({"type":"summary","summary":")" + firstThousand + R"("})", firstThousand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const SessionData s = scratch.read({c.line});
        ASSERT_TRUE(s.title);
        // The sizes are compared first to give a readable number. The text is compared inside
        // EXPECT_TRUE because a failing EXPECT_EQ would print both strings, which can be megabytes
        // long.
        EXPECT_EQ(s.title->size(), c.title.size());
        EXPECT_TRUE(*s.title == c.title);
    }
}

TEST(ClaudeCodeReader, TitleIsTheLastCustomTitleElseTheFirstSummary) {
    // The title is pasted between the quotes as it is, so it must not contain characters that JSON
    // would need escaped.
    auto custom = [](const char* t) { return std::string(R"({"type":"custom-title","customTitle":")") + t + "\"}"; };
    auto summary = [](const char* t) { return std::string(R"({"type":"summary","summary":")") + t + "\"}"; };
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> title;
    };
    // A custom title wins wherever it stands, and the last one counts; among summaries the first
    // counts. A custom title of null is as good as none, so the summary after it is used, and a
    // summary that is a number leaves the session without a title.
    const std::vector<Case> cases = {
        {{summary("s1"), summary("s2")}, "s1"},
        {{summary("s1"), custom("c1")}, "c1"},
        {{custom("c1"), summary("s1"), custom("c2")}, "c2"},
        {{R"({"type":"custom-title","customTitle":null})", summary("s1")}, "s1"},
        {{R"({"type":"summary","summary":3})"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        Scratch scratch;
        EXPECT_EQ(scratch.read(c.lines).title, c.title);
    }
}

TEST(ClaudeCodeReader, ProjectIsTheFirstParsedCwd) {
    struct Case {
        std::vector<std::string> lines;
        std::string project;
    };
    // In the first case none of the cwds count, so the folder name supplies "/w". The match on the
    // first bytes is a prefix match, which is why "attachments-v2" counts as noise along with
    // "attachment". A blank after the brace, or a type that is not the first key, defeats the
    // match, and the line is parsed like any other. An empty cwd still settles the matter, so
    // "/later" does not replace it, whereas a cwd that is a number is passed over.
    const std::vector<Case> cases = {
        // Noise lines are judged by their first bytes and never parsed.
        {{R"({"type":"api-request","cwd":"/n"})", R"({"type":"file-history-snapshot","cwd":"/n"})",
          R"({"type":"queue-operation","cwd":"/n"})", R"({"type":"attachment","cwd":"/n"})",
          R"({"type":"attachments-v2","cwd":"/n"})"},
         "/w"},
        {{R"({ "type":"attachment","cwd":"/blank-first"})"}, "/blank-first"},
        {{R"({"cwd":"/type-later","type":"file-history-snapshot"})"}, "/type-later"},
        // Any line, with or without a type; an empty cwd is remembered too.
        {{R"({"cwd":"","sessionId":"s"})", R"({"cwd":"/later","type":"user"})"}, ""},
        {{R"({"cwd":7})", R"({"cwd":"/second"})"}, "/second"},
        // Broken lines are passed over.
        {{R"({"cwd":"/broken)", "[1,2]", R"({"cwd":"/after"})"}, "/after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        Scratch scratch;
        // The scratch project folder "-w" reads as "/w".
        EXPECT_EQ(scratch.read(c.lines).project, c.project);
    }
}

TEST(ClaudeCodeReader, CacheTouchesComeFromMainAwaySummaries) {
    Scratch scratch;
    // Two of the five lines count. A missing side-chain flag means the main conversation; the
    // others drop out for being side-chain, for an unreadable time and for another subtype.
    const SessionData s = scratch.read({
        R"({"isSidechain":false,"type":"system","subtype":"away_summary","timestamp":"2025-10-02T09:40:00Z"})",
        R"({"type":"system","subtype":"away_summary","timestamp":"2025-10-02T09:50:00Z"})",
        R"({"isSidechain":true,"type":"system","subtype":"away_summary","timestamp":"2025-10-02T09:45:00Z"})",
        R"({"type":"system","subtype":"away_summary","timestamp":"not a time"})",
        R"({"type":"system","subtype":"local_command","timestamp":"2025-10-02T09:55:00Z"})",
    });
    EXPECT_EQ(s.cacheTouches, (std::vector<Time>{at("2025-10-02T09:40:00Z"), at("2025-10-02T09:50:00Z")}));
    // With no requests in the session, the latest cache touch is its last activity. The local
    // command at 09:55 does not move it.
    EXPECT_EQ(s.lastActivity(), at("2025-10-02T09:50:00Z"));
}

// --- Files that cannot be read ----------------------------------------------------

TEST(ClaudeCodeReader, ReadStatusTellsMissingFromFailed) {
    TempDir dir;
    const fs::path project = dir / "projects" / "-srv-app";
    // A folder whose name looks like a transcript: it exists, so reading it is a failure and not a
    // missing file.
    fs::create_directories(project / "folder.jsonl");
    // A link to itself can never be resolved. The name is there, though, so it must be told apart
    // from a file that is gone.
    fs::create_symlink(project / "loop.jsonl", project / "loop.jsonl");
    // Opening a named pipe for reading normally waits until somebody writes to it. The reader has
    // to report failure here instead of hanging, and a hang would show up as this test never
    // ending.
    ASSERT_EQ(::mkfifo((project / "fifo.jsonl").c_str(), 0600), 0);
    writeFile(project / "empty.jsonl", "");

    struct Case {
        const char* file;
        JSONL::ReadResult status;
    };
    const Case cases[] = {
        {"gone.jsonl", JSONL::ReadResult::missing},
        {"folder.jsonl", JSONL::ReadResult::failed},
        {"loop.jsonl", JSONL::ReadResult::failed},
        {"fifo.jsonl", JSONL::ReadResult::failed},
        {"empty.jsonl", JSONL::ReadResult::ok},
    };
    const ClaudeCodeReader reader(std::vector<fs::path>{dir / "projects"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Set anew for each row, so that a status left over from the row before cannot satisfy the
        // check.
        JSONL::ReadResult status = JSONL::ReadResult::ok;
        const SessionData s = reader.readSession(project / c.file, true, &status);
        EXPECT_EQ(status, c.status);
        // The id and the project come from the path alone, so they are filled in even when nothing
        // could be read.
        EXPECT_EQ(s.id, fs::path(c.file).stem().string());
        EXPECT_EQ(s.project, "/srv/app");
        EXPECT_TRUE(s.allRequests().empty());
        EXPECT_FALSE(s.title);
    }
}

TEST(ClaudeCodeReader, UnreadableSubagentTranscriptFailsTheRead) {
    TempDir dir;
    const fs::path transcript = dir / "projects" / "-w" / "s.jsonl";
    writeFile(transcript, assistantLine("r1") + "\n");
    // Sub-agent transcripts live in a folder named after the session's file, without the
    // extension, next to that file.
    const fs::path subagents = dir / "projects" / "-w" / "s" / "subagents";
    writeFile(subagents / "agent-ok.jsonl", assistantLine("r2") + "\n");
    // A link whose target is gone was removed meanwhile: nothing lost.
    fs::create_symlink(subagents / "nowhere", subagents / "agent-gone.jsonl");
    // Passed over among sub-agents, although the same kind of folder given as the main transcript
    // is a failed read: here the folder is searched for regular files, there the path was asked
    // for by name.
    fs::create_directories(subagents / "agent-folder.jsonl");
    const ClaudeCodeReader reader(std::vector<fs::path>{});

    JSONL::ReadResult status = JSONL::ReadResult::failed;
    SessionData s = reader.readSession(transcript, true, &status);
    EXPECT_EQ(status, JSONL::ReadResult::ok);
    EXPECT_EQ(idsOf(s.side), (std::vector<std::string>{"r2"}));

    // Unlike the dangling link, a link to itself fails the read. The status reports the loss, but
    // the requests from the readable transcripts are still returned, so a caller must look at
    // both.
    fs::create_symlink(subagents / "agent-loop.jsonl", subagents / "agent-loop.jsonl");
    s = reader.readSession(transcript, true, &status);
    EXPECT_EQ(status, JSONL::ReadResult::failed);
    EXPECT_EQ(idsOf(s.main), (std::vector<std::string>{"r1"}));
    EXPECT_EQ(idsOf(s.side), (std::vector<std::string>{"r2"}));

    // Without sub-agents the broken one is not looked at.
    reader.readSession(transcript, false, &status);
    // The status still says failed from the read before, so ok here shows that the call wrote it
    // again.
    EXPECT_EQ(status, JSONL::ReadResult::ok);
}

TEST(ClaudeCodeReader, UnreadableTranscriptFailsWithoutPermission) {
    // The superuser can open a file without any permission bits, so the read would succeed and the
    // expectations below would not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const fs::path transcript = dir / "projects" / "-w" / "s.jsonl";
    writeFile(transcript, assistantLine("r1") + "\n");
    fs::permissions(transcript, fs::perms::none);
    JSONL::ReadResult status = JSONL::ReadResult::ok;
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(transcript, true, &status);
    EXPECT_EQ(status, JSONL::ReadResult::failed);
    EXPECT_TRUE(s.main.empty());
}

// --- Finding transcripts ----------------------------------------------------------

TEST(ClaudeCodeReader, SessionFilesNewestFirstWithStableTies) {
    TempDir dir;
    const fs::path root1 = dir / "one" / "projects";
    const fs::path root2 = dir / "two" / "projects";
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The number is the file's age as seconds after the base time, so a larger one is newer. The
    // entries at 50 are those that must not be listed: a sub-agent transcript, a wrong or
    // upper-case extension, and a file directly in the root. Being newest, any of them would come
    // first if let through. s1 and s4 share 10 to make a tie.
    const std::pair<fs::path, int> files[] = {
        {root1 / "-a" / "s1.jsonl", 10},     {root1 / "-a" / "s2.jsonl", 0},
        {root1 / "-a" / ".hidden.jsonl", 5}, {root1 / "-b" / "s3.jsonl", 30},
        {root2 / "-c" / "s4.jsonl", 10},     {root1 / "-a" / "s1" / "subagents" / "agent.jsonl", 50},
        {root1 / "-a" / "upper.JSONL", 50},  {root1 / "-a" / "plain.json", 50},
        {root1 / "loose.jsonl", 50},
    };
    for (const auto& [file, seconds] : files) {
        // Writing sets the modification time to now, so the time must be set after it.
        writeFile(file, "{}\n");
        touch(file, base, seconds);
    }
    fs::create_directories(root1 / "-a" / "folder.jsonl");
    // A linked project folder is not followed, nor is a link back to the root.
    fs::create_directory_symlink(root1 / "-b", root1 / "-b-link");
    // If followed, this link would lead back to the root and its project folders. The link
    // "-b-link" made just before would list s3.jsonl a second time.
    fs::create_directory_symlink(root1, root1 / "-a" / "loop");

    // Sorted by time this is 30, 10, 10, 5 and 0. The tie between s1 and s4 is settled by the
    // order of the roots, and hidden files are listed like others.
    EXPECT_EQ(namesOf(ClaudeCodeReader(std::vector<fs::path>{root1, root2}).sessionFiles()),
              (std::vector<std::string>{"s3.jsonl", "s1.jsonl", "s4.jsonl", ".hidden.jsonl", "s2.jsonl"}));
    // With the roots swapped only the tied pair changes places; the times still decide the rest.
    EXPECT_EQ(namesOf(ClaudeCodeReader(std::vector<fs::path>{root2, root1}).sessionFiles()),
              (std::vector<std::string>{"s3.jsonl", "s4.jsonl", "s1.jsonl", ".hidden.jsonl", "s2.jsonl"}));
    // Missing roots and a file as root contribute nothing.
    EXPECT_EQ(namesOf(ClaudeCodeReader(std::vector<fs::path>{dir / "none", root1 / "loose.jsonl", root2}).sessionFiles()),
              (std::vector<std::string>{"s4.jsonl"}));
    EXPECT_EQ(ClaudeCodeReader(std::vector<fs::path>{root2}).sessionFiles(),
              (std::vector<fs::path>{root2 / "-c" / "s4.jsonl"}));
}

TEST(ClaudeCodeReader, SessionFilesListAFolderReachedTwiceOnce) {
    TempDir dir;
    const fs::path root = dir / ".claude" / "projects";
    writeFile(root / "-a" / "s1.jsonl", "{}\n");
    fs::create_directories(dir / ".config");
    fs::create_directory_symlink(dir / ".claude", dir / ".config" / "claude");
    // Three spellings of one folder: the plain path, the path through the link in ".config", and
    // one with a "." part. They differ as text, so the folder can only be recognized by resolving
    // it.
    const ClaudeCodeReader reader(
        std::vector<fs::path>{root, dir / ".config" / "claude" / "projects", dir / ".claude" / "." / "projects"});
    EXPECT_EQ(reader.roots.size(), 3u);  // a given list is kept as given
    // The file appears once, under the spelling of the root that came first.
    EXPECT_EQ(reader.sessionFiles(), (std::vector<fs::path>{root / "-a" / "s1.jsonl"}));
}

TEST(ClaudeCodeReader, SessionFilesSkipFoldersWithoutPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const fs::path root = dir / "projects";
    writeFile(root / "-a" / "s1.jsonl", "{}\n");
    writeFile(root / "-b" / "s2.jsonl", "{}\n");
    fs::permissions(root / "-b", fs::perms::none);
    // A project folder that cannot be opened is left out without an error, and the listing goes on
    // with the others.
    EXPECT_EQ(ClaudeCodeReader(std::vector<fs::path>{root}).sessionFiles(),
              (std::vector<fs::path>{root / "-a" / "s1.jsonl"}));
}

TEST(ClaudeCodeReader, SubagentFilesAreTheTranscriptsBesideTheSession) {
    EXPECT_EQ(namesOf(ClaudeCodeReader::subagentFiles(kShopSession)),
              (std::vector<std::string>{"agent-4f2a9c1e.jsonl"}));
    EXPECT_TRUE(ClaudeCodeReader::subagentFiles(kSiteSession).empty());

    TempDir dir;
    const fs::path subagents = dir / "-w" / "s" / "subagents";
    // Of the three entries only this one is both a regular file and named ".jsonl"; the text file
    // and the folder "c.jsonl" each fail one of the two conditions.
    writeFile(subagents / "a.jsonl", "");
    writeFile(subagents / "b.txt", "");
    fs::create_directories(subagents / "c.jsonl");
    EXPECT_EQ(ClaudeCodeReader::subagentFiles(dir / "-w" / "s.jsonl"), (std::vector<fs::path>{subagents / "a.jsonl"}));
}

// --- Default roots ----------------------------------------------------------------

TEST(ClaudeCodeReader, DefaultRootsFromConfigDirThenHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path homeRoot = home / ".claude" / "projects";
    fs::create_directories(homeRoot);
    // Has no "projects" folder inside, so naming it as a configuration folder must add no root.
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b" / "projects");
    fs::create_directories(dir / "cfg" / "projects");
    // Differs from the folder "cfg" only by the blank at its end. Both exist, so a reader that
    // trimmed the value would return the other folder and fail the comparison.
    fs::create_directories(dir / "cfg " / "projects");
    const std::string a = (dir / "a").string(), b = (dir / "b").string();

    struct Case {
        std::optional<std::string> configDir;
        std::vector<fs::path> roots;
    };
    // The value is split at commas, empty entries are dropped, and "projects" is added to each of
    // the others. Folders that exist are listed in the given order, each once, so b, a, b gives b
    // alone. The root in the home folder comes last unless it was already named, in which case it
    // keeps the earlier place.
    const std::vector<Case> cases = {
        {std::nullopt, {homeRoot}},
        {"", {homeRoot}},
        {",", {homeRoot}},
        {a + ",," + b, {dir / "b" / "projects", homeRoot}},
        {b + "," + a + "," + b, {dir / "b" / "projects", homeRoot}},
        // No trimming: the blank belongs to the folder's name.
        {(dir / "cfg ").string(), {dir / "cfg " / "projects", homeRoot}},
        // The home folder's own configuration named again: listed once.
        {(home / ".claude").string() + "," + b, {homeRoot, dir / "b" / "projects"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configDir.value_or("(unset)"));
        // Keeps an unset variable apart from one set to nothing, although both lead to the home
        // root. The view points into the case's own string, which outlives the call.
        std::optional<std::string_view> value;
        if (c.configDir) value = *c.configDir;
        EXPECT_EQ(ClaudeCodeReader::defaultRoots(value, home), c.roots);
    }

    // The second home folder, and the same one reached through a link.
    fs::create_directories(home / ".config" / "claude" / "projects");
    EXPECT_EQ(ClaudeCodeReader::defaultRoots(std::nullopt, home),
              (std::vector<fs::path>{homeRoot, home / ".config" / "claude" / "projects"}));
    // The real folder has to go before a link can be made under the same name. Its parent
    // ".config" stays, since creating a link does not create folders.
    fs::remove_all(home / ".config" / "claude");
    fs::create_directory_symlink(home / ".claude", home / ".config" / "claude");
    // Both home locations now resolve to one folder, which is listed once, under the path that is
    // checked first.
    EXPECT_EQ(ClaudeCodeReader::defaultRoots(std::nullopt, home), (std::vector<fs::path>{homeRoot}));
}

TEST(ClaudeCodeReader, DefaultConstructorReadsTheEnvironmentAndHome) {
    // Stands in for the user's home folder during the test. No ".claude/projects" is created in
    // it, so that location is missing from both expected lists.
    TestSupport::ScopedHome home;
    fs::create_directories(home / ".config" / "claude" / "projects");
    fs::create_directories(home / "alt" / "projects");
    writeFile(home / "alt" / "projects" / "-p" / "s.jsonl", "{}\n");
    {
        // Confined to the inner block, so that this setting has ended before the variable is unset
        // for the second half.
        TestSupport::ScopedEnv env("CLAUDE_CONFIG_DIR", (home / "alt").string());
        const ClaudeCodeReader reader;
        // The configured folder comes before the one in the home folder, the same order that
        // defaultRoots gives.
        EXPECT_EQ(reader.roots, (std::vector<fs::path>{home / "alt" / "projects",
                                                       home / ".config" / "claude" / "projects"}));
        EXPECT_EQ(reader.sessionFiles(), (std::vector<fs::path>{home / "alt" / "projects" / "-p" / "s.jsonl"}));
    }
    // Unsets the variable explicitly, because the environment the tests run in may have it set,
    // which would change the roots expected below.
    TestSupport::ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(ClaudeCodeReader().roots, (std::vector<fs::path>{home / ".config" / "claude" / "projects"}));
}

}  // namespace
