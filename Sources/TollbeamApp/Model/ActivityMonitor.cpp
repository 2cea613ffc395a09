/*
 * Finds running agent processes and the desktop application each one sits under, and keeps the
 * latest list for its owner. A scan is numbered on the main thread, runs the probe in the
 * background and comes back to the main thread, where apply() stores the list and calls the
 * callbacks. Construction and each change of the frontmost application force a scan; other calls
 * are limited by the time since the last one began.
 */
#include "Model/ActivityMonitor.hpp"

#include <QPointer>
#include <QThreadPool>

#include "Platform/DesktopApps.hpp"
#include "Platform/ProcessTable.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/JSONL.hpp"

namespace Tollbeam {

using RozuVadi::Agent;

namespace ActivityProbe {

std::vector<pid_t> allPids(const ProcessTable& table) {
    auto pids = table.allPids();
    std::erase_if(pids, [](pid_t p) { return p <= 0; });
    return pids;
}

std::optional<pid_t> host(pid_t pid, const std::set<pid_t>& apps, const ProcessTable& table) {
    pid_t candidate = pid;
    // Walks up the parent chain: with `apps` holding 100, process 300 under 200 under 100 finds
    // its host on the third try. The limit also ends the walk should the chain, read while
    // processes come and go, loop back on itself.
    for (int tried = 0; tried < hostWalkLimit; ++tried) {
        if (apps.count(candidate)) return candidate;
        auto parent = table.parent(candidate);
        if (!parent || *parent < 2) return std::nullopt;  // gone, or reached the init process
        candidate = *parent;
    }
    return std::nullopt;
}

std::vector<AgentProcess> agentProcesses(const ProcessTable& table, const std::set<pid_t>& apps) {
    std::vector<AgentProcess> out;
    for (pid_t pid : allPids(table)) {
        auto name = table.name(pid);
        if (!name) continue;  // gone meanwhile, or not ours
        // The name has to match exactly; an agent running under another process name is not seen.
        std::optional<Agent> agent;
        if (*name == "claude") agent = Agent::claudeCode;
        else if (*name == "codex") agent = Agent::codex;
        else if (*name == "opencode") agent = Agent::opencode;
        if (!agent) continue;
        auto cwd = table.cwd(pid);
        // A process whose folder cannot be read is left out, which keeps the promise that `cwd` is
        // never empty.
        if (!cwd || cwd->empty()) continue;
        AgentProcess p;
        p.pid = pid;
        p.agent = *agent;
        p.cwd = *cwd;
        if (auto h = host(pid, apps, table)) p.hostPid = *h;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<AgentProcess> agentProcesses() {
    return agentProcesses(ProcessTable::system(), DesktopApps::shared().regularAppPids());
}

}  // namespace ActivityProbe

namespace {
RozuVadi::Time systemNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
}  // namespace

ActivityMonitor::ActivityMonitor() : ActivityMonitor(Options{}) {}

ActivityMonitor::ActivityMonitor(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), lastScan_(RozuVadi::Dates::distantPast()) {
    if (!options_.probe) options_.probe = [] { return ActivityProbe::agentProcesses(); };
    if (!options_.apps) options_.apps = &DesktopApps::shared();
    if (!options_.now) options_.now = systemNow;
    if (!options_.background)
        options_.background = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };

    frontmostPid_ = options_.apps->frontmostPid();
    // The observer and the scans can outlive the monitor, so they hold a guarded pointer and check
    // it on the main thread.
    QPointer<ActivityMonitor> self(this);
    options_.apps->onActivation([self](std::optional<pid_t> pid) {
        if (self) self->frontmostChanged(pid);
    });
    rescan(true);
}

ActivityMonitor::~ActivityMonitor() = default;

void ActivityMonitor::frontmostChanged(std::optional<std::int32_t> pid) {
    frontmostPid_ = pid;
    rescan(true);
}

void ActivityMonitor::rescan(bool force) {
    const auto now = options_.now();
    // Exactly 5 s still counts as too soon. The initial lastScan_ lies in the distant past, so it
    // never holds back a scan.
    if (!force && std::chrono::duration<double>(now - lastScan_).count() <= minimumInterval) return;
    // Marks the start of the scan, forced ones included, so a slow probe does not stretch the
    // interval.
    lastScan_ = now;
    const std::uint64_t sequence = ++issued_;
    QPointer<ActivityMonitor> self(this);
    options_.background([probe = options_.probe, self, sequence] {
        auto found = probe();
        onMain(nullptr, [self, sequence, found = std::move(found)]() mutable {
            if (self) self->apply(sequence, std::move(found));
        });
    });
}

void ActivityMonitor::apply(std::uint64_t sequence, std::vector<AgentProcess> found) {
    // A scan that finishes after a later one has been applied is stale.
    if (sequence < applied_) return;
    // If scans 1 and 2 are both out and 2 lands first, this becomes 2 and scan 1 is dropped when
    // it arrives.
    applied_ = sequence;
    if (found != hosted_) {
        hosted_ = std::move(found);
        if (onChange) onChange();
    }
    if (onScan) onScan();
}

std::vector<AgentProcess> ActivityMonitor::agentsInFrontmostApp() const {
    std::vector<AgentProcess> out;
    // Needed because two empty optionals compare equal: without it, agents with no known host
    // would be returned whenever no application is in front.
    if (!frontmostPid_) return out;
    for (const auto& p : hosted_)
        if (p.hostPid == frontmostPid_) out.push_back(p);
    return out;
}

}  // namespace Tollbeam
