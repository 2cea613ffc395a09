// Agent process detection over a fixture /proc tree, and the monitor's rate
// limit, stale results and frontmost-application rule.
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "Model/ActivityMonitor.hpp"
#include "AppModelTestSupport.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/ProcessTable.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::Agent;

namespace {

// A /proc-shaped tree written by the test.
struct FakeProc {
    TestSupport::TempDir dir;
    fs::path root() const { return dir.path() / "proc"; }
    // `cwd`: a link target; empty = no link.
    void add(pid_t pid, const std::string& name, pid_t parent, const std::string& cwd = {}) {
        auto d = root() / std::to_string(pid);
        fs::create_directories(d);
        std::ofstream(d / "comm") << name << "\n";
        std::ofstream(d / "stat") << pid << " (" << name << ") S " << parent << " " << pid << " 0 0 -1 4194560\n";
        if (!cwd.empty()) fs::create_symlink(cwd, d / "cwd");
    }
};

struct FakeApps final : DesktopApps {
    std::optional<pid_t> front;
    std::function<void(std::optional<pid_t>)> handler;
    bool supported() const override { return true; }
    std::optional<pid_t> frontmostPid() const override { return front; }
    void onActivation(std::function<void(std::optional<pid_t>)> h) override { handler = std::move(h); }
};

AgentProcess proc(std::int32_t pid, Agent a, std::string cwd, std::optional<std::int32_t> host) {
    return AgentProcess{pid, a, std::move(cwd), host};
}

}  // namespace

TEST(ActivityProbe, HostWalkStopsAfterElevenAncestorsOrAtInit) {
    FakeProc p;
    // 100 is the agent; 101..112 its 12 ancestors; 112's parent is init.
    p.add(100, "claude", 101, "/work");
    for (pid_t pid = 101; pid <= 112; ++pid) p.add(pid, "sh", pid == 112 ? 1 : pid + 1);
    ProcFsTable table(p.root());
    struct Case {
        std::set<pid_t> apps;
        std::optional<pid_t> expected;
    } cases[] = {
        {{100}, 100},        // the process itself
        {{101, 105}, 101},   // the nearest one wins
        {{111}, 111},        // the 11th ancestor
        {{112}, std::nullopt},  // the 12th is never tried
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ActivityProbe::host(100, c.apps, table), c.expected);
    // A short chain that reaches init (parent 1) has no host, whatever apps hold.
    FakeProc q;
    q.add(200, "codex", 201, "/w");
    q.add(201, "bash", 1);
    EXPECT_EQ(ActivityProbe::host(200, {1}, ProcFsTable(q.root())), std::nullopt);
    // A parent that vanished mid-walk ends it.
    EXPECT_EQ(ActivityProbe::host(300, {1}, ProcFsTable(q.root())), std::nullopt);
}

TEST(ActivityProbe, AgentsByExactNameWithAReadableFolder) {
    FakeProc p;
    fs::create_directories(p.dir.path() / "w/a");
    const std::string folder = (p.dir.path() / "w/a").string();
    p.add(10, "bash", 1);
    p.add(11, "claude", 10, folder);
    p.add(12, "codex", 10, folder);
    p.add(13, "opencode", 1, folder);
    p.add(14, "claude-code", 10, folder);       // not an exact name
    p.add(15, "Claude", 10, folder);
    p.add(16, "claude", 10);                     // working folder unreadable
    p.add(17, "codex", 10, "relative/folder");   // an odd link
    p.add(18, "a) S 99 (b", 10, folder);         // a name that mimics the stat format
    fs::create_directories(p.root() / "19");     // a process that vanished mid-scan
    fs::create_directories(p.root() / "self");   // not a process
    p.add(20, "claude", 18, folder);
    auto found = ActivityProbe::agentProcesses(ProcFsTable(p.root()), {10});
    EXPECT_EQ(found, (std::vector<AgentProcess>{proc(11, Agent::claudeCode, folder, 10),
                                                proc(12, Agent::codex, folder, 10),
                                                proc(13, Agent::opencode, folder, std::nullopt),
                                                proc(20, Agent::claudeCode, folder, 10)}));
    EXPECT_EQ(ProcFsTable(p.root()).parent(18), 10) << "the parent is read after the last parenthesis";
    EXPECT_EQ(ActivityProbe::allPids(ProcFsTable(p.root())),
              (std::vector<pid_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // Another user's processes are not seen.
    EXPECT_TRUE(ProcFsTable(p.root(), ::getuid() + 1).allPids().empty());
    // The machine's own table answers without failing.
    (void)ActivityProbe::agentProcesses(ProcessTable::system(), {});
}

TEST(ActivityMonitor, RescansAtMostEveryFiveSecondsUnlessForced) {
    FakeApps apps;
    apps.front = 500;
    auto clock = std::make_shared<Time>(at("2026-04-02T12:00:00Z"));
    int posted = 0;
    ActivityMonitor::Options o;
    o.apps = &apps;
    o.now = [clock] { return *clock; };
    o.background = [&](std::function<void()>) { ++posted; };
    o.probe = [] { return std::vector<AgentProcess>{}; };
    ActivityMonitor monitor(o);
    EXPECT_EQ(posted, 1) << "a first scan at creation";
    EXPECT_EQ(monitor.frontmostPid(), 500);
    struct Step {
        int advanceMs;
        bool force;
        int expectedPosted;
    } steps[] = {{0, false, 1}, {5000, false, 1}, {1, false, 2}, {100, false, 2}, {0, true, 3}, {5001, false, 4}};
    for (const auto& s : steps) {
        *clock += std::chrono::milliseconds(s.advanceMs);
        monitor.rescan(s.force);
        EXPECT_EQ(posted, s.expectedPosted) << s.advanceMs << (s.force ? " forced" : "");
    }
}

TEST(ActivityMonitor, StaleScansNeverReplaceNewerOnesAndUnchangedListsAreQuiet) {
    FakeApps apps;
    auto clock = std::make_shared<Time>(at("2026-04-02T12:00:00Z"));
    std::vector<std::function<void()>> pending;
    std::vector<AgentProcess> next;
    ActivityMonitor::Options o;
    o.apps = &apps;
    o.now = [clock] { return *clock; };
    o.background = [&](std::function<void()> job) { pending.push_back(std::move(job)); };
    o.probe = [&] { return next; };
    const auto a = proc(1, Agent::claudeCode, "/a", 500);
    const auto b = proc(2, Agent::codex, "/b", 600);

    ActivityMonitor monitor(o);
    int changes = 0;
    monitor.onChange = [&] { ++changes; };
    monitor.rescan(true);
    ASSERT_EQ(pending.size(), 2u);
    // Run the newer scan first (it sees a and b), then the older one (only a).
    next = {a, b};
    pending[1]();
    drainMain();
    next = {a};
    pending[0]();
    drainMain();
    EXPECT_EQ(monitor.hosted(), (std::vector<AgentProcess>{a, b}));
    EXPECT_EQ(changes, 1);

    pending.clear();
    monitor.rescan(true);
    next = {a, b};
    pending[0]();
    drainMain();
    EXPECT_EQ(changes, 1) << "the same list again";

    // The frontmost application decides which agents are in it.
    EXPECT_TRUE(monitor.agentsInFrontmostApp().empty()) << "no frontmost application";
    pending.clear();
    ASSERT_TRUE(apps.handler);
    apps.handler(600);
    EXPECT_EQ(pending.size(), 1u) << "switching applications scans at once";
    EXPECT_EQ(monitor.agentsInFrontmostApp(), (std::vector<AgentProcess>{b}));
    apps.handler(std::nullopt);
    EXPECT_TRUE(monitor.agentsInFrontmostApp().empty());
}
