// The agents' streamed JSON lines turned into a chat's messages, session id and cost.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "ChatTestSupport.hpp"

using namespace Tollbeam;
using ChatTest::describe;
using RozuVadi::Agent;
using ::testing::ElementsAre;

namespace {

// The count picks the wording: "1 action was" here, "2 actions were" below. The rest of the two
// texts is the same.
const std::string blockedOne =
    "1 action was blocked because they needed approval. Switch to “Accept edits”, or turn on “Answer Claude from "
    "the notch” to approve them as they come.";
const std::string blockedTwo =
    "2 actions were blocked because they needed approval. Switch to “Accept edits”, or turn on “Answer Claude from "
    "the notch” to approve them as they come.";

// Passes the lines straight to handle(), so no agent process is involved and the result depends on
// the lines alone. The thread is returned by pointer because a QObject can't be copied or moved.
std::unique_ptr<ChatThread> feed(Agent agent, const std::vector<std::string>& lines) {
    auto t = std::make_unique<ChatThread>(agent, "/tmp", "Chat", std::nullopt, PermissionMode::ask);
    for (const auto& l : lines) t->handle(l);
    return t;
}

}  // namespace

TEST(ChatStream, ClaudeRunAsRecorded) {
    auto t = feed(Agent::claudeCode, ChatTest::fixtureLines("claude-run.jsonl"));
    EXPECT_EQ(t->sessionId(), "5b1c2f4e-8a7d-4c1e-9f3a-2d6b8e0c4a11");
    EXPECT_DOUBLE_EQ(t->cost(), 0.04215);
    // Rows keep the order of the stream. The blocked-actions notice comes just before the result
    // row that closes the run, and the path of the file read is cut down to its name.
    EXPECT_THAT(describe(t->messages()),
                ElementsAre("assistant: I'll look at the build first.", "tool: Read | CMakeLists.txt",
                            "tool: Bash | cmake -S . -B build cmake --build build",
                            "assistant: The build needs your approval to run.\n\nEverything else looks fine.",
                            "notice: " + blockedOne, "result: cost=0.04215 turns=4 seconds=12.84"));
}

TEST(ChatStream, CodexRunAsRecorded) {
    auto t = feed(Agent::codex, ChatTest::fixtureLines("codex-run.jsonl"));
    EXPECT_EQ(t->sessionId(), "0199a213-81c0-7800-8aa1-bbab2a035a53");
    // A run that reports no cost leaves the chat's total at 0, while its result row shows "-" so
    // that an unknown cost doesn't look like a free run.
    EXPECT_EQ(t->cost(), 0);
    EXPECT_THAT(describe(t->messages()),
                ElementsAre("tool: Shell | bash -lc 'ls -la'", "tool: Edit | cart.rs, NOTES.md",
                            "assistant: I fixed the rounding in the cart total.\n\nNotes are in NOTES.md.",
                            "result: cost=- turns=- seconds=-"));
}

// Each case feeds its lines to a fresh thread and compares the complete list of rows, so a stray
// extra row fails as surely as a missing one.
TEST(ChatStream, RecordsAndTheirMessages) {
    struct Case {
        const char* name;
        Agent agent;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
        // The chat's total, not the cost of one run: results of 0.5 and 0.25 must add up to 0.75.
        // Cases that leave it out check that it stays at 0.
        double cost = 0;
        // Left empty, it checks that no id was taken. In the session id case "second" replaces
        // "first", the "compact" record is passed over, and "../../etc" and "-rf" fail the id rule
        // without clearing the id already held.
        std::optional<std::string> sessionId;
    };
    // Text joins the last row if that is a reply, with a blank line between: "One" and "Two"
    // become one message, but the Grep row ends it, so "Three" starts another. Denials are counted
    // whatever they hold, so {} and "x" make two. A duration of 4500 ms shows as 4.5 seconds, and
    // a turn count that is fractional or too big for an integer shows as "-". A failed Codex turn
    // looks for its text in error.message, then in message, then falls back to a fixed sentence.
    // Claude's result record means nothing to Codex, so its cost of 1 is not added.
    const std::vector<Case> cases{
        {"text, tool, text: the first text joins the reply before it",
         Agent::claudeCode,
         {R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"Two"},{"type":"tool_use","name":"Grep","input":{"pattern":"TODO"}},{"type":"text","text":"Three"},{"type":"text","text":""},{"type":"thinking","thinking":"hm"}]}})"},
         {"assistant: One\n\nTwo", "tool: Grep | TODO", "assistant: Three"}},
        {"escapes in a reply come out as the characters they stand for",
         Agent::codex,
         {R"({"type":"item.completed","item":{"type":"agent_message","text":"a\"b\\c\/d\n\te\u00e9\ud83d\ude00\u0041"}})"},
         {"assistant: a\"b\\c/d\n\te\u00e9\U0001F600A"}},
        {"a tool use without name or input", Agent::claudeCode,
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":7,"input":"x"}]}})"},
         {"tool: Tool | "}},
        {"a failed run: error, plural notice, result",
         Agent::claudeCode,
         {R"({"type":"result","is_error":true,"permission_denials":[{},"x"],"num_turns":3,"duration_ms":4500})"},
         {"error: The agent reported an error.", "notice: " + blockedTwo, "result: cost=- turns=3 seconds=4.5"}},
        {"a failed run with its text and cost; costs add up",
         Agent::claudeCode,
         {R"({"type":"result","total_cost_usd":0.5,"is_error":false})",
          R"({"type":"result","is_error":true,"result":"Rate limited","total_cost_usd":0.25,"permission_denials":[]})"},
         {"result: cost=0.5 turns=- seconds=-", "error: Rate limited", "result: cost=0.25 turns=- seconds=-"},
         0.75},
        {"the session id: from init and result, the last one wins; an unusable one is ignored",
         Agent::claudeCode,
         {R"({"type":"system","subtype":"init","session_id":"first"})",
          R"({"type":"system","subtype":"compact","session_id":"other"})",
          R"({"type":"result","session_id":"second"})", R"({"type":"result","session_id":"../../etc"})",
          R"({"type":"result","session_id":"-rf"})"},
         {"result: cost=- turns=- seconds=-", "result: cost=- turns=- seconds=-", "result: cost=- turns=- seconds=-"},
         0,
         "second"},
        {"keys of the wrong type count as missing",
         Agent::claudeCode,
         {R"({"type":"system","subtype":"init","session_id":42})", R"({"type":"assistant","message":"hi"})",
          R"({"type":"assistant","message":{"content":{"type":"text","text":"x"}}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},5]}})",
          R"({"type":"result","total_cost_usd":"1","is_error":"true","result":"no","permission_denials":{"a":1},"num_turns":2.5,"duration_ms":"9"})",
          R"({"type":"result","total_cost_usd":true,"is_error":1,"num_turns":99999999999999999999})"},
         {"result: cost=- turns=- seconds=-", "result: cost=- turns=- seconds=-"}},
        {"lines that are not records change nothing",
         Agent::claudeCode,
         {"", "not json", "[1,2]", "42", R"("text")", R"({"kind":"assistant"})", R"({"type":7})", "{\"type\":",
          "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\xc3\"}]}}",
          R"({"type":"user","message":{"content":[{"type":"text","text":"not shown"}]}})"},
         {}},
        {"Codex items",
         Agent::codex,
         {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"/x/a.txt"},{"kind":"add"},{"path":"/y/b.txt"}]}})",
          R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"/x/a.txt"},3]}})",
          R"({"type":"item.completed","item":{"type":"command_execution","command":["ls"]}})",
          R"({"type":"item.completed","item":{"type":"error"}})",
          R"({"type":"item.completed","item":{"type":"error","message":"Sandbox denied"}})",
          R"({"type":"item.completed","item":{"type":"agent_message","text":""}})",
          R"({"type":"item.completed","item":{"type":"reasoning","text":"hidden"}})",
          R"({"type":"item.completed","item":{}})", R"({"type":"item.completed","item":{"type":3}})",
          R"({"type":"item.completed","item":"x"})", R"({"type":"item.started","item":{"type":"agent_message","text":"early"}})"},
         {"tool: Edit | a.txt, b.txt", "tool: Edit | ", "tool: Shell | ", "error: Error", "error: Sandbox denied"}},
        {"Codex failures and the thread id",
         Agent::codex,
         {R"({"type":"thread.started","thread_id":"t-1"})", R"({"type":"thread.started","thread_id":5})",
          R"({"type":"turn.failed","error":{"message":"boom"}})", R"({"type":"error","message":"quota"})",
          R"({"type":"turn.failed","error":{"message":1},"message":"fallback"})", R"({"type":"turn.failed"})",
          R"({"type":"result","total_cost_usd":1})"},
         {"error: boom", "error: quota", "error: fallback", "error: The agent reported an error."},
         0,
         "t-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = feed(c.agent, c.lines);
        // An empty expected list is a real check: broken JSON, cut-off UTF-8, non-objects and
        // unknown types must leave no row and no error.
        EXPECT_EQ(describe(t->messages()), c.expected);
        EXPECT_DOUBLE_EQ(t->cost(), c.cost);
        EXPECT_EQ(t->sessionId(), c.sessionId);
    }
}

// A reply that grows is edited in place, so whoever shows the chat must listen to messageChanged
// as well as messageAppended or miss the added text.
TEST(ChatStream, JoinedReplyKeepsItsMessageAndAnnouncesTheChange) {
    auto t = std::make_unique<ChatThread>(Agent::claudeCode, "/tmp", "Chat", std::nullopt, PermissionMode::ask);
    QSignalSpy appended(t.get(), &ChatThread::messageAppended);
    QSignalSpy grew(t.get(), &ChatThread::messageChanged);
    t->handle(R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"}]}})");
    // Copied before the second line is handled, so the comparison below is with the id the message
    // had at first.
    QUuid id = t->messages().at(0).id;
    t->handle(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Two"}]}})");
    ASSERT_EQ(t->messages().size(), 1u);
    EXPECT_EQ(t->messages()[0].id, id);
    EXPECT_EQ(appended.count(), 1);
    // The first text counts as an append alone and the second as a change alone, which gives one
    // of each.
    EXPECT_EQ(grew.count(), 1);
}

// The summary is one line taken from the first known key, in a fixed order of preference, that
// holds a non-empty string. Path keys are reduced to their last part, line breaks turn into
// spaces, and the text is cut to 140 characters.
TEST(ChatStream, ToolSummary) {
    const std::string thumbs = "👍🏽";  // one character of several code points
    std::string manyThumbs, thumbs140;
    for (int i = 0; i < 150; ++i) manyThumbs += thumbs;
    // Each thumb is two code points and eight bytes, so a cut at 140 code points would leave 70 of
    // them. Expecting 140 whole thumbs proves the limit counts visible characters and splits none.
    for (int i = 0; i < 140; ++i) thumbs140 += thumbs;
    struct Case {
        // A braced list of string-keyed pairs becomes a JSON object, which is why the rows below
        // need the extra pair of braces around a single key.
        nlohmann::json input;
        std::string expected;
    };
    // A command beats file_path even when it comes second in the input, and an empty or non-string
    // value passes the choice on to the next key. "/src/dir/" gives "dir" despite its trailing
    // slash, and "/" stays as it is because it has no last part. Unlisted keys such as old_string
    // give an empty summary.
    const std::vector<Case> cases{
        {{{"file_path", "/a/b/Main.cpp"}}, "Main.cpp"},
        {{{"file_path", "/a/b"}, {"command", "ls"}}, "ls"},
        {{{"command", std::string(200, 'x')}}, std::string(140, 'x')},
        {{{"command", "make\nmake test\n"}}, "make make test "},
        {{{"command", ""}, {"pattern", "*.rs"}}, "*.rs"},
        {{{"command", 5}, {"file_path", nullptr}, {"url", "https://example.com"}}, "https://example.com"},
        {{{"path", "/src/dir/"}}, "dir"},
        {{{"path", "/"}}, "/"},
        {{{"query", "rust"}, {"description", "d"}, {"prompt", "p"}}, "rust"},
        {{{"description", "Run tests"}, {"other", "x"}}, "Run tests"},
        {{{"prompt", manyThumbs}}, thumbs140},
        {{{"old_string", "a"}, {"limit", 3}}, ""},
        {nlohmann::json::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(ChatThread::toolSummary(c.input), c.expected);
    }
}

// The depth limit keeps a line of endless brackets from exhausting the stack, and the chat tells
// the user once that something was dropped.
TEST(ChatStream, ALineNestedTooDeeplyIsSkippedWithOneRow) {
    const std::string result = R"({"type":"result","session_id":"s-1","total_cost_usd":0.5})";
    struct Case {
        Agent agent;
        std::string row;
    };
    for (const Case& c : {Case{Agent::claudeCode, "Claude Code"}, Case{Agent::codex, "Codex"}}) {
        // Both agents get the same lines. The first two are too deep, the second at 601 levels and
        // never closed, yet they share one row. The replies hold 1000 brackets inside strings, and
        // the escaped quote in the Codex one must not end its string early. Exactly 512 levels is
        // within the limit, but a bare array is no record, so it adds nothing.
        auto t = feed(c.agent, {
                                   std::string(100000, '[') + std::string(100000, ']'),
                                   R"({"type":"x","a":)" + std::string(600, '{') + "}",
                                   // Brackets inside a string are text, not nesting.
                                   R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                                       std::string(1000, '[') + R"("}]}})",
                                   R"({"type":"item.completed","item":{"type":"agent_message","text":")" +
                                       std::string(1000, '{') + R"(\" ["}})",
                                   std::string(512, '[') + std::string(512, ']'),
                                   result,
                               });
        const auto got = describe(t->messages());
        // Codex stops at two rows because it ignores the result record, so a fixed count would not
        // suit both agents.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], "error: Skipped a line of " + c.row + "’s output that was nested deeper than 512 levels.");
        EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 1) << "one row, however many such lines";
        // The row at index 1 shows that reading went on after the skipped lines. Each agent takes
        // the reply written in its own record format.
        if (c.agent == Agent::claudeCode) EXPECT_EQ(got[1], "assistant: " + std::string(1000, '['));
        else EXPECT_EQ(got[1], "assistant: " + std::string(1000, '{') + "\" [");
    }
}
