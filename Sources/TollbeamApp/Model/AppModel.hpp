#pragma once
// The one shared, observable state of the application: every session, today's
// and the week's spend, per-session spend, the usage report of the chosen range,
// the estimator, budgets, selection and detection, and the live turns.
// Published values change only on the main thread; each has its own signal.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Backtest.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Engine.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/UsageReport.hpp"

class QTimer;

namespace Tollbeam {

struct AgentProcess;
class SerialExecutor;

enum class UsageRange { today, week, month, all };
inline constexpr std::array<UsageRange, 4> allUsageRanges{UsageRange::today, UsageRange::week, UsageRange::month,
                                                           UsageRange::all};
// "Today", "7 days", "30 days", "All".
std::string toString(UsageRange r);
std::optional<UsageRange> usageRangeFromString(std::string_view label);
// The first moment of the range in local calendar days, for the given now.
RozuVadi::Time start(UsageRange r, RozuVadi::Time now);
RozuVadi::Time start(UsageRange r);
// The first moment after the range: the start of tomorrow, so that a request
// dated after today (a clock ahead, logs from another machine) counts in no
// range but "All", which has no end.
RozuVadi::Time rangeEnd(UsageRange r, RozuVadi::Time now);

// The rules of the refresh and the live tick, apart from the model so that they
// can be checked at their boundaries with a given `now`.
namespace ModelRules {
using TurnStates = std::map<std::string, RozuVadi::Bridge::TurnState>;
using Snapshots = std::map<std::string, RozuVadi::TurnSnapshot>;

// Per-session spend: every request priced by the table, else its reported cost, else 0.
// Today is [dayStart, dayEnd).
struct SessionSums {
    std::map<std::string, double> today;  // only sums above 0
    std::map<std::string, double> total;  // only sums above 0
};
SessionSums sessionSums(const RozuVadi::SessionList& sessions, const RozuVadi::PricingTable& pricing,
                        RozuVadi::Time dayStart, RozuVadi::Time dayEnd);

// One summary per agent over the samples of its newest version (Claude Code) or
// newest model (the others); all of the agent's samples when that cohort has
// fewer than 20. `samples` are those whose prompt was known.
std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary> accuracy(const std::vector<RozuVadi::Backtest::Sample>& samples);

// The sessions whose turn states a live pass reads: the first 15 recent ones
// and the followed ones, each once.
std::vector<std::string> liveConsidered(const RozuVadi::SessionList& recent, const std::set<std::string>& followed);
inline constexpr double turnStatePruneInterval = 60;

// The sessions among the first 15 recent ones that the live tick follows: those
// already followed, those a hook marked working within 3 hours, and those active
// within the last 60 s (an activity dated after now is not recent).
inline constexpr std::size_t liveCandidateLimit = 15;
inline constexpr double liveHookWindow = 10800;
inline constexpr double liveActivityWindow = 60;
RozuVadi::SessionList liveCandidates(const RozuVadi::SessionList& recent,
                                     const std::function<bool(const std::string&)>& followed,
                                     const TurnStates& states, RozuVadi::Time now);

// What one pass of polled snapshots does: the live turns, the turns that just
// finished and the trackers to drop (idle more than 300 s).
struct LivePass {
    Snapshots live;
    Snapshots finished;
    std::vector<std::string> drop;
};
inline constexpr double bridgeStateMargin = 5;
inline constexpr double logWorkingWindow = 30;
inline constexpr double trackerIdleLimit = 300;
LivePass livePass(const Snapshots& snapshots, const TurnStates& states, const Snapshots& previousLive,
                  RozuVadi::Time now);

// Where the scans of agent processes have found Claude Code. A hook's working
// mark holds only while its agent may still be working: a killed agent sends
// no Stop, and its mark would otherwise stand for a day.
class AgentSightings {
public:
    // One completed scan and what it found.
    void note(const std::vector<AgentProcess>& found, RozuVadi::Time at);
    bool scanned() const { return firstScan_.has_value(); }
    // Whether a working mark made at `markAt` for a session in `folder` still
    // holds: a Claude Code process is there, or the scans have found none
    // there for less than `agentGoneGrace` (counted from the mark when it is
    // later, since the hook that wrote it ran in the agent). Before the first
    // scan nothing is known and every mark holds.
    bool holds(const std::string& folder, RozuVadi::Time markAt, RozuVadi::Time now) const;

private:
    std::optional<RozuVadi::Time> firstScan_;
    std::set<std::string> present_;
    std::map<std::string, RozuVadi::Time> goneSince_;  // folders left since they were last seen
};
inline constexpr double agentGoneGrace = 30;
// A working folder as scans and logs are compared: lexically tidied, without a trailing slash.
std::string tidyFolder(const std::string& folder);
// The states without the working marks that no longer hold; `folderOf` gives a
// session's canonical folder (none: unknown, the mark holds).
TurnStates heldStates(const TurnStates& states, const AgentSightings& sightings,
                      const std::function<std::optional<std::string>(const std::string&)>& folderOf,
                      RozuVadi::Time now);

// When a session last did something: its log's last activity, or the end of
// its last finished turn when that is later (the live pass sees the turn's
// last lines and its Stop before the next refresh does).
std::optional<RozuVadi::Time> lastActivity(const RozuVadi::SessionData& session, const Snapshots& finishedTurns);
}  // namespace ModelRules

class AppModel final : public QObject {
    Q_OBJECT
public:
    using SessionList = RozuVadi::SessionList;
    using Time = RozuVadi::Time;

    static AppModel& shared();

    // The pieces a model is built from; tests pass inline executors and their own engine.
    struct Options {
        std::shared_ptr<RozuVadi::Engine> engine;           // default: Engine()
        std::shared_ptr<SerialExecutor> engineQueue;        // default: "tollbeam.engine" thread
        std::shared_ptr<SerialExecutor> liveQueue;          // default: "tollbeam.live" thread
        bool startTimers = true;                             // the 10 s refresh and the 1 s live tick
        bool refreshAtStart = true;
        std::function<Time()> now;                           // default: the system clock
        // The bridge's turn states of the given sessions; runs on the live queue.
        // Default: their files in the bridge's turns folder.
        std::function<std::map<std::string, RozuVadi::Bridge::TurnState>(const std::vector<std::string>&, Time)>
            turnStates;
        // Removes stale turn states; runs on the live queue. Default: the bridge's.
        std::function<void(Time)> pruneTurnStates;
    };
    explicit AppModel(Options options);
    ~AppModel() override;

    // Published values.
    const SessionList& sessions() const { return sessions_; }
    const SessionList& recentSessions() const { return recentSessions_; }
    bool popoverVisible() const { return popoverVisible_; }
    const std::optional<std::string>& detectedSessionId() const { return detectedSessionId_; }
    const std::optional<std::string>& detectedHost() const { return detectedHost_; }
    double weekTotal() const { return weekTotal_; }
    const std::set<std::string>& runningSessionIds() const { return runningSessionIds_; }
    const std::optional<std::string>& selectedSessionId() const { return selectedSessionId_; }
    bool followLatest() const { return followLatest_; }
    const std::string& prompt() const { return prompt_; }
    UsageRange range() const { return range_; }
    const RozuVadi::UsageReport& report() const { return report_; }
    // The range `report` was built for: `range` once the report of a new choice
    // has arrived (it is built off the main thread).
    UsageRange reportRange() const { return reportRange_; }
    double todayTotal() const { return todayTotal_; }
    const std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary>& accuracy() const { return accuracy_; }
    bool loading() const { return loading_; }
    const std::optional<Time>& lastRefresh() const { return lastRefresh_; }
    const std::optional<RozuVadi::Estimator>& estimator() const { return estimator_; }
    const std::string& pricingUpdated() const { return pricingUpdated_; }
    // Why the user's pricing.json is not in force (it is there but could not be
    // read); none while it reads well or is absent.
    const std::optional<std::string>& pricingError() const { return pricingError_; }
    // Tollbeam's own folders that are not used, as another user has or could
    // have put them there, each with why; checked at every refresh.
    const std::vector<RozuVadi::AppPaths::Refusal>& refusedFolders() const { return refusedFolders_; }
    const std::map<std::string, RozuVadi::TurnSnapshot>& liveTurns() const { return liveTurns_; }
    const std::map<std::string, RozuVadi::TurnSnapshot>& finishedTurns() const { return finishedTurns_; }
    const std::map<std::string, double>& sessionToday() const { return sessionToday_; }
    const std::map<std::string, double>& sessionTotal() const { return sessionTotal_; }
    double dailyBudget() const { return dailyBudget_; }
    double weeklyBudget() const { return weeklyBudget_; }

    // Writers (the island's detection, the menus, the Spend screen, demo data).
    void setSessions(SessionList v);
    void setPopoverVisible(bool v);
    void setDetectedSessionId(std::optional<std::string> v);
    void setDetectedHost(std::optional<std::string> v);
    void setWeekTotal(double v);
    void setRunningSessionIds(std::set<std::string> v);
    void setSelectedSessionId(std::optional<std::string> v);
    void setFollowLatest(bool v);
    void setRange(UsageRange v);
    // A report for the current range (demo data).
    void setReport(RozuVadi::UsageReport v);
    void setTodayTotal(double v);
    void setAccuracy(std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary> v);
    void setLoading(bool v);
    void setLastRefresh(std::optional<Time> v);
    void setEstimator(std::optional<RozuVadi::Estimator> v);
    void setPricingUpdated(std::string v);
    void setPricingError(std::optional<std::string> v);
    void setRefusedFolders(std::vector<RozuVadi::AppPaths::Refusal> v);
    void setLiveTurns(std::map<std::string, RozuVadi::TurnSnapshot> v);
    void setFinishedTurns(std::map<std::string, RozuVadi::TurnSnapshot> v);
    void setSessionToday(std::map<std::string, double> v);
    void setSessionTotal(std::map<std::string, double> v);
    // Each write is stored in the user defaults at once.
    void setDailyBudget(double v);
    void setWeeklyBudget(double v);

    // Operations.
    void refresh();
    std::shared_ptr<const RozuVadi::SessionData> selectedSession() const;
    std::optional<RozuVadi::TurnSnapshot> primaryLiveTurn() const;
    std::shared_ptr<const RozuVadi::SessionData> session(const std::vector<AgentProcess>& processes) const;
    // What a completed scan of agent processes found (the island's monitor
    // reports every scan): hooks' working marks hold only where Claude Code runs.
    void noteAgentScan(const std::vector<AgentProcess>& found);
    // The session's last activity, with its finished turn's end when later.
    std::optional<Time> lastActivity(const RozuVadi::SessionData& session) const;
    std::optional<RozuVadi::Estimate> estimate(Time now) const;
    // Builds the report of the current range on the engine queue and publishes it
    // as a refresh does; a report started earlier never replaces it.
    void rebuildReport();
    // A session by id, or null.
    std::shared_ptr<const RozuVadi::SessionData> sessionById(const std::string& id) const;

    // Stops the refresh and the live tick and forgets the trackers (demo renders).
    void stopTimers();
    // True from refresh() until its results are published.
    bool refreshing() const;
    // One step of the 1 s live timer (main thread).
    void liveTick();
    // The sessions followed by a live-turn tracker, and those being set up.
    std::set<std::string> trackedSessionIds() const;
    std::set<std::string> creatingSessionIds() const;

    // The "statusLine" member for Claude Code's settings, naming the helper.
    static std::string statuslineSnippet();
    static std::string statuslineSnippet(const std::string& helperPath);
    // The helper tool beside the application's executable.
    static std::string helperPath();

Q_SIGNALS:
    void sessionsChanged();
    // After sessionsChanged, when `recentSessions` holds a session it did not
    // hold before: a running agent's log may have just appeared.
    void recentSessionsAppeared();
    void popoverVisibleChanged();
    void detectedSessionIdChanged();
    void detectedHostChanged();
    void weekTotalChanged();
    void runningSessionIdsChanged();
    void selectedSessionIdChanged();
    void followLatestChanged();
    void rangeChanged();
    void reportChanged();
    void todayTotalChanged();
    void accuracyChanged();
    void loadingChanged();
    void lastRefreshChanged();
    void estimatorChanged();
    void pricingUpdatedChanged();
    void pricingErrorChanged();
    void refusedFoldersChanged();
    void liveTurnsChanged();
    void finishedTurnsChanged();
    void sessionTodayChanged();
    void sessionTotalChanged();
    void dailyBudgetChanged();
    void weeklyBudgetChanged();

private:
    struct RefreshResult;
    void publish(RefreshResult&& result);
    // Publishes the report of request `seq` unless a later one was shown or asked for.
    bool publishReport(std::uint64_t seq, UsageRange range, RozuVadi::UsageReport report);
    void applyLive(const ModelRules::Snapshots& snapshots, const ModelRules::TurnStates& states);
    // The turn states whose working marks still hold (see AgentSightings).
    ModelRules::TurnStates heldStates(const ModelRules::TurnStates& states, Time now) const;
    Time now() const;

    struct Private;
    std::unique_ptr<Private> d_;

    SessionList sessions_;
    SessionList recentSessions_;
    bool popoverVisible_ = false;
    std::optional<std::string> detectedSessionId_;
    std::optional<std::string> detectedHost_;
    double weekTotal_ = 0;
    std::set<std::string> runningSessionIds_;
    std::optional<std::string> selectedSessionId_;
    bool followLatest_ = true;
    std::string prompt_;
    UsageRange range_ = UsageRange::week;
    RozuVadi::UsageReport report_;
    UsageRange reportRange_ = UsageRange::week;
    double todayTotal_ = 0;
    std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary> accuracy_;
    bool loading_ = true;
    std::optional<Time> lastRefresh_;
    std::optional<RozuVadi::Estimator> estimator_;
    std::string pricingUpdated_;
    std::optional<std::string> pricingError_;
    std::vector<RozuVadi::AppPaths::Refusal> refusedFolders_;
    std::map<std::string, RozuVadi::TurnSnapshot> liveTurns_;
    std::map<std::string, RozuVadi::TurnSnapshot> finishedTurns_;
    std::map<std::string, double> sessionToday_;
    std::map<std::string, double> sessionTotal_;
    double dailyBudget_ = 0;
    double weeklyBudget_ = 0;
};

}  // namespace Tollbeam
