// A Claude Code transcript that only grew is parsed from where the last read
// stopped; whatever happens to the files, the store's session must equal a
// fresh full read of them.
#include "RozuVadi/Store.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace RozuVadi;
using TestSupport::appendFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

// MARK: Field-by-field equality

// Ids the reader makes up for lines without one differ from read to read.
bool madeUp(const std::string& id) {
    // Length and alphabet are the whole test: 36 characters of digits, upper-case A to F and
    // hyphens, the form of an upper-case UUID. An id such as req_base_1 fails on its length, and a
    // 36-character id with lower-case letters fails on its alphabet, so both count as real ids and
    // are compared.
    if (id.size() != 36) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

// The id comparison is skipped only when both ids look made up. If one read found a real id and
// the other had to invent one, the ids are still compared and the test fails. EXPECT rather than
// ASSERT lets one run report each field that differs.
void expectSameRequest(const APIRequest& a, const APIRequest& b) {
    if (!madeUp(a.id) || !madeUp(b.id)) {
        EXPECT_EQ(a.id, b.id);
    }
    EXPECT_EQ(a.agent, b.agent);
    EXPECT_EQ(a.sessionId, b.sessionId);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.usage, b.usage);
    EXPECT_EQ(a.fast, b.fast);
    EXPECT_EQ(a.usResidency, b.usResidency);
    EXPECT_EQ(a.isSidechain, b.isSidechain);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.prompt, b.prompt);
    EXPECT_EQ(a.writeTTL, b.writeTTL);
    EXPECT_EQ(a.reportedCost, b.reportedCost);
}

// The size check has to be an ASSERT: the loop indexes b by a's length, so a shorter b would be
// read past its end. It leaves this helper only, so the caller still compares its remaining lists
// and fields.
void expectSameRequests(const std::vector<APIRequest>& a, const std::vector<APIRequest>& b, const char* list) {
    ASSERT_EQ(a.size(), b.size()) << list;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Failures inside the helper carry the position and id, for example main[2] req_new_1.
        SCOPED_TRACE(std::string(list) + "[" + std::to_string(i) + "] " + a[i].id);
        expectSameRequest(a[i], b[i]);
    }
}

// Takes the stored session first and the fresh one second, so a size mismatch prints the store's
// count before the expected one. Main and side requests are compared as separate lists, in order,
// so a request that moved from one to the other is a failure even if its fields agree.
void expectSameSession(const SessionData& a, const SessionData& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.agent, b.agent);
    EXPECT_EQ(a.project, b.project);
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(a.title, b.title);
    expectSameRequests(a.main, b.main, "main");
    expectSameRequests(a.side, b.side, "side");
    EXPECT_EQ(a.cacheTouches, b.cacheTouches);
    EXPECT_EQ(a.reportedCostUSD, b.reportedCostUSD);
    EXPECT_EQ(a.contextWindow, b.contextWindow);
    EXPECT_EQ(a.firstPromptText, b.firstPromptText);
}

// MARK: Lines in Claude Code's shapes

struct Assistant {
    // Has no default text, so a caller that leaves it out gets an empty id in the line. It also
    // forms the line's uuid, as u- followed by the id.
    std::string requestId;
    // One minute after the fixed time in user(), so a prompt is dated before the responses that
    // follow it.
    std::string time = "2025-10-02T11:00:00.000Z";
    bool side = false;
    std::string model = "claude-sonnet-4-5-20250929";
    // Must be a complete JSON object, because assistant() pastes it in without quotes.
    std::string usage =
        R"({"input_tokens":5,"cache_creation_input_tokens":40,"cache_read_input_tokens":900,"output_tokens":12})";
    // Lines share this message id unless a caller sets another, so in most of these transcripts it
    // is the request id alone that differs from response to response.
    std::string messageId = "msg_01Appended";
};

// Builds one transcript line by plain concatenation. Nothing is escaped, so the strings must hold
// no quotes or backslashes. The result ends in a newline, which lets calls be added together into
// a transcript; a test that wants an unfinished line has to cut the text itself.
std::string assistant(const Assistant& a) {
    return R"({"parentUuid":"p1","isSidechain":)" + std::string(a.side ? "true" : "false") +
           R"(,"userType":"external","cwd":"/home/dev/shop","sessionId":"s","version":"2.0.30","message":{"model":")" +
           a.model + R"(","id":")" + a.messageId +
           R"(","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"stop_reason":null,"usage":)" +
           a.usage + R"(},"requestId":")" + a.requestId + R"(","type":"assistant","uuid":"u-)" + a.requestId +
           R"(","timestamp":")" + a.time + "\"}\n";
}

// The content is raw JSON, so a plain prompt brings its own quotes and a block list its brackets.
// Flags are pasted between the type and the message and must start with a comma, as in the
// compaction summary's flag. Time and uuid are the same in each such line.
std::string user(const std::string& content, const std::string& flags = "") {
    return R"({"parentUuid":"p1","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"s","version":"2.0.30","type":"user")" +
           flags + R"(,"message":{"role":"user","content":)" + content +
           R"(},"uuid":"u-user","timestamp":"2025-10-02T10:59:00.000Z"})" + "\n";
}

// Has the user type and role although it is no prompt. Between a prompt and its request it must
// leave the prompt waiting, which one of the cases below checks.
const std::string kToolResult =
    user(R"([{"tool_use_id":"toolu_01","type":"tool_result","content":"done"}])");
// The user stopped a turn (Esc) at a tool's permission prompt.
const std::string kRejected = user(
    R"([{"type":"tool_result","content":"The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.","is_error":true,"tool_use_id":"toolu_01"}])");
// Same shape as a typed prompt sent as a text block; only the wording tells the two apart.
const std::string kInterrupt = user(R"([{"type":"text","text":"[Request interrupted by user for tool use]"}])");
// Its content is a bare string like an ordinary prompt's, so the isCompactSummary flag is what
// marks it.
const std::string kCompactSummary =
    user(R"("This session is being continued from a previous conversation.")", R"(,"isCompactSummary":true)");
// Written out whole, with its own newline, because it is a system line and neither builder above
// makes that type. Its time is later than those of the requests the cases append.
const std::string kAwaySummary =
    R"({"parentUuid":"p1","isSidechain":false,"cwd":"/home/dev/shop","sessionId":"s","type":"system","subtype":"away_summary","content":"Back.","timestamp":"2025-10-02T12:00:00.000Z","uuid":"u-away","level":"info"})"
    "\n";
// Holds neither a prompt nor a request, yet has a cwd unlike the other lines. Should a resumed
// read take its project from here where a full read does not, the project comparison would show
// it.
const std::string kNoise =
    R"({"type":"file-history-snapshot","messageId":"m","snapshot":{"trackedFileBackups":{}},"cwd":"/noise"})"
    "\n";

// A small session of our own, with one sub-agent transcript.
const std::string kBase = user(R"("Fix the login form")") + assistant({.requestId = "req_base_1"}) +
                          assistant({.requestId = "req_base_side", .side = true}) + kToolResult +
                          assistant({.requestId = "req_base_2", .time = "2025-10-02T11:00:05.000Z"});
// These ids do not occur in the main transcript above, so main and sub-agent share no request
// until a case adds one. The second line has a message id of its own as well.
const std::string kBaseSubagent = assistant({.requestId = "req_sub_1", .side = true}) +
                                  assistant({.requestId = "req_sub_2", .side = true, .messageId = "msg_sub_2"});

// MARK: The store under test

enum class Via { resumed, full };

// What a Change is given to work on. It holds paths only, so a change reaches the store through
// the disk and in no other way.
struct Files {
    fs::path transcript;
    fs::path subagents;  // the transcript's sub-agent folder
};

// A transcript under a scratch "projects" root, the real reader behind a store
// whose reads and resumptions are counted.
class Harness {
public:
    // `fixture`: a project folder under the claude fixtures to copy, and the
    // session id in it; empty: our own small session.
    Harness(const std::string& fixture, const std::string& session) {
        // Everything lives below the temporary folder. Fixtures are copied there first, since the
        // steps append to, truncate and replace the files.
        const fs::path root = dir_ / "projects";
        if (fixture.empty()) {
            files_.transcript = root / "-home-dev-shop" / "s.jsonl";
            files_.subagents = root / "-home-dev-shop" / "s" / "subagents";
            writeFile(files_.transcript, kBase);
            writeFile(files_.subagents / "agent-1.jsonl", kBaseSubagent);
        } else {
            // A recursive copy creates the target folder itself but not its missing parents, so
            // the root must exist beforehand.
            fs::create_directories(root);
            fs::copy(TestSupport::fixture(fs::path("claude/projects") / fixture), root / fixture,
                     fs::copy_options::recursive);
            files_.transcript = root / fixture / (session + ".jsonl");
            files_.subagents = root / fixture / session / "subagents";
        }
        // The member starts without roots and is replaced here, once the scratch root is known.
        // The same reader later supplies the fresh sessions the store is measured against.
        reader_ = ClaudeCodeReader(std::vector<fs::path>{root});
        // The Codex reader gets an empty list of folders and the OpenCode reader no database, so
        // transcripts from the machine running the test cannot get in.
        auto sources = SessionStore::Sources::from(reader_, CodexReader(std::vector<fs::path>{}),
                                                   OpenCodeReader(std::nullopt));
        // Clears the database path too, whatever the call above put there.
        sources.opencodeDatabase.reset();
        // The initializer read = sources.claudeRead copies the old function before the member is
        // overwritten. A wrapper that called sources.claudeRead by name would refer to a local
        // variable that is gone after the constructor. The wrapper also holds this, so a Harness
        // must stay where it was built.
        sources.claudeRead = [this, read = sources.claudeRead](const fs::path& f, JSONL::ReadResult* st,
                                                               std::optional<ClaudeCodeReader::Checkpoint>* cp) {
            // Counted before the call, so a read that reports a failure counts as well.
            ++fullReads_;
            return read(f, st, cp);
        };
        // Wrapped in the same way, with the original function kept in the capture.
        sources.claudeResume = [this, resume = sources.claudeResume](
                                   const SessionData& previous, const ClaudeCodeReader::Checkpoint& cp,
                                   std::optional<ClaudeCodeReader::Checkpoint>* next) {
            auto session = resume(previous, cp, next);
            // An empty result means that the reader did not go on from the checkpoint, and is not
            // counted. A step that ends in a full read therefore shows one full read and no
            // resumption, whether or not a resumption was tried first.
            if (session) ++resumes_;
            return session;
        };
        // Comes last because the sources are moved into the store; hooks put in place after this
        // would not reach it.
        store_ = std::make_unique<SessionStore>(std::move(sources));
    }

    const Files& files() const { return files_; }
    int resumes() const { return resumes_; }

    // One load; its session must equal a full read made now, and it must have
    // come the way `via` says (when given).
    void loadAndCompare(std::optional<Via> via) {
        // The counters run on over the life of the harness, so each load is judged by the
        // difference from these values.
        const int reads = fullReads_, resumes = resumes_;
        const auto sessions = store_->load({Agent::claudeCode});
        if (via) {
            // Exactly one of the two must have happened: full asks for 1 full read and 0
            // resumptions, resumed for 0 and 1. With no expectation given, neither count is looked
            // at and only the content matters.
            EXPECT_EQ(fullReads_ - reads, *via == Via::full ? 1 : 0) << "full reads";
            EXPECT_EQ(resumes_ - resumes, *via == Via::resumed ? 1 : 0) << "resumed reads";
        }
        // Goes straight to the reader and not through the counting wrapper, so this comparison
        // read does not disturb fullReads_.
        const SessionData fresh = reader_.readSession(files_.transcript);
        const SessionData* stored = nullptr;
        // Matched by path, as the store may hand out a list without this transcript.
        for (const auto& s : sessions)
            if (s->file == files_.transcript) stored = s.get();
        // The store leaves out sessions without requests. A missing session is right only if the
        // fresh read finds none either, as after the transcript was cut to 0 bytes.
        if (!stored) {
            EXPECT_TRUE(fresh.main.empty() && fresh.side.empty()) << "a session with requests is missing";
            return;
        }
        expectSameSession(*stored, fresh);
    }

private:
    // Declared first, so it is built before the constructor needs it and removed after the store
    // and reader are gone.
    TempDir dir_;
    Files files_;
    ClaudeCodeReader reader_{std::vector<fs::path>{}};
    // Created at the end of the constructor. Its hooks point back into this object.
    std::unique_ptr<SessionStore> store_;
    int fullReads_ = 0;
    int resumes_ = 0;
};

// MARK: Changes to the files

using Change = std::function<void(const Files&)>;

// The bytes are moved into the function, because it runs after cases() has returned and its local
// strings are gone.
Change append(std::string bytes) {
    return [bytes = std::move(bytes)](const Files& f) { appendFile(f.transcript, bytes); };
}

// The transcript's bytes rewritten in place (same file, same inode) and grown.
Change rewriteTail(std::string bytes) {
    // Grows the file while changing bytes that were already read. Inode and larger size look just
    // like an append, so only a look at the old content can tell that resuming would be wrong.
    return [bytes = std::move(bytes)](const Files& f) {
        std::string content = TestSupport::readFile(f.transcript);
        // The sizes are unsigned: for a shorter file, size minus 40 would wrap to a huge position.
        ASSERT_GT(content.size(), 40u);
        // Puts 20 spaces over 20 bytes, so nothing shifts. In a file of 1000 bytes, positions 960
        // to 979 change and the last 20, with the final newline, stay.
        content.replace(content.size() - 40, 20, std::string(20, ' '));
        content += bytes;
        struct stat before {};
        ASSERT_EQ(::stat(f.transcript.c_str(), &before), 0);
        writeFile(f.transcript, content);
        struct stat after {};
        ASSERT_EQ(::stat(f.transcript.c_str(), &after), 0);
        // Proves that writeFile wrote into the same file. With a new inode this case would test
        // the same thing as replaceWithGrown.
        ASSERT_EQ(before.st_ino, after.st_ino);
    };
}

// A new file (new inode) with the old content and more, moved into place.
Change replaceWithGrown(std::string bytes) {
    return [bytes = std::move(bytes)](const Files& f) {
        // Written beside the transcript so that the rename stays within one file system. Both
        // files exist until then, so the new one cannot have the old one's inode. The old bytes
        // are an exact prefix of the new file, which leaves the inode as the sign of replacement.
        const fs::path fresh = f.transcript.parent_path() / "replacement.tmp";
        writeFile(fresh, TestSupport::readFile(f.transcript) + bytes);
        fs::rename(fresh, f.transcript);
    };
}

// Shortens the file in place, so its inode stays. A cut may fall inside a line, and the next
// append then continues that broken line.
Change truncateTo(std::size_t keep) {
    return [keep](const Files& f) { ASSERT_EQ(::truncate(f.transcript.c_str(), static_cast<off_t>(keep)), 0); };
}

Change touch() {
    return [](const Files& f) {
        // One fixed second for both access and modification time. Size and content stay as they
        // were, so the stamp changes with nothing new to read; the case that uses this expects a
        // full read.
        struct timespec times[2] = {{1800000000, 0}, {1800000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.transcript.c_str(), times, 0), 0);
    };
}

// Changes the sub-agent file first and then runs the second change, both before the next load, so
// the store meets them together. An empty function as the second change leaves the main transcript
// alone.
Change alsoSubagent(std::string name, std::string content, Change then) {
    return [name = std::move(name), content = std::move(content), then = std::move(then)](const Files& f) {
        const fs::path file = f.subagents / name;
        // The same helper covers both situations: a file that exists grows, a missing one is
        // created.
        if (fs::exists(file)) appendFile(file, content);
        else writeFile(file, content);
        then(f);
    };
}

// The expected way applies to the first load after the change; the load after that one is compared
// by content alone.
struct Step {
    std::string what;
    Change change;
    Via via;
};

// The steps run in order on one harness, each on the files its predecessors left. Moving a step
// changes what the later ones test.
struct Case {
    std::string name;
    std::string fixture;  // empty: our own small session
    std::string session;
    std::vector<Step> steps;
};

const std::string kShop = "-home-dev-shop";
// Names the transcript without its .jsonl ending, and also the folder beside it that holds the
// sub-agent transcripts.
const std::string kShopSession = "5d0f6c1e-2a8b-4c3e-9f41-7b2d9e0a1c55";
const std::string kSite = "-home-dev-my-site";
const std::string kSiteSession = "8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// A snapshot of a streaming response's usage with `output` tokens so far.
std::string streamed(int output, bool oneHour = false) {
    // The 1500 cache creation tokens sit wholly in the 5-minute or wholly in the 1-hour count, so
    // the total stays the same and just the split moves. Two snapshots with equal arguments are
    // identical text, which is how the repeated line is made.
    return R"({"input_tokens":3,"cache_creation_input_tokens":1500,"cache_read_input_tokens":12000,"cache_creation":{"ephemeral_5m_input_tokens":)" +
           std::string(oneHour ? "0" : "1500") + R"(,"ephemeral_1h_input_tokens":)" + (oneHour ? "1500" : "0") +
           R"(},"output_tokens":)" + std::to_string(output) + "}";
}

// Whole lines added to the main transcript are expected to resume. A changed sub-agent file, a
// main line with a request id that a sub-agent also has, and a file that shrank, was replaced,
// rewritten or touched ask for a full read. An unfinished half line still resumes when its rest
// arrives. A complete object without its newline does not: it has already been taken as a line, so
// bytes that follow it need a full read.
std::vector<Case> cases() {
    const std::string next = assistant({.requestId = "req_new_1", .time = "2025-10-02T11:05:00.000Z"});
    const std::string next2 = assistant({.requestId = "req_new_2", .time = "2025-10-02T11:06:00.000Z"});
    // The time is fixed, so snapshots of one request differ in their usage only.
    const auto line = [](std::string id, std::string usage, bool side = false) {
        return assistant({.requestId = std::move(id), .time = "2025-10-02T11:07:00.000Z", .side = side,
                          .usage = std::move(usage)});
    };
    // After a step that forced a full read, several cases append once more and expect a
    // resumption, which shows that the full read left a usable checkpoint.
    return {
        {"a response streamed across reloads",
         "",
         "",
         {{"its first line", append(line("req_stream", streamed(8))), Via::resumed},
          {"a repeat", append(line("req_stream", streamed(8))), Via::resumed},
          {"the last line with the final count", append(line("req_stream", streamed(412))), Via::resumed},
          {"an earlier request grows too", append(line("req_base_1", streamed(30, true))), Via::resumed}}},
        {"a request that a sub-agent line raised",
         "",
         "",
         {{"the sub-agent repeats a main request",
           alsoSubagent("agent-1.jsonl", line("req_base_2", streamed(99), true), [](const Files&) {}), Via::full},
          {"a new main line of it is read in full", append(line("req_base_2", streamed(150, true))), Via::full},
          {"other lines resume again", append(next), Via::resumed}}},
        {"one request line", kShop, kShopSession, {{"request", append(next), Via::resumed}}},
        {"several lines, then more",
         kShop,
         kShopSession,
         {{"prompt, side chain, request, tool result",
           append(user(R"("Now the footer")") + assistant({.requestId = "req_side_9", .side = true}) + next +
                  kToolResult + kNoise),
           Via::resumed},
          {"a repeat of the last request and a new one", append(next + next2), Via::resumed}}},
        {"half a line, then its rest",
         kShop,
         kShopSession,
         {{"first half", append(next.substr(0, 100)), Via::resumed},
          {"rest and another", append(next.substr(100) + next2), Via::resumed}}},
        {"a prompt waits for its request across reloads",
         "",
         "",
         {{"prompt", append(user(R"([{"type":"text","text":"Add tests"},{"type":"image"}])")), Via::resumed},
          {"tool result and side chain leave it", append(kToolResult + assistant({.requestId = "req_s", .side = true})),
           Via::resumed},
          {"the request takes it", append(next), Via::resumed},
          {"the next request takes none", append(next2), Via::resumed}}},
        {"an interrupt",
         "",
         "",
         {{"rejected tool and the interrupt", append(kRejected + kInterrupt), Via::resumed},
          {"a response before the next prompt", append(next), Via::resumed},
          {"the next prompt and its request", append(user(R"("Go on")") + next2), Via::resumed}}},
        {"a transcript that begins with an interrupt",
         "",
         "",
         {{"emptied", truncateTo(0), Via::full},
          {"the interrupt", append(kInterrupt), Via::resumed},
          {"a prompt and its request", append(user(R"("Fix the footer")") + next), Via::resumed}}},
        {"compaction",
         "",
         "",
         {{"summary", append(kCompactSummary), Via::resumed},
          {"prompt adds to it", append(user(R"("Go on")")), Via::resumed},
          {"request", append(next), Via::resumed}}},
        {"repeated ids",
         kShop,
         kShopSession,
         {{"an early request id", append(assistant({.requestId = "req_011CTfA1kQx3vRz8Ym2NbWc5"})), Via::resumed},
          {"the side chain's id on a main line", append(assistant({.requestId = "req_011CTfS1dEe3Ff5Gg7Hh9Ii1"})),
           Via::resumed}}},
        {"ids spent by lines without a request stay spent",
         kSite,
         kSiteSession,
         {{"the id whose first line had no time", append(assistant({.requestId = "req_011CTg03BadTime"})),
           Via::resumed},
          {"a new id with no time", append(assistant({.requestId = "req_late", .time = "yesterday"})), Via::resumed},
          {"that id again with a time", append(assistant({.requestId = "req_late"})), Via::resumed},
          {"no id at all", append(R"({"type":"assistant","timestamp":"2025-10-03T15:00:00Z","message":{"model":"m","usage":{"output_tokens":1}}})"
                                  "\n"),
           Via::resumed}}},
        {"a sub-agent's request id on a new main line",
         kShop,
         kShopSession,
         {{"main takes it, the sub-agent loses it", append(assistant({.requestId = "req_011CTfD4aAb6Cc8Dd0Ee2Ff4"})),
           Via::full},
          {"then appends resume again", append(next), Via::resumed}}},
        {"a sub-agent's id on a line without a time", "", "",
         {{"still taken from the sub-agent", append(assistant({.requestId = "req_sub_2", .time = "never"})),
           Via::full}}},
        {"titles, costs and cache touches",
         kSite,
         kSiteSession,
         {{"summary without a title", append(R"({"type":"summary","summary":"Red build","leafUuid":"l"})" "\n"),
           Via::resumed},
          {"a second summary does not replace it", append(R"({"type":"summary","summary":"Other","leafUuid":"l"})" "\n"),
           Via::resumed},
          {"custom title replaces it", append(R"({"type":"custom-title","customTitle":"CI","sessionId":"s"})" "\n"),
           Via::resumed},
          {"cost state", append(R"({"type":"cost-state","totalCostUSD":3.5,"sessionId":"s"})" "\n"), Via::resumed},
          {"cost state that is no number", append(R"({"type":"cost-state","totalCostUSD":"4"})" "\n"), Via::resumed},
          {"away summary", append(kAwaySummary), Via::resumed}}},
        {"a custom title, then a summary", kShop, kShopSession,
         {{"custom title", append(R"({"type":"custom-title","customTitle":"New"})" "\n"), Via::resumed},
          {"summary", append(R"({"type":"summary","summary":"Later"})" "\n"), Via::resumed}}},
        {"a working folder when none was known",
         kSite,
         kSiteSession,
         {{"cwd", append(R"({"type":"progress","cwd":"/home/dev/my-site"})" "\n"), Via::resumed},
          {"a later cwd changes nothing", append(user(R"("hi")")), Via::resumed}}},
        {"first prompt text",
         kSite,
         kSiteSession,
         {{"a later prompt does not replace it", append(user(R"("Second question")")), Via::resumed}}},
        {"a last line without its newline",
         "",
         "",
         {{"whole object, no newline", append(next.substr(0, next.size() - 1)), Via::resumed},
          {"its newline and another: read in full", append("\n" + next2), Via::full},
          {"resumable again", append(next), Via::resumed}}},
        {"a last line that turns out longer",
         "",
         "",
         {{"whole object, no newline", append(next.substr(0, next.size() - 1)), Via::resumed},
          {"more of the same line", append(R"(garbage)" "\n"), Via::full}}},
        {"truncation", kShop, kShopSession,
         {{"cut to 1000 bytes", truncateTo(1000), Via::full}, {"grown again", append(next), Via::resumed}}},
        {"replacement", kShop, kShopSession, {{"new file, same bytes and more", replaceWithGrown(next), Via::full}}},
        {"rewritten in place", kShop, kShopSession, {{"last bytes changed, grown", rewriteTail(next), Via::full}}},
        {"only the time moved", kShop, kShopSession, {{"touch", touch(), Via::full}}},
        {"sub-agent transcripts", "", "",
         {{"a new one", alsoSubagent("agent-2.jsonl", assistant({.requestId = "req_sub_3", .side = true}), append(next)),
           Via::full},
          {"one grew, main did not",
           alsoSubagent("agent-1.jsonl", assistant({.requestId = "req_sub_4", .side = true}), [](const Files&) {}),
           Via::full},
          {"main alone again", append(next2), Via::resumed}}},
    };
}

// Each case starts with one full read, as a new store has no checkpoint. Each step then loads
// twice, once to take up the change and once with the files at rest.
TEST(StoreAppend, EveryReloadEqualsAFullRead) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, with its own folder, store and counters, so cases cannot
        // affect each other.
        Harness h(c.fixture, c.session);
        h.loadAndCompare(Via::full);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.what);
            // An ASSERT inside a change leaves the change only, so the loads below still run after
            // it fails.
            step.change(h.files());
            h.loadAndCompare(step.via);
            // Nothing changed: served from the cache as it is.
            h.loadAndCompare(std::nullopt);
        }
    }
}

// Transcripts written out in pieces cut at random bytes, reloaded after each.
TEST(StoreAppend, TranscriptsGrownInRandomPiecesMatchAFullReadAtEveryStep) {
    // The empty pair stands for the small session written by the harness itself.
    struct Source {
        std::string fixture, session;
    } sources[] = {{kShop, kShopSession}, {kSite, kSiteSession}, {"", ""}};
    // Puts the awkward sequences where random cuts can fall into them: req_t1 as two snapshots, a
    // compaction summary with a prompt after it, and req_t2 first on a side chain and later on a
    // main line.
    const std::string tail = user(R"("More")") + assistant({.requestId = "req_t1", .usage = streamed(8)}) +
                             assistant({.requestId = "req_t1", .usage = streamed(412)}) + kCompactSummary +
                             user(R"("And more")") + assistant({.requestId = "req_t2", .side = true}) +
                             assistant({.requestId = "req_t3"}) + assistant({.requestId = "req_t2", .usage = streamed(70)}) +
                             kAwaySummary;
    for (const Source& s : sources) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(s.fixture + " seed " + std::to_string(seed));
            Harness h(s.fixture, s.session);
            const std::string whole = TestSupport::readFile(h.files().transcript) + tail;
            // Empties only the main transcript. The sub-agent files stay in place from the start,
            // so their requests are there before the main lines arrive.
            writeFile(h.files().transcript, "");
            std::mt19937 random(seed);
            // With 1 to 400 bytes at a time, a load often meets an unfinished line, and a piece
            // may also end exactly at a newline.
            std::uniform_int_distribution<std::size_t> piece(1, 400);
            h.loadAndCompare(Via::full);
            for (std::size_t at = 0; at < whole.size();) {
                // Cuts the last piece to what is left. With 1000 bytes in all, 900 written and 300
                // drawn, 100 are appended and the loop ends at exactly 1000.
                const std::size_t n = std::min(piece(random), whole.size() - at);
                appendFile(h.files().transcript, whole.substr(at, n));
                at += n;
                // No way is demanded, because the place of the cut decides whether this load can
                // resume.
                h.loadAndCompare(std::nullopt);
                // Stops at the first mismatch; later pieces would mostly repeat it, and the trace
                // already names the fixture and seed.
                if (::testing::Test::HasFailure()) return;
            }
            // Without this the test would pass even if each load fell back to a full read.
            EXPECT_GT(h.resumes(), 0);
        }
    }
}

// A transcript's lines held in memory read as a full read of the file they
// came from, its sub-agents aside.
TEST(StoreAppend, LinesHeldInMemoryReadAsTheirFile) {
    // Needs no roots, as readSession is given each path directly.
    const ClaudeCodeReader reader(std::vector<fs::path>{});
    TempDir dir;
    const fs::path own = dir / "projects" / kShop / "s.jsonl";
    // Adds an interrupt, a compaction summary and a line of noise to the base session, so both
    // ways of reading meet them in one text.
    writeFile(own, kBase + kInterrupt + kCompactSummary + user(R"("Go on")") + kAwaySummary + kNoise +
                       assistant({.requestId = "req_after", .usage = streamed(8)}));
    const fs::path projects = TestSupport::fixture("claude/projects");
    const fs::path files[] = {projects / kShop / (kShopSession + ".jsonl"), projects / kSite / (kSiteSession + ".jsonl"),
                              projects / "-home-dev-checkout" / "3f9b2c71-8d4e-4a6f-b0c2-5e7d1a9f4b36.jsonl", own};
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        // The text in memory covers the one transcript, so the second argument, false, keeps
        // sub-agent files out of the file read as well. The path is passed along with the text
        // because the compared session includes its file.
        expectSameSession(ClaudeCodeReader::readLines(TestSupport::readFile(file), file),
                          reader.readSession(file, false));
    }
}

}  // namespace
