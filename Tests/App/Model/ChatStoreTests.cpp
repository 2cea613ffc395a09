// The chat store and its threads: creating, resuming, selecting, and announcing changes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QSignalSpy>

#include "ChatTestSupport.hpp"

using namespace Tollbeam;
using ChatTest::describe;
using RozuVadi::Agent;
using ::testing::ElementsAre;

namespace {

// Fills in four fields and leaves the rest of SessionData at its defaults. The shared pointer to
// const suits both uses: start() takes the pointer itself, continueSession() the object behind it.
std::shared_ptr<const RozuVadi::SessionData> session(const std::string& id, Agent agent, const std::string& project,
                                                     std::optional<std::string> title) {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = id;
    s->agent = agent;
    s->project = project;
    s->title = std::move(title);
    return s;
}

class ChatStoreTest : public ChatTest::ChatFixture {};

}  // namespace

// The labels double as the parser's input, so a reworded label changes what can be read back.
// Matching is case-sensitive: "accept edits" and the empty string give nullopt, not a default
// mode.
TEST(ChatStoreBasics, PermissionModes) {
    EXPECT_EQ(toString(PermissionMode::ask), "Ask first");
    EXPECT_EQ(toString(PermissionMode::acceptEdits), "Accept edits");
    EXPECT_EQ(toString(PermissionMode::plan), "Plan only");
    for (auto m : allPermissionModes) EXPECT_EQ(permissionModeFromString(toString(m)), m);
    EXPECT_EQ(permissionModeFromString("accept edits"), std::nullopt);
    EXPECT_EQ(permissionModeFromString(""), std::nullopt);
}

TEST(ChatStoreBasics, UsableSessionIds) {
    for (const char* id : {"5b1c2f4e-8a7d-4c1e-9f3a-2d6b8e0c4a11", "a", "A.b_c:d-e"}) EXPECT_TRUE(isUsableSessionId(id)) << id;
    // The first character must be an ASCII letter or digit, so an id like "-rf" can't be read as
    // an option on a command line. Later characters may also be . _ : or -, and the length ends at
    // 128, hence the pair of 129 here and 128 below.
    for (std::string id : std::vector<std::string>{"", "-rf", ".hidden", "_x", "a b", "a/b", "a\nb", "ü", std::string(129, 'a')})
        EXPECT_FALSE(isUsableSessionId(id)) << id;
    EXPECT_TRUE(isUsableSessionId(std::string(128, 'a')));
}

TEST_F(ChatStoreTest, StartListsSelectsAndRunsANewChatTitledByItsPrompt) {
    ChatStore store;
    auto first = store.start(Agent::claudeCode, work, "First", PermissionMode::plan);
    // The first run has to be over before play() sets up the next output, since the checks below
    // expect s-1 and the 0.25 on the second chat alone.
    ASSERT_TRUE(waitIdle(*first));
    play({out(R"({"type":"system","subtype":"init","session_id":"s-1"})"),
          out(R"({"type":"result","total_cost_usd":0.25})")});
    // 61 characters after trimming, one of them several code points long.
    std::string prompt = "  \n" + std::string(59, 'a') + "👍🏽b  ";
    auto second = store.start(Agent::claudeCode, work, prompt, PermissionMode::ask);
    ASSERT_TRUE(waitIdle(*second));

    ASSERT_EQ(store.threads().size(), 2u);
    // New chats go to the front of the list.
    EXPECT_EQ(store.threads()[0], second);
    EXPECT_EQ(store.selected(), second);
    // The title stops at 60 characters as a reader counts them: 59 letters plus the thumb with its
    // skin tone, which is two code points but counts once. The "b" falls off here, while the
    // message below keeps the whole trimmed prompt.
    EXPECT_EQ(second->title(), std::string(59, 'a') + "👍🏽");
    EXPECT_EQ(first->title(), "First");
    EXPECT_EQ(first->permission(), PermissionMode::plan);
    EXPECT_THAT(describe(second->messages()),
                ElementsAre("user: " + std::string(59, 'a') + "👍🏽b", "result: cost=0.25 turns=- seconds=-"));
    EXPECT_EQ(second->sessionId(), "s-1");
    EXPECT_DOUBLE_EQ(second->cost(), 0.25);
    EXPECT_EQ(first->sessionId(), std::nullopt);

    // The session the agent reported makes its chat the one that continues it.
    store.setSelectedId(first->id());
    // With the first chat selected, a return to the second can come only from this call. The
    // folder differs from the chat's own, so the match can't depend on it.
    store.continueSession(*session("s-1", Agent::claudeCode, "/elsewhere", std::nullopt));
    EXPECT_EQ(store.threads().size(), 2u);
    EXPECT_EQ(store.selected(), second);
}

TEST_F(ChatStoreTest, StartResumingASessionBindsItAtOnce) {
    ChatStore store;
    auto resumed = session("abc-123", Agent::codex, work.string(), "Fix the cart");
    auto t = store.start(Agent::codex, work, "and the tests too", PermissionMode::acceptEdits, resumed);
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_EQ(t->title(), "Fix the cart");
    EXPECT_EQ(t->sessionId(), "abc-123");
    // The run may add rows of its own after these two, so the count is a lower bound that also
    // guards the indexing below.
    ASSERT_GE(t->messages().size(), 2u);
    EXPECT_EQ(describe(t->messages()[0]),
              "notice: Continuing an existing Codex session. Your next message picks up where it left off.");
    EXPECT_EQ(describe(t->messages()[1]), "user: and the tests too");
    // The session id follows "resume" and the prompt comes last, as one argument despite its
    // spaces. The accept-edits mode shows up as --full-auto.
    EXPECT_THAT(lastArguments(), ElementsAre("exec", "--json", "--skip-git-repo-check", "-C", work.string(),
                                             "--full-auto", "resume", "abc-123", "and the tests too"));

    store.setSelectedId(std::nullopt);
    store.continueSession(*resumed);
    EXPECT_EQ(store.threads().size(), 1u);
    EXPECT_EQ(store.selected(), t);
}

TEST_F(ChatStoreTest, ContinueSessionMakesOneIdleChatAndFindsItAgain) {
    ChatStore store;
    auto s = session("sess-9", Agent::claudeCode, "/home/dev/shop", "Refactor checkout");
    store.continueSession(*s);
    // The second call must find the chat by its session id instead of adding a twin.
    store.continueSession(*s);
    ASSERT_EQ(store.threads().size(), 1u);
    auto t = store.threads()[0];
    EXPECT_EQ(store.selected(), t);
    EXPECT_EQ(t->title(), "Refactor checkout");
    EXPECT_EQ(t->folder(), "/home/dev/shop");
    EXPECT_EQ(t->agent(), Agent::claudeCode);
    EXPECT_EQ(t->permission(), PermissionMode::ask);
    EXPECT_FALSE(t->running());
    EXPECT_THAT(describe(t->messages()),
                ElementsAre("notice: Continuing an existing Claude Code session. Your next message picks up where "
                            "it left off."));
    // Continuing a session launches no agent; that waits for the next message.
    EXPECT_TRUE(records().empty());

    // An id that can't go on a command line is not taken, and the chat says so.
    store.continueSession(*session("--dangerously", Agent::claudeCode, "/x", std::nullopt));
    ASSERT_EQ(store.threads().size(), 2u);
    EXPECT_EQ(store.threads()[0]->sessionId(), std::nullopt);
    EXPECT_THAT(describe(store.threads()[0]->messages()),
                ElementsAre("notice: This session can’t be resumed here, so your next message starts a new session."));
}

TEST_F(ChatStoreTest, SelectionNamesOnlyListedThreads) {
    ChatStore store;
    store.continueSession(*session("a1", Agent::codex, "/x", std::nullopt));
    auto id = store.threads()[0]->id();
    EXPECT_NE(store.selected(), nullptr);
    // Replacing the list leaves the selected id alone. selected() looks that id up among the
    // listed threads, so it returns null once the thread is gone, and callers must allow for that.
    store.setThreads({std::make_shared<ChatThread>(Agent::codex, "/y", "Demo", std::nullopt, PermissionMode::ask)});
    EXPECT_EQ(store.selectedId(), id);
    EXPECT_EQ(store.selected(), nullptr);
}

TEST_F(ChatStoreTest, ThreadChangesReachTheStoreOneTurnLater) {
    ChatStore store;
    store.continueSession(*session("a1", Agent::codex, "/x", std::nullopt));
    auto t = store.threads()[0];
    // This thread is never handed to the store, so its rename must not add to the count.
    auto demo = std::make_shared<ChatThread>(Agent::codex, "/y", "Demo", std::nullopt, PermissionMode::ask);
    QSignalSpy changed(&store, &ChatStore::changed);
    t->setTitle("Renamed");
    t->setCost(1.5);
    demo->setTitle("Not followed");
    // Thread changes arrive through the event loop, so nothing is announced until events are
    // processed. The two edits then give two signals; they are not merged into one.
    EXPECT_EQ(changed.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 2);
    t->setTitle("Renamed");  // no change, no announcement
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 2);
}
