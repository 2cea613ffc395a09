/*
 * Checks how CodexReader finds Codex rollout logs, turns each one into a SessionData, and leaves
 * out the history that a forked session copied from its parent. The usual path is to take a
 * fixture or write a few JSON lines into a TempDir, call readSession, and compare ids, usage,
 * prompts and session fields. The roots given to a reader serve sessionFiles as the places to walk
 * and are also where readSession looks for a fork's parent, so tests passing an empty list read
 * one file in isolation. Tests of the default roots redirect the home folder, environment or
 * working folder before they build a reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <unistd.h>

#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/Store.hpp"
#include "AsNobody.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::fixture;
using TestSupport::ScopedEnv;
using TestSupport::ScopedHome;
using TestSupport::TempDir;
using TestSupport::writeFile;
namespace fs = std::filesystem;

namespace {

// A bad literal is reported as a failure of its own, but not a fatal one: the helper then returns
// a default Time, so the comparison that called it still runs and the test goes on.
Time at(std::string_view iso) {
    auto t = Dates::parse(iso);
    EXPECT_TRUE(t) << iso;
    return t.value_or(Time{});
}

// Keeps the order of s.main and any duplicates, so one comparison against a list checks the number
// of requests, their order and their ids together. Side requests are not included.
std::vector<std::string> ids(const SessionData& s) {
    std::vector<std::string> out;
    for (const auto& r : s.main) out.push_back(r.id);
    return out;
}

// Lets a check compare a whole PromptInfo at once. A missing text is not the same as an empty one:
// a prompt made of injected blocks or images alone is expected to have nullopt.
PromptInfo prompt(std::int64_t chars, bool image, bool compaction, std::optional<std::string> text) {
    return PromptInfo{chars, image, compaction, std::move(text)};
}

using Paths = std::vector<fs::path>;

// Changes the working folder for one test.
class ScopedCwd {
public:
    // The old folder is read in the initialiser, before the body changes it; the other way round
    // there would be nothing to go back to. The target must exist, because this form of
    // current_path throws on failure.
    explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    // Takes the error_code form because an exception leaving a destructor would end the whole test
    // program. A failed return to the old folder is therefore silent.
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    // An absolute path, as current_path returns it, so going back does not depend on where the
    // process stands by then.
    fs::path old_;
};

}  // namespace

TEST(CodexReader, PerResponseRecordsWinOverTokenCounts) {
    const fs::path file = fixture("codex/rollout-2025-09-01T10-00-00-records.jsonl");
    // Starts as failed so that the ok expected below can only come from the reader having set it.
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    const SessionData s = CodexReader(Paths{}).readSession(file, &status);

    EXPECT_EQ(status, JSONL::ReadResult::ok);
    EXPECT_EQ(s.id, "0199a1b2-records");
    EXPECT_EQ(s.agent, Agent::codex);
    EXPECT_EQ(s.project, "/home/dev/shop");
    EXPECT_EQ(s.file, file);
    EXPECT_EQ(s.contextWindow, 272000);
    EXPECT_EQ(s.firstPromptText, "Add a cart badge");
    EXPECT_FALSE(s.title);
    EXPECT_FALSE(s.reportedCostUSD);
    EXPECT_TRUE(s.side.empty());
    EXPECT_TRUE(s.cacheTouches.empty());

    // One request per distinct record id; the token counts (also the one before
    // the first record) give none.
    ASSERT_EQ(ids(s), (std::vector<std::string>{"resp_001", "resp_002"}));
    const APIRequest& first = s.main[0];
    EXPECT_EQ(first.agent, Agent::codex);
    EXPECT_EQ(first.sessionId, "0199a1b2-records");
    EXPECT_EQ(first.model, "gpt-5-codex");
    EXPECT_EQ(first.timestamp, at("2025-09-01T10:00:03Z"));
    // The fields run: uncached input, tokens written to the cache, a slot that stays 0 in these
    // tests, tokens read from the cache, output, reasoning. Here 904 uncached and 4096 written
    // tokens make up 5000 tokens of input.
    EXPECT_EQ(first.usage, (TokenUsage{904, 4096, 0, 0, 100, 40}));
    EXPECT_EQ(first.writeTTL, CacheTTL::short_);
    // The injected environment block opens the turn with 0 characters; the
    // user's words merge into it.
    EXPECT_EQ(first.prompt, prompt(16, false, false, "Add a cart badge"));
    EXPECT_FALSE(first.fast || first.usResidency || first.isSidechain);
    EXPECT_FALSE(first.version || first.reportedCost);

    const APIRequest& second = s.main[1];
    EXPECT_EQ(second.usage, (TokenUsage{1704, 0, 0, 4096, 100, 0}));
    // A cache lifetime is given only along with written tokens. This request read 4096 from the
    // cache and wrote none, so there is none to report.
    EXPECT_FALSE(second.writeTTL);
    // The first request used up the waiting prompt. A follow-up request with no new user message
    // in between has no prompt.
    EXPECT_FALSE(second.prompt);
}

// Without per-response records, each token-count event that is not dropped becomes a request, with
// an id made of the session id, a # and the running total.
TEST(CodexReader, TokenCountsWhenNoRecordsDropRepeatedTotals) {
    const SessionData s = CodexReader(Paths{}).readSession(fixture("codex/rollout-2025-09-02T08-00-00-counts.jsonl"));

    EXPECT_EQ(s.id, "0199c3d4-counts");
    EXPECT_EQ(s.project, "/srv/api");
    // Set by the repeated (dropped) event; an event without last usage sets nothing.
    EXPECT_EQ(s.contextWindow, 128000);
    // Totals: none (dropped), 100, 100 (repeat), 250. Each id uses the session
    // id in force when its event was read.
    ASSERT_EQ(ids(s), (std::vector<std::string>{"rollout-2025-09-02T08-00-00-counts#100", "0199c3d4-counts#250"}));
    // Until the log's own id has been read, the file's stem stands in for it. An id that arrives
    // late applies from there on and to the session as a whole, but does not rewrite requests
    // already made.
    EXPECT_EQ(s.main[0].sessionId, "rollout-2025-09-02T08-00-00-counts");
    EXPECT_EQ(s.main[1].sessionId, "0199c3d4-counts");
    EXPECT_EQ(s.main[0].model, "gpt-5");
    EXPECT_EQ(s.main[0].timestamp, at("2025-09-02T08:00:02Z"));
    EXPECT_EQ(s.main[0].usage, (TokenUsage{80, 0, 0, 0, 20, 0}));
    EXPECT_EQ(s.main[0].prompt, prompt(12, false, false, "hello world!"));
    // Cached tokens are taken out of the input: 56 uncached and 64 cached are 120 together.
    EXPECT_EQ(s.main[1].usage, (TokenUsage{56, 0, 0, 64, 30, 10}));
    EXPECT_FALSE(s.main[1].prompt);
}

// An event is dropped when its total equals that of the event just before it. A missing total
// object acts as -1, which is also the starting value: that is why a first event without a total
// vanishes, while after a total of 7 it counts once as #-1 and then repeats. The last case shows
// that ids can recur within one session: 5, 6, 5 gives #5 twice.
TEST(CodexReader, TotalsRepeatRule) {
    // last_token_usage is always present; the total object varies.
    auto event = [](std::optional<int> total) {
        std::string info = R"("last_token_usage":{"input_tokens":5})";
        if (total) info += R"(,"total_token_usage":{"total_tokens":)" + std::to_string(*total) + "}";
        return R"({"timestamp":"2025-01-01T00:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{)" +
               info + "}}}\n";
    };
    // Unlike event(std::nullopt), the total object is there but empty. It reads as 0 rather than
    // -1, so the first such event counts, and the later event(0) is a repeat of it.
    const std::string noTotalKey =
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{},"total_token_usage":{}}}})"
        "\n";
    struct Case {
        const char* name;
        std::string lines;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no total first is dropped", event(std::nullopt) + event(7), {"rollout-t#7"}},
        {"no total after a total counts once", event(7) + event(std::nullopt) + event(std::nullopt),
         {"rollout-t#7", "rollout-t#-1"}},
        {"total object without key reads 0", noTotalKey + noTotalKey + event(0), {"rollout-t#0"}},
        {"only consecutive repeats drop", event(5) + event(6) + event(5), {"rollout-t#5", "rollout-t#6", "rollout-t#5"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The file name is the same for all cases because its stem, rollout-t, becomes the session
        // part of the expected ids.
        writeFile(dir / "rollout-t.jsonl", c.lines);
        EXPECT_EQ(ids(CodexReader(Paths{}).readSession(dir / "rollout-t.jsonl")), c.want) << c.name;
    }
}

// Uncached input is the input less cached and written tokens, held at zero: 1000 - 800 - 300 would
// be -100 and gives 0. Each count is cleaned before the subtraction, so 2.9 reads 2, true reads 1,
// and 2 - 1 leaves 1, while the text "9" reads 0. Raising negative counts to zero first also keeps
// INT64_MAX less the smallest 64-bit value from overflowing. Reasoning tokens are not taken out of
// the output: 50 and 20 stay 50 and 20.
TEST(CodexReader, UsageArithmetic) {
    struct Case {
        const char* usage;
        TokenUsage want;
        // Short when the written count is above zero after clamping, otherwise absent: -300
        // written tokens give no lifetime.
        std::optional<CacheTTL> ttl;
    };
    const std::vector<Case> cases = {
        // Cached and written tokens come out of the input; never below zero.
        {R"({"input_tokens":1000,"cached_input_tokens":800,"cache_write_input_tokens":300})", {0, 300, 0, 800, 0, 0},
         CacheTTL::short_},
        {R"({"input_tokens":1000,"cached_input_tokens":200,"output_tokens":50,"reasoning_output_tokens":20})",
         {800, 0, 0, 200, 50, 20}, std::nullopt},
        {R"({})", {}, std::nullopt},
        {R"({"input_tokens":2.9,"output_tokens":"9","cached_input_tokens":true})", {1, 0, 0, 1, 0, 0}, std::nullopt},
        {R"({"input_tokens":9223372036854775807,"cached_input_tokens":-9223372036854775808})",
         {INT64_MAX, 0, 0, 0, 0, 0}, std::nullopt},
        // Beyond 64 bits the line still counts, clamped.
        {R"({"input_tokens":18446744073709551616,"cached_input_tokens":-9223372036854775809,"output_tokens":18446744073709551616})",
         {INT64_MAX, 0, 0, 0, INT64_MAX, 0}, std::nullopt},
        // A count below zero counts as zero, in every field: it never adds to the uncached input.
        {R"({"input_tokens":1000,"cached_input_tokens":-500,"cache_write_input_tokens":-300,"output_tokens":-50,"reasoning_output_tokens":-20})",
         {1000, 0, 0, 0, 0, 0}, std::nullopt},
        {R"({"input_tokens":-1000000,"cached_input_tokens":200,"output_tokens":9})", {0, 0, 0, 200, 9, 0},
         std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The same usage as a per-response record and as a token-count event.
        const std::string record = std::string(R"({"type":"token_usage_record","payload":{"usage":)") + c.usage + "}}";
        // The total of 1 is needed: without a total object, this single event would match the
        // starting state and be dropped as a repeat.
        const std::string count = std::string(R"({"type":"event_msg","payload":{"type":"token_count","info":{)") +
                                  R"("total_token_usage":{"total_tokens":1},"last_token_usage":)" + c.usage + "}}}";
        for (const std::string& line : {record, count}) {
            // The line is written without a newline at its end, so this also checks that an
            // unterminated last line is read.
            writeFile(dir / "rollout-u.jsonl", line);
            const SessionData s = CodexReader(Paths{}).readSession(dir / "rollout-u.jsonl");
            ASSERT_EQ(s.main.size(), 1u) << line;
            EXPECT_EQ(s.main[0].usage, c.want) << line;
            EXPECT_EQ(s.main[0].writeTTL, c.ttl) << line;
            EXPECT_EQ(s.main[0].model, "unknown") << line;
            EXPECT_EQ(s.main[0].timestamp, Dates::distantPast()) << line;
        }
    }
}

// Two identical lines must stay two requests. If a missing response id became a shared empty id,
// they could be taken for the same response, since records are counted once per distinct id.
TEST(CodexReader, RecordsWithoutResponseIdGetFreshIds) {
    TempDir dir;
    writeFile(dir / "rollout-n.jsonl",
              R"({"type":"token_usage_record","payload":{"usage":{"input_tokens":1}}})"
              "\n"
              R"({"type":"token_usage_record","payload":{"usage":{"input_tokens":1}}})"
              "\n");
    const SessionData s = CodexReader(Paths{}).readSession(dir / "rollout-n.jsonl");
    ASSERT_EQ(s.main.size(), 2u);
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(s.main[0].id.size(), 36u);
    EXPECT_NE(s.main[0].id, s.main[1].id);
}

TEST(CodexReader, PromptsOpenTheNextRequest) {
    const SessionData s = CodexReader(Paths{}).readSession(fixture("codex/rollout-2025-09-03T12-00-00-prompts.jsonl"));

    EXPECT_EQ(s.id, "0199e5f6-prompts");
    EXPECT_EQ(s.project, "unknown");  // session_meta without cwd; turn_context's cwd is not read
    // The joined emoji is several code points but one character, so the length expected for the
    // first request is 4 + 1 + 4 = 9.
    EXPECT_EQ(s.firstPromptText, "fix \U0001F469\u200D\U0001F4BB bug");
    ASSERT_EQ(ids(s), (std::vector<std::string>{"resp_p1", "resp_p2", "resp_p3"}));

    // Instructions and environment blocks count nothing; the emoji with joiners is one character.
    EXPECT_EQ(s.main[0].prompt, prompt(9, true, false, "fix \U0001F469\u200D\U0001F4BB bug"));
    // A compaction followed by a user prompt: a compaction carrying the prompt's words.
    EXPECT_EQ(s.main[1].prompt, prompt(15, false, true, "continue please"));
    // Messages with a non-object block or without a block list give nothing;
    // the rest merge: 250 + 6 + 0 characters, the first message's text (capped
    // at 200 characters), and the attached file.
    ASSERT_TRUE(s.main[2].prompt);
    // The length covers all merged messages in full, while the text is cut, so 256 characters here
    // and 200 below describe the same prompt.
    EXPECT_EQ(s.main[2].prompt->chars, 256);
    EXPECT_TRUE(s.main[2].prompt->hasImage);
    EXPECT_FALSE(s.main[2].prompt->isCompaction);
    ASSERT_TRUE(s.main[2].prompt->text);
    EXPECT_EQ(Text::characterCount(*s.main[2].prompt->text), 200);
    EXPECT_TRUE(s.main[2].prompt->text->starts_with("Please review the checkout flow end to end. Please"));
}

TEST(CodexReader, PromptBlockRules) {
    struct Case {
        const char* content;
        PromptInfo want;
    };
    const std::vector<Case> cases = {
        {R"([{"type":"input_text","text":"<user_instructions>x</user_instructions>"}])", prompt(0, false, false, {})},
        {R"([{"type":"input_text","text":"# AGENTS.md\nrules"},{"type":"input_text","text":"go"}])",
         prompt(2, false, false, "go")},
        {R"([{"type":"input_text","text":" <not at start"}])", prompt(14, false, false, " <not at start")},
        {R"([])", prompt(0, false, false, {})},
        {R"([{"type":"input_image"},{"type":"output_text","text":"skip"},{"type":5,"text":"skip"}])",
         prompt(0, true, false, {})},
        {R"([{"type":"text","text":"ab"},{"type":"input_text","text":"cde"}])", prompt(5, false, false, "ab")},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The user message needs a usage record after it, because a prompt becomes visible on the
        // request it opens. Without the second line s.main would be empty.
        writeFile(dir / "rollout-p.jsonl",
                  std::string(R"({"type":"response_item","payload":{"type":"message","role":"user","content":)") +
                      c.content +
                      "}}\n"
                      R"({"type":"token_usage_record","payload":{"response_id":"r","usage":{"output_tokens":1}}})");
        const SessionData s = CodexReader(Paths{}).readSession(dir / "rollout-p.jsonl");
        ASSERT_EQ(s.main.size(), 1u) << c.content;
        EXPECT_EQ(s.main[0].prompt, c.want) << c.content;
        // The session's first prompt text follows the same rules, so it is absent where the blocks
        // hold no words of the user.
        EXPECT_EQ(s.firstPromptText, c.want.text) << c.content;
    }
}

// The text is cut after 200 characters as a reader sees them, not after 200 bytes or code points.
// With 199 letters in front, the accented e, the CR LF pair or the joined emoji is the 200th
// character and has to survive whole, while the letters after it go.
TEST(CodexReader, PromptTextIsCutAtWholeCharacters) {
    const std::string a199(199, 'a');
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::string(250, 'x'), std::string(200, 'x')},
        {std::string(200, 'x'), std::string(200, 'x')},
        {"short", "short"},
        // A combining accent and CR LF belong to the 200th character.
        {a199 + "e\u0301zzz", a199 + "e\u0301"},
        {a199 + "\r\nzzz", a199 + "\r\n"},
        {a199 + "\U0001F469\u200D\U0001F4BBz", a199 + "\U0001F469\u200D\U0001F4BB"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string escaped;
        // JSON does not allow raw control characters in a string, and a raw line feed would also
        // split the JSONL line in two. The other characters go in unchanged, as UTF-8.
        for (char ch : c.text) escaped += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        writeFile(dir / "rollout-c.jsonl",
                  R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                      escaped +
                      "\"}]}}\n"
                      R"({"type":"token_usage_record","payload":{"response_id":"r","usage":{"output_tokens":1}}})");
        const SessionData s = CodexReader(Paths{}).readSession(dir / "rollout-c.jsonl");
        ASSERT_EQ(s.main.size(), 1u);
        ASSERT_TRUE(s.main[0].prompt);
        EXPECT_EQ(s.main[0].prompt->text, c.want) << c.text.size();
        // The length is taken before the cut: 250 letters give 250 here, though only 200 of them
        // are kept as text.
        EXPECT_EQ(s.main[0].prompt->chars, Text::characterCount(c.text));
    }
}

TEST(CodexReader, DamagedLinesYieldWhatTheyCan) {
    const fs::path file = fixture("codex/rollout-2025-09-04T09-00-00-damaged.jsonl");
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    const SessionData s = CodexReader(Paths{}).readSession(file, &status);

    // The status speaks of reading the file, not of the quality of its lines, so damaged content
    // still gives ok.
    EXPECT_EQ(status, JSONL::ReadResult::ok);
    // No usable session id was found in the lines, so the file's stem stays in place.
    EXPECT_EQ(s.id, "rollout-2025-09-04T09-00-00-damaged");
    EXPECT_EQ(s.project, "unknown");
    ASSERT_EQ(s.main.size(), 2u);
    // No timestamp: still counted, at the earliest time. Mistyped counts read 0
    // (a Boolean true reads 1, a fraction is cut).
    EXPECT_EQ(s.main[0].id, "resp_a");
    EXPECT_EQ(s.main[0].timestamp, Dates::distantPast());
    EXPECT_EQ(s.main[0].model, "unknown");
    EXPECT_EQ(s.main[0].usage, (TokenUsage{0, 0, 0, 1, 7, 0}));
    // A response id that is not text gets a fresh one; the zone offset is honoured.
    EXPECT_EQ(s.main[1].id.size(), 36u);
    EXPECT_EQ(s.main[1].timestamp, at("2025-09-04T07:00:03Z"));
    EXPECT_EQ(s.main[1].usage, (TokenUsage{10, 0, 0, 0, 2, 0}));
}

TEST(CodexReader, UnreadableFilesGiveAnEmptySessionAndSayWhy) {
    TempDir dir;
    // A folder with a rollout's name exists but cannot be read as a file, which sets it apart from
    // a missing one: failed, not missing.
    fs::create_directories(dir / "rollout-folder.jsonl");
    writeFile(dir / "rollout-empty.jsonl", "");
    struct Case {
        fs::path file;
        JSONL::ReadResult want;
    };
    const std::vector<Case> cases = {
        {dir / "rollout-gone.jsonl", JSONL::ReadResult::missing},
        {dir / "rollout-folder.jsonl", JSONL::ReadResult::failed},
        {dir / "rollout-empty.jsonl", JSONL::ReadResult::ok},
    };
    for (const Case& c : cases) {
        // Starts as ok, so missing and failed must have been set by the reader. For the empty
        // file, the check shows that it was not turned into an error.
        JSONL::ReadResult status = JSONL::ReadResult::ok;
        const SessionData s = CodexReader(Paths{}).readSession(c.file, &status);
        EXPECT_EQ(status, c.want) << c.file;
        // What can be told from the path alone is filled in even when nothing could be read.
        EXPECT_EQ(s.id, c.file.stem().string());
        EXPECT_EQ(s.agent, Agent::codex);
        EXPECT_EQ(s.project, "unknown");
        EXPECT_EQ(s.file, c.file);
        EXPECT_TRUE(s.main.empty());
    }
}

// The file exists but may not be opened. The read has to happen under another user, since the
// owner may still read the file and root is not held back by permission bits.
TEST(CodexReader, UnreadableFileFails) {
    TempDir dir;
    // Others can enter the folder, so the refusal comes from the file itself and not from the way
    // to it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    writeFile(dir / "rollout-locked.jsonl",
              R"({"type":"token_usage_record","payload":{"response_id":"r","usage":{"output_tokens":1}}})");
    fs::permissions(dir / "rollout-locked.jsonl", fs::perms::owner_read | fs::perms::owner_write);
    const auto out = TestSupport::asNobody([&] {
        JSONL::ReadResult status = JSONL::ReadResult::ok;
        const SessionData s = CodexReader(Paths{}).readSession(dir / "rollout-locked.jsonl", &status);
        // The outcome is packed into one string, so the checks can be made on it outside the
        // lambda.
        return std::to_string(s.main.size()) + (status == JSONL::ReadResult::failed ? " failed" : " other");
    });
    // Has to be fatal, as the next line dereferences the optional.
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 failed");
}

// Newest means the latest modification time; neither the file name nor the dated folder decides.
// The minutes 30, 20, 10, 10 and 1 give the expected order, and the tie falls to the order of the
// roots.
TEST(CodexReader, SessionFilesNewestFirstByName) {
    TempDir a, b;
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    auto put = [&](const fs::path& p, int minutes) {
        // The write comes first because writing sets the modification time anew and would undo the
        // chosen one.
        writeFile(p, "{}\n");
        fs::last_write_time(p, base + std::chrono::minutes(minutes));
    };
    put(a / "2025/09/01/rollout-old.jsonl", 1);
    put(a / "2025/09/02/rollout-new.jsonl", 30);
    put(a / ".hidden/rollout-hidden.jsonl", 20);
    put(a / "rollout-tie-a.jsonl", 10);
    put(b / "rollout-tie-b.jsonl", 10);  // equal time, later root: after a's
    // A rollout's name starts with "rollout-" and ends with ".jsonl", in exactly that case. These
    // files get the latest time, so one let in by mistake would head the list.
    for (const char* skipped : {"Rollout-x.jsonl", "rollout-x.JSONL", "rollout-x.json", "rollout-x.jsonl.bak",
                                "session.jsonl", "xrollout-x.jsonl"})
        put(a / skipped, 50);
    // The name fits, but it is a folder, so it must not be listed.
    fs::create_directories(a / "rollout-dir.jsonl");

    // The missing root sits between the two real ones to show that the walk passes over it and
    // still reaches the last.
    const Paths files = CodexReader(Paths{a.path(), a / "missing-root", b.path()}).sessionFiles();
    EXPECT_EQ(files, (Paths{a / "2025/09/02/rollout-new.jsonl", a / ".hidden/rollout-hidden.jsonl",
                            a / "rollout-tie-a.jsonl", b / "rollout-tie-b.jsonl", a / "2025/09/01/rollout-old.jsonl"}));
}

// Links to folders are not entered, but a link to a regular file is listed under the link's own
// path. The outside file therefore appears once, through its file link, and not through the linked
// folder.
TEST(CodexReader, SessionFilesDoNotFollowFolderLinks) {
    TempDir root, outside;
    writeFile(outside / "rollout-outside.jsonl", "{}\n");
    writeFile(root / "rollout-inside.jsonl", "{}\n");
    fs::create_directory_symlink(outside.path(), root / "linked");
    fs::create_directory_symlink(root.path(), root / "loop");  // a cycle must not hang the walk
    fs::create_symlink(outside / "rollout-outside.jsonl", root / "rollout-linked-file.jsonl");
    // A link whose target does not exist is left out of the list.
    fs::create_symlink(root / "nowhere", root / "rollout-dangling.jsonl");

    Paths files = CodexReader(Paths{root.path()}).sessionFiles();
    // The files are written moments apart and no times are set, so their order by time is not
    // fixed. Sorting makes the comparison stable.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Paths{root / "rollout-inside.jsonl", root / "rollout-linked-file.jsonl"}));
}

// Covers roots that are missing, are plain files or may not be opened, and a closed folder inside
// a good root. None of them may throw or end the walk.
TEST(CodexReader, SessionFilesSkipWhatCannotBeWalked) {
    TempDir dir;
    const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open);
    writeFile(dir / "plain-file", "x");
    writeFile(dir / "ok/rollout-a.jsonl", "{}\n");
    writeFile(dir / "ok/closed/rollout-b.jsonl", "{}\n");
    writeFile(dir / "ok/later/rollout-c.jsonl", "{}\n");
    writeFile(dir / "closed-root/rollout-d.jsonl", "{}\n");
    // The permissions are set outright so that the umask of the test run cannot close folders
    // meant to be open.
    for (const char* folder : {"ok", "ok/later"}) fs::permissions(dir / folder, open);
    // The owner keeps full access, so the folder is closed to other users but can still be removed
    // when the test ends.
    fs::permissions(dir / "ok/closed", fs::perms::owner_all);
    fs::permissions(dir / "closed-root", fs::perms::owner_all);

    // The usable root comes last: its files are listed only if none of the three before it stops
    // the search.
    const CodexReader reader(Paths{dir / "nowhere", dir / "plain-file", dir / "closed-root", dir / "ok"});
    const auto out = TestSupport::asNobody([&] {
        Paths files = reader.sessionFiles();
        std::sort(files.begin(), files.end());
        std::string text;
        // Paths are made relative to the temporary folder, so the expected text does not depend on
        // where that folder is.
        for (const auto& f : files) text += f.lexically_relative(dir.path()).string() + "\n";
        return text;
    });
    ASSERT_TRUE(out);
    // The closed folders are passed over, the walk goes on after them.
    EXPECT_EQ(*out, "ok/later/rollout-c.jsonl\nok/rollout-a.jsonl\n");
}

// Only folders that exist are returned, with sessions ahead of archived_sessions. The default
// constructor fills its roots from the same places.
TEST(CodexReader, DefaultRoots) {
    ScopedHome home;
    // Nothing exists yet.
    EXPECT_TRUE(CodexReader::defaultRoots().empty());

    fs::create_directories(home / ".codex/archived_sessions");
    EXPECT_EQ(CodexReader().roots, (Paths{home / ".codex/archived_sessions"}));
    fs::create_directories(home / ".codex/sessions");
    // The archive folder was created first, yet sessions leads: the order is fixed and does not
    // follow the disk.
    EXPECT_EQ(CodexReader().roots, (Paths{home / ".codex/sessions", home / ".codex/archived_sessions"}));

    {  // Unset: the home folder's .codex.
        ScopedEnv unset("CODEX_HOME", std::nullopt);
        EXPECT_EQ(CodexReader::defaultRoots(),
                  (Paths{home / ".codex/sessions", home / ".codex/archived_sessions"}));
    }
    {  // Elsewhere.
        // Just the sessions folder is made here, so the moved location yields one root, and the
        // home folder's .codex is no longer used.
        fs::create_directories(home / "elsewhere/sessions");
        ScopedEnv moved("CODEX_HOME", (home / "elsewhere").string());
        EXPECT_EQ(CodexReader::defaultRoots(), (Paths{home / "elsewhere/sessions"}));
    }
    {  // Set but empty: taken as the empty path, so relative to the working folder.
        fs::create_directories(home / "cwd/sessions");
        // The relative path "sessions" exists only when seen from this folder, so the working
        // folder must change before defaultRoots looks for it.
        ScopedCwd cwd(home / "cwd");
        ScopedEnv empty("CODEX_HOME", "");
        EXPECT_EQ(CodexReader::defaultRoots(), (Paths{"sessions"}));
    }
    // A given list is kept as it is, even an empty one.
    EXPECT_TRUE(CodexReader(Paths{}).roots.empty());
    // Given roots are not checked for existence at construction, unlike the default ones.
    EXPECT_EQ(CodexReader(Paths{"/nonexistent"}).roots, (Paths{"/nonexistent"}));
}

TEST(CodexReader, ListedFilesReadEndToEnd) {
    ScopedHome home;
    const fs::path day = home / ".codex/sessions/2025/09/01";
    fs::create_directories(day);
    fs::copy_file(fixture("codex/rollout-2025-09-01T10-00-00-records.jsonl"), day / "rollout-a.jsonl");
    // Built after the folders are in place, because the roots are settled at construction and
    // missing folders would be left out.
    const CodexReader reader;
    const Paths files = reader.sessionFiles();
    ASSERT_EQ(files.size(), 1u);
    // The copy has another name and place but holds the records of the first test, so it gives the
    // same two requests.
    EXPECT_EQ(reader.readSession(files[0]).main.size(), 2u);
}

// ----------------------------------------------------------------- forks

namespace {

// A session, two forks of it (the second a fork of the first fork) and a
// sub-agent spawned by another session, all on 2026-01-12.
const fs::path kForks = "codex/forks";
const fs::path kForkDay = "codex/forks/2026/01/12";
constexpr const char* kParent = "019bb1e0-5f3a-7c21-8d4e-1a2b3c4d5e6f";
constexpr const char* kFork = "019bb1f4-2d6c-7a90-b3e1-6f7a8b9c0d1e";
constexpr const char* kForkOfFork = "019bb21a-7e8f-7b12-a4c5-2d3e4f5a6b7c";
constexpr const char* kSpawner = "019bb22c-0a1b-7c2d-8e3f-4a5b6c7d8e9f";
constexpr const char* kSubAgent = "019bb230-3c4d-7e5f-9a0b-1c2d3e4f5a6b";

// Finds a fixture by the session id that ends its file stem, so tests need not spell out the whole
// name. When nothing matches it records a failure and returns an empty path, and the caller goes
// on with that.
fs::path rollout(std::string_view id) {
    for (const auto& entry : fs::directory_iterator(fixture(kForkDay)))
        if (entry.path().stem().string().ends_with(id)) return entry.path();
    ADD_FAILURE() << "no rollout for " << id;
    return {};
}

// Splits a file into lines without their line feeds. A line feed at the end adds no empty last
// line, but an unterminated last line is kept: for "a\nb" the second search finds nothing, and
// substr cuts the oversized length down to "b". Blank lines in between stay as empty strings, so
// positions match the file.
std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string all = TestSupport::readFile(file);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        out.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
}

// Uses the reader's own way of building ids, so the fork tests depend on which totals count and
// not on the format, which the token-count tests above spell out.
std::string countId(std::string_view session, std::int64_t total) { return CodexReader::countId(session, total); }

}  // namespace

TEST(CodexReaderForks, CountOnlyWhatHappenedInTheFork) {
    // What the reader finds of the parent: the whole set of fixture sessions, nothing but the file
    // being read, or a file with the right name whose content belongs to another session.
    enum class Parent { onDisk, missing, impostor };
    struct Case {
        const char* name;
        const char* id;
        Parent parent;
        std::vector<std::string> want;
        const char* project;
        // Null where no prompt of the session's own can be told from the copied ones.
        const char* firstPrompt;
    };
    const std::vector<Case> cases = {
        {"plain session", kParent, Parent::onDisk,
         {countId(kParent, 10110), countId(kParent, 23030), countId(kParent, 37370), countId(kParent, 52770)},
         "/home/dev/shop", "Add a cart badge to the header"},
        // The copy is re-stamped to the fork's creation; the parent went on after
        // the fork with a total close to the fork's own.
        {"fork, parent on disk", kFork, Parent::onDisk, {countId(kFork, 52670), countId(kFork, 68470)},
         "/home/dev/shop", "Try a dropdown instead"},
        {"fork, parent missing", kFork, Parent::missing, {countId(kFork, 52670), countId(kFork, 68470)},
         "/home/dev/shop", "Try a dropdown instead"},
        // Its copy holds the first fork's copy of the session too, with the
        // original times; it was started in another folder.
        {"fork of a fork, parent on disk", kForkOfFork, Parent::onDisk, {countId(kForkOfFork, 85320)},
         "/home/dev/shop-dropdown", "Keep the dropdown but add keyboard support"},
        {"fork of a fork, parent missing", kForkOfFork, Parent::missing, {countId(kForkOfFork, 85320)},
         "/home/dev/shop-dropdown", "Keep the dropdown but add keyboard support"},
        // The spawned agent starts at once and its first answer comes within a
        // second of its creation. Only the parent's rollout tells that answer
        // from the copy; without it, usage stamped inside the copy's second
        // after creation is taken for the copy's.
        {"sub-agent, parent on disk", kSubAgent, Parent::onDisk, {countId(kSubAgent, 17040), countId(kSubAgent, 26780)},
         "/srv/api", "Write tests for api/orders.py"},
        {"sub-agent, parent missing", kSubAgent, Parent::missing, {countId(kSubAgent, 26780)}, "/srv/api", nullptr},
        {"sub-agent, another session under the parent's name", kSubAgent, Parent::impostor,
         {countId(kSubAgent, 26780)}, "/srv/api", nullptr},
    };
    for (const Case& c : cases) {
        TempDir root;
        const fs::path file = rollout(c.id);
        fs::path read;
        if (c.parent == Parent::onDisk) {
            // Takes over all sessions, so a fork of a fork can find its parent and that one's
            // parent under the same root.
            fs::copy(fixture(kForks), root.path(), fs::copy_options::recursive);
            read = root / "2026/01/12" / file.filename();
        } else {
            fs::copy_file(file, root / file.filename());
            read = root / file.filename();
            if (c.parent == Parent::impostor) {
                // A rollout named like the spawning session that is another one.
                std::string text = TestSupport::readFile(rollout(kSpawner));
                const std::string from = std::string("\"id\":\"") + kSpawner;
                // Only the id inside the file changes; its name still points to the spawning
                // session. The results must equal those of the missing parent, which shows that a
                // matching name alone is not enough. Should the id not be found, replace throws
                // and the test stops.
                text.replace(text.find(from), from.size(), "\"id\":\"019bb22c-0000-7000-8000-000000000000");
                writeFile(root / rollout(kSpawner).filename(), text);
            }
        }
        const SessionData s = CodexReader(Paths{root.path()}).readSession(read);
        EXPECT_EQ(s.id, c.id) << c.name;
        EXPECT_EQ(ids(s), c.want) << c.name;
        // A fork goes on from what it copied; its first request is no cold start.
        EXPECT_EQ(s.resumed, std::string_view(c.id) != std::string_view(kParent)) << c.name;
        for (const APIRequest& r : s.main) EXPECT_EQ(r.sessionId, c.id) << c.name;
        EXPECT_EQ(s.project, c.project) << c.name;
        // The null case is turned into nullopt by hand, since a std::string must not be built from
        // a null pointer.
        EXPECT_EQ(s.firstPromptText, c.firstPrompt ? std::optional<std::string>(c.firstPrompt) : std::nullopt)
            << c.name;
        // The sub-agent cases without a usable parent have no known first prompt, and indexing an
        // empty list would be undefined.
        if (!s.main.empty() && c.firstPrompt) {
            // The fork's own prompt opens its first request; the copied ones are gone.
            const std::int64_t chars = Text::characterCount(c.firstPrompt);
            EXPECT_EQ(s.main[0].prompt, prompt(chars, false, false, c.firstPrompt)) << c.name;
        }
    }
}

TEST(CodexReaderForks, TheFirstForkCountsItsOwnTokens) {
    const SessionData s = CodexReader(Paths{fixture(kForks)}).readSession(rollout(kFork));
    ASSERT_EQ(s.main.size(), 2u);
    EXPECT_EQ(s.main[0].model, "gpt-5.1-codex");
    EXPECT_EQ(s.main[0].timestamp, at("2026-01-12T09:41:15.044Z"));
    // The fork carries on from the total it copied: 2312 uncached, 12288 cached and 700 output
    // tokens are 15300, and added to the parent's third total, 37370, they give 52670, the total
    // in this request's id. The 192 reasoning tokens are not added again.
    EXPECT_EQ(s.main[0].usage, (TokenUsage{2312, 0, 0, 12288, 700, 192}));
    // The same sum holds for the next step: 908 + 14592 + 300 = 15800, which leads from 52670 to
    // 68470.
    EXPECT_EQ(s.main[1].usage, (TokenUsage{908, 0, 0, 14592, 300, 0}));
    EXPECT_FALSE(s.main[1].prompt);
    EXPECT_EQ(s.contextWindow, 272000);
}

TEST(CodexReaderForks, AForkThatHasNotAnsweredYetCostsNothing) {
    // The fork cut short: after its copy; after its own prompt, before any usage.
    const std::vector<std::string> all = lines(rollout(kFork));
    // Index of the first line stamped with the start of the fork's own turn. The lines before it
    // are the copy, so the index is also the number of lines to keep for a fork that holds nothing
    // else.
    std::size_t ownTurn = 0;
    while (ownTurn < all.size() && all[ownTurn].find("2026-01-12T09:41:02") == std::string::npos) ++ownTurn;
    // Catches two cases at once: the time stamp was not found, which leaves ownTurn at the size of
    // the list, or too few lines follow for the longer cut.
    ASSERT_LT(ownTurn + 4, all.size());
    struct Case {
        // Number of lines kept from the start of the file.
        std::size_t keep;
        std::optional<std::string> firstPrompt;
    };
    for (const Case& c : {Case{ownTurn, std::nullopt}, Case{ownTurn + 4, "Try a dropdown instead"}}) {
        std::string text;
        for (std::size_t i = 0; i < c.keep; ++i) text += all[i] + "\n";
        // Whether the copy is recognised with the parent's help or without it, the outcome has to
        // be the same.
        for (const bool parentOnDisk : {true, false}) {
            TempDir root;
            if (parentOnDisk) fs::copy_file(rollout(kParent), root / rollout(kParent).filename());
            writeFile(root / rollout(kFork).filename(), text);
            const SessionData s = CodexReader(Paths{root.path()}).readSession(root / rollout(kFork).filename());
            EXPECT_EQ(s.id, kFork);
            EXPECT_TRUE(s.main.empty()) << c.keep << " " << parentOnDisk;
            // The first prompt is known before any request exists, so it comes from the message
            // itself and does not wait for an answer.
            EXPECT_EQ(s.firstPromptText, c.firstPrompt) << c.keep << " " << parentOnDisk;
        }
    }
}

TEST(CodexReaderForks, PerResponseRecordsAreAlwaysTheForksOwn) {
    // A copy never holds per-response records: a rollout that has them counts
    // them all, and only the fork's own prompts open them.
    const std::vector<std::string> all = lines(rollout(kFork));
    std::string text;
    for (const std::string& l : all) {
        // The record goes in just ahead of the line with the fork's first usage, and that line
        // stays in the file. Both kinds of usage are then present, and the token counts must give
        // no requests.
        if (l.find("2026-01-12T09:41:15.044Z") != std::string::npos)
            text += R"({"timestamp":"2026-01-12T09:41:15.044Z","type":"token_usage_record","payload":)"
                    R"({"response_id":"resp_f1","usage":{"input_tokens":14600,"cached_input_tokens":12288,)"
                    R"("output_tokens":700}}})"
                    "\n";
        text += l + "\n";
    }
    TempDir root;
    writeFile(root / "rollout-f.jsonl", text);
    // No roots are given, so no parent can be found: the records must be kept and the copied
    // prompts dropped from this one file alone. The file name holds no id either, so the id comes
    // from the content.
    const SessionData s = CodexReader(Paths{}).readSession(root / "rollout-f.jsonl");
    EXPECT_EQ(s.id, kFork);
    ASSERT_EQ(ids(s), (std::vector<std::string>{"resp_f1"}));
    EXPECT_EQ(s.main[0].prompt, prompt(22, false, false, "Try a dropdown instead"));
    EXPECT_EQ(s.firstPromptText, "Try a dropdown instead");
}

// Loads all five fork sessions through the store, to check that the history they share is not
// charged to more than one of them.
TEST(CodexReaderForks, TheStoreCountsEveryRequestOnce) {
    ScopedHome home;
    fs::create_directories(home / ".codex/sessions");
    fs::copy(fixture(kForks), home / ".codex/sessions", fs::copy_options::recursive);
    // The Claude reader gets an empty list so that it adds nothing. The Codex reader uses the
    // default roots, so it must be built after the home folder is redirected and filled.
    SessionStore store(ClaudeCodeReader(Paths{}), CodexReader());
    const SessionStore::Sessions sessions = store.load({Agent::codex});

    // The set of ids would not show a double count by itself: a copied answer counted in a fork
    // gets the fork's session id and so a new request id. The fixed number of requests and the sum
    // of output tokens do show it.
    std::set<std::string> sessionIds, requestIds;
    std::int64_t requests = 0, output = 0;
    for (const auto& s : sessions) {
        sessionIds.insert(s->id);
        for (const APIRequest& r : s->main) {
            requestIds.insert(r.id);
            ++requests;
            output += r.usage.output;
        }
    }
    EXPECT_EQ(sessionIds, (std::set<std::string>{kParent, kFork, kForkOfFork, kSpawner, kSubAgent}));
    EXPECT_EQ(requests, 12);
    EXPECT_EQ(requestIds.size(), 12u);
    // The output each session produced itself: 1470 + 1000 + 450 + 620 + 730.
    EXPECT_EQ(output, 4270);
}
