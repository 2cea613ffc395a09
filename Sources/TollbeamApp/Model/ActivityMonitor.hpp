#pragma once
// Which agent programs run, in which folder, under which desktop application:
// `ActivityProbe` takes one snapshot of the process table; `ActivityMonitor`
// repeats it in the background at most every 5 s (at once when another
// application comes to the front) and tells its owner when the list changed.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "RozuVadi/Models.hpp"

namespace Tollbeam {

class DesktopApps;
class ProcessTable;

struct AgentProcess {
    std::int32_t pid = 0;
    RozuVadi::Agent agent = RozuVadi::Agent::claudeCode;
    std::string cwd;                     // absolute, never empty
    std::optional<std::int32_t> hostPid;  // the ordinary application it runs under
    bool operator==(const AgentProcess&) const = default;
};

namespace ActivityProbe {
// The process itself and at most 11 ancestors are tried as its host.
inline constexpr int hostWalkLimit = 12;

// One snapshot of this machine (any thread): the process table and the
// desktop's ordinary applications.
std::vector<AgentProcess> agentProcesses();
// The same over a given table and set of application process ids.
std::vector<AgentProcess> agentProcesses(const ProcessTable& table, const std::set<pid_t>& apps);
std::vector<pid_t> allPids(const ProcessTable& table);
// The nearest of the process and its ancestors that is one of `apps`.
std::optional<pid_t> host(pid_t pid, const std::set<pid_t>& apps, const ProcessTable& table);
}  // namespace ActivityProbe

class ActivityMonitor final : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::function<std::vector<AgentProcess>()> probe;          // default: ActivityProbe::agentProcesses
        DesktopApps* apps = nullptr;                               // default: DesktopApps::shared()
        std::function<RozuVadi::Time()> now;                       // default: the system clock
        // Runs a scan away from the main thread; default: the global thread pool.
        std::function<void(std::function<void()>)> background;
    };
    ActivityMonitor();
    explicit ActivityMonitor(Options options, QObject* parent = nullptr);
    ~ActivityMonitor() override;

    // Starts a background scan unless one was started within the last 5 s.
    void rescan(bool force);
    // The members of hosted() whose host is the frontmost application.
    std::vector<AgentProcess> agentsInFrontmostApp() const;

    const std::vector<AgentProcess>& hosted() const { return hosted_; }
    std::optional<std::int32_t> frontmostPid() const { return frontmostPid_; }
    RozuVadi::Time lastScan() const { return lastScan_; }
    // Called on the main thread after hosted() changed.
    std::function<void()> onChange;
    // Called on the main thread after every scan that was applied, whether the
    // list changed or not (after onChange when it did).
    std::function<void()> onScan;

    // What the activation observer does (also for tests).
    void frontmostChanged(std::optional<std::int32_t> pid);

    static constexpr double minimumInterval = 5;

private:
    void apply(std::uint64_t sequence, std::vector<AgentProcess> found);

    Options options_;
    std::optional<std::int32_t> frontmostPid_;
    std::vector<AgentProcess> hosted_;
    RozuVadi::Time lastScan_;
    std::uint64_t issued_ = 0;
    std::uint64_t applied_ = 0;
};

}  // namespace Tollbeam
