// One run of a chat with the fake agent: its command line, folder and environment,
// finding the program, stopping, how a run ends, and output that is not what it should be.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include <QElapsedTimer>
#include <QProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ChatTestSupport.hpp"
#include "Platform/SessionCommand.hpp"
#include "Shell/Launcher.hpp"

using namespace Tollbeam;
using ChatTest::describe;
using ChatTest::executable;
using ChatTest::processGone;
using ChatTest::writeFile;
using RozuVadi::Agent;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

class ChatRunnerTest : public ChatTest::ChatFixture {};

// The processes of the process group `group` that have not ended (zombies count as ended), by name.
std::vector<std::string> groupMembers(pid_t group) {
    // Entries of /proc whose names are all digits are processes. One can end between the listing
    // and the read, so a missing stat is skipped and not treated as an error.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto st = readProcessStat(pid);
        if (!st || st->group != group || processGone(pid)) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string c;
        std::getline(comm, c);
        names.push_back(c);
    }
    return names;
}

long countOf(const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
}

// The closing record of a run, used in most scenarios here; 1000 ms in it become the "seconds=1"
// of resultMessage, so the two constants must change together.
const std::string resultLine = R"({"type":"result","session_id":"s-1","total_cost_usd":0.5,"num_turns":1,"duration_ms":1000})";
const std::string resultMessage = "result: cost=0.5 turns=1 seconds=1";

}  // namespace

TEST_F(ChatRunnerTest, CommandLineForEveryModeAndResume) {
    struct Case {
        Agent agent;
        PermissionMode mode;
        std::optional<std::string> sessionId;
        std::string prompt;
        std::vector<std::string> expected;
    };
    const std::string w = work.string();
    // The mode ask adds no flag. acceptEdits becomes --permission-mode acceptEdits for Claude and
    // --full-auto for Codex, while plan adds a flag for Claude alone. Codex takes its options
    // before "resume". A prompt that begins with a dash goes last, behind "--", or the agent would
    // read it as an option; for Claude it then leaves its usual place after -p. Quotes, $HOME and
    // backticks arrive unchanged, since no shell reads the line.
    const std::vector<Case> cases{
        {Agent::claudeCode, PermissionMode::ask, {}, "Fix it", {"-p", "Fix it", "--output-format", "stream-json", "--verbose"}},
        {Agent::claudeCode, PermissionMode::acceptEdits, {}, "Fix it",
         {"-p", "Fix it", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits"}},
        {Agent::claudeCode, PermissionMode::plan, {}, "Fix it",
         {"-p", "Fix it", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan"}},
        {Agent::claudeCode, PermissionMode::plan, "s-1", "Go on",
         {"-p", "Go on", "--output-format", "stream-json", "--verbose", "--resume", "s-1", "--permission-mode", "plan"}},
        {Agent::claudeCode, PermissionMode::ask, "s-1", "a \"quoted\" $HOME; `x`",
         {"-p", "a \"quoted\" $HOME; `x`", "--output-format", "stream-json", "--verbose", "--resume", "s-1"}},
        {Agent::claudeCode, PermissionMode::acceptEdits, "s-1", "-rf and more",
         {"-p", "--output-format", "stream-json", "--verbose", "--resume", "s-1", "--permission-mode", "acceptEdits",
          "--", "-rf and more"}},
        {Agent::codex, PermissionMode::ask, {}, "Fix it", {"exec", "--json", "--skip-git-repo-check", "-C", w, "Fix it"}},
        {Agent::codex, PermissionMode::acceptEdits, {}, "Fix it",
         {"exec", "--json", "--skip-git-repo-check", "-C", w, "--full-auto", "Fix it"}},
        {Agent::codex, PermissionMode::plan, {}, "Fix it", {"exec", "--json", "--skip-git-repo-check", "-C", w, "Fix it"}},
        {Agent::codex, PermissionMode::acceptEdits, "t-1", "Go on",
         {"exec", "--json", "--skip-git-repo-check", "-C", w, "--full-auto", "resume", "t-1", "Go on"}},
        {Agent::codex, PermissionMode::ask, "t-1", "--help me",
         {"exec", "--json", "--skip-git-repo-check", "-C", w, "resume", "t-1", "--", "--help me"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt + " / " + toString(c.mode));
        auto t = thread(c.agent, c.mode, c.sessionId);
        // The blanks around the prompt are part of the test: the expected arguments hold it
        // trimmed.
        ASSERT_TRUE(runToEnd(*t, "\n " + c.prompt + " \t"));
        EXPECT_EQ(lastArguments(), c.expected);
        auto r = records().back();
        // The program is started by its full path, not by a bare name looked up in PATH.
        EXPECT_EQ(r["argv"][0], (home / ".local/bin" / (c.agent == Agent::codex ? "codex" : "claude")).string());
        EXPECT_EQ(r["cwd"], w);
        // With standard input on the null device, an agent that tries to read gets an end of file
        // at once and cannot wait for an answer.
        EXPECT_TRUE(r["stdinIsNull"].get<bool>());
        // Leading its own process group lets a stop reach the agent and its children with one
        // signal, and keeps that signal away from the app.
        EXPECT_TRUE(r["groupLeader"].get<bool>());
    }
}

TEST_F(ChatRunnerTest, LaterMessagesResumeTheReportedSession) {
    struct Case {
        Agent agent;
        std::string firstRun;
        std::vector<std::string> resumeArgs;
    };
    const std::vector<Case> cases{
        {Agent::claudeCode, R"({"type":"system","subtype":"init","session_id":"c-7"})", {"--resume", "c-7"}},
        {Agent::codex, R"({"type":"thread.started","thread_id":"x-7"})", {"resume", "x-7"}},
    };
    for (const auto& c : cases) {
        auto t = thread(c.agent);
        // One scenario serves both runs: it reports the id in the first, and the second run's
        // arguments are then checked for it.
        play({out(c.firstRun), out(c.agent == Agent::codex ? R"({"type":"turn.completed"})" : R"({"type":"result"})")});
        ASSERT_TRUE(runToEnd(*t, "first"));
        EXPECT_EQ(t->title(), "first");
        ASSERT_TRUE(runToEnd(*t, "second"));
        // The title comes from the first message and later ones leave it alone.
        EXPECT_EQ(t->title(), "first");
        auto args = lastArguments();
        // Looks for the flag and the id as neighbours anywhere in the arguments, so this test does
        // not depend on the rest of the line.
        EXPECT_NE(std::search(args.begin(), args.end(), c.resumeArgs.begin(), c.resumeArgs.end()), args.end());
    }
}

TEST_F(ChatRunnerTest, EnvironmentOfTheAgent) {
    const std::string h = "/home/al";
    const std::string fixed = "/home/al/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    };
    // PATH is the program's own folder, then the fixed folders, then what was inherited. An unset
    // and an empty PATH give the same result. Repeats are kept, as the third case shows. Empty and
    // relative entries are dropped, because they would depend on the working folder: of
    // "::bin:./node_modules/.bin:/opt/x::.:" only /opt/x is left.
    const std::vector<Case> cases{
        {std::nullopt, "/tools/bin:" + fixed},
        {"", "/tools/bin:" + fixed},
        {"/tools/bin:/usr/bin", "/tools/bin:" + fixed + ":/tools/bin:/usr/bin"},
        {"::bin:./node_modules/.bin:/opt/x::.:", "/tools/bin:" + fixed + ":/opt/x"},
    };
    for (const auto& c : cases) {
        AgentCLI::Environment base{{"HOME", h},
                                   {"CLAUDECODE", "1"},
                                   {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                                   {"CLAUDE_CODE_SSE_PORT", "1234"},
                                   {"TERM", "xterm-256color"},
                                   {"LANG", "C.UTF-8"}};
        if (c.path) base["PATH"] = *c.path;
        auto env = AgentCLI::environment("/tools/bin/claude", base, h);
        EXPECT_EQ(env["PATH"], c.expected) << c.path.value_or("(unset)");
        // The whole map is compared, so a variable that slips through fails too: the three CLAUDE
        // ones must be gone, TERM is replaced, and HOME and LANG pass unchanged.
        EXPECT_EQ(env, (AgentCLI::Environment{{"HOME", h}, {"LANG", "C.UTF-8"}, {"PATH", c.expected}, {"TERM", "dumb"}}));
    }

    // What the agent really gets.
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_SSE_PORT", "9", 1);
    ::setenv("TOLLBEAM_TEST_MARK", "kept", 1);
    auto t = thread();
    ASSERT_TRUE(runToEnd(*t, "hi"));
    ::unsetenv("CLAUDECODE");
    ::unsetenv("CLAUDE_CODE_SSE_PORT");
    ::unsetenv("TOLLBEAM_TEST_MARK");
    auto env = records().back()["env"];
    EXPECT_FALSE(env.contains("CLAUDECODE"));
    EXPECT_FALSE(env.contains("CLAUDE_CODE_SSE_PORT"));
    EXPECT_EQ(env["TOLLBEAM_TEST_MARK"], "kept");
    EXPECT_EQ(env["TERM"], "dumb");
    std::string path = env["PATH"];
    // The folder appears twice, once as the program's own and once as the first fixed one. rfind
    // with position 0 tests for a prefix.
    EXPECT_EQ(path.rfind((home / ".local/bin").string() + ":" + (home / ".local/bin").string() + ":", 0), 0u) << path;
}

TEST_F(ChatRunnerTest, ProgramLookupOrder) {
    // The fixture's agent in ~/.local/bin has to go, or it would be found before the two files
    // made below.
    fs::remove(home / ".local/bin/claude");
    const fs::path claudeLocal = home / ".claude/local/claude";
    const fs::path dotBin = home / ".claude/bin/claude";
    writeFile(dotBin, "#!/bin/sh\n", executable);
    writeFile(claudeLocal, "#!/bin/sh\n", executable);
    // Neither a folder nor a file without the execute bit counts.
    fs::create_directories(home / ".local/bin/claude");
    writeFile(home / ".local/bin/codex.txt", "");
    // A program in these folders would be found where the test expects none at all.
    if (AgentCLI::isExecutableFile("/opt/homebrew/bin/claude") || AgentCLI::isExecutableFile("/usr/local/bin/claude"))
        GTEST_SKIP() << "this machine has a claude in a fixed folder";

    EXPECT_EQ(AgentCLI::path(Agent::claudeCode), claudeLocal);
    // The path found is remembered; forgetting it makes the next call a real search.
    AgentCLI::resetForTesting();
    fs::remove(claudeLocal);
    EXPECT_EQ(AgentCLI::path(Agent::claudeCode), dotBin);
    // Remembered, until the file goes away.
    EXPECT_EQ(AgentCLI::cached(Agent::claudeCode), dotBin);
    fs::remove(dotBin);
    // cached() checks that the remembered file still exists, so a removed program gives no answer
    // instead of a dead path.
    EXPECT_EQ(AgentCLI::cached(Agent::claudeCode), std::nullopt);
    EXPECT_EQ(AgentCLI::path(Agent::claudeCode), std::nullopt);
    // The empty folder made above still holds the name, and a link cannot be created over it.
    fs::remove(home / ".local/bin/claude");
    fs::create_symlink(TOLLBEAM_FAKE_AGENT, home / ".local/bin/claude");
    EXPECT_EQ(AgentCLI::path(Agent::claudeCode), home / ".local/bin/claude");
    EXPECT_EQ(AgentCLI::path(Agent::codex), home / ".local/bin/codex");
    writeFile(home / ".codex/bin/codex", "#!/bin/sh\n", executable);
    // A program that appears in another folder later does not replace the one already found.
    EXPECT_EQ(AgentCLI::path(Agent::codex), home / ".local/bin/codex");
}

TEST_F(ChatRunnerTest, LoginShellFindsTheProgramWhenNoFixedFolderHasIt) {
    fs::remove(home / ".local/bin/claude");
    if (AgentCLI::isExecutableFile("/opt/homebrew/bin/claude") || AgentCLI::isExecutableFile("/usr/local/bin/claude"))
        GTEST_SKIP() << "this machine has a claude in a fixed folder";
    // This folder is none of the fixed ones, so the answer has to come from the shell.
    const fs::path real = root / "nvm/bin/claude";
    fs::create_directories(real.parent_path());
    fs::create_symlink(TOLLBEAM_FAKE_AGENT, real);
    writeFile(root / "not-exec", "");
    // The script prints a greeting, the right path, the same path behind a blank, a file that
    // cannot be executed and an empty line, so the output has to be searched for a usable path.
    // Its background sleep holds the output open for 5 s, longer than the 3 s limit set below;
    // waiting for the end of the output instead of the end of the shell would run into that limit.
    const fs::path shell = root / "shell";
    // Each start of the shell adds two lines here: its arguments, and whether it leads its
    // session. Field 6 of /proc/<pid>/stat is the session id, which equals the shell's own pid
    // when it does.
    const fs::path calls = root / "shell-calls";
    // Start-up files that chatter, then an answer; a background helper keeps the output open.
    writeFile(shell,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> " + calls.string() + "\n"
              "awk '{print ($6 == '$$') ? \"own session\" : \"shared session\"}' /proc/$$/stat >> " + calls.string() + "\n"
              "echo 'Welcome back!'\n"
              "echo '" + real.string() + "'\n"
              "echo ' " + real.string() + "'\n"
              "echo '" + (root / "not-exec").string() + "'\n"
              "echo\n"
              "sleep 5 &\n"
              "exit 0\n",
              executable);
    AgentCLI::setOptionsForTesting({home, shell.string(), std::chrono::milliseconds(3000)});

    auto t = thread();
    play({out(resultLine)});
    ASSERT_TRUE(runToEnd(*t, "hi"));
    EXPECT_THAT(describe(t->messages()), ElementsAre("user: hi", resultMessage));
    EXPECT_EQ(records().back()["argv"][0], real.string());
    // The folder the shell found leads PATH, so tools installed next to the agent can be found by
    // it as well.
    EXPECT_EQ(records().back()["env"]["PATH"].get<std::string>().rfind(real.parent_path().string() + ":", 0), 0u);
    // Asked once, with the login and interactive flags, in a session of its own.
    ASSERT_TRUE(runToEnd(*t, "again"));
    std::ifstream in(calls);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_THAT(lines, ElementsAre("-l -i -c command -v -- claude", "own session"));
}

TEST_F(ChatRunnerTest, HangingLoginShellIsCutOffWithItsGroup) {
    fs::remove(home / ".local/bin/codex");
    if (AgentCLI::isExecutableFile("/opt/homebrew/bin/codex") || AgentCLI::isExecutableFile("/usr/local/bin/codex"))
        GTEST_SKIP() << "this machine has a codex in a fixed folder";
    // The shell prints a usable path and then hangs, yet the run must end in an error: an answer
    // from a shell that had to be cut off is not used.
    const fs::path shell = root / "shell";
    // The pid is written to a second file and moved here, so the test cannot read it half written.
    const fs::path pids = root / "shell-pids";
    writeFile(shell,
              "#!/bin/sh\n"
              "sleep 30 &\n"
              "echo $! > " + pids.string() + ".tmp\n"
              "mv " + pids.string() + ".tmp " + pids.string() + "\n"
              "echo " + std::string(TOLLBEAM_FAKE_AGENT) + "\n"
              "sleep 30\n",
              executable);
    // The limit of 500 ms is far below the 30 s the shell would take.
    AgentCLI::setOptionsForTesting({home, shell.string(), std::chrono::milliseconds(500)});

    auto t = thread(Agent::codex);
    t->send("hello");
    EXPECT_TRUE(t->running());  // the look-up runs off the main thread
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_THAT(describe(t->messages()),
                ElementsAre("user: hello", "error: Couldn’t find the codex command on this computer. Install it, or "
                                           "make sure it runs in Terminal."));
    EXPECT_TRUE(records().empty());
    std::ifstream in(pids);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    // Left alone, the background sleep would last 30 s. Being gone within 3 s shows that the
    // signal went to the shell's whole group.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(background); }, 3000));
}

TEST_F(ChatRunnerTest, RunsThatCannotStart) {
    // No program anywhere, and a shell that finds nothing.
    fs::remove(home / ".local/bin/claude");
    // Number of records expected at the end. It stays 0 on a machine where the first part cannot
    // run, so the rest of the test works there too.
    std::size_t started = 0;
    if (!AgentCLI::isExecutableFile("/opt/homebrew/bin/claude") && !AgentCLI::isExecutableFile("/usr/local/bin/claude")) {
        auto t = thread();
        ASSERT_TRUE(runToEnd(*t, "hi"));
        EXPECT_THAT(describe(t->messages()),
                    ElementsAre("user: hi", "error: Couldn’t find the claude command on this computer. Install it, "
                                            "or make sure it runs in Terminal."));
        // Nothing was remembered: a later message looks again.
        fs::create_symlink(TOLLBEAM_FAKE_AGENT, home / ".local/bin/claude");
        ASSERT_TRUE(runToEnd(*t, "again"));
        EXPECT_EQ(records().size(), 1u);
        started = 1;
    }

    // A folder that went away, and one given as a relative path.
    auto gone = std::make_shared<ChatThread>(Agent::codex, root / "gone", "Chat", std::nullopt, PermissionMode::ask);
    ASSERT_TRUE(runToEnd(*gone, "hi"));
    EXPECT_EQ(describe(gone->messages().back()),
              "error: Couldn’t start Codex: the folder “" + (root / "gone").string() + "” doesn’t exist.");
    // The relative path is refused as such; it is not looked up from the app's own working folder.
    auto relative = std::make_shared<ChatThread>(Agent::codex, "work", "Chat", std::nullopt, PermissionMode::ask);
    ASSERT_TRUE(runToEnd(*relative, "hi"));
    EXPECT_EQ(describe(relative->messages().back()), "error: Couldn’t start Codex: the folder “work” isn’t a full path.");

    // A program the system can't execute.
    fs::remove(home / ".local/bin/codex");
    // The execute bit makes the look-up accept the file, and the missing interpreter then makes
    // the start itself fail.
    writeFile(home / ".local/bin/codex", "#!/no/such/interpreter\n", executable);
    auto broken = thread(Agent::codex);
    ASSERT_TRUE(runToEnd(*broken, "hi"));
    ASSERT_EQ(broken->messages().size(), 2u);
    // The rest of the message is left open, as the reason comes after the colon.
    EXPECT_THAT(describe(broken->messages().back()), ::testing::StartsWith("error: Couldn’t start Codex: "));

    // OpenCode isn't run.
    auto opencode = thread(Agent::opencode);
    opencode->send("hi");
    // The refusal happens inside send(), so there is no run to wait for.
    EXPECT_FALSE(opencode->running());
    EXPECT_THAT(describe(opencode->messages()),
                ElementsAre("user: hi", "error: Chats can run only Claude Code and Codex, so this OpenCode session "
                                        "can’t be continued here."));
    // None of the four failures above reached the fake agent.
    EXPECT_EQ(records().size(), started);
}

TEST_F(ChatRunnerTest, BlankPromptsAndPromptsWhileRunningAreDropped) {
    play({"sigint default", "hang"});
    auto t = thread();
    // A prompt of blanks alone leaves no trace: no message and no run.
    t->send(" \n\t ");
    EXPECT_TRUE(t->messages().empty());
    EXPECT_FALSE(t->running());
    t->send("first");
    ASSERT_TRUE(t->running());
    // A prompt sent during a run is dropped and not queued: after the stop, the history still
    // holds just the first.
    t->send("second");
    EXPECT_THAT(describe(t->messages()), ElementsAre("user: first"));
    t->stop();
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_THAT(describe(t->messages()), ElementsAre("user: first", "notice: Stopped."));
}

TEST_F(ChatRunnerTest, HowARunEnds) {
    // 700 letters, of which the last 600 are kept, so substr(100) is expected. The line break
    // after them does not count towards the 600; otherwise one letter less would be left.
    std::string longError;
    for (int i = 0; i < 700; ++i) longError += static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        Agent agent;
        std::vector<std::string> scenario;
        std::vector<std::string> expected;  // after the user message
    };
    // A run that ends without a final record gets one error: the trimmed standard error if there
    // is any, else the exit code or signal, and status 0 is no exception. Once a final record has
    // come, neither the exit code nor standard error adds a message. Bytes are joined before they
    // are decoded: C3 and A9, written 20 ms apart, become one é. A last line without a line break
    // is still read when it is a full record, and dropped when it is cut short.
    const std::vector<Case> cases{
        {"status 0, nothing said", Agent::claudeCode, {"exit 0"}, {"error: Claude Code exited (code 0) without a reply."}},
        {"status 1, nothing said", Agent::claudeCode, {"exit 1"}, {"error: Claude Code exited (code 1) without a reply."}},
        {"status 2 that nobody asked for", Agent::claudeCode, {"exit 2"}, {"error: Claude Code exited (code 2) without a reply."}},
        {"status 1 for Codex", Agent::codex, {"exit 1"}, {"error: Codex exited (code 1) without a reply."}},
        {"status 0 with standard error", Agent::claudeCode, {"err \\n  warning: old config  \\n\\n", "exit 0"},
         {"error: warning: old config"}},
        {"status 1 with standard error", Agent::claudeCode, {"err Error: not logged in\\n", "exit 1"},
         {"error: Error: not logged in"}},
        {"status 2 with standard error", Agent::codex, {"err usage: codex exec\\n", "exit 2"}, {"error: usage: codex exec"}},
        {"standard error keeps its last 600 characters", Agent::claudeCode, {"err " + longError + "\\n", "exit 1"},
         {"error: " + longError.substr(100)}},
        {"a character cut between two writes of standard error", Agent::claudeCode,
         {"err caf\\xc3", "sleep 20", "err \\xa9 closed\\n", "exit 1"}, {"error: café closed"}},
        {"a final record, then status 1", Agent::claudeCode, {out(resultLine), "err noise\\n", "exit 1"}, {resultMessage}},
        {"a Codex failure record, then status 1", Agent::codex,
         {out(R"({"type":"turn.failed","error":{"message":"boom"}})"), "exit 1"}, {"error: boom"}},
        {"ended by a signal nobody sent", Agent::claudeCode, {"signal 9"},
         {"error: Claude Code ended unexpectedly (signal 9) without a reply."}},
        {"a line split across writes and a last line without newline", Agent::claudeCode,
         {"raw {\"type\":\"system\",\"subty", "sleep 20", out(R"(pe":"init","session_id":"split-1"})"),
          "raw " + resultLine},
         {resultMessage}},
        {"output that is not records, and a last line cut inside a character", Agent::claudeCode,
         {"out not json", "out [1]", out(R"({"type":5})"), out(R"({"type":"assistant","message":[]})"), out(resultLine),
          "raw {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\\xc3"},
         {resultMessage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(c.scenario);
        auto t = thread(c.agent);
        ASSERT_TRUE(runToEnd(*t, "go"));
        auto got = describe(t->messages());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "user: go");
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.expected);
    }
}

TEST_F(ChatRunnerTest, AHugeLineIsSkippedAndTheRunGoesOn) {
    // 104857600 is 100 x 1024 x 1024 bytes, about three times the limit of 32 MB.
    play({out(R"({"type":"system","subtype":"init","session_id":"big-1"})"), "big 104857600 x", "out ",
          out(resultLine)});
    auto t = thread();
    ASSERT_TRUE(runToEnd(*t, "go"));
    EXPECT_THAT(describe(t->messages()),
                ElementsAre("user: go", "error: Skipped a line of Claude Code’s output that was longer than 32 MB.",
                            resultMessage));
    // The id is the one from the result record, not "big-1" from before the huge line, so the
    // lines after it were read and a later id replaces an earlier one.
    EXPECT_EQ(t->sessionId(), "s-1");
    EXPECT_EQ(t->cost(), 0.5);
}

TEST_F(ChatRunnerTest, StopBeforeAndAfterAResult) {
    struct Case {
        const char* name;
        std::vector<std::string> scenario;
        // True when the agent survives the interrupt, so the run ends only after the scheduled
        // second step has been carried out.
        bool needsFollowUp;
        std::size_t before;  // messages before the stop
        std::vector<std::string> expected;
    };
    // The notice depends on how the agent ends and not just on the stop: one that had given its
    // result and then exits with status 0 has finished normally and gets no "Stopped.". The same
    // result followed by death from the interrupt does get it.
    const std::vector<Case> cases{
        {"ends on the interrupt", {"sigint default", "mark ready", "hang"}, false, 1, {"user: go", "notice: Stopped."}},
        {"exits by itself on the interrupt", {"sigint exit 130", "mark ready", "hang"}, false, 1,
         {"user: go", "notice: Stopped."}},
        {"ignores the interrupt", {"sigint ignore", "mark ready", "hang"}, true, 1, {"user: go", "notice: Stopped."}},
        {"after its result", {"sigint default", out(resultLine), "mark ready", "hang"}, false, 2,
         {"user: go", resultMessage, "notice: Stopped."}},
        {"exits cleanly after its result", {"sigint exit 0", out(resultLine), "mark ready", "hang"}, false, 2,
         {"user: go", resultMessage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records and marks of the previous case would otherwise satisfy waitForMark at once and
        // hand back an old pid.
        fs::remove(recordFile);
        play(c.scenario);
        scheduled.clear();
        auto t = thread();
        t->send("go");
        ASSERT_TRUE(waitForMark("ready"));
        // The mark shows that the agent has written its result, not that the chat has read it.
        // Stopping between the two would test another case.
        ASSERT_TRUE(QTest::qWaitFor([&] { return t->messages().size() == c.before; }, 5000));
        pid_t pid = records().back()["pid"].get<pid_t>();
        t->stop();
        // The follow-up is collected here instead of being run by a timer, so the test decides
        // when it happens and need not wait 2 s.
        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].delay, std::chrono::milliseconds(2000));
        if (c.needsFollowUp) scheduled[0].fn();  // the interrupt alone doesn't end it
        ASSERT_TRUE(waitIdle(*t));
        EXPECT_EQ(describe(t->messages()), c.expected);
        EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 3000));
        // The agent has already gone, and running the follow-up now must do no harm.
        if (!c.needsFollowUp) scheduled[0].fn();  // late: nothing left to reach
    }
}

TEST_F(ChatRunnerTest, StopEndsEverythingTheAgentStartedEvenOnceTheAgentHasGone) {
    // A job started in the background (as `npm run dev &` is: the shell starts it
    // with the interrupt ignored) and a child that ignores the interrupt itself; the
    // agent ends on the interrupt.
    play({"sigint default", "sh sleep 30 & wait", "sh trap '' INT; sleep 30; :", "mark ready", "hang"});
    // The scenario above gives the group two sleeps besides the agent: one behind a background
    // job, one behind a shell that ignores the interrupt.
    auto t = thread(Agent::codex);
    t->send("go");
    ASSERT_TRUE(waitForMark("ready"));
    // The agent leads its group, so its pid is also the group's id.
    const pid_t group = records().back()["pid"].get<pid_t>();
    // The mark can come before both shells have started their sleep; stopping too early would miss
    // one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(groupMembers(group), "sleep") == 2; }, 5000));
    t->stop();
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_EQ(describe(t->messages().back()), "notice: Stopped.");
    EXPECT_EQ(countOf(groupMembers(group), "sleep"), 2) << "the interrupt alone leaves them";
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].delay, std::chrono::milliseconds(2000));
    // The agent, whose pid names the group, has ended by now. The follow-up must still reach the
    // group through that id, which stays in use as long as a member lives.
    scheduled[0].fn();
    EXPECT_TRUE(QTest::qWaitFor([&] { return groupMembers(group).empty(); }, 2000))
        << ::testing::PrintToString(groupMembers(group));
}

TEST_F(ChatRunnerTest, FollowUpReachesOnlyTheStoppedRun) {
    play({"sigint default", "mark ready", "hang"});
    auto t = thread();
    t->send("one");
    ASSERT_TRUE(waitForMark("ready"));
    t->stop();
    ASSERT_TRUE(waitIdle(*t));
    play({"sigint ignore", "mark ready", "hang"});
    t->send("two");
    // The record file was not removed, so the first run's mark still counts and the second has to
    // be waited for.
    ASSERT_TRUE(waitForMark("ready", 2));
    pid_t second = records().back()["pid"].get<pid_t>();
    // Still the one entry of the first stop: the second run has not been stopped yet.
    ASSERT_EQ(scheduled.size(), 1u);
    scheduled[0].fn();  // the first stop's follow-up, late
    // Gives a signal sent by mistake time to take effect before the checks.
    QTest::qWait(100);
    EXPECT_TRUE(t->running());
    EXPECT_FALSE(processGone(second));
    // Unlike stop(), this has ended the run by the time it returns, and it leaves nothing for
    // later. With no time allowed, even an agent that ignores the interrupt is gone shortly after.
    t->stopNow(std::chrono::milliseconds(0));
    EXPECT_FALSE(t->running());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(second); }, 3000));
    EXPECT_EQ(describe(t->messages().back()), "notice: Stopped.");
}

TEST_F(ChatRunnerTest, AProcessLeftBehindDoesNotHoldTheRunOpen) {
    // The agent leaves a child that keeps standard output open for 20 s.
    play({out(R"({"type":"system","subtype":"init","session_id":"g-1"})"), "grandchild 20000", out(resultLine), "exit 0"});
    auto t = thread();
    // The end of the agent has to end the run. Waiting for the end of its output would take 20 s,
    // because the child holds the same pipe.
    ASSERT_TRUE(runToEnd(*t, "go"));
    auto kids = grandchildren();
    ASSERT_EQ(kids.size(), 1u);
    leftovers.push_back(kids[0]);
    // A run that ends by itself leaves its children alone; compare the stopped run below.
    EXPECT_FALSE(processGone(kids[0]));
    EXPECT_THAT(describe(t->messages()), ElementsAre("user: go", resultMessage));

    // Stopping reaches the whole group, the process it started included.
    play({"sigint default", "grandchild 20000", "mark ready", "hang"});
    t->send("again");
    ASSERT_TRUE(waitForMark("ready"));
    // The list covers both runs, so the newest entry is this run's child.
    pid_t kid = grandchildren().back();
    leftovers.push_back(kid);
    t->stop();
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(kid); }, 3000));
}

TEST_F(ChatRunnerTest, QuittingStopsEveryRunningChatWithAllItStarted) {
    struct Case {
        std::vector<std::string> scenario;
        // 2 is the agent and its child; 3 is the agent, the shell and the sleep that shell
        // started.
        std::size_t members;  // of each group, once all have started
    };
    const std::vector<Case> cases{
        // Agents that ignore the interrupt, with a child that does too.
        {{"sigint ignore", "grandchild 20000", "mark ready", "hang"}, 2},
        // Agents that end on it, leaving a background job that ignores it.
        {{"sigint default", "sh sleep 30 & wait", "mark ready", "hang"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario[0]);
        fs::remove(recordFile);
        play(c.scenario);
        ChatStore store;
        auto a = store.start(Agent::claudeCode, work, "one", PermissionMode::ask);
        auto b = store.start(Agent::codex, work, "two", PermissionMode::ask);
        ASSERT_TRUE(waitForMark("ready", 2));
        std::vector<pid_t> groups;
        // Each agent leads its own group, so these pids serve as group ids.
        for (const auto& r : records()) groups.push_back(r["pid"].get<pid_t>());
        // Waits until all members exist, so that an empty group afterwards means they were ended
        // and not that they had yet to start.
        for (pid_t g : groups) ASSERT_TRUE(QTest::qWaitFor([&] { return groupMembers(g).size() == c.members; }, 5000));
        leftovers = grandchildren();
        // One short wait of 50 ms is enough for both chats, and neither is running when the call
        // returns. What ignores the interrupt must be ended by a stronger signal.
        store.stopAll(std::chrono::milliseconds(50));
        EXPECT_FALSE(a->running());
        EXPECT_FALSE(b->running());
        EXPECT_EQ(describe(a->messages().back()), "notice: Stopped.");
        for (pid_t g : groups)
            EXPECT_TRUE(QTest::qWaitFor([&] { return groupMembers(g).empty(); }, 3000))
                << ::testing::PrintToString(groupMembers(g));
    }
}

// MARK: - Folders that hang, and processes that outlive their run or the app

TEST_F(ChatRunnerTest, AFolderThatDoesNotAnswerEndsTheRunAfterTheLimit) {
    using namespace std::chrono_literals;
    // The fake folder answers after the limit (as a folder on a hung mount might, or never).
    ChatThread::setFolderCheckForTesting(
        [](const fs::path&) {
            // 400 ms against the limit of 100 ms, so the run gives up about 300 ms before this
            // answer arrives.
            std::this_thread::sleep_for(400ms);
            return ChatThread::FolderAnswer{-1, EIO};
        },
        100ms);
    for (Agent agent : {Agent::claudeCode, Agent::codex}) {
        auto t = thread(agent);
        QElapsedTimer clock;
        clock.start();
        t->send("go");
        // The check takes 400 ms, so a return within 100 ms shows that it does not run inside
        // send().
        EXPECT_LT(clock.elapsed(), 100) << "the window never waits for the folder";
        EXPECT_TRUE(t->running());
        ASSERT_TRUE(waitIdle(*t));
        // The text names 10 seconds whatever limit is set, so it stays the same with the 100 ms
        // used here.
        EXPECT_THAT(describe(t->messages()),
                    ElementsAre("user: go", "error: Couldn’t start " + std::string(RozuVadi::toString(agent)) +
                                                ": the folder didn’t answer within 10 seconds."));
        QTest::qWait(500);  // the late answer changes nothing
        EXPECT_EQ(t->messages().size(), 2u);
    }
    EXPECT_TRUE(records().empty()) << "nothing was started";

    // An answer within the limit starts the run in that folder.
    ChatThread::setFolderCheckForTesting(
        [](const fs::path& folder) {
            std::this_thread::sleep_for(50ms);
            // The answer carries an open descriptor and an error number. O_DIRECTORY makes the
            // call fail on anything but a folder, and O_CLOEXEC keeps the descriptor from passing
            // on to started programs.
            return ChatThread::FolderAnswer{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), 0};
        },
        2000ms);
    auto t = thread();
    ASSERT_TRUE(runToEnd(*t, "go"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records().back()["cwd"], work.string());
}

// Not run by itself: AnAgentEndsWithTheAppThatStartedIt runs it in a process of its
// own, as the app, and kills that process.
TEST(ChatRunnerHelper, DISABLED_StartsAnAgentAndWaitsToBeKilled) {
    const char* home = std::getenv("TOLLBEAM_HELPER_HOME");
    const char* work = std::getenv("TOLLBEAM_HELPER_WORK");
    if (!home || !work) GTEST_SKIP() << "runs inside AnAgentEndsWithTheAppThatStartedIt";
    // /bin/false as the login shell finds nothing, so the agent has to come from the home handed
    // over.
    AgentCLI::setOptionsForTesting({fs::path(home), std::string("/bin/false"), std::chrono::milliseconds(3000)});
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, fs::path(work), "Chat", std::nullopt, PermissionMode::ask);
    t->send("go");
    // Keeps the event loop going, so the agent can be started and this process is still there when
    // the kill comes.
    QTest::qWait(60000);
}

TEST_F(ChatRunnerTest, AnAgentEndsWithTheAppThatStartedIt) {
    play({"mark ready", "hang"});
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The helper is another process and has no fixture of its own; these two variables tell it
    // which folders to use.
    env.insert("TOLLBEAM_HELPER_HOME", QString::fromStdString(home.string()));
    env.insert("TOLLBEAM_HELPER_WORK", QString::fromStdString(work.string()));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same test program again. The first flag is needed because the DISABLED_ prefix
    // would keep the helper from running even when the filter names it.
    app.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests", "--gtest_filter=ChatRunnerHelper.DISABLED_StartsAnAgentAndWaitsToBeKilled"});
    ASSERT_TRUE(app.waitForStarted());
    // Allows for the start of a whole second test program before the agent can leave its mark.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !marks().empty(); }, 30000)) << "the agent started";
    const pid_t agent = records().back()["pid"].get<pid_t>();
    leftovers.push_back(agent);
    EXPECT_FALSE(processGone(agent));

    // The app dies without a chance to stop anything.
    ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
    // SIGKILL cannot be caught, so none of the app's own clean-up runs. What ends the agent has to
    // work without the app's help.
    ASSERT_TRUE(app.waitForFinished(5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(agent); }, 1000)) << "the agent ends within a second";
}

TEST_F(ChatRunnerTest, WhatAFinishedRunLeftRunningEndsAtQuit) {
    ChatStore store;
    // The run ends; a process it started in the background goes on.
    play({out(resultLine), "grandchild 20000", "exit 0"});
    auto t = store.start(Agent::claudeCode, work, "go", PermissionMode::ask);
    ASSERT_TRUE(waitIdle(*t));
    EXPECT_THAT(describe(t->messages()), ElementsAre("user: go", resultMessage));
    auto kids = grandchildren();
    ASSERT_EQ(kids.size(), 1u);
    leftovers.push_back(kids[0]);
    // Leaves time for a delayed signal to show: the end of the run must not end the child.
    QTest::qWait(100);
    EXPECT_FALSE(processGone(kids[0]));

    // No chat is running any more, so stopAll has to remember the groups of finished runs as well.
    store.stopAll(std::chrono::milliseconds(50));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(kids[0]); }, 1000)) << "quitting ends it";
}

TEST_F(ChatRunnerTest, AGroupIsSignalledOnlyWhileItIsStillOurs) {
    // A process leading a group of its own, as an agent does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session also makes the child the leader of a new group with its own pid as id, which
    // is what the wait below checks.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn takes arguments as char*, so they are arrays and not string literals.
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, sleepPath, nullptr, &attr, argv, nullptr), 0);
    posix_spawnattr_destroy(&attr);
    leftovers.push_back(pid);
    std::optional<ProcessStat> st;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (st = readProcessStat(pid)) && st->group == pid; }, 2000));

    // Known by another start time: the id went to another process since. Left alone.
    ProcessGroups groups;
    // One tick off the real start time plays the part of a reused pid: the same number, but
    // another process.
    groups.started(pid, st->startTime + 1);
    EXPECT_EQ(groups.signalAll(SIGTERM), 0);
    QTest::qWait(50);
    EXPECT_FALSE(processGone(pid));
    // An entry that no longer matches is dropped as well as skipped, so it is not tried again.
    EXPECT_EQ(groups.size(), 0u);

    // Its own start time: ours, signalled.
    groups.started(pid);
    // The return value counts the groups signalled: 0 above, 1 here.
    EXPECT_EQ(groups.signalAll(SIGTERM), 1);
    int status = 0;
    // This test started the process and so has to collect it. The status then shows that SIGTERM
    // ended it and not the end of its 30 s.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ChatRunnerTest, TheLaunchersDisplayChoiceStaysTheAppsOwn) {
    struct Saved {
        const char* name;
        // Empty when the variable was not set, which restore() must tell apart from a variable set
        // to an empty text.
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        // Copied into a string, since the pointer from getenv may not survive the setenv calls
        // that follow.
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    auto restore = [&] {
        for (const auto& s : saved)
            if (s.value) ::setenv(s.name, s.value->c_str(), 1);
            else ::unsetenv(s.name);
    };

    // Under Wayland the launcher picks XWayland for itself.
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ASSERT_TRUE(Launcher::chooseDisplay());
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
    EXPECT_FALSE(AgentCLI::environment("/x/bin/claude").contains("QT_QPA_PLATFORM"));
    auto t = thread();
    // The result is kept for the end instead of being asserted here, as leaving early would skip
    // restore() and change the display variables for the tests after this one.
    const bool ran = runToEnd(*t, "hi");
    auto env = records().back()["env"];
    EXPECT_FALSE(env.contains("QT_QPA_PLATFORM")) << "the agent chooses for itself";
    // The session's own variables still reach the agent; just the launcher's choice is held back.
    EXPECT_EQ(env["WAYLAND_DISPLAY"], "wayland-0");

    // A platform the user chose is the user's, and the agents get it too.
    AgentCLI::resetForTesting();
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    EXPECT_TRUE(Launcher::chooseDisplay());
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "wayland");
    // The same variable now passes through, so what counts is who set it and not its name.
    EXPECT_EQ(AgentCLI::environment("/x/bin/claude")["QT_QPA_PLATFORM"], "wayland");
    restore();
    EXPECT_TRUE(ran);
}
