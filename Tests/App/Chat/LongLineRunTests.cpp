// A run whose output holds lines long enough to be parsed aside: the records are
// still handled in the order they came, and the run ends only after them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChatTestSupport.hpp"

using namespace Tollbeam;
using ChatTest::describe;
using RozuVadi::Agent;
using ::testing::ElementsAre;

namespace {

class LongLineRun : public ChatTest::ChatFixture {};

std::string claudeText(const std::string& text) {
    // The text is pasted into the JSON as it stands, so it must hold no quotes, backslashes or
    // line breaks.
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

}  // namespace

TEST_F(LongLineRun, LongLinesKeepTheirPlaceAmongTheRecords) {
    // Twice the threshold, so the line is over it before the JSON around the text is counted.
    const std::string longText(2 * ChatThread::parseAsideBytes, 'x');
    play({out(R"({"type":"system","subtype":"init","session_id":"long-1"})"), out(claudeText("before")),
          out(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a/b.txt"}}]}})"),
          out(claudeText(longText)), out(claudeText("after")),
          out(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})"),
          out(claudeText(longText)),
          out(R"({"type":"result","session_id":"long-1","total_cost_usd":0.5,"num_turns":1,"duration_ms":1000})")});
    auto t = thread(Agent::claudeCode);
    ASSERT_TRUE(runToEnd(*t, "go"));
    const auto& ms = t->messages();
    // Eight records make seven messages: the init record adds none, and the first long text and
    // "after" share one. That leaves six, and the one at index 0 comes ahead of them.
    ASSERT_EQ(ms.size(), 7u) << ::testing::PrintToString(describe(ms));
    EXPECT_EQ(std::get<ChatMessage::Assistant>(ms[1].kind).text, "before");
    EXPECT_TRUE(ms[2].as<ChatMessage::Tool>());
    // The short line comes right behind a long one with no tool between them. Handled early,
    // "after" would stand in front of the long text.
    EXPECT_EQ(std::get<ChatMessage::Assistant>(ms[3].kind).text, longText + "\n\nafter") << "joined in order";
    EXPECT_TRUE(ms[4].as<ChatMessage::Tool>());
    // This long line is the last record before the result, so ending the run without waiting for
    // it would lose this message or put it behind the result.
    EXPECT_EQ(std::get<ChatMessage::Assistant>(ms[5].kind).text, longText);
    EXPECT_TRUE(ms[6].as<ChatMessage::Result>()) << "the run ended after the long lines were handled";
    EXPECT_EQ(t->cost(), 0.5);
}
